// Generator, deviates, multivariate normal and normal distribution function
// of module ranlib. See ranlib.h.
#include "random/ranlib.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "frame/runtime.h"

namespace ranlib {

namespace {

// Writes the message lines of a failure, then stops with its stop text.
template <class... L>
[[noreturn]] void fail(const std::string& stop_text, const L&... lines) {
  (runtime::out_line(lines), ...);
  // The message lines must come out before this call: it does not return, which is also what lets
  // callers omit a return after fail.
  runtime::stop_text(stop_text);
}

// This pair serves twice: a first draw without earlier seeding installs it through ensure_ready,
// and phrtsd starts its mixing from it.
constexpr i32 default_seed1 = 1234567890;
constexpr i32 default_seed2 = 123456789;

// Refuses a seed pair that the generator cannot use: a component seed
// outside 1 .. m - 1 (0 above all) would make the component constant or
// leave its range, so that every later draw is wrong.
void check_seeds(const char* who, i32 iseed1, i32 iseed2) {
  if (iseed1 >= 1 && iseed1 <= seed1_max && iseed2 >= 1 && iseed2 <= seed2_max) return;
  fail(std::string(" Seeds out of range in ") + who,
       runtime::free_line(std::string("Seeds out of range in ") + who + ":"),
       runtime::free_line("ISEED1 =", iseed1, " ISEED2 =", iseed2),
       runtime::free_line("Legal ranges are 1 to", seed1_max, "and 1 to", seed2_max,
                          "-- ABORT!"));
}

// The first-use tests of every draw: constants, then the default seeds.
inline void ensure_ready(const State& st) {
  // The constants have to exist before seeding, since setall multiplies by them to spread the
  // seeds. setsd does not raise qqssd, so a pair installed with setsd before setall has ever run
  // is replaced by the default pair at the next draw.
  if (!st.qinit) inrgcm();
  if (!st.qqssd) setall(default_seed1, default_seed2);
}

// One step of generator k0 + 1 of g (Schrage's decomposition keeps every
// product within 32 bits).
inline i32 step_of(Globe& g, int k0) {
  // Each component becomes a * s mod m without a wide product, because m1 = 40014 * 53668 + 12211
  // and m2 = 40692 * 52774 + 3791. With s1 = 53669, k is 1 and 40014 * 1 - 12211 = 27803, which
  // equals 40014 * 53669 mod m1. A negative difference is lifted back into range by one modulus.
  i32 s1 = g.cg1[k0];
  i32 s2 = g.cg2[k0];
  i32 k = s1 / 53668;
  s1 = g.a1 * (s1 - k * 53668) - k * 12211;
  if (s1 < 0) s1 = s1 + g.m1;
  k = s2 / 52774;
  s2 = g.a2 * (s2 - k * 52774) - k * 3791;
  if (s2 < 0) s2 = s2 + g.m2;
  g.cg1[k0] = s1;
  g.cg2[k0] = s2;
  // Both seeds are at least 1 and below their moduli, so after the correction z lies in 1 ..
  // 2147483562, and m1 - z stays in the same range. Later code depends on z never being 0: the
  // doubling loops in sexpo and normal_by would not end on a zero uniform.
  i32 z = s1 - s2;
  if (z < 1) z = z + (g.m1 - 1);
  if (g.qanti[k0]) z = g.m1 - z;
  return z;
}

// One step of the current generator.
inline i32 step(State& st) { return step_of(st.globe, st.curntg - 1); }

// A use of the generator other than snorm's while a stream made ahead is
// open ends the stream first (NormalsAhead), leaving the seeds where snorm
// would have left them.
[[gnu::noinline]] void cut_ahead(State& st) {
  // Counts the streams that were ended by another use of the generator or by running out; take
  // raises the same counter.
  ++st.ahead_cut;
  st.ahead->end();
}
// Must run before the current seeds are read or changed: while a stream is open, the globe still
// holds the seeds from the moment it was opened.
inline void end_ahead(State& st) {
  if (st.ahead != nullptr) [[unlikely]]
    cut_ahead(st);
}

// An integer of the generator as a uniform: rounded to single precision
// times 2^-31 (4.656613e-10 in single precision is exactly 2^-31).
inline float as_uniform(i32 z) { return static_cast<float>(z) * 4.656613e-10f; }

// One uniform of the current generator.
inline float uniform() {
  State& st = state();
  end_ahead(st);
  ensure_ready(st);
  return as_uniform(step(st));
}

}  // namespace

State& state() { return runtime::instance<State>(); }
void State::reset() { *this = State{}; }

// ---------------------------------------------------------------- generator

void inrgcm() {
  end_ahead(state());
  Globe& g = state().globe;
  // m1, m2, a1 and a2 drive the single step. The pair a1w, a2w moves a generator to its next block
  // in initgn(1), and a1vw, a2vw lead from one generator's initial seeds to the next one's in
  // setall. These values fit together and cannot be changed one at a time.
  g.m1 = 2147483563;
  g.m2 = 2147483399;
  g.a1 = 40014;
  g.a2 = 40692;
  g.a1w = 1033780774;
  g.a2w = 1494757890;
  g.a1vw = 2082007225;
  g.a2vw = 784306273;
  for (bool& q : g.qanti) q = false;
  // Marks the constants as set but leaves qqssd alone, so a program that calls just inrgcm still
  // gets the default seeds at its first draw.
  qrgnsn(true);
}

bool qrgnin() { return state().qinit; }

// Returns true whatever q is; the flag itself is read with qrgnin.
bool qrgnsn(bool q) {
  state().qinit = q;
  return true;
}

bool rgnqsd() { return state().qqssd; }

void setall(i32 iseed1, i32 iseed2) {
  // Checked before anything is touched, so a refused pair leaves neither a half-seeded state nor
  // an ended stream behind.
  check_seeds("SETALL", iseed1, iseed2);
  State& st = state();
  end_ahead(st);
  st.qqssd = true;
  i32 ocgn = 0;
  // The loop below switches the current generator to seed each in turn, so the caller's choice is
  // kept here and put back at the end.
  getcgn(ocgn);
  // initgn refuses to run and mltmod has no valid modulus until the constants are set, so this
  // must precede both.
  if (!qrgnin()) inrgcm();
  Globe& g = st.globe;
  g.ig1[0] = iseed1;
  g.ig2[0] = iseed2;
  // Generator 1 itself is restarted from the new pair whichever generator
  // is current, so that seeding never leaves it at its old seeds.
  setcgn(1);
  initgn(-1);
  // Ascending order matters: the initial seeds of generator k are a jump from those of generator k
  // - 1. One pair given to setall therefore fixes the streams of all numg generators.
  for (int k = 2; k <= numg; ++k) {
    g.ig1[k - 1] = mltmod(g.a1vw, g.ig1[k - 2], g.m1);
    g.ig2[k - 1] = mltmod(g.a2vw, g.ig2[k - 2], g.m2);
    setcgn(k);
    initgn(-1);
  }
  setcgn(ocgn);
}

// Repositions the current generator: -1 returns to its initial seeds, 0 to the start of its
// present block, and 1 goes on to the start of the next block. In each case the current seeds are
// then copied from the block start, so a new case has to set lg1 and lg2 first.
void initgn(i32 isdtyp) {
  State& st = state();
  end_ahead(st);
  const int k0 = st.curntg - 1;
  if (!qrgnin()) {
    fail(" INITGN called before random number generator initialized",
         runtime::free_line(" INITGN called before random number generator ",
                            " initialized -- abort!"));
  }
  Globe& g = st.globe;
  if (isdtyp == -1) {
    g.lg1[k0] = g.ig1[k0];
    g.lg2[k0] = g.ig2[k0];
  } else if (isdtyp == 0) {
  } else if (isdtyp == 1) {
    g.lg1[k0] = mltmod(g.a1w, g.lg1[k0], g.m1);
    g.lg2[k0] = mltmod(g.a2w, g.lg2[k0], g.m2);
  } else {
    runtime::stop_text("ISDTYP NOT IN RANGE");
  }
  g.cg1[k0] = g.lg1[k0];
  g.cg2[k0] = g.lg2[k0];
}

// Replaces the initial seeds of the current generator alone and restarts it there; the other
// generators keep theirs, unlike after setall.
void setsd(i32 iseed1, i32 iseed2) {
  if (!qrgnin()) {
    fail(" SETSD called before random number generator initialized",
         runtime::free_line(" SETSD called before random number generator ",
                            " initialized -- abort!"));
  }
  check_seeds("SETSD", iseed1, iseed2);
  State& st = state();
  end_ahead(st);
  const int k0 = st.curntg - 1;
  st.globe.ig1[k0] = iseed1;
  st.globe.ig2[k0] = iseed2;
  initgn(-1);
}

// Hands out the current seeds, not the initial ones, so passing the result to setsd later resumes
// the sequence at this point. A stream made ahead is ended first, because otherwise the seeds read
// would be those from before its deviates were taken.
void getsd(i32& iseed1, i32& iseed2) {
  if (!qrgnin()) {
    fail(" GETSD called before random number generator initialized",
         runtime::free_line(" GETSD called before random number generator ",
                            " initialized -- abort!"));
  }
  State& st = state();
  end_ahead(st);
  iseed1 = st.globe.cg1[st.curntg - 1];
  iseed2 = st.globe.cg2[st.curntg - 1];
}

void setcgn(i32 g) {
  if (g < 1 || g > numg) {
    fail(" Generator number out of range in SETCGN",
         runtime::free_line(" Generator number out of range in SETCGN:",
                            " Legal range is 1 to ", numg, " -- ABORT!"));
  }
  // An open stream belongs to the generator it was opened on, so its seeds are written back before
  // the switch.
  end_ahead(state());
  state().curntg = g;
}

void getcgn(i32& g) { g = state().curntg; }

// Computes a * s mod m. The product of two values below 2^31 stays below 2^62, so 64 bits hold it.
// For example mltmod(40014, 53669, 2147483563) is 27803, the same as one step of the first
// component.
i32 mltmod(i32 a, i32 s, i32 m) {
  if (!(a > 0 && a < m && s > 0 && s < m)) {
    fail(" A, M, S out of order in MLTMOD - ABORT!",
         runtime::free_line(" A, M, S out of order in MLTMOD - ABORT!"),
         runtime::free_line(" A = ", a, " S = ", s, " M = ", m),
         runtime::free_line(" MLTMOD requires: 0 < A < M; 0 < S < M"));
  }
  return static_cast<i32>((static_cast<std::int64_t>(a) * s) % m);
}

i32 ignlgi() {
  State& st = state();
  end_ahead(st);
  ensure_ready(st);
  return step(st);
}

float ranf() { return uniform(); }

float genunf(float low, float high) {
  if (low > high) {
    fail("LOW > High in GENUNF - Abort",
         runtime::free_line("LOW > HIGH in GENUNF: LOW ", low, " HIGH: ", high),
         runtime::free_line("Abort"));
  }
  // The integer behind a uniform is rounded to single precision, so the largest ones give exactly
  // 1 and the upper end can be returned. Equal bounds still use up one draw.
  return low + (high - low) * ranf();
}

i32 ignuin(i32 low, i32 high) {
  constexpr i32 maxnum = 2147483561;
  if (low > high) {
    fail("LOW > HIGH in IGNUIN", runtime::free_line("LOW > HIGH in IGNUIN"),
         runtime::free_line(" LOW: ", low, " HIGH: ", high),
         runtime::free_line(" Abort on Fatal ERROR"));
  }
  // The width is formed in 64 bits (high - low may exceed the 4-byte
  // range). A width of exactly maxnum leaves a single acceptable integer
  // out of 2^31 and the rejection loop would practically never end, so it
  // is refused like a larger one.
  const std::int64_t range = static_cast<std::int64_t>(high) - low;
  if (range >= maxnum) {
    fail(" ( HIGH - LOW ) > 2,147,483,561 in IGNUIN",
         runtime::free_line(" ( HIGH - LOW ) > 2,147,483,561 in IGNUIN"),
         runtime::free_line(" LOW: ", low, " HIGH: ", high),
         runtime::free_line(" Abort on Fatal ERROR"));
  }
  // A single possible value is returned without a draw, so such a call does not move the
  // generator.
  if (low == high) return low;
  const i32 ranp1 = static_cast<i32>(range) + 1;
  // Integers above the largest multiple of ranp1 within maxnum are drawn again. For low 1 and high
  // 10, ranp1 is 10 and maxnow 2147483560, so ign = 2147483561 is redrawn while ign = 27 returns 1
  // + 7 = 8. The number of generator steps per call can therefore vary.
  const i32 maxnow = (maxnum / ranp1) * ranp1;
  i32 ign = 0;
  do {
    ign = ignlgi() - 1;
  } while (!(ign <= maxnow));
  return low + ign % ranp1;
}

// Length without trailing blanks; 0 for an empty or all-blank text. Leading and inner blanks
// count.
i32 lennob(std::string_view text) {
  for (std::size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] != ' ') return static_cast<i32>(i);
  }
  return 0;
}

