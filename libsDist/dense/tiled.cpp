// Tiled products and the tiled inverse from a Cholesky factor, on the
// library's own threads with single-threaded BLAS calls; the flows of tile
// tasks, the rule for tile sides and the lower-to-upper mirror.
#include "dense/tiled.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "dense/blasthreads.h"
#include "dense/denseop_blas.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"

namespace tiled {

namespace blas = denseop::blas;

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

namespace {

i64 count_of(i64 n, i64 t) { return (n + t - 1) / t; }

bool plain(const char* trans) { return trans[0] == 'N' || trans[0] == 'n'; }

// The BLAS library held to one thread of its own for the life of the
// object, its earlier setting put back by release() (which, raising the
// library's threads, may run out of memory and throw) or else at the end:
// there, on the way out of a stop, a failure leaves the library on one
// thread rather than ending the program.
class one_blas_thread {
 public:
  one_blas_thread() : held_(blasthreads::max_threads()) {
    if (held_ > 1) blasthreads::set_num_threads(1);
  }
  ~one_blas_thread() {
    try {
      release();
    } catch (...) {
    }
  }
  void release() {
    const int n = held_;
    held_ = 0;
    if (n > 1) blasthreads::set_num_threads(n);
  }
  one_blas_thread(const one_blas_thread&) = delete;
  one_blas_thread& operator=(const one_blas_thread&) = delete;

 private:
  int held_;
};

}  // namespace

void team(std::int64_t count, double work, const std::function<void(std::int64_t)>& f) {
  if (count <= 0) return;
  one_blas_thread hold;
  const int threads = work < state().threaded_from ? 1 : machine::usable_cpus();
  // Under a control group's limit the first part runs on the calling thread
  // alone: its buffer measured, the team's threads are charged the pages
  // that the team's own calls touch.
  const blasthreads::Team measure;
  std::int64_t first = 0;
  if (threads > 1 && count > 1 && !measure.measured()) f(first++);
  // The threads that took part, the calling one among them (for the
  // figure most_threads): each counts itself at its first part.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> started{0};
  threads::run_shared(
      threads, count - first,
      [&f, first, caller, &started](std::int64_t q) {
        thread_local const std::atomic<int>* counted_in = nullptr;
        if (counted_in != &started && std::this_thread::get_id() != caller) {
          counted_in = &started;
          ++started;
        }
        f(q + first);
      },
      blasthreads::calls());
  state().most_threads = std::max(state().most_threads, 1 + started.load());
  hold.release();
}

flow::flow(std::int64_t tiles)
    : writer_(static_cast<std::size_t>(tiles), -1),
      readers_(static_cast<std::size_t>(tiles)),
      window_(std::max<std::int64_t>(1, state().window)),
      state_(&state()) {}

flow::~flow() { release_blas_quietly(); }

namespace {

// Room for one more element, grown by doubling so that a push_back after
// it cannot allocate.
template <class T>
void room_for_one(std::vector<T>& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(8, 2 * v.capacity()));
}

}  // namespace

void flow::add(std::initializer_list<std::int64_t> reads, std::initializer_list<std::int64_t> writes,
               std::function<void()> f, double work, std::int64_t rank) {
  std::unique_lock<std::mutex> lock(m_);
  if (!running_ && held() >= window_) {
    // A full window, added from outside run(): the tasks held run until
    // half of it is left. Every task held waits only for tasks held, so
    // they all can run; a failure empties the flow, as in run().
    lock.unlock();
    try {
      drive(window_ / 2);
    } catch (...) {
      clear();
      throw;
    }
    lock.lock();
  }
  const std::int64_t id = first_ + static_cast<std::int64_t>(held_.size());
  // First all that may allocate, the flow unchanged: the tasks this one
  // waits for (those not yet done), the tiles it only reads, the room for
  // the links.
  auto written = [&](std::int64_t t) { return std::find(writes.begin(), writes.end(), t) != writes.end(); };
  std::vector<std::int64_t> after, read;
  for (std::int64_t t : reads) {
    if (written(t)) continue;
    read.push_back(t);
    const std::int64_t w = writer_[static_cast<std::size_t>(t)];
    if (w >= 0 && !done(w)) after.push_back(w);
  }
  for (std::int64_t t : writes) {
    const std::size_t k = static_cast<std::size_t>(t);
    if (writer_[k] >= 0 && !done(writer_[k])) after.push_back(writer_[k]);
    for (std::int64_t r : readers_[k])
      if (!done(r)) after.push_back(r);
  }
  std::sort(after.begin(), after.end());
  after.erase(std::unique(after.begin(), after.end()), after.end());
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  for (std::int64_t d : after) room_for_one(at(d).next);
  for (std::int64_t t : read) {
    // The readers of a tile that is seldom written are kept to those not
    // yet done.
    std::vector<std::int64_t>& r = readers_[static_cast<std::size_t>(t)];
    if (r.size() == r.capacity())
      r.erase(std::remove_if(r.begin(), r.end(), [this](std::int64_t x) { return done(x); }), r.end());
    room_for_one(r);
  }
  if (ready_.capacity() < static_cast<std::size_t>(left_) + 1) ready_.reserve(2 * static_cast<std::size_t>(left_) + 8);
  held_.emplace_back();
  // Then the links, which allocate nothing.
  task& t = held_.back();
  t.f = std::move(f);
  t.waiting = static_cast<std::int64_t>(after.size());
  t.rank = rank;
  for (std::int64_t d : after) at(d).next.push_back(id);
  for (std::int64_t r : read) readers_[static_cast<std::size_t>(r)].push_back(id);
  for (std::int64_t w : writes) {
    writer_[static_cast<std::size_t>(w)] = id;
    readers_[static_cast<std::size_t>(w)].clear();
  }
  ++left_;
  work_ += work;
  most_held_ = std::max(most_held_, held());
  if (after.empty()) {
    ready_.push_back({rank, id});
    std::push_heap(ready_.begin(), ready_.end(), later);
    if (running_) wake_.notify_one();
  }
}

