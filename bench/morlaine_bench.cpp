// Speed of the sampler's rounds next to the floor of a round measured in
// the same run: one product of the whole coefficient matrix (the data part
// and the relationship part at two traits) with a vector, one pass over the
// records in memory, one normal deviate per equation and one truncated
// normal per categorical or missing trait value.
//   morlaine_bench [records] [animals] [rounds]
// Defaults: 100000 records of 50000 animals with a pedigree, 1000 rounds.
// Model: a linear trait with 10 % missing and a binary trait; a
// herd-year-season effect of 2000 levels, a covariable, the animal effect
// with the pedigree inverse. Standard output of the run goes to /dev/null;
// the figures go to standard error.
//
// Parts of a round may run on a second processor beside the calling thread
// (the pass over the records, the location effects' normal deviates): the
// line of all threads' processor time counts them, while the floor is one
// thread's.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "herd_data.h"
#include "frame/matrix.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/program.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"
#include "sparse/sparsem.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Processor time of this thread: steadier than the wall clock on a shared
// machine, where other programs take turns on the cores.
double cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Processor time of the whole process, every thread of it: what a round
// costs in all where a part of it runs beside the calling thread.
double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

volatile double sink = 0.0;

// Effective sample size by the initial positive sequence of
// autocorrelations.
double ess(const std::vector<double>& x) {
  const std::size_t n = x.size();
  if (n < 4) return 0;
  double m = 0;
  for (double v : x) m += v;
  m /= n;
  double c0 = 0;
  for (double v : x) c0 += (v - m) * (v - m);
  c0 /= n;
  if (c0 <= 0) return 0;
  double tau = 1;
  for (std::size_t lag = 1; lag + 1 < n; lag += 2) {
    double a = 0, b = 0;
    for (std::size_t i = 0; i + lag < n; ++i) a += (x[i] - m) * (x[i + lag] - m);
    for (std::size_t i = 0; i + lag + 1 < n; ++i) b += (x[i] - m) * (x[i + lag + 1] - m);
    const double pair = (a + b) / n / c0;
    if (pair <= 0) break;
    tau += 2 * pair;
  }
  return n / tau;
}

}  // namespace

