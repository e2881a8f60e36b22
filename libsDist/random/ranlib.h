// Random numbers of the suite, single precision throughout: L'Ecuyer's
// combined multiplicative congruential generator with 32 virtual generators
// (each split into 2^20 blocks of 2^30 numbers) and its seed handling, the
// uniform and uniform-integer draws, the phrase-to-seed routine, the
// Ahrens-Dieter normal, exponential and gamma deviates, the multivariate
// normal set-up and deviate with the Cholesky factor and dot product they
// use, and the normal distribution function and its inverse (double
// precision).
//
// Every stream must match the published generator bit for bit, so the
// arithmetic below is kept in the exact order and precision of the
// published routines (the build uses -ffp-contract=off: no fused
// multiply-add).
//
// Needs: runtime (stops and messages).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "frame/threads.h"

namespace ranlib {

using i32 = std::int32_t;

inline constexpr int numg = 32;  // number of virtual generators

// The generator record: constants, seeds of every virtual generator and the
// antithetic flags. Generator g (1..32) lives at index g - 1.
struct Globe {
  i32 m1 = 0, m2 = 0;      // moduli of the two components
  i32 a1 = 0, a2 = 0;      // multipliers
  i32 a1w = 0, a2w = 0;    // multipliers jumping one block of 2^30 numbers
  i32 a1vw = 0, a2vw = 0;  // multipliers jumping one virtual generator (2^50)
  i32 ig1[numg] = {}, ig2[numg] = {};  // initial seed pairs
  i32 lg1[numg] = {}, lg2[numg] = {};  // seed pairs at the current block start
  i32 cg1[numg] = {}, cg2[numg] = {};  // current seed pairs
  bool qanti[numg] = {};               // antithetic flags
};

// A normal deviate made ahead (NormalsAhead) and the current seed pair of
// its generator after it.
struct AheadDeviate {
  float value;
  i32 cg1, cg2;
};
class NormalsAhead;

// Process-wide state of the module.
struct State {
  Globe globe;
  bool qinit = false;  // constants of globe set
  bool qqssd = false;  // seeds set by setall (or by the first draw)
  i32 curntg = 1;      // current virtual generator, 1..32
  // Saved set-up values of the gamma deviate (method GD; GS shares b).
  float aa = 0.0f;   // shape of the last step-1 set-up
  float aaa = 0.0f;  // shape of the last step-4 set-up
  float s2 = 0.0f, s = 0.0f, d = 0.0f;
  float q0 = 0.0f, b = 0.0f, si = 0.0f, c = 0.0f;
  // The stream of deviates made ahead that snorm takes from (nullptr: none
  // open), and its deviates' storage, kept from one stream to the next.
  NormalsAhead* ahead = nullptr;
  std::vector<AheadDeviate> ahead_store;
  // Deviates taken from streams made ahead, and streams ended before their
  // close (by another use of the generator, or a deviate past their count).
  std::int64_t ahead_taken = 0, ahead_cut = 0;

  void reset();  // back to the program-start state
};
State& state();

// ---------------------------------------------------------------- generator

void inrgcm();              // sets the constants, clears antithetic flags
bool qrgnin();              // constants set?
bool qrgnsn(bool q);        // sets the constants-set flag; returns true
bool rgnqsd();              // seeds set?
void setall(i32 iseed1, i32 iseed2);  // seeds all 32 generators from one pair
void initgn(i32 isdtyp);    // restart current generator: -1 initial, 0 block, 1 next block
void setsd(i32 iseed1, i32 iseed2);   // pair of the current generator
void getsd(i32& iseed1, i32& iseed2); // current pair of the current generator
void setcgn(i32 g);         // make generator g (1..32) current
void getcgn(i32& g);        // current generator
i32 mltmod(i32 a, i32 s, i32 m);  // (a * s) mod m, exactly
i32 ignlgi();               // next integer, 1 .. m1 - 1
float ranf();               // next uniform, in (0, 1)
float genunf(float low, float high);   // uniform on [low, high]
i32 ignuin(i32 low, i32 high);         // uniform integer in low .. high
i32 lennob(std::string_view text);     // position of the last non-blank
void phrtsd(std::string_view phrase, i32& seed1, i32& seed2);

// Smallest and largest legal seeds of the two components.
inline constexpr i32 seed1_max = 2147483562;  // m1 - 1
inline constexpr i32 seed2_max = 2147483398;  // m2 - 1

// ---------------------------------------------------------------- deviates

float snorm();                    // standard normal (Ahrens-Dieter FL, m = 5)
void snorms(double* u, int n);    // u(1..n) := n calls of snorm, each widened to double
float sexpo();                    // standard exponential (Ahrens-Dieter SA)
float sgamma(float a);            // standard gamma, shape a > 0 (GD / GS)
float gennor(float av, float sd); // sd * snorm() + av
float gengam(float a, float r);   // sgamma(r) / a
float genchi(float df);           // 2 * sgamma(df / 2); stops for df <= 0

// ---------------------------------------------------------------- normal deviates ahead

// The next n standard normal deviates of the current generator, made on a
// second thread from a copy of the generator's seeds while the calling
// thread takes them: while the stream is open, snorm returns them in order,
// the values it would draw itself. Every other use of the generator (any
// other draw, a seed read or set, another generator made current) and the
// (n+1)-th deviate first end the stream, leaving the generator where snorm
// would have left it after the deviates taken (the current seed pair of the
// last one taken), and go on as without it; the close (the destructor) does
// the same and joins the thread. Where no thread can be had (or the
// generator has not made its first draw, or a stream is open already) the
// stream does not open and snorm draws as ever. Given a companion thread
// (threads::Companion, started), the deviates are made there instead of on
// a thread of their own, and where it holds other work the stream does
// not open. The thread checks between
// chunks whether the stream ended and then stops; the calling thread waits
// for a chunk only while the thread is making it. Only the thread that
// opened the stream may use the generator while it is open.
class NormalsAhead {
 public:
  explicit NormalsAhead(std::int64_t n, threads::Companion* beside = nullptr);
  ~NormalsAhead();
  NormalsAhead(const NormalsAhead&) = delete;
  NormalsAhead& operator=(const NormalsAhead&) = delete;
  // snorm takes from the stream.
  bool open() const { return state().ahead == this; }
  // Deviates taken so far.
  std::int64_t taken() const { return taken_; }
  // The next deviate (snorm, while open).
  float take();
  // The next n deviates into u, widened to double, where n are made
  // already; false (nothing taken) where they are not.
  bool take(double* u, int n);
  // Ends the stream as above (nothing when it is not open).
  void end();

