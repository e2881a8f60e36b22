// The sparse package by operation name. One factorization is held for the
// whole process (a caller may hold one of its own in a State it keeps);
// each operation runs the driver steps it still lacks.
//
// Besides the dimension, the interface keeps fingerprints of the pattern and
// of the values it factored: a different matrix of the same order is ordered
// again (new pattern) or factored again (new values) instead of being
// solved with the factor of the previous one.
#include "sparse/sparseop.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/units.h"
#include "sparse/wexlor.h"

namespace sparseop {

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

namespace {

using wexlor::wint;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The matrix as the driver takes it: 4-byte row starts, checked columns,
// and order-independent fingerprints of its pattern and values (the
// inverse may return the columns of a row in another order).
struct Prepared {
  std::vector<wint> ia;
  std::uint64_t pattern = 0;
  std::uint64_t values = 0;
};

Prepared prepare(const sparsem::sparse_ija& fs, bool check) {
  Prepared p;
  const i64 n = fs.n;
  p.ia.assign(static_cast<std::size_t>(std::max<i64>(n, 0) + 1), 1);
  if (!fs.allocated()) return p;
  if (fs.ia.size() < n + 1) runtime::stop("WEXLOR90: row starts shorter than the dimension", n);
  const i64 nel = fs.ia(n + 1) - 1;
  if (nel > std::numeric_limits<wint>::max())
    runtime::stop("WEXLOR90: too many stored elements:", nel);
  if (nel > fs.ja.size() || nel > fs.a.size())
    runtime::stop("WEXLOR90: fewer stored elements than the row starts say:", nel);
  for (i64 i = 1; i <= n + 1; ++i) p.ia[static_cast<std::size_t>(i - 1)] = static_cast<wint>(fs.ia(i));
  if (!check) return p;
  std::uint64_t pk = mix(static_cast<std::uint64_t>(n)) ^ mix(static_cast<std::uint64_t>(nel) << 1);
  std::uint64_t vk = pk;
  for (i64 i = 1; i <= n; ++i) {
    for (i64 q = fs.ia(i); q < fs.ia(i + 1); ++q) {
      const i64 j = fs.ja(q);
      if (j < 1 || j > n)
        runtime::stop("WEXLOR90: column", j, "of row", i, "outside 1 ..", n);
      // One multiply per key keeps the check well below the cost of a solve.
      std::uint64_t e = ((static_cast<std::uint64_t>(i) << 32) ^ static_cast<std::uint64_t>(j)) *
                        0x9e3779b97f4a7c15ULL;
      e ^= e >> 29;
      std::uint64_t bits = 0;
      const double v = fs.a(q);
      std::memcpy(&bits, &v, sizeof bits);
      std::uint64_t f = (bits ^ e) * 0xbf58476d1ce4e5b9ULL;
      pk += e;
      vk += f ^ (f >> 31);
    }
  }
  p.pattern = pk;
  p.values = vk;
  return p;
}

void need_length(const void* v, i64 size, i64 n) {
  if (v && size < n) runtime::stop("WEXLOR90: vector of length", size, "for a matrix of order", n);
}

}  // namespace

void wexlor90r4(std::string_view op, sparsem::sparse_ija& fs, const Vec<float>* rs,
                Vec<float>* sol, double* det, int msglevel, i64 maxmem, i64* rank,
                const Vec<double>* rs8, Vec<double>* sol8) {
  wexlor90r4(state(), op, fs, rs, sol, det, msglevel, maxmem, rank, rs8, sol8);
}

void wexlor90r4(State& s, std::string_view op, sparsem::sparse_ija& fs, const Vec<float>* rs,
                Vec<float>* sol, double* det, int msglevel, i64 maxmem, i64* rank,
                const Vec<double>* rs8, Vec<double>* sol8) {
  const i64 n = fs.n;
  if (n != s.last_n) {
    s.status = std::min(s.status, 0);
    s.last_n = n;
  }
  Prepared m;
  bool prepared = false;

  auto run_wexlor = [&](const char* step, double* rhs) {
    struct StepInfo {
      const char* name;
      int option;
    };
    static const StepInfo steps[] = {{"ordering", 10}, {"symbolic_fact", 20},
                                     {"numeric_fact", 40}, {"solve", 50},
                                     {"det", 54},      {"ldet", 55},
                                     {"inverse", 61},  {"statistics", 80}};
    int option = 0;
    for (const auto& st : steps)
      if (std::strcmp(st.name, step) == 0) option = st.option;
    const std::string name = step;
    for (;;) {
      int flag = 0;
      i64 need = 0;
      wint scratch = 0;
      double scratch_value = 0.0;
      double no_work[2] = {0.0, 0.0};  // before the work array exists ("sta")
      if (option == 10) units::open_unit(units::unit_ordering, "wexlor90.ord", "w");
      // The driver finds the factor in the work array through its counts of
      // the last ordering; another factorization may have run since, so the
      // counts of this one are put back first.
      wexlor::sparse_statistics& counts = wexlor::state().stats;
      if (s.status >= 1) {
        counts.nsub = s.nsub;
        counts.nzfactor = s.nzfactor;
      }
      wexlor::wexlor(option, n, m.ia.data(), fs.ja.data(), fs.a.data(), rhs ? rhs : s.sc, flag,
                     units::unit_stdout, units::unit_ordering, s.memory, need,
                     reinterpret_cast<wint*>(s.work.empty() ? no_work : s.work.data()), &scratch,
                     &scratch, scratch, scratch, &scratch_value, scratch, s.rank_o);
      s.nsub = counts.nsub;
      s.nzfactor = counts.nzfactor;
      if (option == 10) {
        units::close_unit(units::unit_ordering);
        if (msglevel > 2) runtime::say("WEXLOR90: size=", n, "  #nonzeroes=", fs.nel);
        if (msglevel > 1) runtime::say("ordering time =", machine::second());
      } else if (option == 20) {
        if (msglevel > 1) runtime::say("symbolic factorization time=", machine::second());
      } else if (option == 40) {
        if (msglevel > 1) runtime::say("numerical factorization time=", machine::second());
      } else if (option == 61) {
        if (msglevel > 1) runtime::say("inversion time=", machine::second());
      } else if (option == 54 || option == 55) {
        if (det) *det = s.sc[0];
      }
      if (flag == 0) {
        if (rank) *rank = s.rank_o;
        return;
      }
      if (flag <= 100) runtime::stop("wexlor: unknown error flag: ", flag);
      if (need > maxmem)
        runtime::stop_text(runtime::free_line("WEXLOR90: memory needed:", need) + "\n" +
                           runtime::free_line("         maxmimum memory allowed:", maxmem));
      if (msglevel > 0) runtime::say("memory increased from:", s.memory, " to:", need);
      s.work.resize(static_cast<std::size_t>(need / 2 + 1), 0.0);
      s.memory = need;
    }
  };

  auto do_fact = [&] {
    if (!prepared) {
      m = prepare(fs, true);
      prepared = true;
    }
    // A matrix of the same order but another pattern is ordered afresh;
    // the same pattern with other values is factored afresh.
    if (s.status >= 1 && m.pattern != s.pattern_key) s.status = 0;
    if (s.status == 2 && m.values != s.value_key) s.status = 1;
    if (s.status == -1) {
      s.work.assign(static_cast<std::size_t>(s.memory / 2 + 1), 0.0);
      s.status = 0;
    }
    if (s.status == 0) {
      run_wexlor("ordering", nullptr);
      run_wexlor("symbolic_fact", nullptr);
      s.pattern_key = m.pattern;
      s.status = 1;
    }
    if (s.status == 1) {
      run_wexlor("numeric_fact", nullptr);
      s.value_key = m.values;
      s.status = 2;
    }
  };

  const std::string_view key = op.size() >= 3 ? op.substr(0, 3) : std::string_view();
  if (key == "fac") {
    s.status = std::min(s.status, 1);
    do_fact();
  } else if (key == "sol") {
    std::vector<double> x(static_cast<std::size_t>(std::max<i64>(n, 1)));
    if (rs8 && sol8) {
      need_length(rs8, rs8->size(), n);
      need_length(sol8, sol8->size(), n);
      std::copy(rs8->data(), rs8->data() + n, x.begin());
      do_fact();
      run_wexlor("solve", x.data());
      std::copy(x.begin(), x.begin() + n, sol8->data());
    } else if (rs && sol) {
      need_length(rs, rs->size(), n);
      need_length(sol, sol->size(), n);
      for (i64 i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = static_cast<double>(rs->data()[i]);
      do_fact();
      run_wexlor("solve", x.data());
      for (i64 i = 0; i < n; ++i) sol->data()[i] = static_cast<float>(x[static_cast<std::size_t>(i)]);
    } else {
      runtime::stop("WEXLOR90: optional parameter SOL or RS missing");
    }
  } else if (key == "inv") {
    do_fact();
    run_wexlor("inverse", nullptr);
    // The row starts come back as they were for an upper-triangular input;
    // copy them in any case.
    for (i64 i = 1; i <= n + 1; ++i) fs.ia(i) = m.ia[static_cast<std::size_t>(i - 1)];
    s.status = 1;
  } else if (key == "res") {
    if (s.status >= 0) {
      s.work.clear();
      s.work.shrink_to_fit();
    }
    s.memory = 100;
    s.status = -1;
  } else if (key == "det" || key == "lde") {
    if (!det) {
      runtime::say(key == "det" ? "WEXLOR90: optional parameter DET missing"
                                : "WEXLOR90: optional parameter DET misiing");
      return;
    }
    do_fact();
    run_wexlor(key == "det" ? "det" : "ldet", nullptr);
  } else if (key == "sta") {
    m = prepare(fs, false);
    run_wexlor("statistics", nullptr);
  } else {
    runtime::say("WEXLOR90 operation ", std::string(op), " unknown");
  }
}

void wexlor90r8(std::string_view op, sparsem::sparse_ija& fs, const Vec<double>* rs8,
                Vec<double>* sol8) {
  wexlor90r4(op, fs, nullptr, nullptr, nullptr, 0, std::numeric_limits<i64>::max(), nullptr, rs8,
             sol8);
}

}  // namespace sparseop
