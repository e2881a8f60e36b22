// Tiled products and the tiled inverse from a Cholesky factor, on the
// library's own threads with single-threaded BLAS calls.
#include "dense/tiled.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <queue>
#include <vector>

#include "dense/blasthreads.h"
#include "dense/denseop_blas.h"
#include "frame/runtime.h"

namespace tiled {

namespace blas = denseop::blas;

State& state() { return runtime::instance<State>(); }

void State::reset() { *this = State{}; }

namespace {

i64 count_of(i64 n, i64 t) { return (n + t - 1) / t; }

bool plain(const char* trans) { return trans[0] == 'N' || trans[0] == 'n'; }

// The BLAS library held to one thread of its own for the life of the
// object, its earlier setting put back after.
class one_blas_thread {
 public:
  one_blas_thread() : held_(blasthreads::max_threads()) {
    if (held_ > 1) blasthreads::set_num_threads(1);
  }
  ~one_blas_thread() {
    if (held_ > 1) blasthreads::set_num_threads(held_);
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
  const int threads = work < state().threaded_from ? 1 : runtime::usable_cpus();
  runtime::run_shared(threads, count, f);
}

flow::flow(std::int64_t tiles) : writer_(static_cast<std::size_t>(tiles), -1), readers_(static_cast<std::size_t>(tiles)) {}

void flow::add(std::initializer_list<std::int64_t> reads, std::initializer_list<std::int64_t> writes,
               std::function<void()> f, double work, std::int64_t rank) {
  const auto id = static_cast<std::int32_t>(tasks_.size());
  std::vector<std::int32_t> after;
  auto written = [&](std::int64_t t) { return std::find(writes.begin(), writes.end(), t) != writes.end(); };
  for (std::int64_t t : reads) {
    if (written(t)) continue;
    const std::int32_t w = writer_[static_cast<std::size_t>(t)];
    if (w >= 0) after.push_back(w);
    readers_[static_cast<std::size_t>(t)].push_back(id);
  }
  for (std::int64_t t : writes) {
    const std::size_t k = static_cast<std::size_t>(t);
    if (writer_[k] >= 0) after.push_back(writer_[k]);
    after.insert(after.end(), readers_[k].begin(), readers_[k].end());
    writer_[k] = id;
    readers_[k].clear();
  }
  // A tile named twice among the writes names this task as its own writer.
  std::sort(after.begin(), after.end());
  after.erase(std::unique(after.begin(), after.end()), after.end());
  if (!after.empty() && after.back() == id) after.pop_back();
  task t;
  t.f = std::move(f);
  t.waiting = static_cast<std::int32_t>(after.size());
  t.rank = rank;
  tasks_.push_back(std::move(t));
  for (std::int32_t d : after) tasks_[static_cast<std::size_t>(d)].next.push_back(id);
  work_ += work;
}

void flow::run() {
  std::mutex m;
  std::condition_variable cv;
  // Ready tasks by rank, then by the order added.
  auto later = [this](std::int32_t x, std::int32_t y) {
    const std::int64_t rx = tasks_[static_cast<std::size_t>(x)].rank, ry = tasks_[static_cast<std::size_t>(y)].rank;
    return rx != ry ? rx > ry : x > y;
  };
  std::priority_queue<std::int32_t, std::vector<std::int32_t>, decltype(later)> ready(later);
  for (std::size_t t = 0; t < tasks_.size(); ++t)
    if (tasks_[t].waiting == 0) ready.push(static_cast<std::int32_t>(t));
  std::size_t left = tasks_.size();
  bool failed = false;
  auto worker = [&](int) {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !ready.empty() || left == 0 || failed; });
      if (left == 0 || failed) return;
      const std::int32_t id = ready.top();
      ready.pop();
      lock.unlock();
      try {
        tasks_[static_cast<std::size_t>(id)].f();
      } catch (...) {
        lock.lock();
        failed = true;
        cv.notify_all();
        throw;
      }
      lock.lock();
      --left;
      int woken = 0;
      for (std::int32_t s : tasks_[static_cast<std::size_t>(id)].next)
        if (--tasks_[static_cast<std::size_t>(s)].waiting == 0) {
          ready.push(s);
          ++woken;
        }
      // This worker takes one of the tasks made ready itself; the others
      // wake a worker each.
      if (left == 0)
        cv.notify_all();
      else
        for (int w = 1; w < woken; ++w) cv.notify_one();
    }
  };
  {
    one_blas_thread hold;
    const int threads = work_ < state().threaded_from ? 1 : runtime::usable_cpus();
    runtime::run_threads(std::max(1, std::min<int>(threads, static_cast<int>(tasks_.size()))), worker);
  }
  tasks_.clear();
  std::fill(writer_.begin(), writer_.end(), -1);
  for (auto& r : readers_) r.clear();
  work_ = 0;
}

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
  // Tiles narrower than 32 cost more in handling the tasks than they gain.
  nb = std::clamp<i64>(nb, std::min<i64>(32, n), n);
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