void phrtsd(std::string_view phrase, i32& seed1, i32& seed2) {
  constexpr i32 twop30 = 1073741824;
  constexpr i32 shift[5] = {1, 64, 4096, 262144, 16777216};
  const std::string_view table(tables::phrase_table, 86);
  seed1 = default_seed1;
  seed2 = default_seed2;
  const i32 lphr = lennob(phrase);
  // A blank phrase yields the default pair unchanged. Trailing blanks never influence the seeds.
  if (lphr < 1) return;
  for (i32 i = 0; i < lphr; ++i) {
    const std::size_t at = table.find(phrase[static_cast<std::size_t>(i)]);
    // The code of a character is its position in the table, counted from 1 and taken modulo 64. A
    // character that is not in the table, or whose position is 64, gets 63, and positions past 64
    // wrap round to 1 and share codes with earlier characters.
    i32 ichr = (at == std::string_view::npos) ? 0 : static_cast<i32>(at + 1) % 64;
    if (ichr == 0) ichr = 63;
    i32 values[5];
    for (int j = 0; j < 5; ++j) {
      // Five codes in 1 .. 63 are made from one character by stepping down with wrap-around: ichr
      // = 3 gives 2, 1, 63, 62, 61.
      values[j] = ichr - (j + 1);
      if (values[j] < 1) values[j] = values[j] + 63;
    }
    for (int j = 0; j < 5; ++j) {
      // The same five codes enter seed2 in reverse order, so the two seeds differ. Reducing after
      // each addition keeps the sums in 32 bits: the largest term is 16777216 * 63 = 1056964608,
      // and a reduced seed is below 2^30. The order of the shifts matters too, since the unreduced
      // start value of seed1 has room just for a small first term.
      seed1 = (seed1 + shift[j] * values[j]) % twop30;
      seed2 = (seed2 + shift[j] * values[4 - j]) % twop30;
    }
  }
}

