#include "frame/model.h"

namespace model {

void reset() {
  parfile.clear();
  datafile.clear();
  ntrait = neff = 0;
  pos_y.clear();
  pos_weight = 0;
  pos_eff.clear();
  nlev.clear();
  effecttype.clear();
  nestedcov.clear();
  randomtype.clear();
  randomnumb.clear();
  randomfile.clear();
  r.clear();
  rinv.clear();
  g.clear();
  miss = 0;
}

}  // namespace model
