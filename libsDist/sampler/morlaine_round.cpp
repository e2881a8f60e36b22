// The frame of one Gibbs round: the checks before the first round, the
// round start (R and the group matrices inverted), the pass over the
// records in memory and the order of the round's steps.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/machine.h"
#include "frame/memory.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "sampler/gibbs.h"
#include "sampler/ginv.h"
#include "sampler/morlaine.h"
#include "sparse/sparsem.h"

namespace Morlaine {

namespace {

// Order of the largest of the blocks that the zeros of a starting matrix
// split it into (the order of the matrix where it is one block).
int largest_block(const Mat<double>& start, int d) {
  std::size_t n = 0;
  for (const std::vector<int>& b : zero_blocks(start, d)) n = std::max(n, b.size());
  return static_cast<int>(n);
}

// The order of a matrix's draw as the stops name it: "d of" the matrix, or,
// where its zeros split it into blocks drawn apart, "n of the largest
// block that the zeros of" the matrix "leave".
std::string order_of(int order, int d, const char* matrix) {
  return std::to_string(order) + (order == d ? std::string(" of ") + matrix
                                             : std::string(" of the largest block that the zeros of ") + matrix +
                                                   " leave");
}

}  // namespace

RecordPrefetch::RecordPrefetch() {
  const State& st = state();
  const model::State& m = model::state();
  for (int e = 1; e <= m.neff; ++e) {
    if (m.effecttype(e) != 0) continue;
    const int p = m.pos_eff(e, 1);
    if (p <= 0 || p > st.LEVEL_COL.size() || st.LEVEL_COL(p) <= 0) continue;
    effects.push_back({st.LEVEL_COL(p), st.SUMNLEV(e), m.nlev(e)});
  }
  if (!st.MEM_LEVEL.empty()) levels = st.MEM_LEVEL.data();
  rows = st.MEM_LEVEL.rows();
  nrec = st.NREC;
  ntrait = m.ntrait;
}

void RecordPrefetch::touch_rhs(i64 r, Vec<double>& rhs) const {
  if (r > nrec || levels == nullptr) return;
  const std::int32_t* const level = levels + (r - 1) * rows;
  double* const y = rhs.data();
  for (const Effect& x : effects) {
    const i64 l = level[x.column - 1];
    if (l < 1 || l > x.nlev) continue;
    __builtin_prefetch(y + (x.before + l - 1) * ntrait, 1);
  }
}

void RecordPrefetch::touch(i64 r, const Vec<double>& sol, Vec<double>* rhs) const {
  if (r > nrec || levels == nullptr) return;
  const std::int32_t* const level = levels + (r - 1) * rows;
  const double* const s = sol.data();
  double* const y = rhs ? rhs->data() : nullptr;
  for (const Effect& x : effects) {
    const i64 l = level[x.column - 1];
    if (l < 1 || l > x.nlev) continue;
    const i64 i = (x.before + l - 1) * ntrait;
    __builtin_prefetch(s + i, 0);
    if (y) __builtin_prefetch(y + i, 1);
  }
}

void prepare_rounds() {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  if (st.AINV.size() < ne) st.AINV.resize(ne);
  if (st.AINV_IJA.size() < ne) st.AINV_IJA.resize(ne);
  if (st.DF_RANDOM.size() < ne) st.DF_RANDOM = Vec<int>(ne, 0);
  for (int e = 1; e <= ne; ++e) {
    if (m.randomnumb(e) <= 0) continue;
    if (!st.AINV_IJA(e).allocated()) {
      if (m.randomtype(e) == 2) {
        // A diagonal group: the identity, one level per row.
        sparsem::sparse_hashm& a = st.AINV(e);
        sparsem::init_sparse_hashm(a);
        sparsem::zero_sparse_hashm(a, m.nlev(e));
        for (int l = 1; l <= m.nlev(e); ++l) sparsem::add_sparse_hashm(1.0, l, l, a);
        gibbs::convert_hash_ija_full(st.AINV_IJA(e), a);
        st.DF_RANDOM(e) = m.nlev(e);
      } else {
        // The rounds read the inverse of every group.
        runtime::stop("no relationship inverse for the random group at effect", e, "(random type",
                      m.randomtype(e), "): it cannot be sampled");
      }
    }
  }
  // Each inverse Wishart draw needs degrees of freedom of at least its
  // order (a gamma deviate of shape (df - i + 1) / 2 for rows i = 1..d).
  if (!st.FIXED_VAR) {
    for (int e = 1; e <= ne; ++e) {
      const int n = m.randomnumb(e);
      if (n <= 0 || !st.ESTIMATED(e)) continue;
      const int d = nt * n;
      // Each block is drawn with the degrees of freedom of its own order.
      const int order = largest_block(st.ORIG_G(e), d);
      const int df = covariance_df(e, order);
      if (df < order)
        runtime::stop("random group at effect", e, ": degrees of freedom", df, "below the order",
                      order_of(order, d, "its (co)variance matrix"), "(", st.DF_RANDOM(e), "levels,", st.NDB(e),
                      "degrees of belief); more levels or OPTION prior are needed");
    }
    const int ndb = st.NDB(ne + 1);
    const int order = largest_block(st.ORIG_R, nt);
    const i64 dfr = ndb == 0 ? st.NREC - order - 1 : st.NREC + ndb;
    if (dfr < order)
      runtime::stop("residual: degrees of freedom", dfr, "below the order", order_of(order, nt, "R"), "(", st.NREC,
                    "records,", ndb, "degrees of belief); more records or OPTION prior are needed");
  }
  st.GINV = Vec<Mat<double>>(ne);
  for (int e = 1; e <= ne; ++e)
    if (m.randomnumb(e) > 0) st.GINV(e).resize(model::maxcorr, model::maxcorr);
  st.OBSERVED = Vec<char>(nt);
  st.KNOWN = Vec<char>(nt);
  st.FIT = Vec<double>(nt);
  st.COND.assign(static_cast<std::size_t>(nt) + 1, {});
}

void round_start() {
  State& st = state();
  model::State& m = model::state();
  denseop::pos_def(m.r, "R matrix not pos def, fixed", 1e-8);
  m.rinv = denseop::finvcs8(m.r);
  for (auto& c : st.COND) c.clear();
  // The group matrices keep their values; their inverses are work tables
  // of the round, so a group that is not drawn keeps its matrix as it was.
  for (int e = 1; e <= m.neff; ++e) {
    const int n = m.randomnumb(e);
    if (n <= 0) continue;
    // A fixed effect made random has no matrix of its own: zero, so only
    // its extra diagonal terms remain.
    if (e <= m.g.size() && !m.g(e).empty()) st.GINV(e) = m.g(e);
    else st.GINV(e) = Mat<double>(model::maxcorr, model::maxcorr, 0.0);
    int rank = 0;
    ginv::ginv1(st.GINV(e), m.ntrait * n, 1e-18, rank);
  }
}

// Chunks of the ring: the maker runs up to three chunks ahead of the draws.
constexpr int ring_chunks = 4;

// The ring of chunks of the record pass on two threads. Each chunk j
// (records j c + 1 .. (j + 1) c) is claimed once, in order, by one side:
// by the maker (the second thread), which prepares it into place j %
// ring_chunks and tells so in ready, or by the calling thread, which claims
// the chunks the maker has not come to and draws them by the serial steps,
// so that it does not wait for a maker that lags or has lost its processor
// (only for a chunk the maker has in hand, which it reads).
// The calling thread draws the chunks in order and counts them in drawn,
// which gives their places back to the maker (stop_bit: the pass ended).
struct RecordRing {
  static constexpr int stop_bit = 1 << 30;
  std::vector<PreparedChunk> chunks;
  i64 chunk = 0;
  int nt = 0, ne = 0, nthr = 0;
  // Each count on a cache line of its own, apart from what the two read.
  alignas(64) std::atomic<int> claimed{0};  // the first chunk not claimed
  alignas(64) std::atomic<int> drawn{0};
  // j + 1: the place holds chunk j prepared; stop_bit: the maker failed.
  // Each place's number only grows (j, j + ring_chunks, ...).
  alignas(64) std::atomic<int> ready[ring_chunks] = {};
  char after[64];
  // The kept values of chunks the calling thread drew while the maker had
  // them in hand (the maker reads the kept liabilities of the round
  // before), for NEW_Y once the maker is done with them: chunk numbers
  // (-1 a free buffer) and chunk x ntrait values each.
  std::vector<int> held;
  std::vector<std::vector<float>> held_kept;
};

namespace {

// The spins before a sleep (threads::await_count). The maker, which waits
// only where it is chunks ahead, spins for
// up to 200 us, about what the calling thread takes for a chunk; the
// calling thread, whose draws are the pass's longest chain, for up to 2 ms
// (the maker hands a chunk over in far less while it works; a sleep and
// its wake-up would cost as much as a chunk's work).
constexpr std::int64_t maker_spin_ns = 200000, draws_spin_ns = 2000000;

// How the calling thread takes chunk j: prepared (ready), by the serial
// steps (serial: claimed by it, or the maker failed), or by the serial
// steps while the maker still has it in hand (in_hand: the maker, which
// lags or has lost its processor, still reads the chunk's kept values, so
// those wait for it). A chunk the maker has in hand is waited for up to
// in_hand_ns first. patient: the calling thread claims no chunk the maker
// may still come to, and waits for those it has in hand.
enum class Take { ready, serial, in_hand };
constexpr std::int64_t in_hand_ns = 100000;

Take take_chunk(RecordRing& ring, int j, bool patient) {
  constexpr int bit = RecordRing::stop_bit;
  std::atomic<int>& ready = ring.ready[j % ring_chunks];
  int v = ready.load(std::memory_order_acquire);
  if ((v & ~bit) == j + 1) return Take::ready;
  if (v & bit) return Take::serial;  // the maker failed: nothing more to come
  const auto done = [j](int x) { return (x & ~bit) == j + 1 || (x & bit); };
  if (patient) {
    v = threads::await_count(ready, draws_spin_ns, done);
  } else {
    int expect = j;
    if (ring.claimed.compare_exchange_strong(expect, j + 1, std::memory_order_acq_rel)) return Take::serial;
    const auto start = std::chrono::steady_clock::now();
    for (int spin = 1; !done(v); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      v = ready.load(std::memory_order_acquire);
      if (spin % 64 == 0 && !done(v) &&
          std::chrono::steady_clock::now() - start > std::chrono::nanoseconds(in_hand_ns))
        return Take::in_hand;
    }
  }
  return (v & ~bit) == j + 1 ? Take::ready : Take::serial;
}

// Whether the maker is done with chunk j: it made the chunk ready, or a
// later one in its place, or it failed.
bool maker_done(const RecordRing& ring, int j) {
  const int v = ring.ready[j % ring_chunks].load(std::memory_order_acquire);
  return (v & RecordRing::stop_bit) || v >= j + 1;
}

// The sums of a record into the right-hand sides: R^-1 y, and each trait's
// share at the record's equations times their coefficients and the weight.
inline void add_record_sums(const State& st, const model::State& m, double* xy, const i64* address, i64 lda,
                            const double* weight, i64 ldw, Vec<double>& ry) {
  const int nt = m.ntrait, ne = m.neff;
  const double* const rinv = m.rinv.data();
  const i64 ldr = m.rinv.ld();
  const float* const y = st.Y.data();
  for (int t = 1; t <= nt; ++t) {
    double s = 0;
    for (int u = 1; u <= nt; ++u) s += rinv[(u - 1) + (t - 1) * ldr] * static_cast<double>(y[u - 1]);
    ry(t) = s;
  }
  const double w = st.WEIGHT;
  for (int j = 1; j <= ne; ++j)
    for (int t = 1; t <= nt; ++t) xy[address[(j - 1) + (t - 1) * lda] - 1] += w * weight[(j - 1) + (t - 1) * ldw] * ry(t);
}

// Record r by the serial steps: decoded into the State, its liabilities and
// missing traits drawn by the variant's step, its values kept, the bounds
// of the thresholds and the sums.
inline void serial_record(const Variant& v, const RecordDecoder& decode, i64 r, Vec<double>& ry,
                          float* kept = nullptr) {
  State& st = state();
  decode(r);
  prepare_record(r);
  v.liability();
  const int nt = model::state().ntrait;
  const float* const y = st.Y.data();
  if (kept == nullptr) kept = st.NEW_Y.col(r);
  for (int t = 0; t < nt; ++t) kept[t] = y[t];
  threshold_bounds();
  add_record_sums(st, model::state(), st.XY.data(), st.ADDRESS.data(), st.ADDRESS.ld(), st.WEIGHT_COV.data(),
                  st.WEIGHT_COV.ld(), ry);
}

// The ring fitted to the run's model and chunk size, made where it is not
// (nullptr where its memory is refused: the pass then runs serially).
RecordRing* ring_for(State& st, i64 chunk) {
  const model::State& m = model::state();
  RecordRing* ring = st.pipeline.get();
  if (ring && ring->chunk == chunk && ring->nt == m.ntrait && ring->ne == m.neff && ring->nthr == st.NTHR)
    return ring;
  st.pipeline.reset();
  try {
    auto made = std::make_shared<RecordRing>();
    made->chunks.resize(ring_chunks);
    for (PreparedChunk& c : made->chunks) c.resize(chunk, m.ntrait, m.neff, st.NTHR);
    made->held.assign(ring_chunks, -1);
    made->held_kept.assign(ring_chunks, std::vector<float>(static_cast<std::size_t>(chunk * m.ntrait)));
    made->chunk = chunk;
    made->nt = m.ntrait;
    made->ne = m.neff;
    made->nthr = st.NTHR;
    st.pipeline = std::move(made);
  } catch (const std::bad_alloc&) {
    memory::clear_refusal();
    return nullptr;
  }
  return st.pipeline.get();
}

// The record pass on two threads, where it applies: the first record it
// leaves to the serial steps (1 where it does not apply or its thread is
// refused, NREC + 1 where it drew them all).
i64 two_stage_pass(const Variant& v, const RecordDecoder& decode, const RecordPrefetch& ahead, Vec<double>& ry) {
  State& st = state();
  const model::State& m = model::state();
  const i64 nrec = st.NREC;
  if (v.liability_scale < 0 || nrec < std::max<i64>(st.pipeline_records, 1) || machine::usable_cpus() < 2 ||
      !records_preparable(decode))
    return 1;
  const i64 chunk = std::max(1, st.pipeline_chunk);
  const i64 nchunks = (nrec + chunk - 1) / chunk;
  if (nchunks >= RecordRing::stop_bit) return 1;  // more chunks than the counts hold
  RecordRing* const ring = ring_for(st, chunk);
  if (ring == nullptr) return 1;
  const bool scale = v.liability_scale > 0;
  ring->claimed.store(0, std::memory_order_relaxed);
  ring->drawn.store(0, std::memory_order_relaxed);
  for (std::atomic<int>& x : ring->ready) x.store(0, std::memory_order_relaxed);
  const bool watch = st.ROUND > st.BURNIN, patient = st.pipeline_patient;
  const i64 fail_at = st.pipeline_fail_at;
  auto maker = [ring, &decode, &ahead, watch, chunk, nchunks, nrec, fail_at] {
    try {
      // Its own copies, on its own storage: the prefetch's plan and the
      // preparer's tables; the solutions read through a pointer.
      const RecordPrefetch touch = ahead;
      RecordPreparer prepare(decode, watch);
      const Vec<double>& sol = state().SOL;
      for (;;) {
        int j = ring->claimed.load(std::memory_order_acquire);
        if (j >= nchunks) return;
        const int need = j - ring_chunks + 1;  // chunk j - ring_chunks drawn: its place free
        if (need > 0) {
          const int d = threads::await_count(ring->drawn, maker_spin_ns, [need](int x) { return (x & RecordRing::stop_bit) || x >= need; });
          if (d & RecordRing::stop_bit) return;
        }
        // The calling thread may have claimed it meanwhile: the next one then.
        if (!ring->claimed.compare_exchange_strong(j, j + 1, std::memory_order_acq_rel)) continue;
        PreparedChunk& c = ring->chunks[static_cast<std::size_t>(j % ring_chunks)];
        const i64 first = j * chunk + 1, last = std::min(nrec, first + chunk - 1);
        for (i64 r = first; r <= last; ++r) {
          if (r == fail_at) throw std::bad_alloc();
          touch.touch(r + RecordPrefetch::distance, sol, nullptr);
          prepare(r, c, r - first);
        }
        ring->ready[j % ring_chunks].store(j + 1, std::memory_order_release);
        ring->ready[j % ring_chunks].notify_one();
      }
    } catch (...) {
      // Whatever failed (memory, anything): the calling thread draws the
      // chunk in hand and those not ready by the serial steps (the chunks
      // made ready keep their numbers).
      for (std::atomic<int>& x : ring->ready) {
        x.fetch_or(RecordRing::stop_bit, std::memory_order_release);
        x.notify_one();
      }
    }
  };
  // The maker runs on the run's second thread: with none (refused, or
  // holding other work), the pass takes the serial steps.
  threads::Companion* const beside = companion();
  bool posted = false;
  try {
    posted = beside != nullptr && beside->post(maker);
  } catch (...) {  // no memory for the job: as refused
  }
  if (!posted) return 1;
  // However the pass leaves (its end, the maker's failure, a stop), the
  // maker is told and waited for first.
  struct Join {
    RecordRing* ring;
    threads::Companion* beside;
    void now() noexcept {
      if (beside == nullptr) return;
      ring->drawn.fetch_or(RecordRing::stop_bit, std::memory_order_release);
      ring->drawn.notify_one();
      try {
        beside->wait();
      } catch (...) {  // the maker keeps its own failures: none comes here
      }
      beside = nullptr;
    }
    ~Join() { now(); }
  } join{ring, beside};
  for (int& h : ring->held) h = -1;
  double* const xy = st.XY.data();
  const int nt = m.ntrait, ne = m.neff;
  i64 prepared = 0;
  struct Count {
    i64& n;
    i64& total;
    ~Count() { total += n; }
  } count{prepared, st.pipeline_prepared};
  const std::size_t et = static_cast<std::size_t>(ne) * static_cast<std::size_t>(nt);
  // The held kept values of chunk j into NEW_Y, where the maker is done
  // with it (all: it has ended).
  const auto release_held = [&](bool all) {
    for (std::size_t h = 0; h < ring->held.size(); ++h) {
      const int j = ring->held[h];
      if (j < 0 || !(all || maker_done(*ring, j))) continue;
      const i64 first = j * chunk + 1, last = std::min(nrec, first + chunk - 1);
      const float* const kept = ring->held_kept[h].data();
      for (i64 r = first; r <= last; ++r)
        std::copy_n(kept + (r - first) * nt, nt, st.NEW_Y.col(r));
      ring->held[h] = -1;
    }
  };
  for (int j = 0; j < nchunks; ++j) {
    const i64 first = j * chunk + 1, last = std::min(nrec, first + chunk - 1);
    Take take = take_chunk(*ring, j, patient);
    std::size_t h = ring->held.size();
    if (take == Take::in_hand) {
      // A free buffer for its kept values; with none, the chunk is waited for.
      h = static_cast<std::size_t>(std::find(ring->held.begin(), ring->held.end(), -1) - ring->held.begin());
      if (h == ring->held.size()) take = take_chunk(*ring, j, true);
    }
    if (take != Take::ready) {
      float* const held = take == Take::in_hand ? ring->held_kept[h].data() : nullptr;
      for (i64 r = first; r <= last; ++r) {
        ahead.touch(r + RecordPrefetch::distance, st.SOL, &st.XY);
        serial_record(v, decode, r, ry, held ? held + (r - first) * nt : nullptr);
      }
      if (held) ring->held[h] = j;
    } else {
      const PreparedChunk& c = ring->chunks[static_cast<std::size_t>(j % ring_chunks)];
      for (i64 r = first; r <= last; ++r) {
        // The right-hand sides only: the solutions of a prepared record
        // were read by the other thread.
        ahead.touch_rhs(r + RecordPrefetch::distance, st.XY);
        const i64 i = r - first;
        if (!c.rec[static_cast<std::size_t>(i)].prepared) {
          serial_record(v, decode, r, ry);
          continue;
        }
        finish_prepared(c, i, r, scale);
        ++prepared;
        const float* const y = st.Y.data();
        float* const kept = st.NEW_Y.col(r);
        for (int t = 0; t < nt; ++t) kept[t] = y[t];
        threshold_bounds();
        add_record_sums(st, m, xy, c.address.data() + static_cast<std::size_t>(i) * et, ne,
                        c.weight.data() + static_cast<std::size_t>(i) * et, ne, ry);
        if (r == nrec) {
          // The last record's addresses and coefficients, as the serial
          // steps leave them in the State.
          for (int t = 1; t <= nt; ++t)
            for (int e = 1; e <= ne; ++e) {
              const std::size_t at =
                  static_cast<std::size_t>(i) * et + static_cast<std::size_t>((e - 1) + ne * (t - 1));
              st.ADDRESS(e, t) = c.address[at];
              st.WEIGHT_COV(e, t) = c.weight[at];
            }
        }
      }
    }
    ring->drawn.store(j + 1, std::memory_order_release);
    ring->drawn.notify_one();
    release_held(false);
  }
  join.now();
  release_held(true);
  return nrec + 1;
}

}  // namespace

void record_pass(const Variant& v) {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait;
  st.XY.fill(0);
  for (int k = 1; k <= st.NTHR; ++k)
    for (int c = 1; c <= st.LOWER_MAX.cols(); ++c) {
      st.LOWER_MAX(k, c) = -st.INFTY(k);
      st.UPPER_MIN(k, c) = st.INFTY(k);
    }
  Vec<double> ry(nt);
  const RecordPrefetch ahead;
  const RecordDecoder decode;
  for (i64 r = two_stage_pass(v, decode, ahead, ry); r <= st.NREC; ++r) {
    ahead.touch(r + RecordPrefetch::distance, st.SOL, &st.XY);
    serial_record(v, decode, r, ry);
  }
}

namespace {

void print_rhs() {
  const State& st = state();
  runtime::out_line(" right hand side:");
  std::string line;
  for (i64 i = 1; i <= st.NEQ; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%8.2f", st.XY(i));
    line += std::string(buf).size() > 8 ? std::string(8, '*') : std::string(buf);
    if (i % 10 == 0 || i == st.NEQ) {
      runtime::out_line(line);
      line.clear();
    }
  }
}

}  // namespace

void one_round(const Variant& v) {
  State& st = state();
  round_start();
  record_pass(v);
  note_liability_bounds();
  runtime::say(st.ROUND, " rounds");
  if (st.NTHR > 0) draw_thresholds();
  if (st.ROUND == 1 && st.NEQ <= 10) print_rhs();
  v.gibbssub();
  if (stored_round(st.ROUND)) ++st.NKEPT;
}

}  // namespace Morlaine