// ---------------------------------------------------------------- tables

namespace tables {

// a(i) is where interval i of the centre begins, for i = 1 .. 31, and a(32) is where the tail
// begins.
const float snorm_a[32] = {
    0.0f,       .3917609E-1f, .7841241E-1f, .1177699f, .1573107f, .1970991f, .2372021f,
    .2776904f,  .3186394f,    .3601299f,    .4022501f, .4450965f, .4887764f, .5334097f,
    .5791322f,  .6260990f,    .6744898f,    .7245144f, .7764218f, .8305109f, .8871466f,
    .9467818f,  1.009990f,    1.077516f,    1.150349f, 1.229859f, 1.318011f, 1.417797f,
    1.534121f,  1.675940f,    1.862732f,    2.153875f};
// normal_by reads d from d(6) on; the five leading zeros keep the index equal to that of the
// algorithm.
const float snorm_d[31] = {
    0.0f,      0.0f,      0.0f,      0.0f,      0.0f,      .2636843f, .2425085f, .2255674f,
    .2116342f, .1999243f, .1899108f, .1812252f, .1736014f, .1668419f, .1607967f, .1553497f,
    .1504094f, .1459026f, .1417700f, .1379632f, .1344418f, .1311722f, .1281260f, .1252791f,
    .1226109f, .1201036f, .1177417f, .1155119f, .1134023f, .1114027f, .1095039f};
const float snorm_t[31] = {
    .7673828E-3f, .2306870E-2f, .3860618E-2f, .5438454E-2f, .7050699E-2f, .8708396E-2f,
    .1042357E-1f, .1220953E-1f, .1408125E-1f, .1605579E-1f, .1815290E-1f, .2039573E-1f,
    .2281177E-1f, .2543407E-1f, .2830296E-1f, .3146822E-1f, .3499233E-1f, .3895483E-1f,
    .4345878E-1f, .4864035E-1f, .5468334E-1f, .6184222E-1f, .7047983E-1f, .8113195E-1f,
    .9462444E-1f, .1123001f,    .1364980f,    .1716886f,    .2276241f,    .3304980f,
    .5847031f};
const float snorm_h[31] = {
    .3920617E-1f, .3932705E-1f, .3950999E-1f, .3975703E-1f, .4007093E-1f, .4045533E-1f,
    .4091481E-1f, .4145507E-1f, .4208311E-1f, .4280748E-1f, .4363863E-1f, .4458932E-1f,
    .4567523E-1f, .4691571E-1f, .4833487E-1f, .4996298E-1f, .5183859E-1f, .5401138E-1f,
    .5654656E-1f, .5953130E-1f, .6308489E-1f, .6737503E-1f, .7264544E-1f, .7926471E-1f,
    .8781922E-1f, .9930398E-1f, .1155599f,    .1404344f,    .1836142f,    .2790016f,
    .7010474f};
const float sexpo_q[8] = {.6931472f, .9333737f, .9888778f, .9984959f,
                          .9998293f, .9999833f, .9999986f, .9999999f};
const float sgamma_q[7] = {.04166669f, .02083148f, .00801191f, .00144121f,
                           -.00007388f, .00024511f, .00024240f};
const float sgamma_a[7] = {.3333333f, -.2500030f, .2000062f, -.1662921f,
                           .1423657f, -.1367177f, .1233795f};
const float sgamma_e[5] = {1.0f, .4999897f, .1668290f, .0407753f, .0102930f};

const double cumnor_a[5] = {2.2352520354606839287e00, 1.6102823106855587881e02,
                            1.0676894854603709582e03, 1.8154981253343561249e04,
                            6.5682337918207449113e-2};
const double cumnor_b[4] = {4.7202581904688241870e01, 9.7609855173777669322e02,
                            1.0260932208618978205e04, 4.5507789335026729956e04};
const double cumnor_c[9] = {3.9894151208813466764e-1, 8.8831497943883759412e00,
                            9.3506656132177855979e01, 5.9727027639480026226e02,
                            2.4945375852903726711e03, 6.8481904505362823326e03,
                            1.1602651437647350124e04, 9.8427148383839780218e03,
                            1.0765576773720192317e-8};
const double cumnor_d[8] = {2.2266688044328115691e01, 2.3538790178262499861e02,
                            1.5193775994075548050e03, 6.4855582982667607550e03,
                            1.8615571640885098091e04, 3.4900952721145977266e04,
                            3.8912003286093271411e04, 1.9685429676859990727e04};
const double cumnor_p[6] = {2.1589853405795699e-1,   1.274011611602473639e-1,
                            2.2235277870649807e-2,   1.421619193227893466e-3,
                            2.9112874951168792e-5,   2.307344176494017303e-2};
const double cumnor_q[5] = {1.28426009614491121e00, 4.68238212480865118e-1,
                            6.59881378689285515e-2, 3.78239633202758244e-3,
                            7.29751555083966205e-5};
const double stvaln_xnum[5] = {-0.322232431088e0, -1.000000000000e0, -0.342242088547e0,
                               -0.204231210245e-1, -0.453642210148e-4};
const double stvaln_xden[5] = {0.993484626060e-1, 0.588581570495e0, 0.531103462366e0,
                               0.103537752850e0, 0.38560700634e-2};
const int imach[10] = {2, 31, 2147483647, 2, 24, -125, 128, 53, -1021, 1024};
const char phrase_table[87] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!@#$%^&*()_+[];:'\"<>?,./";

}  // namespace tables

