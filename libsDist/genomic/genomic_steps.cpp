// Setup steps not built yet: each does nothing and prints nothing, so the
// driver runs its full order with the gates in force. A step leaves this
// file when its real form is added.
#include "genomic/genomic_steps.h"

namespace genomic {


}  // namespace genomic