void flow::expect(double work) {
  std::lock_guard<std::mutex> lock(m_);
  expected_ += work;
}

void flow::finish(std::int64_t id) {
  task& t = at(id);
  t.waiting = -1;
  --left_;
  for (std::int64_t s : t.next) {
    task& w = at(s);
    if (--w.waiting == 0) {
      ready_.push_back({w.rank, s});  // within the room kept by add()
      std::push_heap(ready_.begin(), ready_.end(), later);
    }
  }
  std::vector<std::int64_t>().swap(t.next);
  while (!held_.empty() && held_.front().waiting < 0) {
    held_.pop_front();
    ++first_;
  }
}

void flow::clear() {
  release_blas_quietly();
  state_->most_held = std::max(state_->most_held, most_held_);
  held_.clear();
  ready_.clear();
  first_ = left_ = 0;
  std::fill(writer_.begin(), writer_.end(), -1);
  for (auto& r : readers_) r.clear();
  work_ = expected_ = 0;
  running_ = failed_ = false;
}

void flow::run() {
  // However the run ends, the flow is empty after it.
  struct emptied {
    flow& f;
    ~emptied() { f.clear(); }
  } guard{*this};
  if (left_ == 0) return;
  drive(0);
  release_blas();
}

void flow::hold_blas() {
  if (blas_before_ >= 0) return;
  blas_before_ = blasthreads::max_threads();
  if (blas_before_ > 1) blasthreads::set_num_threads(1);
}

void flow::release_blas() {
  const int n = blas_before_;
  blas_before_ = -1;
  if (n > 1) blasthreads::set_num_threads(n);
}

void flow::release_blas_quietly() noexcept {
  // On the way out of a stop: a failure leaves the library on one thread
  // rather than ending the program.
  try {
    release_blas();
  } catch (...) {
  }
}

void flow::drive(std::int64_t keep) {
  keep_ = keep;
  // No task is held exactly when none is left to run (the done tasks at the
  // front are let go at once), so keep 0 runs every task.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> started{0};
  const blasthreads::Team measure;
  auto worker = [this, caller, &started, &measure](int) {
    if (std::this_thread::get_id() != caller) ++started;
    std::unique_lock<std::mutex> lock(m_);
    try {
      for (;;) {
        wake_.wait(lock, [this] { return !ready_.empty() || held() <= keep_ || failed_; });
        if (held() <= keep_ || failed_) return;
        std::pop_heap(ready_.begin(), ready_.end(), later);
        const std::int64_t id = ready_.back().id;
        ready_.pop_back();
        std::function<void()> f = std::move(at(id).f);
        lock.unlock();
        f();
        f = nullptr;  // the task's captures go outside the lock
        const bool measured = solo_ && measure.measured();
        lock.lock();
        const std::size_t before = ready_.size();
        finish(id);
        // This worker takes one of the tasks made ready itself; the others
        // wake a worker each.
        if (held() <= keep_)
          wake_.notify_all();
        else
          for (std::size_t w = before + 1; w < ready_.size(); ++w) wake_.notify_one();
        if (measured) return;
      }
    } catch (...) {
      // A stop of the task, or anything else gone wrong here: the flow ends
      // and the others stop waiting.
      if (!lock.owns_lock()) lock.lock();
      failed_ = true;
      wake_.notify_all();
      throw;
    }
  };
  hold_blas();
  int threads = work_ + expected_ < state_->threaded_from ? 1 : machine::usable_cpus();
  if (expected_ == 0) threads = static_cast<int>(std::min<std::int64_t>(threads, left_));
  running_ = true;
  // Under a control group's limit the calling thread runs the tasks alone
  // until one of its calls has given its buffer back measured: then the
  // team's threads are charged the pages of their buffers that this flow's
  // calls touch, not the whole buffers (the same tasks in an order the
  // flow allows: the same values).
  if (threads > 1 && !measure.measured()) {
    solo_ = true;
    struct unset {
      bool& b;
      ~unset() { b = false; }
    } solo_ends{solo_};
    worker(0);
  }
  if (held() > keep_) threads::run_threads(std::max(1, threads), worker, blasthreads::calls());
  running_ = false;
  state_->most_threads = std::max(state_->most_threads, 1 + started.load());
}