// ---------------------------------------------------------------- deviates

namespace {

// The normal deviate of Ahrens and Dieter (FL, m = 5) from the uniforms
// that uniform() gives.
template <class U>
inline float normal_by(U&& uniform) {
  using tables::snorm_a;
  using tables::snorm_d;
  using tables::snorm_h;
  using tables::snorm_t;
  // Tables are indexed from 1 below, as in the algorithm.
  auto a = [](int i) { return snorm_a[i - 1]; };
  auto d = [](int i) { return snorm_d[i - 1]; };
  auto t = [](int i) { return snorm_t[i - 1]; };
  auto h = [](int i) { return snorm_h[i - 1]; };

  // One uniform supplies the sign, the interval and the remainder. With u = 0.3, 32 * 0.6 = 19.2
  // picks interval 19 with ustar 0.2; that exceeds t(19) = 0.0435, so w is about 0.00885 and the
  // deviate about 0.785. An initial uniform above 0.5 gives the negative sign.
  float u = uniform();
  float s = 0.0f;
  if (u > 0.5f) s = 1.0f;
  u = u + u - s;
  u = 32.0f * u;
  int i = static_cast<int>(u);
  // Happens when the uniform is exactly 0.5 or has been rounded to 1. Interval 31 then gets ustar
  // = 1, and a(i + 1) stays inside the table.
  if (i == 32) i = 31;
  float ustar = 0.0f, aa = 0.0f, w = 0.0f, tt = 0.0f;
  if (i != 0) {
    // Centre.
    ustar = u - static_cast<float>(i);
    aa = a(i);
    for (;;) {
      if (ustar > t(i)) {
        w = (ustar - t(i)) * h(i);
        break;
      }
      // The small remainder part of the interval is settled by comparing a run of further
      // uniforms. The run goes on while each new bound tt falls below the last ustar; a restart
      // keeps the interval and takes a fresh ustar. A deviate thus uses a varying number of
      // uniforms, so seeds cannot be worked out from a count of deviates.
      u = uniform();
      w = u * (a(i + 1) - aa);
      tt = (0.5f * w + aa) * w;
      bool restart = false;
      for (;;) {
        if (ustar > tt) break;
        u = uniform();
        if (ustar < u) {
          ustar = uniform();
          restart = true;
          break;
        }
        tt = u;
        ustar = uniform();
      }
      if (!restart) break;
    }
  } else {
    // Tail.
    i = 6;
    aa = a(32);
    u = u + u;
    // Each doubling moves one interval further out. The smallest uniform, 2^-31, enters this loop
    // as 2^-24 and takes 24 doublings, so i ends at 30 at most and d(i) stays within the table.
    while (u < 1.0f) {
      aa = aa + d(i);
      i = i + 1;
      u = u + u;
    }
    u = u - 1.0f;
    for (;;) {
      w = u * d(i);
      tt = (0.5f * w + aa) * w;
      bool accepted = false;
      for (;;) {
        ustar = uniform();
        if (ustar > tt) {
          accepted = true;
          break;
        }
        u = uniform();
        if (ustar >= u) {
          tt = u;
          continue;
        }
        // On rejection the tail interval i and its start aa are kept; just the position within it
        // is drawn anew.
        u = uniform();
        break;
      }
      if (accepted) break;
    }
  }
  const float y = aa + w;
  return (s == 1.0f) ? -y : y;
}

}  // namespace

// Gives the same sequence with or without an open stream, since the producing thread runs
// normal_by on a copy of the same seeds.
float snorm() {
  State& st = state();
  if (st.ahead != nullptr) return st.ahead->take();
  return normal_by([] { return uniform(); });
}

void snorms(double* u, int n) {
  NormalsAhead* const a = state().ahead;
  // The block is taken whole or not at all. When too few deviates are ready, the loop takes them
  // one by one and waits where needed, with the same values.
  if (a != nullptr && a->take(u, n)) return;
  for (int k = 0; k < n; ++k) u[k] = static_cast<double>(snorm());
}

// ---------------------------------------------------------------- normal deviates ahead

namespace {
// Deviates the thread makes between two looks at whether the stream ended
// (and between two counts of those ready).
constexpr std::int64_t ahead_chunk = 256;
}  // namespace