int main(int argc, char** argv) {
  const long nrec = argc > 1 ? std::atol(argv[1]) : 100000L;
  const int nanim = argc > 2 ? std::atoi(argv[2]) : 50000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int nhys = bench_support::Herd::nhys;

  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "morlaine_bench";
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);

  const bench_support::Herd herd = bench_support::write_herd_data("data.txt", nrec, nanim);
  const std::vector<int>& sire = herd.sire;
  const std::vector<int>& dam = herd.dam;
  {
    std::ofstream p("par.txt");
    p << "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n2\nNUMBER_OF_EFFECTS\n3\nOBSERVATION(S)\n1 2\nWEIGHT(S)\n\n"
         "EFFECTS:\n3 3 " << nhys << " cross\n4 4 1 cov\n5 5 " << nanim << " cross\n"
         "RANDOM_RESIDUAL VALUES\n1 0.3\n0.3 1\nRANDOM_GROUP\n3\nRANDOM_TYPE\ndiagonal\nFILE\n\n"
         "(CO)VARIANCES\n0.3 0.1\n0.1 0.3\nOPTION cat 0 2\nOPTION seed 1357 2468\n";
    std::ofstream a("answer");
    a << "par.txt\n" << rounds << " " << rounds / 10 << "\n1\n";
  }
  if (!std::freopen("answer", "r", stdin)) return 1;
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  runtime::set_fp_mode();

  Morlaine::State& st = Morlaine::state();
  const Morlaine::Variant& v = Morlaine::variant();
  double setup = 0;
  std::vector<double> g11, g12, g22, r11, r12, r22;
  double t_rounds = 0, c_rounds = 0, p_rounds = 0;
  int status = program::run([&] {
    const double t0 = now();
    Morlaine::start_run(v);
    // The animal effect gets the pedigree inverse in place of the identity
    // the run set up for it (delta: 2, 4/3 or 1 by known parents).
    sparsem::sparse_hashm& ai = st.AINV(3);
    sparsem::deall_sparse_hashm(ai);
    sparsem::init_sparse_hashm(ai);
    sparsem::zero_sparse_hashm(ai, nanim, 1 << 21);
    for (int i = 1; i <= nanim; ++i) {
      const int id[3] = {i, sire[i], dam[i]};
      const double w[3] = {1, -0.5, -0.5};
      const int known = (sire[i] != 0) + (dam[i] != 0);
      const double delta = known == 2 ? 2.0 : known == 1 ? 1.3333333730697632 : 1.0;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b)
          if (id[a] != 0 && id[b] != 0) sparsem::add_sparse_hashm(delta * w[a] * w[b], id[a], id[b], ai);
    }
    gibbs::convert_hash_ija_full(st.AINV_IJA(3), ai);
    st.DF_RANDOM(3) = nanim;
    setup = now() - t0;

    const double t1 = now(), c1 = cpu(), p1 = process_cpu();
    for (st.ROUND = st.NCONT + 1; st.ROUND <= st.NCONT + st.NSAMPLES; ++st.ROUND) {
      Morlaine::one_round(v);
      const model::State& m = model::state();
      g11.push_back(m.g(3)(1, 1));
      g12.push_back(m.g(3)(1, 2));
      g22.push_back(m.g(3)(2, 2));
      r11.push_back(m.r(1, 1));
      r12.push_back(m.r(1, 2));
      r22.push_back(m.r(2, 2));
    }
    t_rounds = now() - t1;
    c_rounds = cpu() - c1;
    p_rounds = process_cpu() - p1;
    st.ROUND = st.NCONT + st.NSAMPLES;
    Morlaine::end_run(v);
  });
  if (status != 0) {
    std::fprintf(stderr, "run failed\n");
    return status;
  }

  // The floor of one round, measured on the same state.
  const model::State& m = model::state();
  const int nt = m.ntrait;
  const sparsem::sparse_ija& xx = st.XX_IJA;
  const sparsem::sparse_ija& ai = st.AINV_IJA(3);
  Vec<double> x(st.NEQ, 1.0), y(st.NEQ, 0.0);
  const int reps = 5;
  double t0 = now(), c0 = cpu();
  for (int k = 0; k < reps; ++k) {
    for (i64 i = 1; i <= xx.n; ++i)
      for (i64 q = xx.ia(i); q < xx.ia(i + 1); ++q) {
        const i64 j = xx.ja(q);
        for (int a = 1; a <= nt; ++a) {
          double s = 0;
          for (int b = 1; b <= nt; ++b) s += m.rinv(a, b) * x((j - 1) * nt + b);
          y((i - 1) * nt + a) += xx.a(q) * s;
        }
      }
    const i64 off = st.SUMNLEV(3);
    for (i64 i = 1; i <= ai.n; ++i)
      for (i64 q = ai.ia(i); q < ai.ia(i + 1); ++q) {
        const i64 j = ai.ja(q);
        for (int a = 1; a <= nt; ++a) {
          double s = 0;
          for (int b = 1; b <= nt; ++b) s += st.GINV(3)(a, b) * x((off + j - 1) * nt + b);
          y((off + i - 1) * nt + a) += ai.a(q) * s;
        }
      }
  }
  const double t_product = (now() - t0) / reps, c_product = (cpu() - c0) / reps;
  sink = y(1);

  t0 = now();
  c0 = cpu();
  double fsum = 0;
  for (int k = 0; k < reps; ++k)
    for (i64 r = 1; r <= st.NREC; ++r) {
      Morlaine::take_record(r);
      Morlaine::decode_record();
      Morlaine::find_addresses();
      for (int t = 1; t <= nt; ++t)
        for (int e = 1; e <= m.neff; ++e) fsum += st.WEIGHT_COV(e, t) * st.SOL(st.ADDRESS(e, t));
    }
  const double t_pass = (now() - t0) / reps, c_pass = (cpu() - c0) / reps;
  sink = fsum;

  i64 ntrunc = 0;
  for (i64 r = 1; r <= st.NREC; ++r) {
    if (st.MEM_DATA(1, r) == 0) ++ntrunc;  // missing linear value
    ++ntrunc;                              // binary liability
  }
  t0 = now();
  c0 = cpu();
  double dsum = 0;
  for (int k = 0; k < reps; ++k) {
    for (i64 i = 1; i <= st.NEQ; ++i) dsum += static_cast<double>(ranlib::snorm());
    for (i64 i = 1; i <= ntrunc; ++i) dsum += prob::gen_trunc_normal_scalar(0.0, 12.0, 0.3, 1.0);
  }
  const double t_draws = (now() - t0) / reps, c_draws = (cpu() - c0) / reps;
  sink = dsum;
  const double floor = t_product + t_pass + t_draws;
  const double per_round = t_rounds / rounds;
  const double c_floor = c_product + c_pass + c_draws, c_round = c_rounds / rounds;

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const std::size_t burn = static_cast<std::size_t>(rounds / 10);
  auto kept = [&](const std::vector<double>& s) { return std::vector<double>(s.begin() + burn, s.end()); };
  std::fprintf(stderr, "records %ld  animals %d  equations %lld  rounds %d\n", nrec, nanim,
               static_cast<long long>(st.NEQ), rounds);
  std::fprintf(stderr, "set-up (start of the run and pedigree inverse): %.2f s\n", setup);
  std::fprintf(stderr, "round: %.4f s\n", per_round);
  std::fprintf(stderr, "floor: %.4f s  (product %.4f, record pass %.4f, draws %.4f)  round/floor %.2f\n", floor,
               t_product, t_pass, t_draws, per_round / floor);
  std::fprintf(stderr, "processor time: round %.4f s  floor %.4f s (product %.4f, record pass %.4f, draws %.4f)  round/floor %.2f\n",
               c_round, c_floor, c_product, c_pass, c_draws, c_round / c_floor);
  std::fprintf(stderr, "processor time of all threads: round %.4f s\n", p_rounds / rounds);
  std::fprintf(stderr, "peak memory: %.1f MB\n", ru.ru_maxrss / 1024.0);
  const double secs = t_rounds * (1.0 - 0.1);
  std::fprintf(stderr, "ESS per second: G11 %.2f G12 %.2f G22 %.2f R11 %.2f R12 %.2f R22 %.2f\n",
               ess(kept(g11)) / secs, ess(kept(g12)) / secs, ess(kept(g22)) / secs, ess(kept(r11)) / secs,
               ess(kept(r12)) / secs, ess(kept(r22)) / secs);
  std::fprintf(stderr, "posterior means: G %.4f %.4f %.4f  R %.4f %.4f %.4f\n", st.SUMG(3)(1, 1) / (rounds - burn),
               st.SUMG(3)(1, 2) / (rounds - burn), st.SUMG(3)(2, 2) / (rounds - burn), st.SUMR(1, 1) / (rounds - burn),
               st.SUMR(1, 2) / (rounds - burn), st.SUMR(2, 2) / (rounds - burn));
  return 0;
}
