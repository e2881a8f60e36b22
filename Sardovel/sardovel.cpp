#include "sardovel.h"

#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "frame/textop_print.h"
#include "genomic/genomic.h"

namespace Sardovel {

State& state() {
  static State s;
  return s;
}

void State::reset() { *this = State{}; }

// The A-inverse and H-inverse writer is not built yet: it writes nothing.
void createhinv() {}

void run() {
  // run_program has set the floating-point mode.
  textop::read_parameters();
  runtime::out_line("");
  textop::print_parameters("Sardovel 1.6");

  State& st = state();
  st.ainv.assign(static_cast<std::size_t>(model::state().neff), sparsem::sparse_hashm{});
  for (sparsem::sparse_hashm& h : st.ainv) sparsem::init_sparse_hashm(h);
  st.nped.assign(static_cast<std::size_t>(model::state().neff), 0);

  genomic::State& g = genomic::state();
  g.whichh = 0;
  g.opgima22i.save = true;

  int n = -1;
  textop::getoption("SNP_file", n);
  if (n < 1) genomic::stop("SNP_file option not provided or file not specified !!!");

  genomic::defaults_and_checks_gs();

  bool done = false;
  for (int e = 1; e <= model::state().neff; ++e) {
    int type = model::state().randomtype(e);
    switch (type) {
      case 1: case 2: case 7: case 10:
        break;
      case 3: case 4: case 5: case 6:
        if (!done) {
          genomic::setup_genomic(e, e + 50);
          done = true;
        }
        break;
      default:
        genomic::say("unimplemented random type", type);
    }
  }

  if (g.savehinv || g.savehinvorig || g.saveainv || g.saveainvorig) createhinv();
}

}  // namespace Sardovel