NormalsAhead::NormalsAhead(std::int64_t n, threads::Companion* beside) {
  State& st = state();
  // The first draw of all installs the default seeds: left to snorm itself.
  if (n <= 0 || st.ahead != nullptr || !st.qinit || !st.qqssd) return;
  try {
    // The store belongs to the state and just grows, so later streams of the same or a smaller
    // size need no new memory.
    if (st.ahead_store.size() < static_cast<std::size_t>(n)) st.ahead_store.resize(static_cast<std::size_t>(n));
    buf_ = st.ahead_store.data();
    n_ = n;
    k0_ = st.curntg - 1;
    if (beside != nullptr) {
      // The producer works on a copy of the globe taken now; the shared globe is left alone until
      // end writes the seeds back. The lambda holds this, so the object must outlive the work it
      // posts.
      if (beside->post([this, g = st.globe] { produce(g); })) beside_ = beside;
    } else {
      thread_ = threads::try_thread([this, g = st.globe] { produce(g); });
    }
  } catch (...) {  // no memory for the deviates or the thread: as refused
    return;
  }
  // Set last, and just when a producer has been obtained. In the other cases the object stays
  // inactive and snorm draws for itself, so callers need not check whether the stream opened.
  if (thread_.joinable() || beside_ != nullptr) st.ahead = this;
}

NormalsAhead::~NormalsAhead() {
  // Puts the seeds back if the stream is still open, so leaving the scope midway continues right
  // behind the last deviate taken.
  end();
  cancel_.store(true, std::memory_order_relaxed);
  thread_.join();
  if (beside_ != nullptr) {
    try {
      // The posted work writes to this object and to the store, so it has to be over before the
      // members are destroyed.
      beside_->wait();
    } catch (...) {  // produce keeps its own failures: none comes here
    }
  }
}

void NormalsAhead::produce(Globe g) {
  const int k0 = k0_;
  try {
    for (std::int64_t k = 0; k < n_;) {
      const std::int64_t stop = std::min(n_, k + ahead_chunk);
      for (; k < stop; ++k) {
        const float v = normal_by([&g, k0] { return as_uniform(step_of(g, k0)); });
        // The seeds behind each deviate are stored with it because the number of steps per deviate
        // varies; they let end stop the stream after any of them.
        buf_[k] = AheadDeviate{v, g.cg1[k0], g.cg2[k0]};
      }
      // The release store makes the entries below k visible to a consumer that loads ready_ with
      // acquire. Storing the count before the entries were written would let half-written deviates
      // be taken.
      ready_.store(k, std::memory_order_release);
      if (cancel_.load(std::memory_order_relaxed)) break;
    }
  } catch (...) {  // nothing above throws; should it, the rest is drawn by snorm itself
  }
  // Must follow the last store to ready_, because more treats finished_ as the promise that the
  // count will not grow again.
  finished_.store(true, std::memory_order_release);
}

bool NormalsAhead::more() {
  for (int spins = 0;; ++spins) {
    // finished_ is read before ready_ on purpose. In the other order the last chunk could be
    // published between the two loads, and more would report the end with deviates still waiting.
    const bool finished = finished_.load(std::memory_order_acquire);
    const std::int64_t r = ready_.load(std::memory_order_acquire);
    if (r > taken_) {
      seen_ = r;
      return true;
    }
    if (finished) return false;
    // Spins briefly for a chunk that is about to arrive, then gives up the processor between
    // looks.
    if (spins < 64) {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    } else {
      std::this_thread::yield();
    }
  }
}

float NormalsAhead::take() {
  // seen_ is the count last read from ready_, so the atomic is touched again just when that stock
  // is used up. The test against n_ avoids waiting for deviates that were never asked for.
  if (taken_ == seen_ && (taken_ == n_ || !more())) {
    // Past the count, or the thread stopped short: snorm draws on itself.
    State& st = state();
    ++st.ahead_cut;
    // The stream must be closed before snorm is called: with st.ahead still set, snorm would come
    // straight back here.
    end();
    return snorm();
  }
  return buf_[taken_++].value;
}

bool NormalsAhead::take(double* u, int n) {
  if (n > seen_ - taken_) {
    // Looks once for newly finished deviates and does not wait. On false nothing has been taken,
    // so the caller can fall back to single draws.
    seen_ = ready_.load(std::memory_order_acquire);
    if (n > seen_ - taken_) return false;
  }
  const AheadDeviate* const d = buf_ + taken_;
  for (int k = 0; k < n; ++k) u[k] = static_cast<double>(d[k].value);
  taken_ += n;
  return true;
}

// Closes the stream as if snorm had made just the deviates taken. After 3 of 1000, the seeds come
// from buf_[2] and the rest is discarded; with none taken the globe already holds the right seeds.
// A second call, or one on a stream that never opened, does nothing.
void NormalsAhead::end() {
  State& st = state();
  if (st.ahead != this) return;
  if (taken_ > 0) {
    st.globe.cg1[k0_] = buf_[taken_ - 1].cg1;
    st.globe.cg2[k0_] = buf_[taken_ - 1].cg2;
  }
  st.ahead_taken += taken_;
  st.ahead = nullptr;
  cancel_.store(true, std::memory_order_relaxed);
}

float sexpo() {
  const float* q = tables::sexpo_q;
  const float q1 = q[0];
  float a = 0.0f;
  float u = uniform();
  u = u + u;
  // Each doubling that does not pass 1 adds q1 to the result. With u = 0.3, 0.6 adds q1 once, 1.2
  // ends the loop, and the fraction 0.2 gives 0.6931 + 0.2 = 0.8931 directly.
  while (u <= 1.0f) {
    a = a + q1;
    u = u + u;
  }
  u = u - 1.0f;
  if (u <= q1) return a + u;
  // The fraction exceeds q(8) only when it is exactly 1 (a uniform that is
  // a power of two); the search then ends at q(8) instead of running past
  // the table.
  int i = 1;
  // Otherwise the result uses the smallest of several uniforms, their number set by where u falls
  // in the table. u = 0.8 lies below q(2) and takes two, u = 0.95 lies between q(2) and q(3) and
  // takes three.
  float ustar = uniform();
  float umin = ustar;
  do {
    ustar = uniform();
    if (ustar < umin) umin = ustar;
    i = i + 1;
  } while (i < 8 && u > q[i - 1]);
  return a + umin * q1;
}

