// Continuation runs: before the data are loaded, the earlier run's samples,
// last solutions and matrices, solution sums, log-likelihoods and seeds
// are read back from its files, so that the rounds go on from its last
// round and the summaries cover the stored rounds of both runs.
//
// The earlier run must have had the same burn-in, interval, sampled
// (co)variances with the same zero pattern, held thresholds and held
// residual variances: the files are read by position, and the sums only
// mean something over one pattern of stored rounds and one model.
// "last_solutions" carries the earlier run's settings in a record after
// those of its layout; "gibbs_samples" its descriptors.
#include <cstring>
#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dense/denseop.h"
#include "frame/framed.h"
#include "frame/model.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "random/prob.h"
#include "random/ranlib.h"
#include "sampler/morlaine.h"
#include "sampler/morlaine_files.h"

namespace Morlaine {

namespace {

const std::string kSamples = "gibbs_samples";
const std::string kLast = "last_solutions";
const std::string kFinal = "binary_final_solutions";
const std::string kLoglik = "fort.99";

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> w;
  std::size_t p = 0;
  while (p < line.size()) {
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\r')) ++p;
    if (p >= line.size()) break;
    std::size_t e = p;
    while (e < line.size() && line[e] != ' ' && line[e] != '\t' && line[e] != '\r') ++e;
    w.push_back(line.substr(p, e - p));
    p = e;
  }
  return w;
}

template <class T>
bool number(std::string_view w, T& v) {
  if constexpr (std::is_floating_point_v<T>)
    return numtext::read_real(w, v);
  else
    return numtext::read_int_as(w, v);
}

// The integers of a line; false when there are fewer than n or one of the
// first n is not an integer.
bool integers(std::string_view line, std::size_t n, std::vector<i64>& v) {
  const auto w = words(line);
  if (w.size() < n) return false;
  v.assign(n, 0);
  for (std::size_t k = 0; k < n; ++k)
    if (!number(w[k], v[k])) return false;
  return true;
}

[[noreturn]] void bad_line(const units::Unit& u, const std::string& what) {
  runtime::stop(u.name() + ": line", u.line_number(), ":", what);
}

// Stops with the sampler's message and a second line that says why.
[[noreturn]] void stop_because(const std::string& message, const std::string& why) {
  runtime::stop_text(runtime::free_line(message) + "\n" + runtime::free_line(why));
}

[[noreturn]] void refuse(const std::string& what, i64 earlier, i64 now) {
  runtime::stop("continuation refused:", what, "of the earlier run", earlier, "differs from this run's", now);
}

// Largest stored round up to round (0 when there is none).
int last_stored_upto(int round);
void check_held_residuals();

// What the two files that carry a round number hold: "last_solutions" the
// earlier run's last round (last < 0: not read), "gibbs_samples" the sample
// of its last stored round (samples < 0: not read). Files of one run agree;
// a set whose renames were cut short (a kill that cannot be caught, a loss
// of power) does not.
std::string rounds_held(i64 last, i64 samples) {
  const std::string in_samples = samples > 0 ? "\"gibbs_samples\" ends with the sample of round " + std::to_string(samples)
                                             : std::string("\"gibbs_samples\" holds no sample");
  if (last < 0) return in_samples;
  const std::string in_last = "\"last_solutions\" holds round " + std::to_string(last);
  if (samples < 0) return in_last;
  if (samples == last_stored_upto(static_cast<int>(last))) return in_last + ", " + in_samples;
  return "the files are of different rounds: " + in_last + ", " + in_samples;
}

// The sampler's two lines, then one that tells which file holds which
// round.
[[noreturn]] void wrong_file(i64 earlier, i64 now, i64 last, i64 samples) {
  runtime::say("# may be a wrong file(last_solutions)???");
  runtime::stop_text(runtime::free_line("# cont must be equal to # samples run before", earlier, now) + "\n" +
                     runtime::free_line(rounds_held(last, samples)));
}

// The first n records of "last_solutions" (fewer when the file ends or a
// record is damaged: why tells).
struct Records {
  std::vector<std::string> r;
  std::string why;
  bool ended = false;  // the file ends after the records read (none damaged)
  bool has(std::size_t k) const { return k >= 1 && k <= r.size(); }  // record k, from 1
  const std::string& operator()(std::size_t k) const { return r[k - 1]; }
};

Records last_records(std::size_t n) {
  Records out;
  framed::Reader rd;
  if (!rd.open(kLast)) {
    out.why = kLast + ": cannot be opened: " + std::strerror(errno);
    return out;
  }
  std::string data;
  while (out.r.size() < n) {
    const framed::Status s = rd.read(data);
    if (s != framed::Status::record) {
      out.why = kLast + ": record " + std::to_string(rd.record_number()) + ": " +
                (s == framed::Status::end ? std::string("the file ends before it") : rd.describe(s));
      out.ended = s == framed::Status::end;
      break;
    }
    out.r.push_back(data);
  }
  return out;
}

// Record 1: rounds and seed pair.
void first_record(const Records& lr, i64& ncont, i64& s1, i64& s2) {
  if (!lr.has(1) || lr(1).size() != 12)
    stop_because("!!! Error on last_solutions file !!!",
                 lr.has(1) ? kLast + ": record 1 holds " + std::to_string(lr(1).size()) + " bytes, not 12" : lr.why);
  ncont = framed::get_i4(lr(1).data());
  s1 = framed::get_i4(lr(1).data() + 4);
  s2 = framed::get_i4(lr(1).data() + 8);
}

// Every record a continuation reads is there: a file that ends or is
// damaged before them stops with the message of the part it cuts.
void check_complete(const Records& lr) {
  const std::size_t want = static_cast<std::size_t>(state().NEQ) + 4;
  if (lr.r.size() >= want) return;
  const std::size_t k = lr.r.size() + 1;
  if (k <= want - 3) stop_because("wrong solutions", lr.why);
  if (k == want) runtime::stop(kLast + ": no record of the earlier run's settings (" + lr.why + ")");
  runtime::stop(kLast + ": the last round's sampled values cannot be read (" + lr.why + ")");
}

// A record after the layout's records, or a stop that names it.
const std::string& record(const Records& lr, std::size_t k, const char* what) {
  if (!lr.has(k)) {
    const std::string why = lr.r.size() + 1 == k ? lr.why : kLast + ": record " + std::to_string(k) + " missing";
    runtime::stop(kLast + ": the", what, "cannot be read (" + why + ")");
  }
  return lr(k);
}

// The settings of the earlier run against this run's.
void check_settings(const Records& lr) {
  const State& st = state();
  const std::size_t k = static_cast<std::size_t>(st.NEQ) + 4;
  const std::string& s = record(lr, k, "record of the earlier run's burn-in and interval");
  const std::size_t nwords = s.size() / 4;
  auto word = [&](std::size_t i) { return static_cast<i64>(framed::get_i4(s.data() + 4 * i)); };
  if (s.size() % 4 != 0 || nwords < 5 || nwords != 5 + 3 * static_cast<std::size_t>(std::max<i64>(0, word(4))))
    runtime::stop(kLast + ": record", k, "of", s.size(), "bytes is not a record of the run's settings");
  if (word(0) != st.BURNIN) refuse("BURNIN", word(0), st.BURNIN);
  if (word(1) != st.NINT) refuse("NINT", word(1), st.NINT);
  if (word(2) != covariance_count()) refuse("number of sampled (co)variances", word(2), covariance_count());
  if (word(3) != threshold_count()) refuse("number of sampled thresholds", word(3), threshold_count());
  if (word(4) != st.NTHR) refuse("number of categorical traits", word(4), st.NTHR);
  for (int c = 1; c <= st.NTHR; ++c) {
    const std::size_t b = 5 + 3 * static_cast<std::size_t>(c - 1);
    const std::string which = " of categorical trait " + std::to_string(c);
    if (word(b) != st.THR(c)) refuse("trait" + which, word(b), st.THR(c));
    if (word(b + 1) != st.NCAT(c)) refuse("number of categories" + which, word(b + 1), st.NCAT(c));
    // The thresholds held are those below the first drawn one that the
    // trait has: a binary trait has one, held, whatever the first drawn
    // would be (2 or 3), so only that count is compared.
    const i64 held = std::min<i64>(word(b + 2), st.NCAT(c)) - 1, held_now = std::min(st.MTHR(c), st.NCAT(c)) - 1;
    if (held != held_now) refuse("number of fixed thresholds" + which, held, held_now);
  }
}

// The length and hash of a file's bytes (a file that cannot be opened: none).
State::FileDigest digest_of(const std::string& name) {
  State::FileDigest d;
  std::ifstream in(name, std::ios::binary);
  std::vector<char> buf(std::size_t{1} << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    d.add(std::string_view(buf.data(), static_cast<std::size_t>(got)));
  }
  if (in.bad()) runtime::stop("error reading file", name);
  return d;
}

// The files read back against the digests "last_solutions" carries of the
// run that wrote it, after its settings (a file written without them has
// none, and nothing is compared; one written with those of the two round
// files only has them compared): a set made of two runs' files (a copy
// from elsewhere, renames cut short by a kill that cannot be caught) is
// refused, naming the file. Each file is compared once it has been read
// (names: the files to compare).
void check_digests(const Records& lr, std::initializer_list<std::string_view> names) {
  const std::size_t k = static_cast<std::size_t>(state().NEQ) + 5;
  if (!lr.has(k)) {
    if (lr.r.size() + 1 == k && !lr.ended)
      runtime::stop(kLast + ": the digests of the files read back cannot be read (" + lr.why + ")");
    return;
  }
  const std::string& rec = lr(k);
  if (rec.size() != 32 && rec.size() != 48)
    runtime::stop(kLast + ": record", k, "of", rec.size(), "bytes is not a record of the digests of the files read back");
  const auto word = [&](std::size_t i) {
    const auto lo = static_cast<std::uint32_t>(framed::get_i4(rec.data() + 8 * i));
    const auto hi = static_cast<std::uint32_t>(framed::get_i4(rec.data() + 8 * i + 4));
    return static_cast<std::uint64_t>(hi) << 32 | lo;
  };
  std::size_t i = 0;
  for (const std::string& name : {kSamples, kLoglik, kFinal}) {
    if (8 * i >= rec.size()) break;
    State::FileDigest want;
    want.bytes = word(i++);
    want.hash = word(i++);
    if (std::find(names.begin(), names.end(), name) == names.end()) continue;
    const State::FileDigest have = digest_of(name);
    if (have == want) continue;
    const std::string what =
        have.bytes != want.bytes
            ? "it holds " + std::to_string(have.bytes) + " bytes, that run's held " + std::to_string(want.bytes)
            : "its bytes differ from that run's";
    runtime::stop("continuation refused: \"" + name + "\" is not the file of the run that wrote \"" + kLast + "\" (" +
                  what + "): the files are of different runs");
  }
}

// Whether the earlier run held the residual variance of each categorical
// trait at 1 (Morlaineb's held traits) as this run does. A held variance
// is 1 exactly from the first residual draw on, a drawn one is a draw from
// a continuous distribution, so the last R(t,t) of "last_solutions" (in
// m.r once read) tells, in the files of every build: the settings record
// cannot, since a binary trait's held thresholds are one in both models.
// A chain continued by the sampler of the other model (Morlaine after
// Morlaineb, or the reverse) is refused.
void check_held_residuals() {
  const State& st = state();
  const model::State& m = model::state();
  for (int k = 1; k <= st.NTHR; ++k) {
    const int t = st.THR(k);
    const bool held = st.BINARY && st.RESID(t) == 1, held_before = m.r(t, t) == 1.0;
    if (held == held_before) continue;
    const std::string which = "the residual variance of trait " + std::to_string(t);
    if (held)
      runtime::stop("continuation refused: " + which + " is held at 1 in this run; the earlier run drew it (its last "
                    "value" + runtime::free_line(m.r(t, t)) + "), so its files are of the other sampler's model");
    runtime::stop("continuation refused: " + which + " is drawn in this run; the earlier run held it at 1, so its "
                  "files are of the other sampler's model");
  }
}

int last_stored_upto(int round) {
  const State& st = state();
  const int r = round - round % st.NINT;
  return r > st.BURNIN ? r : 0;
}

}  // namespace

