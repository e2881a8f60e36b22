// Helpers of the sampler tests.
#include "sampler_fixture.h"

#include "capture.h"
#include "dense/denseop.h"
#include "frame/model.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "genomic/genomic.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"

namespace testsupport {

void reset_sampler_modules() {
  runtime::state().reset();
  outfile::state().reset();
  model::state().reset();
  textop::state().reset();
  genomic::state().reset();
  Morlaine::state().reset();
  gibbs::state().reset();
  prob::state().reset();
  ranlib::state().reset();
  denseop::state().reset();
}

std::string sampler_par(int ntrait, const std::string& obs, const std::vector<std::string>& effects,
                        const std::string& residual, const std::string& groups,
                        const std::vector<std::string>& options, const std::string& weight) {
  std::string s = "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n" + std::to_string(ntrait) +
                  "\nNUMBER_OF_EFFECTS\n" + std::to_string(effects.size()) + "\nOBSERVATION(S)\n" + obs +
                  "\nWEIGHT(S)\n" + weight + "\nEFFECTS:\n";
  for (const std::string& e : effects) s += e + "\n";
  s += "RANDOM_RESIDUAL VALUES\n" + residual + "\n" + groups;
  for (const std::string& o : options) s += "OPTION " + o + "\n";
  return s;
}

bool has_line(const std::string& out, const std::string& line) {
  for (const std::string& l : lines_of(out))
    if (l == line) return true;
  return false;
}

}  // namespace testsupport