float sgamma(float a) {
  constexpr float sqrt32 = 5.656854f;
  const float* qc = tables::sgamma_q;
  const float* ac = tables::sgamma_a;
  const float* ec = tables::sgamma_e;
  const float q1 = qc[0], q2 = qc[1], q3 = qc[2], q4 = qc[3], q5 = qc[4], q6 = qc[5],
              q7 = qc[6];
  const float a1 = ac[0], a2 = ac[1], a3 = ac[2], a4 = ac[3], a5 = ac[4], a6 = ac[5],
              a7 = ac[6];
  const float e1 = ec[0], e2 = ec[1], e3 = ec[2], e4 = ec[3], e5 = ec[4];
  State& g = state();

  // aa is the shape that s2, s and d were made for, so repeated draws of one shape skip the
  // set-up. Shapes below 1 leave by their own method before it, since the root of a - 0.5 would
  // not exist below 0.5.
  if (a != g.aa) {
    if (a < 1.0f) {
      // Method GS for shapes below 1.
      g.aa = 0.0f;
      g.b = 1.0f + 0.3678794f * a;
      for (;;) {
        const float p = g.b * uniform();
        if (p >= 1.0f) {
          // A uniform of exactly 1 makes p equal to b and x infinite; the test that follows then
          // rejects it.
          const float x = -std::log((g.b - p) / a);
          if (!(sexpo() < (1.0f - a) * std::log(x))) return x;
        } else {
          const float x = std::exp(std::log(p) / a);
          if (!(sexpo() < x)) return x;
        }
      }
    }
    // Step 1: set-up of s2, s, d.
    g.aa = a;
    g.s2 = a - 0.5f;
    g.s = std::sqrt(g.s2);
    g.d = sqrt32 - 12.0f * g.s;
  }
  const float s2 = g.s2, s = g.s, d = g.d;

  // Step 2: immediate acceptance.
  float t = snorm();
  // The result is the square of a shifted normal deviate. For a = 4.5, s2 is 4 and s is 2, so t =
  // 1 gives x = 2.5 and returns 6.25 at once. Negative t needs the further tests.
  float x = s + 0.5f * t;
  if (t >= 0.0f) return x * x;

  // Step 3: squeeze acceptance.
  float u = uniform();
  // d is negative for each shape that gets here, so this accepts a small negative t cheaply. For a
  // = 4.5, d is about -18.34; t = -1 with u = 0.5 compares -9.17 with -1 and returns 1.5 squared,
  // 2.25.
  if (d * u <= t * t * t) return x * x;

  // Step 4: set-up of q0, b, si, c.
  if (a != g.aaa) {
    g.aaa = a;
    const float r = 1.0f / a;
    g.q0 = ((((((q7 * r + q6) * r + q5) * r + q4) * r + q3) * r + q2) * r + q1) * r;
    if (a <= 3.686f) {
      g.b = 0.463f + s + 0.178f * s2;
      g.si = 1.235f;
      g.c = 0.195f / s - 0.079f + 0.16f * s;
    } else if (a <= 13.022f) {
      g.b = 1.654f + 0.0076f * s2;
      g.si = 1.68f / s + 0.275f;
      g.c = 0.062f / s + 0.024f;
    } else {
      g.b = 1.77f;
      g.si = 0.75f;
      g.c = 0.1515f / s;
    }
  }
  const float q0 = g.q0, b = g.b, si = g.si, c = g.c;

  auto quotient = [&](float tv) {
    const float v = tv / (s + s);
    // Both forms give the same function of t. For small v the terms of the logarithmic form nearly
    // cancel, so the series takes over there. The logarithm needs v > -1, that is s + t / 2 > 0.
    if (std::fabs(v) <= 0.25f) {
      return q0 + 0.5f * tv * tv *
                      ((((((a7 * v + a6) * v + a5) * v + a4) * v + a3) * v + a2) * v + a1) *
                      v;
    }
    return q0 - s * tv + 0.25f * tv * tv + (s2 + s2) * std::log(1.0f + v);
  };

  // Steps 5 to 7: quotient acceptance when x is positive.
  if (x > 0.0f) {
    const float q = quotient(t);
    // A uniform rounded to 1 makes the left side minus infinity, which accepts.
    if (std::log(1.0f - u) <= q) return x * x;
  }

  // Steps 8 to 12: double exponential rejection.
  for (;;) {
    const float e = sexpo();
    u = uniform();
    // u is spread over -1 to 1: its sign chooses the side of b, and its absolute value serves
    // again as the uniform of the acceptance test.
    u = u + u - 1.0f;
    if (u < 0.0f) {
      t = b - si * e;
    } else {
      t = b + si * e;
    }
    // Also keeps the logarithm in quotient defined: s is at least about 0.707 here, so v is no
    // lower than about -0.51.
    if (t < -.7187449f) continue;
    const float q = quotient(t);
    if (q <= 0.0f) continue;
    float w;
    if (q <= 0.5f) {
      // A polynomial for exp(q) - 1, where subtracting 1 from an exponential near 1 would lose
      // digits.
      w = ((((e5 * q + e4) * q + e3) * q + e2) * q + e1) * q;
    } else {
      w = std::exp(q) - 1.0f;
    }
    if (c * std::fabs(u) > w * std::exp(e - 0.5f * t * t)) continue;
    x = s + 0.5f * t;
    return x * x;
  }
}

float gennor(float av, float sd) { return sd * snorm() + av; }

// r is the shape and a the rate, so the mean is r / a.
float gengam(float a, float r) { return sgamma(r) / a; }

float genchi(float df) {
  // Written as a negation so that a NaN is refused as well.
  if (!(df > 0.0f)) {
    fail("DF <= 0 in GENCHI - ABORT", runtime::free_line("DF <= 0 in GENCHI - ABORT"),
         runtime::free_line("Value of DF: ", df));
  }
  return 2.0f * sgamma(df / 2.0f);
}

// ---------------------------------------------------------------- multivariate normal