int stored_rounds_upto(int round) {
  int n = 0;
  for (int r = 1; r <= round; ++r)
    if (stored_round(r)) ++n;
  return n;
}

void extract_samples() {
  State& st = state();
  model::State& m = model::state();
  units::Unit& u = units::unit(unit_gibbs_samples);
  std::string line;
  std::vector<i64> h;
  if (!u.open(kSamples, "r") || !u.read_line(line) || !integers(line, 3, h))
    runtime::stop("no gibbs_samples file exists ");

  // Descriptors: this model's (co)variance list and threshold list.
  const std::vector<CovariancePosition> pos = covariance_positions();
  const i64 v = static_cast<i64>(pos.size()), t = threshold_count();
  std::vector<std::vector<i64>> desc;
  for (i64 k = 1; k <= h[1]; ++k) {
    std::vector<i64> d;
    if (!u.read_line(line) || !integers(line, 5, d)) bad_line(u, "a descriptor line holds five integers");
    desc.push_back(d);
  }
  i64 vread = 0, tread = 0;
  for (const auto& d : desc) {
    if (d[1] == -1 && d[2] == -1 && d[3] == -1 && d[4] == -1) ++tread;
    else ++vread;
  }
  if (vread != v) refuse("number of sampled (co)variances", vread, v);
  if (tread != t) refuse("number of sampled thresholds", tread, t);
  for (i64 k = 0; k < v; ++k)
    for (std::size_t j = 0; j < 4; ++j)
      if (desc[static_cast<std::size_t>(k)][j + 1] != pos[static_cast<std::size_t>(k)].desc[j])
        runtime::stop("continuation refused: the zero pattern of the starting (co)variance matrices differs from the "
                      "earlier run's (entry",
                      k + 1, "of the header of \"gibbs_samples\")");

  const Records lr = last_records(static_cast<std::size_t>(st.NEQ) + 4);
  i64 ncont = 0, s1 = 0, s2 = 0;
  first_record(lr, ncont, s1, s2);
  check_complete(lr);
  check_settings(lr);

  // The samples.
  const i64 nv = v + t;
  Vec<float> x(nv);
  int last = 0;
  i64 count = 0;
  while (u.read_line(line)) {
    std::vector<i64> rc;
    if (words(line).size() != 2 || !integers(line, 2, rc))
      bad_line(u, "a sample starts with a line of its round and its number of values");
    const int round = static_cast<int>(rc[0]);
    if (rc[1] != nv)
      bad_line(u, "the sample of round " + std::to_string(round) + " holds " + std::to_string(rc[1]) +
                      " values; the model gives " + std::to_string(nv));
    i64 got = 0;
    while (got < nv) {
      if (!u.read_line(line)) bad_line(u, "the sample of round " + std::to_string(round) + " is cut short");
      const auto w = words(line);
      if (static_cast<i64>(w.size()) != std::min<i64>(7, nv - got))
        bad_line(u, "a line of a sample holds seven values (the last line the rest)");
      for (std::string_view f : w)
        if (!number(f, x(++got))) bad_line(u, "\"" + std::string(f) + "\" is not a number");
    }
    if (nv % 7 == 0 && (!u.read_line(line) || !words(line).empty()))
      bad_line(u, "an empty line ends a sample of a multiple of 7 values");

    const bool stored = stored_round(round);
    i64 k = 0;
    for (const CovariancePosition& p : pos) {
      const double xv = static_cast<double>(x(++k));
      Mat<double>& a = p.e == 0 ? m.r : m.g(p.e);
      a(p.r, p.c) = xv;
      a(p.c, p.r) = xv;
      if (!stored) continue;
      Mat<double>& s = p.e == 0 ? st.SUMR : st.SUMG(p.e);
      Mat<double>& q = p.e == 0 ? st.SSR : st.SSG(p.e);
      s(p.r, p.c) += xv;
      q(p.r, p.c) += xv * xv;
      s(p.c, p.r) = s(p.r, p.c);
      q(p.c, p.r) = q(p.r, p.c);
    }
    st.WK = Vec<float>(t);
    i64 mm = 0;
    for (int c = 1; c <= st.NTHR; ++c)
      for (int j = st.MTHR(c); j <= st.NCAT(c) - 1; ++j) {
        const float xf = x(++k);
        st.WK(++mm) = xf;
        st.SUMTI(c, j) += static_cast<double>(xf);
        st.SSTI(c, j) += static_cast<double>(xf * xf);
      }
    last = round;
    ++count;
  }
  u.close();

  // The last sample is the last stored round of the earlier run.
  st.SAMPLES_LAST = last;
  if (last != last_stored_upto(st.NCONT)) wrong_file(last, st.NCONT, ncont, last);
  const int p = stored_rounds_upto(st.NCONT);
  check_count(kSamples, "samples", count, p);
  st.NKEPT = p;
}

