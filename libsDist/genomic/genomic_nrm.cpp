// Inbreeding, relationship coefficients, the indirect product of A with
// vectors and the whole relationship matrix of the genomic pedigree.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "frame/layout.h"
#include "frame/runtime.h"
#include "genomic/genomic.h"
#include "genomic/genomic_nrm_detail.h"
#include "genomic/genomic_relationship.h"
#include "pedigree/pedigree.h"

namespace genomic {

namespace detail {

Parents parents_of(const Mat<int>& ped) {
  Parents p;
  const i64 n = ped.rows();
  p.sire.assign(static_cast<std::size_t>(n) + 1, 0);
  p.dam.assign(static_cast<std::size_t>(n) + 1, 0);
  for (i64 a = 1; a <= n; ++a) {
    p.sire[static_cast<std::size_t>(a)] = ped(a, 2);
    p.dam[static_cast<std::size_t>(a)] = ped(a, 3);
  }
  return p;
}

std::string progress_line(const char* lead, i64 percent, i64 count) {
  std::string s = lead;
  layout::put_i(s, percent, 5);
  s += "% - ";
  layout::put_i(s, count, 10);
  s += " animals";
  return s;
}

std::function<void(i64)> tenths(i64 total, const char* lead) {
  if (total <= 10) return {};
  const i64 tenth = total / 10;
  auto next = std::make_shared<i64>(tenth);
  return [=](i64 done) {
    for (; *next <= done; *next += tenth) runtime::out_line(progress_line(lead, 10 * (*next / tenth), *next));
  };
}

}  // namespace detail

namespace {

int nanim() { return static_cast<int>(state().ped.rows()); }
int sire(const State& s, int a) { return s.ped(a, 2); }
int dam(const State& s, int a) { return s.ped(a, 3); }

// The recursion of cffa, once f is known to be set up:
//   r(a, b) = 0 when a or b is 0;
//   r(a, a) = 1 + f(a), f(a) = r(sire, dam) / 2 computed once and kept;
//   r(a, b) = (r(b, sire(a)) + r(b, dam(a))) / 2 for a > b (the younger
//             animal taken into its parents), and the same with a and b
//             exchanged for a < b.
// It goes as deep as the line of ancestors between the two is long. The
// calls recurse on the program's stack up to kDeepest levels (some 100
// bytes each), where they run fastest; a longer line, which would overflow
// that stack, goes on as frames of a stack in the heap (relationship_deep).
// Both take the terms in the same order (the sire's side first) and the
// same sums, so the values are the recursion's to the bit.
constexpr int kDeepest = 5000;

struct Frame {
  int a, b;
  int step;      // 0 new, 1 first term pending, 2 second pending, 3 f(a) pending
  double first;  // the first term, once known
};

double relationship_deep(State& s, int a, int b) {
  std::vector<Frame> stack;
  stack.push_back({a, b, 0, 0.0});
  double ret = 0;  // the value of the frame last finished
  while (!stack.empty()) {
    Frame& fr = stack.back();
    switch (fr.step) {
      case 0: {
        if (fr.a == 0 || fr.b == 0) {
          ret = 0.0;
          stack.pop_back();
          break;
        }
        if (fr.a == fr.b) {
          const double fa = s.f[static_cast<std::size_t>(fr.a)];
          if (fa != -1.0) {
            ret = 1.0 + fa;
            stack.pop_back();
            break;
          }
          fr.step = 3;
          const Frame parents{sire(s, fr.a), dam(s, fr.a), 0, 0.0};
          stack.push_back(parents);
          break;
        }
        fr.step = 1;
        const Frame child = fr.a > fr.b ? Frame{fr.b, sire(s, fr.a), 0, 0.0} : Frame{fr.a, sire(s, fr.b), 0, 0.0};
        stack.push_back(child);
        break;
      }
      case 1: {
        fr.first = ret;
        fr.step = 2;
        const Frame child = fr.a > fr.b ? Frame{fr.b, dam(s, fr.a), 0, 0.0} : Frame{fr.a, dam(s, fr.b), 0, 0.0};
        stack.push_back(child);
        break;
      }
      case 2:
        ret = 0.5 * (fr.first + ret);
        stack.pop_back();
        break;
      default: {
        double& fa = s.f[static_cast<std::size_t>(fr.a)];
        fa = 0.5 * ret;
        ret = 1.0 + fa;
        stack.pop_back();
        break;
      }
    }
  }
  return ret;
}

double relationship(State& s, int a, int b, int depth = 0) {
  if (a == 0 || b == 0) return 0.0;
  if (depth >= kDeepest) return relationship_deep(s, a, b);
  if (a == b) {
    double& fa = s.f[static_cast<std::size_t>(a)];
    if (fa == -1.0) fa = 0.5 * relationship(s, sire(s, a), dam(s, a), depth + 1);
    return 1.0 + s.f[static_cast<std::size_t>(a)];
  }
  if (a > b) return 0.5 * (relationship(s, b, sire(s, a), depth + 1) + relationship(s, b, dam(s, a), depth + 1));
  return 0.5 * (relationship(s, a, sire(s, b), depth + 1) + relationship(s, a, dam(s, b), depth + 1));
}

void require_f() {
  State& s = state();
  if (s.f.empty()) stop("CFFA: not allocated f");
  if (s.f.size() != static_cast<std::size_t>(nanim()) + 1)
    stop("CFFA: inbreeding vector of", static_cast<i64>(s.f.size()), "elements for", nanim(), "animals");
}

// Meuwissen and Luo on arrays of animals 1..n; f receives 0..n. The parent
// arrays end up as larger and smaller parent number.
void meuwissen_luo_into(Vec<int>& s, Vec<int>& d, std::vector<double>& f, bool progress) {
  const i64 n = s.size();
  if (d.size() != n) stop("meuw: sire and dam arrays of different lengths", n, d.size());
  std::vector<int> sire0(static_cast<std::size_t>(n) + 1, 0), dam0(static_cast<std::size_t>(n) + 1, 0);
  for (i64 a = 1; a <= n; ++a) {
    sire0[static_cast<std::size_t>(a)] = s(a);
    dam0[static_cast<std::size_t>(a)] = d(a);
  }
  f = pedigree::meuwissen_luo(sire0, dam0, progress);
  for (i64 a = 1; a <= n; ++a) {
    const int p = s(a), q = d(a);
    s(a) = std::max(p, q);
    d(a) = std::min(p, q);
  }
}

}  // namespace

void setup_f(double value) {
  State& s = state();
  s.f.assign(static_cast<std::size_t>(nanim()) + 1, value);
  s.f[0] = 0.0;
}

double cffa(int a, int b) {
  require_f();
  return relationship(state(), a, b);
}

double getinb(int a) {
  State& s = state();
  if (!s.f.empty() && a >= 0 && static_cast<std::size_t>(a) < s.f.size() && s.f[static_cast<std::size_t>(a)] != -1.0)
    return s.f[static_cast<std::size_t>(a)];
  if (sire(s, a) == 0 || dam(s, a) == 0) return 0.0;
  require_f();
  return 0.5 * relationship(s, sire(s, a), dam(s, a));
}

void inbreeding() {
  State& s = state();
  const int n = nanim();
  const detail::Parents p = detail::parents_of(s.ped);
  pedigree::require_parents_first(p.sire, p.dam, "Inbreeding by recursion");
  setup_f();
  say("Calculating Inbreeding by recursive function");
  const float t0 = seconds();
  const int tenth = n / 10;
  for (int k = 1; k <= n; ++k) {
    if (n >= 10 && k % tenth == 0) runtime::out_line(detail::progress_line(" about", 10 * (k / tenth), k));
    double& fk = s.f[static_cast<std::size_t>(k)];
    if (fk == -1.0) fk = sire(s, k) == 0 || dam(s, k) == 0 ? 0.0 : 0.5 * relationship(s, sire(s, k), dam(s, k));
  }
  say("   Calculating Inbreeding by recursive function .. elapsed time", seconds() - t0);
  double sum = 0.0;
  for (double v : s.f) sum += v;
  say("   Mean inbreeding: ", sum / (n + 1), n);
}

void meuw(Vec<int>& sv, Vec<int>& dv) {
  State& s = state();
  const float t0 = seconds();
  meuwissen_luo_into(sv, dv, s.f, s.msg > 0);
  if (s.msg > 0) say("   Calculating Inbreeding by M&L, elapsed time", seconds() - t0);
}

void meuw2(reduced_pedigree& rec) {
  const i64 n = rec.ped.rows();
  if (static_cast<i64>(rec.f.size()) != n + 1) stop("vectors for pedigree and inbreeding not match");
  const float t0 = seconds();
  Vec<int> sv(n), dv(n);
  for (i64 a = 1; a <= n; ++a) {
    sv(a) = rec.ped(a, 2);
    dv(a) = rec.ped(a, 3);
  }
  meuwissen_luo_into(sv, dv, rec.f, false);
  for (i64 a = 1; a <= n; ++a) {
    rec.ped(a, 2) = sv(a);
    rec.ped(a, 3) = dv(a);
  }
  if (state().msg >= 1) say("   Calculating Inbreeding by M&L function.. elapsed time", seconds() - t0);
}

void nrm_times_w8(Vec<double>& y, const Vec<double>& x, int first, const Vec<int>& offsets, int nblocks, int nvec,
                  std::optional<int> msg, const reduced_pedigree* rec) {
  State& s = state();
  if (msg) s.msg = *msg;
  const Mat<int>& ped = rec ? rec->ped : s.ped;
  const std::vector<double>& f = rec ? rec->f : s.f;
  const i64 n = ped.rows();
  if (f.empty()) stop("NRM_times_w8: not allocated f");
  if (static_cast<i64>(f.size()) != n + 1) stop("NRM_times_w8: size of F not match pedigree", static_cast<i64>(f.size()), n);
  if (nvec < 1 || nblocks < 1) return;
  const detail::Parents p = detail::parents_of(ped);
  pedigree::require_parents_first(p.sire, p.dam, "NRM_times_w8");
  std::vector<double> q;
  for (int j = 0; j < nblocks; ++j) {
    const i64 at = first + j;
    if (at < 1 || at > offsets.size()) stop("NRM_times_w8: block", at, "has no offset; offsets given:", offsets.size());
    const i64 off = offsets(at);
    const i64 start = static_cast<i64>(nvec) * off, len = static_cast<i64>(nvec) * n;
    if (off < 0 || start + len > x.size() || start + len > y.size())
      stop("NRM_times_w8: vectors of", x.size(), "and", y.size(), "elements too short for offset", off);
    pedigree::nrm_times(p.sire, p.dam, f, nvec,
                        std::span<const double>(x.data() + start, static_cast<std::size_t>(len)),
                        std::span<double>(y.data() + start, static_cast<std::size_t>(len)), q);
  }
}

void nrm2(sparsem::densem& a) {
  State& s = state();
  say("   Calculating A Matrix...by Colleau");
  Vec<int> sv(nanim()), dv(nanim());
  for (int k = 1; k <= nanim(); ++k) {
    sv(k) = sire(s, k);
    dv(k) = dam(s, k);
  }
  meuw(sv, dv);
  sparsem::zero_densem(a, nanim());
  const int old = s.msg;
  set_msg(0);
  const float t0 = seconds();
  const detail::Parents p = detail::parents_of(s.ped);
  std::vector<int> all(static_cast<std::size_t>(nanim()));
  for (int k = 1; k <= nanim(); ++k) all[static_cast<std::size_t>(k - 1)] = k;
  pedigree::relationship_block(p.sire, p.dam, s.f, all, a.x, 0, detail::tenths(nanim(), " at"));
  say("   Calculating A22 Matrix by Colleau ...elapsed time", seconds() - t0);
  set_msg(old);
}

namespace {

// The tabular method: row i of A from the rows of the parents, for
// animals numbered parents first. get and add address the storage.
template <class Get, class Add>
void tabular(const State& s, Get get, Add add, bool skip_zero) {
  const int n = nanim();
  for (int i = 1; i <= n; ++i) {
    const int si = sire(s, i), di = dam(s, i);
    add(1.0, i, i);
    if (si != 0 && di != 0) {
      const double v = 0.5 * get(si, di);
      if (!skip_zero || v != 0.0) add(v, i, i);
    }
    for (int j = 1; j < i; ++j) {
      if (si != 0) {
        const double v = 0.5 * get(si, j);
        if (!skip_zero || v != 0.0) add(v, i, j);
      }
      if (di != 0) {
        const double v = 0.5 * get(di, j);
        if (!skip_zero || v != 0.0) add(v, i, j);
      }
      const double v = get(i, j);
      if (!skip_zero || v != 0.0) add(v, j, i);
    }
  }
}

void require_ordered(const char* where) {
  const detail::Parents p = detail::parents_of(state().ped);
  pedigree::require_parents_first(p.sire, p.dam, where);
}

}  // namespace

void nrm_densem(sparsem::densem& a) {
  const State& s = state();
  say("   Calculating A Matrix...");
  say(nanim());
  const float t0 = seconds();
  require_ordered("NRM_densem");
  sparsem::zero_densem(a, nanim());
  tabular(
      s, [&](int i, int j) { return a.x(i, j); }, [&](double v, int i, int j) { a.x(i, j) += v; }, false);
  if (s.msg > 150) {
    say("Matrix A");
    sparsem::print_densem(a);
  }
  say("   Calculating A Matrix... elapsed time", seconds() - t0);
}

void nrm_sparse_hashm(sparsem::sparse_hashm& a, std::optional<std::string_view> storage) {
  const State& s = state();
  say("   Calculating A Matrix...");
  if (storage && *storage == "u") stop("NRM_SPARSE_HASHM: not yet implemented upper storage");
  const float t0 = seconds();
  require_ordered("NRM_SPARSE_HASHM");
  const bool full = !storage || storage->empty() || (*storage)[0] == 'f';
  sparsem::zero_sparse_hashm(a, nanim(), 0, full ? "f" : "u");
  tabular(
      s, [&](int i, int j) { return sparsem::get_sparse_hashm(i, j, a); },
      [&](double v, int i, int j) { sparsem::add_sparse_hashm(v, i, j, a); }, true);
  if (s.msg > 150) {
    say("Matrix A");
    sparsem::print_sparse_hashm(a);
  }
  say("   Calculating A Matrix... elapsed time", seconds() - t0);
}

}  // namespace genomic
