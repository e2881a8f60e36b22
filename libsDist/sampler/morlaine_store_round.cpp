// Writers of the sampler files that a stored round calls. This program
// does not write these files yet: the calls record nothing.
#include "sampler/morlaine.h"

namespace Morlaine {

void store_samples() {}
void store_all_solutions() {}
void store_logl() {}

}  // namespace Morlaine