float sdot(i32 n, const float* sx, i32 incx, const float* sy, i32 incy) {
  float stemp = 0.0f;
  if (n <= 0) return 0.0f;
  if (incx == 1 && incy == 1) {
    // The n mod 5 leading products are added first, then groups of five. The order of additions
    // decides the single-precision rounding, so changing it can change later draws in their last
    // digits.
    const i32 m = n % 5;
    for (i32 i = 0; i < m; ++i) stemp = stemp + sx[i] * sy[i];
    for (i32 i = m; i < n; i += 5) {
      stemp = stemp + sx[i] * sy[i] + sx[i + 1] * sy[i + 1] + sx[i + 2] * sy[i + 2] +
              sx[i + 3] * sy[i + 3] + sx[i + 4] * sy[i + 4];
    }
    return stemp;
  }
  std::int64_t ix = 0, iy = 0;
  // With a negative stride the walk starts at the far end: n = 3 and incx = -1 start at index 2
  // and go down to 0.
  if (incx < 0) ix = static_cast<std::int64_t>(-n + 1) * incx;
  if (incy < 0) iy = static_cast<std::int64_t>(-n + 1) * incy;
  for (i32 i = 0; i < n; ++i) {
    stemp = stemp + sx[ix] * sy[iy];
    ix += incx;
    iy += incy;
  }
  return stemp;
}

// Overwrites the upper triangle of the column-major matrix a with R, where R'R = a; the part below
// the diagonal is neither read nor written. The matrix with rows (4, 2) and (2, 3) gives R(1,1) =
// 2, R(1,2) = 1 and R(2,2) = sqrt(2). On a nonpositive pivot info is the failing column, with the
// earlier columns already overwritten; on success it is 0.
void spofa(float* a, i32 lda, i32 n, i32& info) {
  auto at = [&](i32 i, i32 j) -> float& {
    return a[(i - 1) + static_cast<std::int64_t>(j - 1) * lda];
  };
  for (i32 j = 1; j <= n; ++j) {
    info = j;
    float s = 0.0f;
    for (i32 k = 1; k <= j - 1; ++k) {
      float t = at(k, j) - sdot(k - 1, &at(1, k), 1, &at(1, j), 1);
      t = t / at(k, k);
      at(k, j) = t;
      s = s + t * t;
    }
    s = at(j, j) - s;
    if (s <= 0.0f) return;
    at(j, j) = std::sqrt(s);
  }
  info = 0;
}

// Packs p, the means and the rows of the upper factor into parm, which must hold p(p + 3) / 2 + 1
// values. For p = 2 these are 2, m1, m2, R11, R12, R22. covm must have leading dimension p and is
// overwritten by the factor.
void setgmn(const float* meanv, float* covm, i32 p, float* parm) {
  if (p <= 0) {
    fail("P nonpositive in SETGMN", runtime::free_line("P nonpositive in SETGMN"),
         runtime::free_line("Value of P: ", p));
  }
  parm[0] = static_cast<float>(p);
  for (i32 i = 2; i <= p + 1; ++i) parm[i - 1] = meanv[i - 2];
  i32 info = 0;
  spofa(covm, p, p, info);
  if (info != 0) {
    fail(" COVM not positive definite in SETGMN",
         runtime::free_line(" COVM not positive definite in SETGMN"));
  }
  std::int64_t icount = p + 1;
  for (i32 i = 1; i <= p; ++i) {
    for (i32 j = i; j <= p; ++j) {
      icount = icount + 1;
      parm[icount - 1] = covm[(i - 1) + static_cast<std::int64_t>(j - 1) * p];
    }
  }
}

void genmn(const float* parm, float* x, float* work) {
  const i32 p = static_cast<i32>(parm[0]);
  // All p deviates are drawn before any is used, so work and x must be separate arrays.
  for (i32 i = 1; i <= p; ++i) work[i - 1] = snorm();
  for (i32 i = 1; i <= p; ++i) {
    std::int64_t icount = 0;
    float ae = 0.0f;
    for (i32 j = 1; j <= i; ++j) {
      // icount makes up for the entries below the diagonal that the packing leaves out, so the
      // index finds R(j, i). For p = 2 and i = 2, j = 1 reads parm[4] = R12 and j = 2 reads
      // parm[5] = R22.
      icount = icount + j - 1;
      ae = ae + parm[i + static_cast<std::int64_t>(j - 1) * p - icount + p + 1 - 1] *
                    work[j - 1];
    }
    x[i - 1] = ae + parm[i];
  }
}

void genmtn(const float* meanv, float* covm, i32 p, float* x) {
  // setgmn refuses p <= 0 before the arrays are used.
  const std::int64_t np = p > 0 ? p : 0;
  std::vector<float> work(static_cast<std::size_t>(np));
  std::vector<float> parm(static_cast<std::size_t>(np * (np + 3) / 2 + 1));
  // covm comes back holding the factor, so a caller who needs the covariance again must keep a
  // copy.
  setgmn(meanv, covm, p, parm.data());
  genmn(parm.data(), x, work.data());
}

// ---------------------------------------------------------------- normal distribution function

int ipmpar(int i) { return tables::imach[i - 1]; }

// Gives the double-precision limits: 1 for the spacing 2^-52, 2 for the smallest normalized value
// 2^-1022, and a larger i for the largest finite value.
double spmpar(int i) {
  if (i <= 1) {
    const double b = ipmpar(4);
    const int m = ipmpar(8);
    return std::pow(b, 1 - m);
  }
  if (i == 2) {
    const double b = ipmpar(4);
    const int m = ipmpar(9);
    const double binv = 1.0 / b;
    const double w = std::pow(b, m + 2);
    return ((w * binv) * binv) * binv;
  }
  const int ibeta = ipmpar(4);
  const int m = ipmpar(8);
  const int emax = ipmpar(10);
  const double b = ibeta;
  double z = std::pow(b, m - 1);
  // w becomes 1 - 2^-53. Scaling by 2^1022 and then twice by 2 reaches the largest double without
  // ever forming 2^1024, which would overflow.
  const double w = ((z - 1.0) * b + 1.0) / (b * z);
  z = std::pow(b, emax - 2);
  return ((w * z) * b) * b;
}

// Evaluates a[0] + a[1] x + ... + a[n-1] x^(n-1) from the highest coefficient down; n must be at
// least 1.
double devlpl(const double* a, int n, double x) {
  double term = a[n - 1];
  for (int i = n - 1; i >= 1; --i) term = a[i - 1] + term * x;
  return term;
}

