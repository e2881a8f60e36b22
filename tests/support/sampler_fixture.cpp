// Helpers of the sampler tests.
#include "sampler_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "capture.h"
#include "dense/denseop.h"
#include "frame/model.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame_state.h"
#include "frame/textop.h"
#include "genomic/genomic.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"

namespace testsupport {

// Test cases in one process share these module-wide states, so drive_sampler calls this before
// anything else. A module that joins the sampler's run needs its line here too, or values of one
// case reach the next.
void reset_sampler_modules() {
  testsupport::reset_frame();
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
  // groups goes in as it stands, so when not empty it must end in a newline, or the first OPTION
  // line runs on from it.
  s += "RANDOM_RESIDUAL VALUES\n" + residual + "\n" + groups;
  for (const std::string& o : options) s += "OPTION " + o + "\n";
  return s;
}

bool has_line(const std::string& out, const std::string& line) {
  for (const std::string& l : lines_of(out))
    if (l == line) return true;
  return false;
}

Driven drive_sampler(const Morlaine::Variant& v, const std::string& parameters, const std::string& data,
                     const std::string& answers, const std::function<void(int)>& each) {
  reset_sampler_modules();
  write_file("par.txt", parameters);
  write_file("data.txt", data);
  write_file("answer", "par.txt\n" + answers);
  EXPECT_NE(std::freopen("answer", "r", stdin), nullptr);
  Driven d;
  auto r = run_capture([&] {
    runtime::set_fp_mode();
    Morlaine::State& st = Morlaine::state();
    Morlaine::start_run(v);
    // The counter is the module's own ROUND, set before one_round is called. With NCONT 100 and
    // NSAMPLES 50, both read after start_run, the rounds are 101 to 150.
    for (st.ROUND = st.NCONT + 1; st.ROUND <= st.NCONT + st.NSAMPLES; ++st.ROUND) {
      Morlaine::one_round(v);
      if (each) each(st.ROUND);
    }
    // The loop leaves ROUND one past the last round (151 in that example), so it is put back
    // before end_run.
    st.ROUND = st.NCONT + st.NSAMPLES;
    Morlaine::end_run(v);
  });
  units::close_all_units();
  d.stopped = r.stopped;
  d.out = r.output + r.message;
  return d;
}

BinaryData simulate_binary(int n, const std::vector<double>& b, unsigned seed) {
  const int nl = static_cast<int>(b.size());
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0, 1);
  BinaryData d;
  d.ones.assign(b.size(), 0);
  d.count.assign(b.size(), 0);
  for (int i = 0; i < n; ++i) {
    // Levels take turns: 7 records on 3 levels give counts 3, 2 and 2. b must not be empty, since
    // nl divides here.
    const std::size_t l = static_cast<std::size_t>(i % nl);
    const int cat = b[l] + z(gen) > 0 ? 2 : 1;
    ++d.count[l];
    if (cat == 2) ++d.ones[l];
    d.data += std::to_string(cat) + " " + std::to_string(l + 1) + "\n";
  }
  return d;
}

McMean batch_mean(const std::vector<double>& x, int nb) {
  // 1005 values in 20 batches make batches of 50 and leave 5 out. x needs at least nb values, so
  // that bl is not 0.
  const std::size_t bl = x.size() / static_cast<std::size_t>(nb);
  std::vector<double> b(static_cast<std::size_t>(nb), 0.0);
  for (int k = 0; k < nb; ++k) {
    for (std::size_t i = 0; i < bl; ++i) b[k] += x[k * bl + i];
    b[k] /= static_cast<double>(bl);
  }
  McMean m;
  for (double v : b) m.mean += v;
  m.mean /= nb;
  double ss = 0;
  for (double v : b) ss += (v - m.mean) * (v - m.mean);
  // nb must be 2 or more. Batch means 1 and 3 have mean 2 and ss 2, so se is sqrt(2 / 1 / 2) = 1.
  m.se = std::sqrt(ss / (nb - 1) / nb);
  return m;
}

}  // namespace testsupport