void read_solutions() {
  State& st = state();
  const model::State& m = model::state();
  const Records lr = last_records(static_cast<std::size_t>(st.NEQ) + 5);
  i64 ncont = 0, s1 = 0, s2 = 0;
  first_record(lr, ncont, s1, s2);
  if (ncont != st.NCONT) wrong_file(ncont, st.NCONT, ncont, st.SAMPLES_LAST);
  st.SEED1 = static_cast<int>(s1);
  st.SEED2 = static_cast<int>(s2);

  // The generator is set up by one throw-away draw before the seed pair
  // of the earlier run's end is installed; the next draw is then the one
  // that would have followed the earlier run's last.
  Vec<double> mean(1, st.DUMMY_SOL);
  Mat<double> cov(1, 1, st.DUMMY_R);
  st.DUMMY_SOL = prob::gen_normal_multi(mean, cov)(1);
  ranlib::setsd(st.SEED1, st.SEED2);
  runtime::say("* Last seeds from the previous run =", st.SEED1, st.SEED2);
  runtime::say("* # samples from the previous run =", st.NCONT);

  std::size_t k = 1;
  for (int e = 1; e <= m.neff; ++e)
    for (i64 l = 1; l <= m.nlev(e); ++l)
      for (int t = 1; t <= m.ntrait; ++t) {
        ++k;
        if (!lr.has(k)) stop_because("wrong solutions", lr.r.size() + 1 == k ? lr.why : kLast + ": record missing");
        const std::string& r = lr(k);
        if (r.size() != 20 || framed::get_i4(r.data()) != t || framed::get_i4(r.data() + 4) != e ||
            framed::get_i4(r.data() + 8) != l)
          stop_because("wrong solutions", kLast + ": record " + std::to_string(k) + " is not the solution of trait " +
                                              std::to_string(t) + ", effect " + std::to_string(e) + ", level " +
                                              std::to_string(l));
        st.SOL(address1(e, l, t)) = framed::get_f8(r.data() + 12);
      }
  runtime::say("read solutions stored in binary file: \"last_solutions\"");
  read_last_samples(record(lr, k + 1, "record of the last round's number of values"),
                    record(lr, k + 2, "record of the last round's values"));
  check_held_residuals();

  // The mean deviance: the log-likelihoods of the earlier stored rounds.
  st.DBAR = 0;
  st.LOGLIK_KEEP = 0;
  if (st.NKEPT > 0) {
    units::Unit& u = units::unit(units::unit_loglik);
    if (!u.open(kLoglik, "r"))
      stop_because("error on log(p) file", kLoglik + ": cannot be opened: " + std::strerror(errno));
    std::string line;
    for (int i = 1; i <= st.NKEPT; ++i) {
      double x = 0;
      const bool ok = u.read_line(line);
      const auto w = words(line);
      if (ok && (w.size() != 1 || !number(w[0], x)))
        stop_because("error on log(p) file", kLoglik + ": line " + std::to_string(i) + " is not one number");
      if (!ok) {
        // A file of fewer stored rounds than "last_solutions" tells of: the
        // round its last line belongs to, by this run's burn-in and interval.
        const int first = (st.BURNIN / st.NINT + 1) * st.NINT;
        stop_because("error on log(p) file",
                     kLoglik + ": line " + std::to_string(i) + ": the file ends; it holds " + std::to_string(i - 1) +
                         " stored rounds" +
                         (i > 1 ? " (up to round " + std::to_string(first + (i - 2) * st.NINT) + ")" : "") +
                         ", \"last_solutions\" holds round " + std::to_string(st.NCONT) + " (" +
                         std::to_string(st.NKEPT) + " stored rounds)");
      }
      st.DBAR += -2.0 * x;
      st.LOGLIK_KEEP += line.size() + 1;
    }
    u.close();
  }
  // Last, once every file holds what the rounds and counts say: the bytes
  // of the round files are those of the run that wrote "last_solutions".
  check_digests(lr, {kSamples, kLoglik});
}