// Returns both tails, each formed so that the smaller keeps its relative accuracy. A rational
// approximation is chosen by the size of |arg|: around 0 it gives the distance from one half,
// further out the tail beyond |arg|.
void cumnor(double arg, double& cum, double& ccum) {
  const double* a = tables::cumnor_a;
  const double* b = tables::cumnor_b;
  const double* c = tables::cumnor_c;
  const double* d = tables::cumnor_d;
  const double* p = tables::cumnor_p;
  const double* q = tables::cumnor_q;
  constexpr double one = 1.0, half = 0.5, zero = 0.0, sixten = 1.60;
  constexpr double sqrpi = 3.9894228040143267794e-1;
  constexpr double thrsh = 0.66291e0;
  constexpr double root32 = 5.656854248e0;

  const double eps = spmpar(1) * 0.5;
  const double tiny = spmpar(2);
  const double x = arg;
  const double y = std::fabs(x);
  double result, xnum, xden, xsq, del;
  if (y <= thrsh) {
    xsq = zero;
    if (y > eps) xsq = x * x;
    xnum = a[4] * xsq;
    xden = xsq;
    for (int i = 0; i < 3; ++i) {
      xnum = (xnum + a[i]) * xsq;
      xden = (xden + b[i]) * xsq;
    }
    result = x * (xnum + a[3]) / (xden + b[3]);
    const double temp = result;
    result = half + temp;
    ccum = half - temp;
  } else if (y <= root32) {
    xnum = c[8] * y;
    xden = y;
    for (int i = 0; i < 7; ++i) {
      xnum = (xnum + c[i]) * y;
      xden = (xden + d[i]) * y;
    }
    result = (xnum + c[7]) / (xden + d[7]);
    xsq = std::trunc(y * sixten) / sixten;
    // exp(-y^2 / 2) is split into two factors whose exponents add up again. For y = 2, xsq is 3 /
    // 1.6 = 1.875 and del is 0.125 * 3.875 = 0.484375, and 3.515625 + 0.484375 = 4.
    del = (y - xsq) * (y + xsq);
    result = std::exp(-xsq * xsq * half) * std::exp(-del * half) * result;
    ccum = one - result;
    // Up to here result is the tail beyond |x|, which is the lower probability for negative x; for
    // positive x the two change places.
    if (x > zero) std::swap(result, ccum);
  } else {
    xsq = one / (x * x);
    xnum = p[5] * xsq;
    xden = xsq;
    for (int i = 0; i < 4; ++i) {
      xnum = (xnum + p[i]) * xsq;
      xden = (xden + q[i]) * xsq;
    }
    result = xsq * (xnum + p[4]) / (xden + q[4]);
    result = (sqrpi - result) / y;
    xsq = std::trunc(x * sixten) / sixten;
    del = (x - xsq) * (x + xsq);
    result = std::exp(-xsq * xsq * half) * std::exp(-del * half) * result;
    ccum = one - result;
    if (x > zero) std::swap(result, ccum);
  }
  // Values below the smallest normalized double become exactly 0, so callers can meet a
  // probability of 0 for a finite argument far out.
  if (result < tiny) result = 0.0;
  if (ccum < tiny) ccum = 0.0;
  cum = result;
}

// Rational start value for dinvnr; p must lie strictly between 0 and 1. The work is done on the
// smaller tail and the sign is put back: p = 0.975 gives z = 0.025, y about 2.716 and a result
// near 1.96.
double stvaln(double p) {
  double sign, z;
  if (p <= 0.5) {
    sign = -1.0;
    z = p;
  } else {
    sign = 1.0;
    z = 1.0 - p;
  }
  const double y = std::sqrt(-2.0 * std::log(z));
  double v = y + devlpl(tables::stvaln_xnum, 5, y) / devlpl(tables::stvaln_xden, 5, y);
  return sign * v;
}

double dinvnr(double p, double q) {
  constexpr int maxit = 100;
  constexpr double eps = 1.0e-13;
  constexpr double r2pi = 0.3989422804014326e0;
  constexpr double nhalf = -0.5e0;
  const bool qporq = p <= q;
  // Newton's method runs on the smaller of the two probabilities, so the difference cum - pp is
  // not lost next to a value near 1; symmetry restores the sign on return. q must be 1 - p.
  const double pp = qporq ? p : q;
  const double strtx = stvaln(pp);
  double xcur = strtx;
  for (int i = 1; i <= maxit; ++i) {
    double cum, ccum;
    cumnor(xcur, cum, ccum);
    const double dx = (cum - pp) / (r2pi * std::exp(nhalf * xcur * xcur));
    xcur = xcur - dx;
    if (std::fabs(dx / xcur) < eps) return qporq ? xcur : -xcur;
  }
  // If the steps do not settle to the relative tolerance, the start value is returned, not the
  // last iterate.
  return qporq ? strtx : -strtx;
}

// Computes the one quantity that which selects from the others: 1 for p and q, 2 for x, 3 for
// mean, 4 for sd. A failed check sets status and bound and leaves the remaining arguments as they
// were, so status must be looked at before the result is used.
void cdfnor(int which, double& p, double& q, double& x, double& mean, double& sd,
            int& status, double& bound) {
  status = 0;
  if (which < 1 || which > 4) {
    bound = (which < 1) ? 1.0 : 4.0;
    status = -1;
    return;
  }
  if (which != 1) {
    if (p <= 0.0 || p > 1.0) {
      bound = (p <= 0.0) ? 0.0 : 1.0;
      status = -2;
      return;
    }
    if (q <= 0.0 || q > 1.0) {
      bound = (q <= 0.0) ? 0.0 : 1.0;
      status = -3;
      return;
    }
    const double pq = p + q;
    // The tolerance is three spacings, about 6.7e-16, so q has to be formed as 1 - p in double
    // precision; a pair rounded to single precision would generally be refused.
    if (std::fabs(((pq)-0.5) - 0.5) > (3.0 * spmpar(1))) {
      bound = (pq < 0.0) ? 0.0 : 1.0;
      status = 3;
      return;
    }
  }
  // sd is an output when which is 4, so its value on entry is not checked then.
  if (which != 4 && sd <= 0.0) {
    bound = 0.0;
    status = -6;
    return;
  }
  if (which == 1) {
    const double z = (x - mean) / sd;
    cumnor(z, p, q);
  } else if (which == 2) {
    const double z = dinvnr(p, q);
    x = sd * z + mean;
  } else if (which == 3) {
    const double z = dinvnr(p, q);
    mean = x - sd * z;
  } else {
    const double z = dinvnr(p, q);
    sd = (x - mean) / z;
  }
}

}  // namespace ranlib