 private:
  void produce(Globe g);
  bool more();  // waits for deviates beyond those taken: false when none will come
  AheadDeviate* buf_ = nullptr;
  std::int64_t n_ = 0, taken_ = 0, seen_ = 0;
  int k0_ = 0;  // index of the generator
  std::atomic<std::int64_t> ready_{0};
  std::atomic<bool> finished_{false}, cancel_{false};
  threads::Thread thread_;
  threads::Companion* beside_ = nullptr;  // the companion that makes them, where one does
};

// ---------------------------------------------------------------- multivariate normal
// Arrays are plain storage (index 0 = element 1), matrices column-major
// with the leading dimension given.

// Parameter array parm of p(p+3)/2 + 1 elements from mean meanv (p) and
// covariance covm (p x p, leading dimension p; its upper triangle is
// overwritten by the Cholesky factor R, R'R = covm).
void setgmn(const float* meanv, float* covm, i32 p, float* parm);
// One multivariate normal deviate x (p) from parm; work holds p scratch values.
void genmn(const float* parm, float* x, float* work);
// setgmn followed by genmn, with its own parameter and work arrays.
void genmtn(const float* meanv, float* covm, i32 p, float* x);
// Cholesky factor in place in the upper triangle of a (n x n, leading
// dimension lda); info 0 on success, else the failing column.
void spofa(float* a, i32 lda, i32 n, i32& info);
// Single-precision dot product of n elements of x and y with increments.
float sdot(i32 n, const float* sx, i32 incx, const float* sy, i32 incy);

// ---------------------------------------------------------------- normal distribution function

// which = 1: p, q from x, mean, sd; 2: x from p, q, mean, sd; 3: mean;
// 4: sd. status 0 means success; otherwise bound tells the violated limit.
void cdfnor(int which, double& p, double& q, double& x, double& mean, double& sd,
            int& status, double& bound);
void cumnor(double arg, double& cum, double& ccum);  // Phi(arg), 1 - Phi(arg)
double dinvnr(double p, double q);  // x with Phi(x) = p, q = 1 - p
double stvaln(double p);            // starting value for dinvnr
double devlpl(const double* a, int n, double x);  // a(1) + a(2) x + ... by Horner
double spmpar(int i);  // 1: 2^-52; 2: smallest normal double; 3: largest double
int ipmpar(int i);     // IEEE machine integer i (1..10)

// The published constant tables, for checking against their sources.
namespace tables {
extern const float snorm_a[32], snorm_d[31], snorm_t[31], snorm_h[31];
extern const float sexpo_q[8];
extern const float sgamma_q[7], sgamma_a[7], sgamma_e[5];  // q1..q7, a1..a7, e1..e5
extern const double cumnor_a[5], cumnor_b[4], cumnor_c[9], cumnor_d[8], cumnor_p[6],
    cumnor_q[5];
extern const double stvaln_xnum[5], stvaln_xden[5];
extern const int imach[10];
extern const char phrase_table[87];  // 86 characters and a terminating zero
}  // namespace tables

}  // namespace ranlib