i64 fit_tile(i64 n, i64 side) { return std::max<i64>(1, std::min(n, std::max(narrowest_tile, side))); }

i64 tile_side(i64 n, i64 per_side, i64 least, i64 most) {
  const i64 parts = std::max<i64>(1, per_side);
  const i64 even = ((n + parts - 1) / parts + 63) / 64 * 64;
  return fit_tile(n, std::min(most, std::max(least, even)));
}

namespace {

template <class T>
void mirror_part(T* a, i64 lda, i64 r0, i64 r1, i64 c0, i64 c1) {
  // By squares of 64 whose two images stay in the first-level cache, each
  // written in runs along its columns.
  constexpr i64 sq = 64;
  for (i64 cb = c0; cb < c1; cb += sq)
    for (i64 rb = std::max(r0, cb); rb < r1; rb += sq) {
      const i64 ce = std::min(c1, cb + sq), re = std::min(r1, rb + sq);
      for (i64 r = rb; r < re; ++r)
        for (i64 c = cb; c < std::min(ce, r); ++c) a[c + r * lda] = a[r + c * lda];
    }
}

template <class T>
void mirror_whole(T* a, i64 n, i64 lda) {
  constexpr i64 width = 64, threaded_from = 1024;
  const i64 columns = count_of(n, width);
  // The widest columns of tiles first, handed out one at a time.
  threads::run_shared(n < threaded_from ? 1 : machine::usable_cpus(), columns, [&](std::int64_t q) {
    const i64 c0 = q * width;
    mirror_part(a, lda, c0, n, c0, std::min(n, c0 + width));
  });
}

}  // namespace

void mirror_lower(double* a, i64 n, i64 lda) { mirror_whole(a, n, lda); }
void mirror_lower(float* a, i64 n, i64 lda) { mirror_whole(a, n, lda); }
void mirror_tile(double* a, i64 lda, i64 r0, i64 r1, i64 c0, i64 c1) { mirror_part(a, lda, r0, r1, c0, c1); }

void gemm(const char* transa, const char* transb, i64 m, i64 n, i64 k, double alpha, const double* a,
          i64 lda, const double* b, i64 ldb, double beta, double* c, i64 ldc) {
  if (m <= 0 || n <= 0) return;
  const i64 t = std::max<i64>(1, state().tile);
  const i64 mt = count_of(m, t), nt = count_of(n, t);
  const bool an = plain(transa), bn = plain(transb);
  const int ila = blas::to_int(std::max<i64>(lda, 1)), ildb = blas::to_int(std::max<i64>(ldb, 1)),
            ildc = blas::to_int(std::max<i64>(ldc, 1)), ik = blas::to_int(std::max<i64>(k, 0));
  team(mt * nt, static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k), [&](std::int64_t q) {
    const i64 i0 = (q % mt) * t, j0 = (q / mt) * t;
    const i64 mi = std::min(t, m - i0), nj = std::min(t, n - j0);
    const double* ap = an ? a + i0 : a + i0 * lda;
    const double* bp = bn ? b + j0 * ldb : b + j0;
    blas::gemm(transa, transb, blas::to_int(mi), blas::to_int(nj), ik, alpha, ap, ila, bp, ildb, beta,
               c + i0 + j0 * ldc, ildc);
  });
}

void syrk_lower(const char* trans, i64 n, i64 k, double alpha, const double* a, i64 lda, double beta,
                double* c, i64 ldc) {
  if (n <= 0) return;
  // Column panels of tile columns: the triangle of the panel's diagonal
  // block by syrk, the rows below it by one gemm. A panel is one long
  // product, which the BLAS kernels run faster than square tiles; the
  // panels on the left are the largest and are handed out first.
  const i64 t = std::max<i64>(1, state().tile);
  const i64 np = count_of(n, t);
  const bool an = plain(trans);
  const int ila = blas::to_int(std::max<i64>(lda, 1)), ildc = blas::to_int(std::max<i64>(ldc, 1)),
            ik = blas::to_int(std::max<i64>(k, 0));
  const double work = static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(k) / 2;
  team(np, work, [&](std::int64_t q) {
    const i64 j0 = q * t, nj = std::min(t, n - j0), below = n - j0 - nj;
    const double* aj = an ? a + j0 : a + j0 * lda;
    double* cj = c + j0 + j0 * ldc;
    blas::syrk("L", trans, blas::to_int(nj), ik, alpha, aj, ila, beta, cj, ildc);
    if (below == 0) return;
    const double* ab = an ? a + j0 + nj : a + (j0 + nj) * lda;
    if (an)
      blas::gemm("N", "T", blas::to_int(below), blas::to_int(nj), ik, alpha, ab, ila, aj, ila, beta, cj + nj, ildc);
    else
      blas::gemm("T", "N", blas::to_int(below), blas::to_int(nj), ik, alpha, ab, ila, aj, ila, beta, cj + nj, ildc);
  });
}

