// Inbreeding coefficients: year-of-birth groups, the recursive coefficient
// of relationship (methods 1 and 2, the latter with the coefficients of
// pairs kept in a sparse hash matrix), the rounds of group averages, the
// method of Meuwissen and Luo (method 3) and the coefficient files.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "calistrom.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/memory.h"
#include "frame/units.h"
#include "pedigree/pedigree.h"
#include "sparse/hash.h"
#include "sparse/sparsem.h"

namespace Calistrom {

State& state() { return runtime::instance<State>(); }

namespace {

std::string fmt_g(float v, int w, int d) {
  std::string s;
  layout::put_g(s, static_cast<double>(v), w, d);
  return s;
}
std::string fmt_f(float v, int w, int d) {
  std::string s;
  layout::put_f(s, static_cast<double>(v), w, d);
  return s;
}
std::string fmt_i(i64 v, int w) {
  std::string s;
  layout::put_i(s, v, w);
  return s;
}

// Group of a pair whose smaller member is an unknown parent or a group code.
inline int group_of(int a, int b) { return -std::min(a, b); }

// Pairs of method 1 between two looks at the round's clock: some
// hundredths of a second.
constexpr i64 clock_pairs = i64(1) << 22;

// A look at the clock of a round of method 1 (clock_at is set from its
// start on): a round that has run its slow_seconds says so, unless the
// run has said it already.
void watch_round(State& st) {
  if (st.advised || st.clock_at == 0) return;
  const float ran = machine::second() - st.round_start;
  if (ran >= st.slow_seconds) method1_advice(st, "has run " + layout::digits(ran, 3) + " s of a round");
}

// Coefficient of relationship of a and b (a negative number is a group, 0
// an unknown parent without group); with Kept the coefficients of pairs of
// different animals are kept in the table memo, each computed once.
//
// The recursion of the definition, run on a stack of pending pairs in the
// heap (reserved by size_recursion), so that no line of ancestors is too
// long for the thread's stack. A pair (a, b) opens: a value known at once
// (a group, an inbreeding already computed, a pair kept in the table) is
// taken as it is; otherwise the pair waits on the stack for its terms. Of
// two different animals the one later in the order is taken into its
// parents, and the term of its sire comes before that of its dam; the
// terms are combined in the same order and precision as nested calls
// would. Method 1 looks at the round's clock every clock_pairs pairs of a
// call, and at the start of a call once the round's pairs have passed
// clock_at.
template <bool Kept>
float relationship(State& st, int a, int b) {
  if (st.pairs.empty()) size_recursion(st);
  const PedEntry* const ped = st.ped.data();
  float* const f = st.f.data();
  const float* const avginb = st.avginb.data();
  PairFrame* const bottom = st.pairs.data();
  PairFrame* const end = bottom + st.pairs.size();
  PairFrame* top = bottom;  // the next free frame
  i64 opened = 0;
  if constexpr (!Kept) {
    // A look at the round's clock once its pairs have passed clock_at,
    // for the rounds of many short calls; the long ones look as they go.
    if (st.clock_at > 0 && st.pairs_opened >= st.clock_at) {
      st.clock_at = st.pairs_opened + clock_pairs;
      watch_round(st);
    }
  }
  float v = 0.0f;
  for (;;) {
    // Open the pair (a, b).
    ++opened;
    if constexpr (!Kept) {
      if ((opened & (clock_pairs - 1)) == 0) watch_round(st);
    }
    bool known = true;
    if (a < 1 || b < 1) {
      v = 2.0f * avginb[static_cast<std::size_t>(group_of(a, b))];
    } else if (a == b) {
      float& fa = f[static_cast<std::size_t>(a)];
      const PedEntry& e = ped[a];
      if (fa == -1.0f && (e.s < 1 || e.d < 1)) {
        // An animal with an unknown parent: its inbreeding is the average
        // of that parent's group (half of twice it, the same value), as
        // inbrec has it, without a pair for its parents.
        fa = avginb[static_cast<std::size_t>(group_of(e.s, e.d))];
      }
      if (fa != -1.0f) {
        v = 1.0f + fa;
      } else {
        known = false;
        top->x = top->y = a;
      }
    } else {
      double stored = 0.0;
      if constexpr (Kept) stored = sparsem::get_sparse_hashm(std::min(a, b), std::max(a, b), st.memo);
      if (stored != 0.0) {
        v = stored == static_cast<double>(minus1) ? 0.0f : static_cast<float>(stored);
      } else {
        known = false;
        const bool b_later = ped[a].ord < ped[b].ord;
        top->x = b_later ? b : a;
        top->y = b_later ? a : b;
      }
    }
    if (!known) {
      // The first term of the pair just opened: the parents of x, or y
      // with the sire of x.
      if (top + 1 == end) runtime::stop_text(" inbreeding recursion: the pairs outgrow the stack reserved for them");
      const PedEntry& e = ped[top->x];
      a = top->x == top->y ? e.s : top->y;
      b = top->x == top->y ? e.d : e.s;
      top->asked = 1;
      ++top;
      continue;
    }
    // v is the term asked for last: it completes the pairs waiting for it.
    for (;;) {
      if (top == bottom) {
        st.pairs_opened += opened;
        return v;
      }
      PairFrame& t = top[-1];
      if (t.x == t.y) {
        const float fx = 0.5f * v;
        f[static_cast<std::size_t>(t.x)] = fx;
        v = 1.0f + fx;
        --top;
        continue;
      }
      if (t.asked == 1) {  // now the term of the dam of x
        t.first = v;
        t.asked = 2;
        a = t.y;
        b = ped[t.x].d;
        break;
      }
      const float r = 0.5f * (t.first + v);
      if constexpr (Kept) {
        const int lo = std::min(t.x, t.y), hi = std::max(t.x, t.y);
        if (r > 0.0f)
          sparsem::add_sparse_hashm(static_cast<double>(r), lo, hi, st.memo);
        else if (r == 0.0f)
          sparsem::add_sparse_hashm(static_cast<double>(minus1), lo, hi, st.memo);
      }
      v = r;
      --top;
    }
  }
}

}  // namespace

float cffam(State& st, int a, int b) { return relationship<true>(st, a, b); }

float inbrec_m(State& st, int i) {
  const PedEntry& e = st.ped[static_cast<std::size_t>(i)];
  if (e.s < 1 || e.d < 1) return st.avginb[static_cast<std::size_t>(group_of(e.s, e.d))];
  return 0.5f * cffam(st, e.s, e.d);
}

void trim_memo(State& st) {
  constexpr i64 room = i64(1) << 24;  // slots kept before emptying (about 400 MB)
  const sparsem::sparse_hashm& memo = st.memo;
  if (memo.nel() >= room && static_cast<double>(memo.filled()) > 0.4 * static_cast<double>(memo.nel())) reset_memo(st);
}

void reset_memo(State& st) {
  sparsem::sparse_hashm& memo = st.memo;
  const int n = std::max(st.nanim, 1);
  // The table is a cache of the mating lists, whose output is a fixed set of
  // lines: it grows without a word. Emptied between sires, it still holds
  // every pair met for one sire with all the dams: a table that would not
  // fit in memory stops the run with a message rather than have it killed.
  memo.report_growth = false;
  memo.memory_check = true;
  memo.memory_advice = mating_memory_advice;
  // A table already set up for this dimension is kept at its size and emptied.
  sparsem::zero_sparse_hashm(memo, n, memo.n == n ? memo.nel() : n);
}

float cffa(State& st, int a, int b) { return relationship<false>(st, a, b); }

float inbrec(State& st, int i) {
  const PedEntry& e = st.ped[static_cast<std::size_t>(i)];
  if (e.s < 1 || e.d < 1) return st.avginb[static_cast<std::size_t>(group_of(e.s, e.d))];
  return 0.5f * cffa(st, e.s, e.d);
}

namespace {

// The animals 1..n in an order in which each comes after its known
// parents: a depth-first walk with its own stack, which holds a line of
// ancestors (so that no depth of pedigree is too deep for it). Stops when
// an animal is its own ancestor, which the orderings never leave.
std::vector<int> ancestors_first(const State& st) {
  const int n = st.nanim;
  // 0 not reached yet, 1 on the line of the walk, 2 placed.
  std::vector<unsigned char> mark(static_cast<std::size_t>(n) + 1, 0);
  std::vector<int> order, todo;
  order.reserve(static_cast<std::size_t>(n));
  for (int root = 1; root <= n; ++root) {
    if (mark[static_cast<std::size_t>(root)] != 0) continue;
    mark[static_cast<std::size_t>(root)] = 1;
    todo.push_back(root);
    while (!todo.empty()) {
      const int x = todo.back();
      const PedEntry& e = st.ped[static_cast<std::size_t>(x)];
      bool waiting = false;
      for (const int p : {e.s, e.d}) {
        if (p < 1) continue;
        const unsigned char m = mark[static_cast<std::size_t>(p)];
        if (m == 1) runtime::stop("animal", p, "is its own ancestor in the pedigree array");
        if (m == 0) {
          mark[static_cast<std::size_t>(p)] = 1;
          todo.push_back(p);
          waiting = true;
          break;
        }
      }
      if (waiting) continue;
      mark[static_cast<std::size_t>(x)] = 2;
      order.push_back(x);
      todo.pop_back();
    }
  }
  return order;
}

}  // namespace

void size_recursion(State& st) {
  if (st.generations > 0) return;
  // Generations of each animal: 1 for a founder, one more than the later
  // of its parents otherwise.
  std::vector<int> gen(static_cast<std::size_t>(st.nanim) + 1, 0);
  int longest = 1;
  for (const int x : ancestors_first(st)) {
    const PedEntry& e = st.ped[static_cast<std::size_t>(x)];
    const int g = 1 + std::max(e.s > 0 ? gen[static_cast<std::size_t>(e.s)] : 0, e.d > 0 ? gen[static_cast<std::size_t>(e.d)] : 0);
    gen[static_cast<std::size_t>(x)] = g;
    longest = std::max(longest, g);
  }
  st.generations = longest;
  // Each pair on the stack takes one of its two animals into its parents,
  // so the stack holds fewer pairs than the generations of both together.
  const i64 frames = 2 * static_cast<i64>(longest);
  const i64 need = frames * static_cast<i64>(sizeof(PairFrame));
  const std::string what = " inbreeding recursion: the longest line of the pedigree has " + std::to_string(longest) +
                           " generations; its stack of up to " + std::to_string(frames) + " pairs needs " +
                           std::to_string(need) + " bytes (" + memory::memory_text(need) + ")";
  const i64 room = memory::available_memory();
  if (room >= 0 && need > room)
    runtime::stop_text(what + ", more than the " + std::to_string(room) + " bytes (" + memory::memory_text(room) +
                       ") of memory available");
  try {
    st.pairs.resize(static_cast<std::size_t>(frames));
  } catch (const std::bad_alloc&) {
    runtime::stop_text(what + ", which the system does not give");
  }
}

Method1Cost method1_cost(const State& st, i64 max_pairs, i64 max_steps, i64 max_probes) {
  constexpr double most = method1_most_pairs;
  const PedEntry* const ped = st.ped.data();
  const int n = st.nanim;
  // Pairs (a, b) of two different animals, in the order of the call (the
  // recursion takes a to its parents when the two have the same order
  // value), with the pairs that the recursion opens for them: a table of
  // the sparse matrices' slots, at most half full.
  const i64 nel = static_cast<i64>(std::bit_ceil(static_cast<std::uint64_t>(2 * std::max<i64>(max_pairs, 1))));
  hash::slot_table table(nel);
  i64 filled = 0;
  // A pair waiting for the counts of its two terms, as the recursion has
  // it: x the animal taken into its parents, y the other.
  struct Frame {
    int a, b, x, y;
    double sum;
    int asked;
  };
  std::vector<Frame> stack;
  Method1Cost cost;
  bool full = false;
  int i = 1;
  // Counted exactly, animal by animal in number order, until the table is
  // full.
  for (; i <= n; ++i) {
    if (ped[i].s < 1 || ped[i].d < 1) continue;
    int a = ped[i].s, b = ped[i].d;
    double v = 0.0;
    for (;;) {
      // Open the pair (a, b): a group, an unknown parent and an animal
      // with itself end at once; a pair counted before gives its count.
      if (a < 1 || b < 1 || a == b) {
        v = 1.0;
      } else if (const i64 known = hash::hashvr(a, b, table.data(), nel, 0, filled); known > 0) {
        v = table[static_cast<std::size_t>(known - 1)].value;
      } else {
        const bool b_later = ped[a].ord < ped[b].ord;
        const int x = b_later ? b : a, y = b_later ? a : b;
        stack.push_back(Frame{a, b, x, y, 1.0, 1});
        a = y;
        b = ped[x].s;
        continue;
      }
      // v is the count of the term asked for last.
      while (!stack.empty()) {
        Frame& t = stack.back();
        t.sum = std::min(most, t.sum + v);
        if (t.asked == 1) {
          t.asked = 2;
          a = t.y;
          b = ped[t.x].d;
          break;
        }
        v = t.sum;
        if (filled >= max_pairs) {
          full = true;
          break;
        }
        table[static_cast<std::size_t>(hash::hashvr(t.a, t.b, table.data(), nel, 1, filled) - 1)].value = v;
        stack.pop_back();
      }
      if (stack.empty() || full) break;
    }
    if (full) break;
    cost.pairs = std::min(most, cost.pairs + v);
    ++cost.counted;
  }
  if (!full) return cost;

  // The animals left, from the one the table could not finish, are
  // estimated, each sampled animal by a random descent of its recursion (a
  // probe).
  //
  // A probe follows one path of the pairs that the recursion opens from
  // the pair of the parents: a term of a pair that ends at once (the rule
  // above) counts one; of two terms that do not, one is taken at random
  // and counts as the two, divided by the chance of taking it (Knuth's
  // estimate of the size of a tree, with chances of one's choosing). Its
  // mean is the count of the pair whatever the chances, but one probe
  // lies near it only where the chances follow the terms' shares. Even
  // chances do not: the pair of a founder with an animal of a long sire
  // line on founder dams has, at each generation of the line, the term of
  // the next sire and that of the founder with the sire's dam (two
  // founders, three pairs), so that an even descent reaches the bottom of
  // the line k generations down with a chance of 2^-k, and what lies there
  // (a line of full sibs, whose every ancestor the founder meets: 2^25
  // pairs at 24 generations) is as good as never counted. Here the term
  // (y, p) is taken with a chance in proportion to T(p), the size of the
  // tree of ancestors of p (p, its parents, theirs and so on, an unknown
  // parent or a group one): T(y) T(p) bounds the pairs that (y, p) opens
  // (each is a path of the tree of y with one of the tree of p), and of the
  // two terms of a pair, whose y is the same, the bounds are in the
  // proportion of T(p). Where the two trees have the same size, or all
  // terms but one end at each step (a line of full sibs, a chain), a probe
  // is the count.
  //
  // How often each animal is probed: r = B / P0 times, B = T(sire) T(dam)
  // the bound of its pairs, at most 64 times, an animal with r below 1
  // once with a chance of r (the remainder of r past a whole number the
  // same way), and each probe counts 1 / r of the animal's pairs (Horvitz
  // and Thompson: the sum's mean is the pairs left, whatever P0). P0 is
  // set so that about max_probes are made. Every animal whose bound
  // reaches P0 is probed, the deep ones many times, and the error of the
  // sampling, beside that of the descents, is at most some sqrt(P0 /
  // pairs) of the pairs left (as no animal opens more pairs than its
  // bound, its variance is below P0 times them). The probes are made in a
  // random order until max_steps pairs have been descended, and their mean
  // is scaled to all of them.
  std::vector<int> left;
  for (; i <= n; ++i)
    if (ped[i].s > 0 && ped[i].d > 0) left.push_back(i);
  // The trees of ancestors, as log2 of their sizes: an unknown parent or a
  // group 1, an animal 1 and the trees of its two parents.
  std::vector<float> tree(static_cast<std::size_t>(n) + 1, 0.0f);
  for (const int x : ancestors_first(st)) {
    const float ts = ped[x].s > 0 ? tree[static_cast<std::size_t>(ped[x].s)] : 0.0f;
    const float td = ped[x].d > 0 ? tree[static_cast<std::size_t>(ped[x].d)] : 0.0f;
    const float m = std::max(ts, td);
    tree[static_cast<std::size_t>(x)] =
        m + static_cast<float>(std::log2(std::exp2(-static_cast<double>(m)) + std::exp2(static_cast<double>(ts - m)) +
                                         std::exp2(static_cast<double>(td - m))));
  }
  // log2 of the bounds, and P0 (as log2, an integer): the least at which
  // the probes expected are no more than max_probes, from the bounds in
  // bins of one (in bin j: their number, and the sum of 2^(b - j) over
  // their log2 bounds b).
  constexpr int most_probes_log2 = 6;  // 64 probes of one animal at most
  std::vector<float> bound(left.size());
  int top_bin = 0;
  for (std::size_t k = 0; k < left.size(); ++k) {
    const PedEntry& e = ped[left[k]];
    bound[k] = tree[static_cast<std::size_t>(e.s)] + tree[static_cast<std::size_t>(e.d)];
    top_bin = std::max(top_bin, static_cast<int>(bound[k]));
  }
  std::vector<double> in_bin(static_cast<std::size_t>(top_bin) + 1, 0.0), bin_sum(in_bin.size(), 0.0);
  for (const float b : bound) {
    const int j = static_cast<int>(b);
    in_bin[static_cast<std::size_t>(j)] += 1.0;
    bin_sum[static_cast<std::size_t>(j)] += std::exp2(static_cast<double>(b) - j);
  }
  // With P0 = 2^L the bins j from L + 6 on give 64 probes an animal, and
  // those below 2^(j - L) times their sums (below: that part, which
  // halves, and the next bin's share, as L grows by one).
  std::vector<double> above(in_bin.size() + 1, 0.0);
  for (std::size_t j = in_bin.size(); j-- > 0;) above[j] = above[j + 1] + in_bin[j];
  auto bin = [](const std::vector<double>& v, int j) {
    return j < static_cast<int>(v.size()) ? v[static_cast<std::size_t>(j)] : 0.0;
  };
  int p0 = -most_probes_log2;
  for (double below = 0.0;; ++p0) {
    const int cut = p0 + most_probes_log2;
    if (below + std::ldexp(bin(above, cut), most_probes_log2) <= static_cast<double>(max_probes)) break;
    below = 0.5 * (below + std::ldexp(bin(bin_sum, cut), most_probes_log2));
  }
  // A fixed seed: the same pedigree gives the same estimate in every run.
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  auto next = [&seed] {
    std::uint64_t z = (seed += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  };
  auto uniform = [&next] { return static_cast<double>(next() >> 11) * 0x1.0p-53; };
  struct Probe {
    int animal;
    double weight;  // 1 / r
  };
  std::vector<Probe> sample;
  for (std::size_t k = 0; k < left.size(); ++k) {
    const double r = std::exp2(std::min(static_cast<double>(bound[k]) - p0, static_cast<double>(most_probes_log2)));
    const double whole = std::floor(r);
    const int times = static_cast<int>(whole) + (uniform() < r - whole ? 1 : 0);
    for (int t = 0; t < times; ++t) sample.push_back({left[k], 1.0 / r});
  }
  for (std::size_t k = sample.size(); k > 1; --k) std::swap(sample[k - 1], sample[next() % k]);
  // The table is not asked: it holds the pairs of the animals counted,
  // which the descents seldom meet, and each look-up would cost more than
  // the pair it saves.
  auto ends = [](int a, int b) { return a < 1 || b < 1 || a == b; };
  i64 steps = 0;
  double sum = 0.0;
  for (const Probe& k : sample) {
    if (steps >= max_steps || cost.pairs + sum >= most) break;
    int a = ped[k.animal].s, b = ped[k.animal].d;
    double est = 0.0, w = k.weight;
    if (ends(a, b)) {
      est = w;
    } else {
      for (;;) {
        ++steps;
        est = std::min(most, est + w);  // the pair itself
        const bool b_later = ped[a].ord < ped[b].ord;
        const int x = b_later ? b : a, y = b_later ? a : b;
        const int s = ped[x].s, d = ped[x].d;
        const bool e1 = ends(y, s), e2 = ends(y, d);
        if (e1 && e2) {
          est = std::min(most, est + 2.0 * w);
          break;
        }
        bool sire = !e1;
        if (e1 || e2) {
          est = std::min(most, est + w);
        } else {
          // The chance of the sire's term: its tree's share of both. Past
          // 2^100 to one the smaller term is never taken, and what it would
          // add is a part in 2^100 of the larger.
          const double odds = std::exp2(std::clamp(static_cast<double>(tree[static_cast<std::size_t>(d)] -
                                                                       tree[static_cast<std::size_t>(s)]),
                                                   -100.0, 100.0));
          const double p_sire = 1.0 / (1.0 + odds);
          sire = uniform() < p_sire;
          w = std::min(most, w / (sire ? p_sire : 1.0 - p_sire));
        }
        a = y;
        b = sire ? s : d;
      }
    }
    sum = std::min(most, sum + est);
    ++cost.probed;
  }
  cost.complete = false;
  cost.left = static_cast<int>(left.size());
  cost.sampled = static_cast<int>(sample.size());
  cost.descended = steps;
  if (cost.probed > 0)
    cost.pairs = std::min(most, cost.pairs + sum * static_cast<double>(sample.size()) / cost.probed);
  return cost;
}

void layout_groups(State& st) {
  int g = 0;
  if (st.set.lyob) {
    runtime::out_line("");
    runtime::out_line(" Min YOB: " + std::to_string(st.minyob) + " - Max YOB: " + std::to_string(st.maxyob));
    g = std::max(0, st.maxyob - st.minyob + 1);
  }
  st.ngroups = g;
  std::size_t sz = static_cast<std::size_t>(g) + 1;
  st.avginb.assign(sz, 0.0f);
  st.avginbn.assign(sz, 0.0f);
  st.navg.assign(sz, 0);
  st.ayob.assign(sz, 0);
}

void assign_group_codes(State& st) {
  if (!st.set.lyob) return;
  if (st.set.lml) {
    runtime::say(" M&L method, no upg code assigned");
    return;
  }
  for (int i = 1; i <= st.nanim; ++i) {
    PedEntry& e = st.ped[static_cast<std::size_t>(i)];
    int g = e.grp;
    if (g <= 0 || g > st.ngroups) runtime::stop("error not upg code", i);
    if (e.s == 0) e.s = -g;
    if (e.d == 0) e.d = -g;
    ++st.ayob[static_cast<std::size_t>(g)];
  }
}

void method1_advice(State& st, const std::string& why) {
  if (st.advised) return;
  st.advised = true;
  runtime::out_line(" Method 1 keeps no relationship coefficient and " + why +
                    " on this pedigree, whose longest line of ancestors has " + std::to_string(st.generations) +
                    " generations: --method 2 (coefficients kept in memory) or --method 3 (Meuwissen and Luo) "
                    "is much faster");
}

void recursive_rounds(State& st) {
  const Settings& s = st.set;
  const int n = st.nanim;
  std::string head = s.memory ? " Calculating Inbreeding coefficients with Recursive method (coeff in memory)"
                              : " Calculating Inbreeding coefficients with Recursive method";
  if (s.lyob) head += s.memory ? " groups based on: YOB" : " based on: YOB";
  runtime::out_line("");
  runtime::out_line(head);
  if (s.memory) {
    // On a deep pedigree the pairs outgrow any memory: the run stops with a
    // message before the table grows past what the machine can give.
    st.memo.memory_check = true;
    st.memo.memory_advice = method2_memory_advice;
    sparsem::zero_sparse_hashm(st.memo, std::max(n, 1), std::max(n, 1));
  }
  size_recursion(st);
  if (!s.memory) {
    // Method 1 recomputes the relationship of every pair each time it is
    // needed: on a deep or much inbred pedigree the pairs of a round grow
    // with the lines of ancestors (they double with each generation of a
    // line of full sibs). Counted first, so that the user is told before
    // a round that could last hours.
    const Method1Cost cost = method1_cost(st);
    // A count that reached the bound is a bound, not a count: "more than".
    const std::string how = cost.pairs >= method1_most_pairs ? "more than "
                            : cost.complete                  ? ""
                                                             : "an estimated ";
    if (cost.pairs >= method1_slow_pairs)
      method1_advice(st, "opens " + how + layout::digits(cost.pairs, 3) + " pairs of animals a round");
  }
  i64 round1_size = 0;

  std::fill(st.avginbn.begin(), st.avginbn.end(), 0.0f);
  const int rounds = s.lyob ? s.niter : 1;
  float prev_mean = 0.0f;
  st.f.assign(static_cast<std::size_t>(n) + 1, -1.0f);
  units::Unit* avgs = nullptr;
  if (s.lyob) avgs = &units::unit(units::unit_average_inbreeding);
  const int tenth = n / 10;

  for (int r = 1; r <= rounds; ++r) {
    float t0 = machine::second();
    if (!s.memory) {
      // The count may miss what makes a round slow: the round's clock is
      // read as its pairs go.
      st.round_start = t0;
      st.clock_at = st.pairs_opened + clock_pairs;
    }
    if (s.memory) sparsem::zero_sparse_hashm(st.memo, std::max(n, 1), r == 1 ? std::max(n, 1) : round1_size);
    std::fill(st.f.begin(), st.f.end(), -1.0f);
    st.avginb = st.avginbn;
    std::fill(st.avginbn.begin(), st.avginbn.end(), 0.0f);
    std::fill(st.navg.begin(), st.navg.end(), 0);
    int next_progress = n > 1000 ? tenth : n + 1;
    for (int i = 1; i <= n; ++i) {
      if (i == next_progress) {
        runtime::out_line(" at" + fmt_i(i / tenth * 10, 5) + " % - " + fmt_i(i, 10) + " animals");
        next_progress += tenth;
      }
      float& fi = st.f[static_cast<std::size_t>(i)];
      if (fi == -1.0f) {
        float v = s.memory ? inbrec_m(st, i) : inbrec(st, i);
        st.f[static_cast<std::size_t>(i)] = v;
      }
      const PedEntry& e = st.ped[static_cast<std::size_t>(i)];
      if (s.lyob && e.s > 0 && e.d > 0) {
        st.avginbn[static_cast<std::size_t>(e.grp)] += st.f[static_cast<std::size_t>(i)];
        ++st.navg[static_cast<std::size_t>(e.grp)];
      }
    }
    float t1 = machine::second();
    if (s.memory && r == 1) {
      round1_size = st.memo.nel();
      runtime::say("Sparse Matrix Coefficients");
      runtime::say("       n : ", st.memo.n);
      runtime::say("     nel : ", st.memo.nel());
      runtime::say("  filled : ", st.memo.filled());
    }
    double sum = 0.0;
    for (int i = 1; i <= n; ++i) sum += static_cast<double>(st.f[static_cast<std::size_t>(i)]);
    float mean = n > 0 ? static_cast<float>(sum / n) : 0.0f;
    if (!s.lyob) {
      runtime::out_line("");
      runtime::out_line(" Round: " + std::to_string(r) + " elapsed time: " + fmt_g(t1 - t0, 12, 5));
      runtime::out_line(" Average inbreeding: " + fmt_f(mean, 10, 5) + " - # of animals: " + std::to_string(n));
      break;
    }
    for (int g = 1; g <= st.ngroups; ++g)
      if (st.navg[static_cast<std::size_t>(g)] != 0)
        st.avginbn[static_cast<std::size_t>(g)] /= static_cast<float>(st.navg[static_cast<std::size_t>(g)]);
    float conv = std::fabs(prev_mean - mean);
    std::string rline = " Round: " + std::to_string(r) + " elapsed time: " + fmt_g(t1 - t0, 10, 3) +
                        " convergence: " + fmt_g(conv, 12, 5);
    runtime::out_line("");
    runtime::out_line(rline);
    runtime::out_line(" Average inbreeding: " + fmt_f(mean, 10, 5) + "  # of  animals: " + fmt_i(n, 10));
    std::string block = "\n" + rline + "\n Average inbreeding by upg  based on YOB or UPG\n"
                        " code #Rec #Rec_used_avginb     avginb\n";
    for (int g = 1; g <= st.ngroups; ++g) {
      // A year or a count past its field (a national pedigree has years of
      // more than 99,999 animals) widens it rather than print asterisks
      // (layout::widen_i).
      layout::widen_i(block, g + st.minyob - 1, 4);
      block += ' ';
      layout::widen_i(block, st.ayob[static_cast<std::size_t>(g)], 5);
      block += ' ';
      layout::put_i(block, st.navg[static_cast<std::size_t>(g)], 16);
      block += ' ';
      layout::put_f(block, static_cast<double>(st.avginbn[static_cast<std::size_t>(g)]), 10, 5);
      block += '\n';
    }
    avgs->write(block);
    if (conv < 1e-6f) break;
    prev_mean = mean;
  }
  // The mating lists use the averages that fed the last round.
}

void meuw(State& st) {
  const int n = st.nanim;
  runtime::out_line("");
  runtime::out_line(" Calculating Inbreeding coefficients with Meuwissen & Luo method");
  float t0 = machine::second();
  std::vector<int> ss(static_cast<std::size_t>(n) + 1, 0), dd(static_cast<std::size_t>(n) + 1, 0);
  for (int x = 1; x <= n; ++x) {
    const PedEntry& e = st.ped[static_cast<std::size_t>(x)];
    int px = e.ord;
    ss[static_cast<std::size_t>(px)] = e.s > 0 ? st.ped[static_cast<std::size_t>(e.s)].ord : 0;
    dd[static_cast<std::size_t>(px)] = e.d > 0 ? st.ped[static_cast<std::size_t>(e.d)].ord : 0;
  }
  // Each coefficient is rounded to single precision once, when stored.
  const std::vector<double> fd = pedigree::meuwissen_luo(ss, dd, n > 1000);
  st.f.resize(fd.size());
  for (std::size_t k = 0; k < fd.size(); ++k) st.f[k] = static_cast<float>(fd[k]);
  st.f[0] = -1.0f;
  st.f_by_position = true;
  float t1 = machine::second();
  runtime::say(" Elapsed time M&L: ", t1 - t0);
}

void f_to_animal_order(State& st) {
  if (!st.f_by_position) return;
  std::vector<float> g(st.f.size(), -1.0f);
  for (int x = 1; x <= st.nanim; ++x) g[static_cast<std::size_t>(x)] = st.f[static_cast<std::size_t>(st.ped[x].ord)];
  st.f = std::move(g);
  st.f_by_position = false;
}

void write_solinb(State& st) {
  runtime::out_line("");
  std::string shown = st.solname;
  if (shown.size() < 50) shown.resize(50, ' ');
  runtime::out_line(" Creating output file: " + shown);
  units::Unit& out = units::open_unit(units::unit_inbreeding_solutions, st.solname, "w");
  std::string buf, id;
  std::int32_t ren = 0;
  for (bool ok = hash_db::move_rec(st.db, "first"); ok; ok = hash_db::move_rec(st.db, "next")) {
    hash_db::get_el_char(st.db, "animID", id, idlen);
    hash_db::get_el_int(st.db, "ren", ren);
    std::size_t k = st.f_by_position ? static_cast<std::size_t>(st.ped[static_cast<std::size_t>(ren)].ord)
                                     : static_cast<std::size_t>(ren);
    buf += id;
    buf += ' ';
    layout::put_f(buf, static_cast<double>(st.f[k]), 10, 7);
    buf += '\n';
    if (buf.size() > (1u << 20)) {
      out.write(buf);
      buf.clear();
    }
  }
  out.write(buf);
  // Whole: completed now, it takes its name with the run's other files.
  units::close_unit(units::unit_inbreeding_solutions);
}

}  // namespace Calistrom
