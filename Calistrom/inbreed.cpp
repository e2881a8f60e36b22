// Inbreeding coefficients: year-of-birth groups, the recursive coefficient
// of relationship (methods 1 and 2, the latter with the coefficients of
// pairs kept in a sparse hash matrix), the rounds of group averages, the
// method of Meuwissen and Luo (method 3) and the coefficient files.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "calistrom.h"
#include "frame/layout.h"
#include "frame/runtime.h"
#include "sparse/sparsem.h"

namespace Calistrom {

namespace {

// Relationship coefficients of pairs of different animals (method 2).
sparsem::sparse_hashm memo;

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

}  // namespace

float cffam(State& st, int a, int b) {
  if (a < 1 || b < 1) return 2.0f * st.avginb[static_cast<std::size_t>(group_of(a, b))];
  if (a == b) {
    float& fa = st.f[static_cast<std::size_t>(a)];
    if (fa == -1.0f) {
      const PedEntry& e = st.ped[static_cast<std::size_t>(a)];
      fa = 0.5f * cffam(st, e.s, e.d);
    }
    return 1.0f + st.f[static_cast<std::size_t>(a)];
  }
  int lo = std::min(a, b), hi = std::max(a, b);
  double stored = sparsem::get_sparse_hashm(lo, hi, memo);
  if (stored == 0.0) {
    const PedEntry& ea = st.ped[static_cast<std::size_t>(a)];
    const PedEntry& eb = st.ped[static_cast<std::size_t>(b)];
    float r;
    if (ea.ord < eb.ord)
      r = 0.5f * (cffam(st, a, eb.s) + cffam(st, a, eb.d));
    else
      r = 0.5f * (cffam(st, b, ea.s) + cffam(st, b, ea.d));
    if (r > 0.0f)
      sparsem::add_sparse_hashm(static_cast<double>(r), lo, hi, memo);
    else if (r == 0.0f)
      sparsem::add_sparse_hashm(static_cast<double>(minus1), lo, hi, memo);
    return r;
  }
  if (stored == static_cast<double>(minus1)) return 0.0f;
  return static_cast<float>(stored);
}

float inbrec_m(State& st, int i) {
  const PedEntry& e = st.ped[static_cast<std::size_t>(i)];
  if (e.s < 1 || e.d < 1) return st.avginb[static_cast<std::size_t>(group_of(e.s, e.d))];
  return 0.5f * cffam(st, e.s, e.d);
}

void trim_memo(int n) {
  constexpr i64 room = i64(1) << 24;  // slots kept before emptying (about 400 MB)
  if (memo.nel() >= room && static_cast<double>(memo.filled()) > 0.4 * static_cast<double>(memo.nel())) reset_memo(n);
}

void reset_memo(int n) {
  // A table already set up for this dimension is kept at its size and emptied.
  sparsem::zero_sparse_hashm(memo, std::max(n, 1), memo.n == std::max(n, 1) ? memo.nel() : std::max(n, 1));
}

float cffa(State& st, int a, int b) {
  if (a < 1 || b < 1) return 2.0f * st.avginb[static_cast<std::size_t>(group_of(a, b))];
  if (a == b) {
    float& fa = st.f[static_cast<std::size_t>(a)];
    if (fa == -1.0f) {
      const PedEntry& e = st.ped[static_cast<std::size_t>(a)];
      float v = 0.5f * cffa(st, e.s, e.d);
      st.f[static_cast<std::size_t>(a)] = v;
    }
    return 1.0f + st.f[static_cast<std::size_t>(a)];
  }
  const PedEntry& ea = st.ped[static_cast<std::size_t>(a)];
  const PedEntry& eb = st.ped[static_cast<std::size_t>(b)];
  if (ea.ord < eb.ord) return 0.5f * (cffa(st, a, eb.s) + cffa(st, a, eb.d));
  return 0.5f * (cffa(st, b, ea.s) + cffa(st, b, ea.d));
}

float inbrec(State& st, int i) {
  const PedEntry& e = st.ped[static_cast<std::size_t>(i)];
  if (e.s < 1 || e.d < 1) return st.avginb[static_cast<std::size_t>(group_of(e.s, e.d))];
  return 0.5f * cffa(st, e.s, e.d);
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

void recursive_rounds(State& st) {
  const Settings& s = st.set;
  const int n = st.nanim;
  std::string head = s.memory ? " Calculating Inbreeding coefficients with Recursive method (coeff in memory)"
                              : " Calculating Inbreeding coefficients with Recursive method";
  if (s.lyob) head += s.memory ? " groups based on: YOB" : " based on: YOB";
  runtime::out_line("");
  runtime::out_line(head);
  if (s.memory) sparsem::zero_sparse_hashm(memo, std::max(n, 1), std::max(n, 1));
  i64 round1_size = 0;

  std::fill(st.avginbn.begin(), st.avginbn.end(), 0.0f);
  const int rounds = s.lyob ? s.niter : 1;
  float prev_mean = 0.0f;
  st.f.assign(static_cast<std::size_t>(n) + 1, -1.0f);
  runtime::Unit* avgs = nullptr;
  if (s.lyob) avgs = &runtime::unit(runtime::unit_average_inbreeding);
  const int tenth = n / 10;

  for (int r = 1; r <= rounds; ++r) {
    float t0 = runtime::second();
    if (s.memory) sparsem::zero_sparse_hashm(memo, std::max(n, 1), r == 1 ? std::max(n, 1) : round1_size);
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
    float t1 = runtime::second();
    if (s.memory && r == 1) {
      round1_size = memo.nel();
      runtime::say("Sparse Matrix Coefficients");
      runtime::say("       n : ", memo.n);
      runtime::say("     nel : ", memo.nel());
      runtime::say("  filled : ", memo.filled());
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
      layout::put_i(block, g + st.minyob - 1, 4);
      block += ' ';
      layout::put_i(block, st.ayob[static_cast<std::size_t>(g)], 5);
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

namespace {

// Number of animals whose ancestors are walked together.
constexpr int batch_size = 8;

// Meuwissen and Luo for a batch of up to batch_size animals at once, none an
// ancestor of another and all of whose ancestors are already computed.
//
// Only animals that are parents can be ancestors; they are addressed by a
// slot, their rank among the parents in position order, so that the slot
// order is the position order and the arrays hold parents only.
//
// For each animal of the batch the published algorithm visits its
// ancestors in decreasing position, adds L(j)^2 D(j) to its sum and passes
// half of L(j) on to both parents of j. The batch visits the union of the
// ancestors of its animals once, in decreasing position, with one L per
// animal (a lane): an ancestor that is not one of an animal's has L = 0 in
// that animal's lane, and adding the resulting zeros changes no sum and no
// L. So every animal gets exactly the additions, in exactly the order, of a
// walk of its own, and the same coefficient to the last bit. The batch
// pays for the shared ancestry (most of it in a deep pedigree) once, and
// the walk needs no ordered list: the union is collected first (a
// breadth-first search marking a bit per slot) and then read off the bits
// from the highest slot down.
class BatchWalk {
 public:
  explicit BatchWalk(unsigned parents)
      : node_(static_cast<std::size_t>(parents) + 1, Ancestor{0, 0, 0.0}),
        lane_(static_cast<std::size_t>(parents) + 1, Lanes{}),
        bits_((static_cast<std::size_t>(parents) + 64) / 64, 0),
        words_((bits_.size() + 63) / 64, 0),
        // Room for the whole union and the slot written past its end.
        list_(static_cast<std::size_t>(parents) + 64, 0) {}

  // Sets the parents (slots, the larger first) and D of a parent.
  void set_ancestor(unsigned slot, unsigned s, unsigned d, double D) { node_[slot] = Ancestor{s, d, D}; }

  // Adds an animal with both parents known (slots s > 0 and d > 0, D its
  // within-family variance factor); returns true when the batch is full.
  bool add(int position, unsigned s, unsigned d, double D) {
    const auto b = static_cast<std::size_t>(count_);
    position_[b] = position;
    // The animal itself, L = 1, is the first of its walk.
    const double L = 1.0, half = 0.5 * L;
    lane_[s].v[b] += half;
    lane_[d].v[b] += half;
    sum_[b] = -1.0 + L * L * D;
    mark(s);
    mark(d);
    top_ = std::max(top_, std::max(s, d));
    return ++count_ == batch_size;
  }

  // Walks the ancestors of the batch; the sums go to fd by position. Calls
  // done(position) for every animal of the batch.
  template <class Done>
  void run(std::vector<double>& fd, Done done) {
    if (count_ == 0) return;
    const std::size_t n = collect();
    // Largest slot first. The ancestors and lanes ahead are fetched while
    // the current one is worked, the lanes of their parents a bit later.
    for (std::size_t k = n; k-- > 0;) {
      const unsigned ahead = list_[k >= 16 ? k - 16 : 0];
      __builtin_prefetch(&node_[ahead]);
      __builtin_prefetch(&lane_[ahead]);
      const Ancestor& near = node_[list_[k >= 8 ? k - 8 : 0]];
      __builtin_prefetch(&lane_[near.s]);
      __builtin_prefetch(&lane_[near.d]);

      const Ancestor& a = node_[list_[k]];
      Lanes& lj = lane_[list_[k]];
      double half[batch_size];
      for (int b = 0; b < batch_size; ++b) half[b] = 0.5 * lj.v[b];
      if (a.s > 0) {
        Lanes& ls = lane_[a.s];
        for (int b = 0; b < batch_size; ++b) ls.v[b] += half[b];
        if (a.d > 0) {
          Lanes& ld = lane_[a.d];
          for (int b = 0; b < batch_size; ++b) ld.v[b] += half[b];
        }
      }
      for (int b = 0; b < batch_size; ++b) sum_[b] += lj.v[b] * lj.v[b] * a.D;
      lj = Lanes{};
    }
    for (int b = 0; b < count_; ++b) {
      fd[static_cast<std::size_t>(position_[b])] = sum_[b];
      done(position_[b]);
    }
    count_ = 0;
    top_ = 0;
  }

 private:
  struct Ancestor {
    unsigned s, d;  // slots of the larger and the smaller parent, 0 unknown
    double D;       // within-family variance factor
  };
  struct alignas(64) Lanes {
    double v[batch_size];  // L of each animal of the batch, 0 outside the walk
  };

  // Adds a slot to the union; it joins the queue of the search unless it
  // was there already (the queue end only moves for a new slot).
  void mark(unsigned p) {
    std::uint64_t& w = bits_[p >> 6];
    const std::uint64_t bit = std::uint64_t(1) << (p & 63);
    const bool seen = (w & bit) != 0;
    w |= bit;
    words_[p >> 12] |= std::uint64_t(1) << ((p >> 6) & 63);
    list_[queued_] = p;
    queued_ += !seen;
  }

  // The union of the ancestors, by a breadth-first search over the parents,
  // put in increasing slot order into the list; returns its size.
  std::size_t collect() {
    for (std::size_t head = 0; head < queued_; ++head) {
      __builtin_prefetch(&node_[list_[head + 12 < queued_ ? head + 12 : head]]);
      const Ancestor& a = node_[list_[head]];
      if (a.s > 0) {
        mark(a.s);
        if (a.d > 0) mark(a.d);
      }
    }
    // Read the bits off into the list, in increasing slot order, clearing
    // them for the next batch. Two slots of a word are written whatever its
    // count, so that a word of one or two costs no branch.
    std::size_t n = 0;
    for (std::size_t w1 = 0; w1 <= (top_ >> 12); ++w1) {
      std::uint64_t x1 = words_[w1];
      words_[w1] = 0;
      while (x1 != 0) {
        const std::size_t w0 = (w1 << 6) | static_cast<std::size_t>(std::countr_zero(x1));
        x1 &= x1 - 1;
        std::uint64_t x0 = bits_[w0];
        bits_[w0] = 0;
        const auto base = static_cast<unsigned>(w0 << 6);
        const unsigned c = static_cast<unsigned>(std::popcount(x0));
        unsigned* out = &list_[n];
        out[0] = base + static_cast<unsigned>(std::countr_zero(x0));
        x0 &= x0 - 1;
        out[1] = base + static_cast<unsigned>(std::countr_zero(x0 | (std::uint64_t(1) << 63)));
        x0 &= x0 - 1;
        for (unsigned k = 2; k < c; ++k) {
          out[k] = base + static_cast<unsigned>(std::countr_zero(x0));
          x0 &= x0 - 1;
        }
        n += c;
      }
    }
    queued_ = 0;
    return n;
  }

  std::vector<Ancestor> node_;         // by slot
  std::vector<Lanes> lane_;            // by slot
  std::vector<std::uint64_t> bits_;    // union of the ancestors, a bit per slot
  std::vector<std::uint64_t> words_;   // a bit per non-zero word of bits_
  std::vector<unsigned> list_;         // search queue, then the union in slot order
  std::size_t queued_ = 0;
  int count_ = 0;
  int position_[batch_size] = {};
  double sum_[batch_size] = {};
  unsigned top_ = 0;                   // largest parent slot of the batch
};

}  // namespace

// Meuwissen and Luo (1992): for each animal, its ancestors are visited in
// decreasing position, each adding L(j)^2 D(j) to the diagonal element of
// the relationship matrix. The sum starts at -1 and runs over thousands of
// ancestors in a deep pedigree: kept in single precision it drifts by
// several units of the seventh decimal, so L, D, the sum and the
// coefficients of the ancestors are carried in double precision and each
// coefficient is rounded to single precision once, when stored.
//
// An animal's coefficient depends only on its ancestors, so the animals
// are taken generation by generation (a generation after those of both
// parents), and within a generation offspring of the same sire together,
// in batches that walk their shared ancestry once (BatchWalk).
std::vector<float> meuwissen_luo(std::vector<int> ss, std::vector<int> dd, int n, bool progress) {
  const auto un = static_cast<std::size_t>(n) + 1;
  // Slots of the parents, in position order.
  std::vector<unsigned> slot(un, 0);
  for (std::size_t i = 1; i < un; ++i) {
    slot[static_cast<std::size_t>(ss[i])] = 1;
    slot[static_cast<std::size_t>(dd[i])] = 1;
  }
  slot[0] = 0;
  unsigned parents = 0;
  for (std::size_t i = 1; i < un; ++i)
    if (slot[i] != 0) slot[i] = ++parents;

  // Generation: one more than the later of the parents', 0 for a founder.
  std::vector<int> gen(un, 0);
  int last_gen = 0;
  for (std::size_t i = 1; i < un; ++i) {
    int g = -1;
    if (ss[i] > 0) g = gen[static_cast<std::size_t>(ss[i])];
    if (dd[i] > 0) g = std::max(g, gen[static_cast<std::size_t>(dd[i])]);
    gen[i] = g + 1;
    last_gen = std::max(last_gen, g + 1);
  }
  // Order of the work: by generation, then sire, then position (two stable
  // counting sorts).
  std::vector<int> order(static_cast<std::size_t>(n));
  {
    std::vector<int> by_sire(static_cast<std::size_t>(n));
    std::vector<std::size_t> start(std::max(un, static_cast<std::size_t>(last_gen) + 1) + 1, 0);
    for (std::size_t i = 1; i < un; ++i) ++start[static_cast<std::size_t>(ss[i]) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (std::size_t i = 1; i < un; ++i) by_sire[start[static_cast<std::size_t>(ss[i])]++] = static_cast<int>(i);
    std::fill(start.begin(), start.end(), 0);
    for (std::size_t i = 1; i < un; ++i) ++start[static_cast<std::size_t>(gen[i]) + 1];
    for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    for (int i : by_sire) order[start[static_cast<std::size_t>(gen[static_cast<std::size_t>(i)])]++] = i;
  }

  std::vector<double> fd(un, 0.0);
  fd[0] = -1.0;
  BatchWalk walk(parents);
  const int tenth = n / 10;
  int finished = 0;
  int next_progress = progress && n > 1000 ? tenth : n + 1;
  auto done = [&](int) {
    if (++finished == next_progress) {
      runtime::out_line(" at" + fmt_i(finished / tenth * 10, 5) + "% - " + fmt_i(finished, 10) + " animals");
      next_progress += tenth;
    }
  };
  for (std::size_t k = 0; k < order.size(); ++k) {
    const auto i = static_cast<std::size_t>(order[k]);
    // The coefficients of a generation are all known before the next one
    // needs them.
    if (k > 0 && gen[i] != gen[static_cast<std::size_t>(order[k - 1])]) walk.run(fd, done);
    auto s = static_cast<std::size_t>(ss[i]), d = static_cast<std::size_t>(dd[i]);
    if (s < d) std::swap(s, d);
    const double D = 0.5 - 0.25 * (fd[s] + fd[d]);
    if (slot[i] != 0) walk.set_ancestor(slot[i], slot[s], slot[d], D);
    if (d == 0) {
      fd[i] = 0.0;
      done(order[k]);
    } else if (walk.add(static_cast<int>(i), slot[s], slot[d], D)) {
      walk.run(fd, done);
    }
  }
  walk.run(fd, done);

  std::vector<float> f(un);
  for (std::size_t k = 0; k < un; ++k) f[k] = static_cast<float>(fd[k]);
  return f;
}

void meuw(State& st) {
  const int n = st.nanim;
  runtime::out_line("");
  runtime::out_line(" Calculating Inbreeding coefficients with Meuwissen & Luo method");
  float t0 = runtime::second();
  std::vector<int> ss(static_cast<std::size_t>(n) + 1, 0), dd(static_cast<std::size_t>(n) + 1, 0);
  for (int x = 1; x <= n; ++x) {
    const PedEntry& e = st.ped[static_cast<std::size_t>(x)];
    int px = e.ord;
    ss[static_cast<std::size_t>(px)] = e.s > 0 ? st.ped[static_cast<std::size_t>(e.s)].ord : 0;
    dd[static_cast<std::size_t>(px)] = e.d > 0 ? st.ped[static_cast<std::size_t>(e.d)].ord : 0;
  }
  st.f = meuwissen_luo(std::move(ss), std::move(dd), n, true);
  st.f_by_position = true;
  float t1 = runtime::second();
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
  runtime::Unit& out = runtime::open_unit(runtime::unit_inbreeding_solutions, st.solname, "w");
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
  runtime::close_unit(runtime::unit_inbreeding_solutions);
}

}  // namespace Calistrom
