// The Wexlor sparse Cholesky package: minimum-degree ordering, symbolic and
// numeric factorization with dependent rows, solves, sparse solves, sparse
// inverse, determinants and statistics of a symmetric sparse matrix held as
// the compressed rows of its upper triangle.
//
// Needs: machine (clock), units (messages and the ordering file),
// runtime (free-format lines), matrix (i64).
//
// The kernels keep no state and allocate nothing: every array, work vectors
// included, comes from the caller. They work on 1-based views of the
// caller's arrays. Node numbers, row starts and subscripts are stored as
// 4-byte integers (the layout of the work array counts 4-byte words); sizes,
// counts, needs and positions in the work array are 64-bit. The driver
// `wexlor` runs one step per call, chosen by an option code, inside one
// caller-owned work array of 4-byte words.
#pragma once

#include <cstdint>

#include "frame/matrix.h"

namespace wexlor {

using wint = std::int32_t;

// A 1-based view of a caller's array: v(1) is the first element.
template <class T>
struct Arr {
  T* p = nullptr;
  Arr() = default;
  Arr(T* q) : p(q) {}  // NOLINT: a plain pointer converts to a view
  T& operator()(i64 i) const { return p[i - 1]; }
  T* at(i64 i) const { return p + (i - 1); }  // pointer to element i
};
using IA = Arr<wint>;
using DA = Arr<double>;
using FA = Arr<float>;

// ----------------------------------------------------------- statistics

// Counts, times and sizes of the package, one record per process.
struct sparse_statistics {
  i64 nsub = 0;                      // compressed subscripts (bound, then used)
  i64 nzfactor = 0;                  // off-diagonal nonzeros of the factor
  i64 maxneed = 0;                   // largest need passed to the storage check
  i64 nzupper = 0;                   // stored elements of the last matrix
  double calls_numfact = 0;          // numeric factorizations completed
  double calls_solve = 0;            // solves
  double calls_sparse_solve = 0;     // sparse solves
  double calls_det = 0;              // determinants and log-determinants
  double calls_inverse = 0;          // sparse inverses
  double time_total = 0;             // CPU seconds in the driver
  double time_order = 0;             // ordering kernel
  double time_symbolic = 0;          // expansion and symbolic factorization
  double time_numfact = 0;           // loading, factorization, working form
  double time_solve = 0;             // solves
  double time_inverse = 0;           // sparse inverses
  double time_sparse_solve = 0;      // sparse solves
  double max_nodes = 0;              // largest number of right-hand-side nodes
  double max_path = 0;               // largest backward path or solution list
  double sum_fnodes = 0;             // sum of right-hand-side node counts
  double sum_bnodes = 0;             // sum of solution node counts
  double sum_fpath = 0;              // sum of forward path lengths
  double sum_bpath = 0;              // sum of backward path lengths
};

// Switch point between the column and the supernodal kernels, measured
// with `wexlor_bench switch`: below about 30,000 factor elements the
// column kernel is as fast or faster (small pedigrees), above it the
// supernodal one wins.
inline constexpr i64 kSuperFrom = 30000;

// State the driver keeps for the whole process.
struct State {
  int first = 0;              // 0 until the first call
  int ratio = 2;              // 4-byte words per double
  double tol = 1e-8;          // tolerance handed to the numeric kernels
  // Off-diagonal factor elements from which the numeric factorization,
  // the solve of option 50 and both sparse inverses run by supernodes;
  // smaller factors go column by column.
  i64 super_from = kSuperFrom;
  // Widest supernode of the supernodal factorization: a dense part of the
  // matrix is factored as supernodes this wide, each by panels with its
  // later columns updated at once (large BLAS calls that keep every core
  // busy). Results do not depend on it beyond rounding.
  i64 super_width = 2048;
  sparse_statistics stats;    // never reset by the package itself

