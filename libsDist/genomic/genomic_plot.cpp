// Diagnostic displays of G: the frequency table of a vector with its plot
// files "histout" and "f1", and (release 1.109) the principal components
// of G, which stop the run (there is no eigen decomposition); the plotting
// program gnuplot is started on a script without a shell, and waited for in
// release 1.105 only.
#include <algorithm>
#include <cfloat>
#include <cstring>
#include <string>

#include "frame/layout.h"
#include "frame/outfile.h"
#include "frame/process.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"
#include "genomic/genomic_steps.h"

namespace genomic {

namespace {

using fmt::fixed;
using fmt::ifield;
using fmt::general;
using fmt::line;

constexpr int unit_histout = 457;
constexpr int unit_script = 458;


void write_script(const std::string& name, const std::string& title_line, const std::string& plot_line) {
  units::Unit& u = units::open_unit(unit_script, name, "w");
  u.write_line(title_line);
  u.write_line(free_line("set nokey"));
  u.write_line(plot_line);
  // Release 1.105 keeps the plot open for 600 seconds whatever "graphics"
  // gave.
  if constexpr (release_105)
    u.write_line(free_line("pause 600"));
  else
    u.write_line("pause " + std::to_string(state().ngraphic));
  u.write_line(free_line("exit"));
  units::close_unit(unit_script);
}

}  // namespace

void start_plot(const std::string& script) {
  const process::Started p = process::start("gnuplot", {script});
  if (p.pid < 0) {
    line(" Warning: gnuplot could not be started (" + std::string(std::strerror(p.error)) + "); no plot of " +
         script);
    return;
  }
  // The plot stays open for a while: the run goes on, and a thread of its
  // own collects the program's exit (the system does, if the run ends
  // first, or when no thread can be started for it).
  const pid_t pid = p.pid;
  (void)threads::start_detached([pid] { process::wait(pid); });
}

int run_plot(const std::string& script) { return process::run("gnuplot", {script}); }

void histogram(const Vec<double>& x, std::string_view title, bool plot, const histogram_args& opt) {
  State& s = state();
  if (opt.nclass) {
    if (*opt.nclass < 0) stop("histogram: number of classes", *opt.nclass, "below 0");
    s.hist_nclass = *opt.nclass;
  }
  const int nclass = s.hist_nclass;
  const i64 n = x.size();
  double xmin = DBL_MAX, xmax = -DBL_MAX, sum = 0;
  for (double v : x.std()) {
    xmin = std::min(xmin, v);
    xmax = std::max(xmax, v);
    sum += v;
  }
  double lo = xmin, hi = xmax;
  if (opt.max) {
    say("max given", *opt.max, "max in vector", xmax);
    say("min given", opt.min.value_or(xmin), "min in vector", xmin);
    hi = *opt.max;
    lo = opt.min.value_or(xmin);
  }
  const double width = opt.width ? *opt.width : (hi - lo) / nclass;
  line("");
  line(" Frequency - ");
  line("");
  line(std::string(title));
  line("    N:      " + ifield(n, 6) + " ");
  line("    Mean:   " + fixed(n > 0 ? sum / static_cast<double>(n) : 0.0, 10, 3) + " ");
  line("    Min:    " + fixed(lo, 10, 3) + " ");
  line("    Max:    " + fixed(hi, 10, 3) + " ");
  line("    Range:  " + fixed(width, 10, 3) + " ");
  line("    Class: " + ifield(nclass, 6));

  Vec<double> bound(nclass + 1);
  Vec<std::int64_t> count(nclass + 1, 0);
  for (i64 k = 1; k <= nclass + 1; ++k) bound(k) = static_cast<double>(k - 1) * width + lo;
  if (nclass > 0)
    for (double v : x.std())
      for (i64 k = 1; k <= nclass; ++k) {
        if (bound(k) <= v && v < bound(k + 1)) {
          ++count(k);
          break;
        }
        if (v < bound(1)) {
          ++count(1);
          break;
        }
        if (v >= bound(nclass + 1)) {
          ++count(nclass);
          break;
        }
      }

  units::Unit* out = plot ? &units::open_unit(unit_histout, "histout", "w") : nullptr;
  runtime::out_line(" ");
  line(std::string("  #Class") + "       Class" + "   Count");
  for (i64 k = 1; k <= nclass + 1; ++k) {
    const std::string row = ifield(k, 8) + general(bound(k), 12, 4) + ifield(count(k), 8);
    if (out) out->write_line(row);
    line(row);
  }
  runtime::out_line(" ");
  if (!plot) return;
  // The plotting program reads both files while the run goes on: they take
  // their names now, also where the run's files are completed together.
  const outfile::Ungrouped for_the_plot;
  units::close_unit(unit_histout);
  write_script("f1", "set title '" + std::string(title) + " - Histogram '",
               "          plot 'histout' using 2:3 w boxes");
  // Release 1.105 goes on only when the plotting program has ended; its
  // exit code does not matter.
  if constexpr (release_105)
    run_plot("f1");
  else
    start_plot("f1");
}

#if SDIST_GENOMIC_RELEASE != 105
void plotpca(const sparsem::densem& g) {
  // myeigen prints that the eigen decomposition is not linked and stops the
  // run: nothing would run after it, so no table of eigenvalues and no
  // "pc1vspc2" or "f2" is written here.
  Mat<double> v = cov2cor(g.x);
  Vec<double> d(g.n);
  myeigen(v, d);
}
#endif

}  // namespace genomic