int potri_lower(double* a, i64 n, i64 lda, i64 nb) {
  if (n <= 0) return 0;
  auto A = [a, lda](i64 i, i64 j) -> double& { return a[i + j * lda]; };  // 0-based
  for (i64 i = 0; i < n; ++i)
    if (A(i, i) == 0) return static_cast<int>(i + 1);
  nb = fit_tile(n, nb);
  const int ld = blas::to_int(lda);
  const i64 nt = count_of(n, nb);
  auto first = [nb](i64 k) { return k * nb; };
  auto size = [n, nb](i64 k) { return blas::to_int(std::min(nb, n - k * nb)); };
  auto id = [nt](i64 i, i64 j) { return i * nt + j; };
  auto at = [&A, first](i64 i, i64 j) { return &A(first(i), first(j)); };
  auto cube = [](double x, double y, double z) { return x * y * z; };
  flow f(nt * nt);

  // L := L^-1 by steps of tiles k = 0, 1, ...: the tiles below the diagonal
  // tile become -L(m,k) L(k,k)^-1; each of them adds its product with the
  // row of tiles k on its left to the tile in its row; the row of tiles k
  // left of the diagonal becomes L(k,k)^-1 times itself; last the diagonal
  // tile is inverted.
  for (i64 k = 0; k < nt; ++k) {
    const int kb = size(k);
    for (i64 m = k + 1; m < nt; ++m)
      f.add({id(k, k)}, {id(m, k)}, [=] { blas::trsm("R", "L", "N", "N", size(m), kb, -1.0, at(k, k), ld, at(m, k), ld); },
            cube(size(m), kb, kb) / 2);
    for (i64 m = k + 1; m < nt; ++m)
      for (i64 c = 0; c < k; ++c)
        f.add({id(m, k), id(k, c)}, {id(m, c)}, [=] {
          blas::gemm("N", "N", size(m), size(c), kb, 1.0, at(m, k), ld, at(k, c), ld, 1.0, at(m, c), ld);
        }, cube(size(m), size(c), kb));
    for (i64 c = 0; c < k; ++c)
      f.add({id(k, k)}, {id(k, c)}, [=] { blas::trsm("L", "L", "N", "N", kb, size(c), 1.0, at(k, k), ld, at(k, c), ld); },
            cube(kb, kb, size(c)) / 2);
    f.add({}, {id(k, k)}, [=] { blas::trtri("L", "N", kb, at(k, k), ld); }, cube(kb, kb, kb) / 3);
  }

  // A := L' L with L the inverse above, by steps k: row of tiles k adds
  // L(k,m)' L(k,c) to every tile (m, c) above it (c <= m < k; syrk on the
  // diagonal), then becomes L(k,k)' times itself; last the diagonal tile
  // becomes L(k,k)' L(k,k). So every tile of the result is its own product
  // first and then the sums of the rows below it, in order.
  for (i64 k = 0; k < nt; ++k) {
    const int kb = size(k);
    for (i64 c = 0; c < k; ++c) {
      f.add({id(k, c)}, {id(c, c)}, [=] { blas::syrk("L", "T", size(c), kb, 1.0, at(k, c), ld, 1.0, at(c, c), ld); },
            cube(size(c), size(c), kb) / 2);
      for (i64 m = c + 1; m < k; ++m)
        f.add({id(k, m), id(k, c)}, {id(m, c)}, [=] {
          blas::gemm("T", "N", size(m), size(c), kb, 1.0, at(k, m), ld, at(k, c), ld, 1.0, at(m, c), ld);
        }, cube(size(m), size(c), kb));
    }
    for (i64 c = 0; c < k; ++c)
      f.add({id(k, k)}, {id(k, c)}, [=] { blas::trmm("L", "L", "T", "N", kb, size(c), 1.0, at(k, k), ld, at(k, c), ld); },
            cube(kb, kb, size(c)) / 2);
    f.add({}, {id(k, k)}, [=] { blas::lauum("L", kb, at(k, k), ld); }, cube(kb, kb, kb) / 3);
  }
  f.run();
  return 0;
}

}  // namespace tiled