  void reset();  // back to the start values (for tests)
};
State& state();

// The absolute lower bound on a diagonal: the single-precision value
// nearest to 1e-8, widened.
inline constexpr double kDiagonalBound = static_cast<double>(1e-8f);

// ----------------------------------------------------------- structure

// Full adjacency structure of the stored upper pattern (columns 0 and above
// n, and the diagonal, left out).
void unfold(i64 n, IA ia, IA ja, IA xadj, IA adjncy, IA counts);

// Liu's multiple minimum-degree ordering and its stages.
void genmmd(i64 n, IA xadj, IA adjncy, IA invp, IA perm, wint delta, IA dhead, IA qsize,
            IA llist, IA marker, wint maxint, i64& nsub);
void mmdint(i64 n, IA xadj, IA adjncy, IA dhead, IA dforw, IA dbakw, IA qsize, IA llist,
            IA marker);
void mmdelm(wint mdnode, IA xadj, IA adjncy, IA dhead, IA dforw, IA dbakw, IA qsize, IA llist,
            IA marker, wint maxint, wint tag);
void mmdupd(wint ehead, i64 n, IA xadj, IA adjncy, wint delta, wint& mdeg, IA dhead, IA dforw,
            IA dbakw, IA qsize, IA llist, IA marker, wint maxint, wint& tag);
void mmdnum(i64 n, IA perm, IA invp, IA qsize);

// George and Liu's quotient minimum-degree ordering and its procedures.
void genqmd(i64 n, IA xadj, IA adjncy, IA perm, IA invp, IA deg, IA marker, IA rchset,
            IA nbrhd, IA qsize, IA qlink, i64& nsub);
void qmdrch(wint root, IA xadj, IA adjncy, IA deg, IA marker, wint& rchsze, IA rchset,
            wint& nhdsze, IA nbrhd);
void qmdqt(wint root, IA xadj, IA adjncy, IA marker, wint rchsze, IA rchset, IA nbrhd);
void qmdupd(IA xadj, IA adjncy, wint nlist, IA list, IA deg, IA qsize, IA qlink, IA marker,
            IA rchset, IA nbrhd);
void qmdmrg(IA xadj, IA adjncy, IA deg, IA qsize, IA qlink, IA marker, wint deg0, wint nhdsze,
            IA nbrhd, IA rchset, IA ovrlp);

// Symbolic factorization into compressed subscripts. nsub: room on entry,
// subscripts used on exit. flag 1: room too small; flag 2: the factor has
// more off-diagonal elements than 4-byte starts can address.
void smbfct(i64 n, IA xadj, IA adjncy, IA perm, IA invp, IA xlnz, i64& nzfactor, IA xnzsub,
            IA nzsub, i64& nsub, IA rchlnk, IA mrglnk, IA marker, int& flag);

// Conversions of sparse structures.
void rowtocol(IA ia, IA ja, DA a, IA jc, IA ic, DA ac, IA counts, i64 n);
void rowtocolu(IA xlnz, IA nzsub, IA xnzsub, DA lnz, IA ir, IA jr, DA ar, IA counts, i64 n);
void pperm(i64 n, IA key, IA ia, IA ja, DA a, IA counts, IA dest);
// The same regrouping with the given order itself as key: every element in
// the row of its smaller end point, the larger in ja.
void regroup_by_number(i64 n, IA ia, IA ja, DA a, IA counts, IA dest);

// ----------------------------------------------------------- numeric

void loadap(i64 n, IA ia, IA ja, DA a, IA iu, IA ju, DA au, DA diag, IA invp, IA counts);
void loadu(i64 n, IA iu, IA ju, DA au, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA dense);
void fgsfct(i64 n, IA xlnz, DA lnz, IA xnzsub, IA nzsub, DA diag, IA link, IA first, DA temp,
            int& flag, double tol, i64& rank);
void gsfct(i64 n, IA xlnz, FA lnz, IA xnzsub, IA nzsub, FA diag, IA link, IA first, FA temp,
           int& flag);
// The same factorizations by supernodes with dense blocks and BLAS: the
// same dependent rows (double) or the same stopping column (single), values
// equal to rounding. Work blocks about the size of the factor are held
// while they run.
void fgsfct_super(i64 n, IA xlnz, DA lnz, IA xnzsub, IA nzsub, DA diag, double tol, i64& rank);
void gsfct_super(i64 n, IA xlnz, FA lnz, IA xnzsub, IA nzsub, FA diag, int& flag);
// loadu, fgsfct_super and merlin in one pass: the permuted upper matrix
// (iu, ju, au as loadap leaves them, the diagonal in diag) is scattered
// straight into the dense blocks, and the factor stored in the working
// form. The same values, bit for bit, as the three steps one after the
// other.
void fgsfct_super_working(i64 n, IA iu, IA ju, DA au, IA xlnz, DA lnz, IA xnzsub, IA nzsub, DA diag,
                          double tol, i64& rank);
// Number of supernodes of a symbolic factor (columns sharing their
// structure below the diagonal block, at most a panel wide).
i64 count_supernodes(i64 n, IA xlnz, IA xnzsub, IA nzsub);
void merlin(i64 n, IA xlnz, DA lnz, DA diag, double tol);
void permute(i64 n, DA v, DA w, IA index);
void fullfb(i64 n, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA diag, DA v);
// The solve of fullfb by supernodes for nrhs right-hand sides at once:
// column r of v (leading dimension ldv, new order, 0-based) is solved in
// place. Several right-hand sides go through dtrsm/dgemm on dense copies
// of the larger supernodes. Values equal to those of fullfb to rounding;
// a dependent row gives 0. Work vectors of the size of the largest
// supernode are held while it runs.
void fullfb_super(i64 n, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA diag, double* v, i64 nrhs,
                  i64 ldv);
void s_inv(i64 n, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA diag, DA v, double tol);
void s_ori(i64 n, IA xlnz, IA nzsub, IA xnzsub, DA lnz, DA diag, DA x, DA y, double tol);
void mkdet(i64 n, DA diag, double& det, i64 rank, double tol, int iout, int& flag);
void mkldet(i64 n, DA diag, double& ldet, i64 rank, double tol, int iout, int& flag);
void checkb(i64 n, IA ia, IA ja, DA a, DA diag, DA x, DA b, double tol, DA prod, IA invp,
            int iout, int& flag);
void figureout(i64 n, i64 avail, int iout, const sparse_statistics& st, i64 rank);
void checkst(int option, i64 need, i64& maxneed, i64 avail, int iout, int& flag);
i64 count_nza(i64 n, IA ia, IA ja, int iout);
int fratio();
i64 ival(i64 k);
void lzero(i64 n, IA v);
void zero(i64 n, IA v);
void rzero(i64 n, DA v);
void assignation(i64 n, DA from, DA to);

// ----------------------------------------------------------- sparse solves, inverse

void makepath(i64 n, IA parent, IA xlnz, IA nzsub, IA xnzsub);
void spermute(i64 m, IA list, IA out, IA map);
void segpath(i64 n, IA start, i64 m, IA segs, IA path, IA parent, IA marks);
void zerout(DA v, IA path, IA segs, i64 m);
void expand(i64 m, IA pos, DA values, DA v);
void compress(i64 m, IA pos, DA result, DA v);
void fastfb(IA fpath, IA fsegs, i64 nf, IA bpath, IA bsegs, i64 nb, IA xlnz, IA nzsub,
            IA xnzsub, DA lnz, DA diag, DA v);
// by_supernodes: the inverse elements on the factor's pattern are computed
// by supernodes with dense blocks (zinverse_super), else column by column.
void fsinverse1(i64 n, IA perm, IA invp, DA diag, IA xnzsub, IA nzsub, IA xlnz, DA lnz,
                DA scatter, DA acc, IA iscatter, IA iacc, IA dest, IA ia, IA ja, DA a,
                bool by_supernodes = false);
// The inverse elements on the pattern of the factor from its working form,
// by supernodes: pivots and factor values replaced by Z(j, j) and Z(r, j),
// as the first stage of fsinverse1.
void zinverse_super(i64 n, IA xlnz, DA lnz, IA xnzsub, IA nzsub, DA diag);
// by_supernodes: the inverse elements are computed by supernodes on a copy
// of the factor (zinverse_super); the factor stays as it was either way.
void fsinverse(i64 n, IA perm, IA invp, DA diag, IA xnzsub, IA nzsub, IA xlnz, DA lnz,
               DA dense, DA zval, DA zdiag, IA zrow, IA rstart, IA clist, IA counts,
               IA rcounts, IA ia, IA ja, DA a, bool by_supernodes = false);

// ----------------------------------------------------------- driver

// One step of the package by option code (10 ordering, 70 ordering read
// back, 20 symbolic, 40 numeric, 50 solve, 51/52 sparse solve, 54 det,
// 55 log-det, 56 check, 60/61 sparse inverse, 80 statistics, 90 triangular
// solve, 100 product with the factor). iout and ioor are unit numbers.
// iwork: `avail` 4-byte words, 8-byte aligned.
void wexlor(int option, i64 n, wint* ia, wint* ja, double* a, double* rhs, int& flag, int iout,
            int ioor, i64 avail, i64& need, wint* iwork, const wint* rhs_nodes,
            const wint* sol_nodes, i64 nrhs_nodes, i64 nsol_nodes, const double* rhs_values,
            int same_nodes, i64& rank);

}  // namespace wexlor