void read_last_samples(const std::string& count_record, const std::string& values_record) {
  State& st = state();
  model::State& m = model::state();
  const std::vector<CovariancePosition> pos = covariance_positions();
  const i64 v = static_cast<i64>(pos.size()), t = threshold_count();
  if (count_record.size() != 8)
    runtime::stop(kLast + ": the record of the last round's count holds", count_record.size(), "bytes, not 8");
  check_count(kLast, "last sampled values", framed::get_i4(count_record.data() + 4), v + t);
  check_count(kLast, "bytes of the last sampled values", static_cast<i64>(values_record.size()), 8 * (v + t));
  i64 k = 0;
  for (const CovariancePosition& p : pos) {
    const double xv = framed::get_f8(values_record.data() + 8 * k++);
    Mat<double>& a = p.e == 0 ? m.r : m.g(p.e);
    a(p.r, p.c) = xv;
    a(p.c, p.r) = xv;
  }
  st.WK = Vec<float>(t);
  for (i64 j = 1; j <= t; ++j) st.WK(j) = static_cast<float>(framed::get_f8(values_record.data() + 8 * k++));
}

void read_final_solutions() {
  State& st = state();
  const model::State& m = model::state();
  const int p = st.NKEPT;
  if (p < 1) return;  // nothing was stored: the sums stay 0
  framed::Reader rd;
  if (!rd.open(kFinal)) stop_because("wrong final solutions", kFinal + ": cannot be opened: " + std::strerror(errno));
  std::string r;
  for (int e = 1; e <= m.neff; ++e)
    for (i64 l = 1; l <= m.nlev(e); ++l)
      for (int t = 1; t <= m.ntrait; ++t) {
        const framed::Status s = rd.read(r);
        if (s != framed::Status::record)
          stop_because("wrong final solutions",
                       kFinal + ": record " + std::to_string(rd.record_number()) + ": " +
                           (s == framed::Status::end ? std::string("the file ends before it") : rd.describe(s)));
        if (r.size() != 28 || framed::get_i4(r.data()) != t || framed::get_i4(r.data() + 4) != e ||
            framed::get_i4(r.data() + 8) != l)
          stop_because("wrong final solutions", kFinal + ": record " + std::to_string(rd.record_number()) +
                                                    " is not the solution of trait " + std::to_string(t) +
                                                    ", effect " + std::to_string(e) + ", level " + std::to_string(l));
        const i64 q = address1(e, l, t);
        st.SOLS(q) = framed::get_f8(r.data() + 12);
        st.SOL2(q) = framed::get_f8(r.data() + 20);
      }
  rd.close();
  // Its bytes are those of the run that wrote "last_solutions".
  check_digests(last_records(static_cast<std::size_t>(st.NEQ) + 5), {kFinal});
  // Means and SDs back to sums over the p earlier samples.
  const double dp = static_cast<double>(p);
  for (i64 i = 1; i <= st.NEQ; ++i) {
    const double sd = st.SOL2(i);
    st.SOLS(i) = dp * st.SOLS(i);
    st.SOL2(i) = st.SOLS(i) * st.SOLS(i) / dp + (dp - 1) * sd * sd;
  }
  runtime::say("read final_solutions");
}

void continuation() {
  State& st = state();
  const model::State& m = model::state();
  extract_samples();
  read_solutions();
  read_final_solutions();
  denseop::printm8(m.r, "The last R from samples", "(9g11.4)");
  for (int e = 1; e <= m.neff; ++e) {
    if (m.randomnumb(e) == 0) continue;
    const i64 d = static_cast<i64>(m.randomnumb(e)) * m.ntrait;
    if (m.g(e).rows() < d) continue;
    Mat<double> g(d, d);
    for (i64 j = 1; j <= d; ++j)
      for (i64 i = 1; i <= d; ++i) g(i, j) = m.g(e)(i, j);
    denseop::printm8(g, "The last G from samples");
  }
  i64 w = 0;
  for (int k = 1; k <= st.NTHR; ++k) {
    if (st.NCAT(k) <= st.MTHR(k)) continue;
    runtime::say("The last thresholds from the previous job");
    for (int j = st.MTHR(k); j <= st.NCAT(k) - 1; ++j) {
      st.TI(k, j) = static_cast<double>(st.WK(++w));
      runtime::say("categorical trait", k, " : ", j, "-th =", st.TI(k, j));
    }
  }
}

}  // namespace Morlaine
