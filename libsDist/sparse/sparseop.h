// Module sparseop: the way into the Wexlor sparse Cholesky package by
// operation name ("fac", "sol", "inv", "res", "det", "lde", "sta"), holding
// one factorization at a time for the whole process, with the work array
// grown on demand; and the matrix-vector and matrix-scalar products.
//
// Needs: sparsem (sparse_ija), wexlor (driver), runtime (messages, stop).
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "frame/matrix.h"
#include "sparse/sparsem.h"
#include "sparse/sparseop_products.h"

namespace sparseop {

// Saved state of the interface: the one factorization it holds.
struct State {
  int status = -1;                 // -1 no work array, 0 allocated, 1 ordered and
                                   // symbolically factored, 2 numerically factored
  i64 memory = 100;                // size of the work array in 4-byte words
  i64 last_n = 0;                  // dimension of the matrix of the last call
  i64 rank_o = 0;                  // independent pivots of the last factorization
  std::vector<double> work;        // the driver's work array (memory/2 + 1 doubles)
  double sc[2] = {0.0, 0.0};       // the driver's rhs for steps without a vector
  std::uint64_t pattern_key = 0;   // fingerprint of the factored pattern
  std::uint64_t value_key = 0;     // fingerprint of the factored values
  i64 nsub = 0;                    // layout of the held factor in the work array: the
  i64 nzfactor = 0;                // driver's subscript and nonzero counts for it

  // Back to the start state (for tests); the driver's statistics are reset
  // separately (wexlor::state().reset()).
  void reset();
};
State& state();

// The operation named by the first three characters of op on the matrix fs
// (upper triangle in compressed rows). Optional arguments are absent when
// null. maxmem: largest work array in 4-byte words (no limit by default).
void wexlor90r4(std::string_view op, sparsem::sparse_ija& fs, const Vec<float>* rs = nullptr,
                Vec<float>* sol = nullptr, double* det = nullptr, int msglevel = 0,
                i64 maxmem = std::numeric_limits<i64>::max(), i64* rank = nullptr,
                const Vec<double>* rs8 = nullptr, Vec<double>* sol8 = nullptr);

// The same on a factorization the caller holds in a State of its own, so
// that the one the interface holds for the process stays as it is (the
// driver's statistics are still counted in wexlor::state()).
void wexlor90r4(State& held, std::string_view op, sparsem::sparse_ija& fs,
                const Vec<float>* rs = nullptr, Vec<float>* sol = nullptr, double* det = nullptr,
                int msglevel = 0, i64 maxmem = std::numeric_limits<i64>::max(),
                i64* rank = nullptr, const Vec<double>* rs8 = nullptr,
                Vec<double>* sol8 = nullptr);

// The same with double-precision vectors only.
void wexlor90r8(std::string_view op, sparsem::sparse_ija& fs, const Vec<double>* rs8 = nullptr,
                Vec<double>* sol8 = nullptr);

}  // namespace sparseop
