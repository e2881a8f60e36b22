// The sampler's files: "gibbs_samples", "fort.99", "all_solutions",
// "final_solutions", "binary_final_solutions" and "last_solutions" (API and
// call order in morlaine_files.h).
#include "sampler/morlaine_files.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <vector>

#include "frame/framed.h"
#include "frame/layout.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame/textutil.h"
#include "random/ranlib.h"
#include "sampler/morlaine.h"

namespace Morlaine {

namespace {

// The digest that "last_solutions" carries of a round file (null: none).
State::FileDigest* round_digest(int unit) {
  if (unit == unit_gibbs_samples) return &state().SAMPLES_DIGEST;
  if (unit == units::unit_loglik) return &state().LOGLIK_DIGEST;
  return nullptr;
}

// Writes text to a round file and adds it to the file's digest.
void put_round(units::Unit& u, State::FileDigest* digest, std::string_view text) {
  u.write(text);
  if (digest) digest->add(text);
}

// A round file: a new file under a temporary name that takes its final name
// only at the normal end of the run, with the run's other files. A
// continuation's starts with the first keep bytes of the old one (keep =
// -1: all of it); a fresh run's starts empty.
void open_round_file(int unit, const std::string& name, std::int64_t keep) {
  if (!state().CONT) keep = 0;
  units::Unit& u = units::open_unit(unit, name, "w");
  State::FileDigest* digest = round_digest(unit);
  if (digest) *digest = State::FileDigest{};
  if (keep == 0) return;
  std::ifstream in(name, std::ios::binary);
  if (!in) return;
  std::vector<char> buf(std::size_t{1} << 16);
  std::uint64_t left = keep < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(keep);
  char last = '\n';
  while (left > 0 && in) {
    in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(buf.size(), left)));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    put_round(u, digest, std::string_view(buf.data(), static_cast<std::size_t>(got)));
    last = buf[static_cast<std::size_t>(got) - 1];
    left -= static_cast<std::uint64_t>(got);
  }
  if (in.bad()) runtime::stop("error reading file", name);
  // The lines added next start on a line of their own.
  if (last != '\n') put_round(u, digest, "\n");
}

// The unit of a round file, opened at its first use in the run.
units::Unit& round_file(int unit, const std::string& name, std::int64_t keep) {
  units::Unit& u = units::unit(unit);
  if (!u.is_open()) open_round_file(unit, name, keep);
  return u;
}

// The effects whose solutions go to the text files.
Vec<int> selected_effects() {
  const State& st = state();
  const int ne = model::state().neff;
  if (ne == 0 || st.NSOL(1) == 0) {
    Vec<int> all(ne);
    for (int e = 1; e <= ne; ++e) all(e) = e;
    return all;
  }
  Vec<int> sel(st.NSOL_COUNT);
  for (int k = 1; k <= st.NSOL_COUNT; ++k) sel(k) = st.NSOL(k);
  return sel;
}

// One line "(2i4,i10,2f16.8)" of file with the solution a and, when given,
// its SD, added to s. A number too wide for its field (a level past
// 9,999,999,999, a solution of a million or more on the scale of the
// records) widens the field by a blank rather than print asterisks
// (layout::widen_i, widen_f); a solution or SD that is not a finite number
// (a chain that diverged) stops the run before the line is written.
void put_solution_line(std::string& s, const layout::Fields& file, i64 t, i64 e, i64 l, double a,
                       const double* sd = nullptr) {
  const auto line = [&] {
    return "the line of trait " + std::to_string(t) + ", effect " + std::to_string(e) + ", level " +
           std::to_string(l);
  };
  layout::widen_i(s, t, 4);
  layout::widen_i(s, e, 4);
  layout::widen_i(s, l, 10);
  file.widen_f(s, a, 16, 8, [&] { return "the solution of " + line(); });
  if (sd) file.widen_f(s, *sd, 16, 8, [&] { return "the SD of " + line(); });
  s += '\n';
}

// The writer of the checked fields of a round file, for the round being
// stored (the round's lines are made before any of them is written). Before
// the run's first use of the file its unit is not open, and the file is as
// it was; after it, the run writes a new file under a temporary name, which
// the stop removes: the earlier file stays as it was.
layout::Fields round_fields(int unit, const char* file) {
  const units::Unit& u = units::unit(unit);
  if (!u.is_open() || !u.output()) return layout::Fields::unopened(file);
  return layout::Fields(*u.output());
}

}  // namespace

// Walks the (co)variance list: f(value, descriptors a, b, c, d).
template <class F>
void walk_covariances(F&& f) {
  walk_covariance_positions([&](int, i64, i64, double v, i64 a, i64 b, i64 c, i64 d) { f(v, a, b, c, d); });
}

std::vector<CovariancePosition> covariance_positions() {
  std::vector<CovariancePosition> p;
  walk_covariance_positions([&](int e, i64 r, i64 c, double, i64 d1, i64 d2, i64 d3, i64 d4) {
    p.push_back({e, r, c, {d1, d2, d3, d4}});
  });
  return p;
}

namespace {

void check_limits(i64 v, i64 t) {
  if (v + t > max_sampled_values)
    runtime::stop("the model samples", v, "(co)variances and", t, "thresholds; the sampler files hold at most",
                  max_sampled_values, "values a round");
}

}  // namespace

i64 covariance_count() {
  i64 n = 0;
  walk_covariances([&](double, i64, i64, i64, i64) { ++n; });
  return n;
}

i64 threshold_count() {
  const State& st = state();
  i64 n = 0;
  for (int k = 1; k <= st.NTHR; ++k) n += std::max(0, st.NCAT(k) - st.MTHR(k));
  return n;
}

Vec<double> covariance_list() {
  Vec<double> x(covariance_count());
  i64 k = 0;
  walk_covariances([&](double v, i64, i64, i64, i64) { x(++k) = v; });
  return x;
}

Vec<double> threshold_list() {
  const State& st = state();
  Vec<double> x(threshold_count());
  i64 m = 0;
  for (int k = 1; k <= st.NTHR; ++k)
    for (int j = st.MTHR(k); j <= st.NCAT(k) - 1; ++j) x(++m) = st.TI(k, j);
  return x;
}

void check_file_limits() {
  if (state().FIXED_VAR) return;
  check_limits(covariance_count(), threshold_count());
}

void check_count(const std::string& file, std::string_view what, i64 read, i64 expected) {
  if (read != expected)
    runtime::stop(file + ":", what, read, "read; the model gives", expected);
}

std::string g12_4(double v) {
  std::string s;
  layout::put_g(s, v, 12, 4);
  return s;
}

void store_samples() {
  State& st = state();
  const Vec<double> x = covariance_list();
  const Vec<double> thr = threshold_list();
  const i64 v = x.size(), t = thr.size();
  check_limits(v, t);
  // The lines of the sample are made before the file is touched.
  const bool header = !st.CONT && st.SAMPLES_FIRST;
  const layout::Fields fields = round_fields(unit_gibbs_samples, "gibbs_samples");
  std::string s;
  if (header) {
    layout::put_i(s, -1, 8);
    layout::put_i(s, v + t, 8);
    layout::put_i(s, 4, 8);
    s += '\n';
    i64 k = 0;
    walk_covariances([&](double, i64 a, i64 b, i64 c, i64 d) {
      ++k;
      for (i64 f : {k, a, b, c, d})
        fields.put_i(s, f, 5, [&] { return "the line that describes value " + std::to_string(k); });
      s += '\n';
    });
    for (i64 j = 1; j <= t; ++j) {
      for (i64 f : {v + j, i64{-1}, i64{-1}, i64{-1}, i64{-1}}) layout::put_i(s, f, 5);
      s += '\n';
    }
  }
  fields.put_i(s, st.ROUND, 8, "the round number");
  layout::put_i(s, v + t, 8);  // at most max_sampled_values (check_limits)
  s += '\n';
  st.WK = Vec<float>(t);
  for (i64 j = 1; j <= t; ++j) st.WK(j) = static_cast<float>(thr(j));
  // Seven values a line; the line break after every seventh value starts a
  // new line, so a count that is a multiple of 7 (0 too) ends with an
  // empty line, and any other count with its short last line.
  for (i64 k = 1; k <= v + t; ++k) {
    const float value = k <= v ? static_cast<float>(x(k)) : st.WK(k - v);
    layout::put_g(s, static_cast<double>(value), 12, 4);
    if (k % 7 == 0) s += '\n';
  }
  s += '\n';  // ends the last line, or is the empty line
  units::Unit& u = round_file(unit_gibbs_samples, "gibbs_samples", -1);
  if (header) st.SAMPLES_FIRST = false;
  put_round(u, &st.SAMPLES_DIGEST, s);
  u.flush();
}

void store_loglik(double logl) {
  State& st = state();
  const std::string line = runtime::free_line(logl);
  units::Unit& u = round_file(units::unit_loglik, "fort.99", static_cast<std::int64_t>(st.LOGLIK_KEEP));
  put_round(u, &st.LOGLIK_DIGEST, line + "\n");
  u.flush();
}

void complete_round_files() {
  // The run's round files take the old names now, also when this run
  // stored nothing: a fresh run's are then empty, a continuation's hold
  // what it read back.
  round_file(unit_gibbs_samples, "gibbs_samples", -1);
  round_file(units::unit_loglik, "fort.99", static_cast<std::int64_t>(state().LOGLIK_KEEP));
  units::close_unit(unit_gibbs_samples);
  units::close_unit(units::unit_loglik);
  if (textutil::rtrim(state().STORE) == "all") {
    round_file(unit_all_solutions, "all_solutions", 0);
    units::close_unit(unit_all_solutions);
  }
}

void store_all_solutions() {
  const State& st = state();
  const model::State& m = model::state();
  // The lines of the round are made before the file is touched.
  const layout::Fields fields = round_fields(unit_all_solutions, "all_solutions");
  std::string s;
  put_solution_line(s, fields, -1, -1, st.ROUND, static_cast<double>(0.0f));
  const Vec<int> sel = selected_effects();
  for (i64 k = 1; k <= sel.size(); ++k) {
    const int e = sel(k);
    for (i64 l = 1; l <= m.nlev(e); ++l)
      for (int t = 1; t <= m.ntrait; ++t) put_solution_line(s, fields, t, e, l, st.SOL(address1(e, l, t)));
  }
  units::Unit& u = round_file(unit_all_solutions, "all_solutions", 0);
  u.write(s);
  u.flush();
}

double posterior_mean(double s, int n) { return s / static_cast<double>(n); }

double posterior_sd(double s, double q, int n) {
  const double dn = static_cast<double>(n);
  return std::sqrt(std::max(0.0, q - s * s / dn) / (dn - 1));
}

void posterior_solutions(Vec<double>& mean, Vec<double>& sd) {
  const State& st = state();
  const int n = nkept();
  mean = Vec<double>(st.NEQ);
  sd = Vec<double>(st.NEQ);
  for (i64 i = 1; i <= st.NEQ; ++i) {
    if (n >= 1) mean(i) = posterior_mean(st.SOLS(i), n);
    if (n >= 2) sd(i) = posterior_sd(st.SOLS(i), st.SOL2(i), n);
  }
}

void store_final_solutions() {
  const model::State& m = model::state();
  Vec<double> mean, sd;
  posterior_solutions(mean, sd);
  units::Unit& u = units::open_unit(units::unit_final_solutions, "final_solutions", "w");
  const layout::Fields fields(*u.output());
  std::string s = "trait/effect level  solution        SD\n";
  const Vec<int> sel = selected_effects();
  for (i64 k = 1; k <= sel.size(); ++k) {
    const int e = sel(k);
    for (i64 l = 1; l <= m.nlev(e); ++l)
      for (int t = 1; t <= m.ntrait; ++t) {
        const i64 q = address1(e, l, t);
        put_solution_line(s, fields, t, e, l, mean(q), &sd(q));
      }
  }
  u.write(s);
  units::close_unit(units::unit_final_solutions);
  runtime::say("solutions stored in file: \"final_solutions\"");
}

void store_final_solutions_binary() {
  const model::State& m = model::state();
  Vec<double> mean, sd;
  posterior_solutions(mean, sd);
  framed::Writer w("binary_final_solutions");
  // The digest of the file's bytes, as the writer writes them.
  State::FileDigest& digest = state().FINAL_DIGEST;
  digest = State::FileDigest{};
  w.tap([&digest](std::string_view bytes) { digest.add(bytes); });
  std::string rec;
  for (int e = 1; e <= m.neff; ++e)
    for (i64 l = 1; l <= m.nlev(e); ++l)
      for (int t = 1; t <= m.ntrait; ++t) {
        const i64 q = address1(e, l, t);
        rec.clear();
        framed::put_i4(rec, t);
        framed::put_i4(rec, e);
        framed::put_i4(rec, static_cast<std::int32_t>(l));
        framed::put_f8(rec, mean(q));
        framed::put_f8(rec, sd(q));
        w.write(rec);
      }
  w.close();
  runtime::say("solutions stored in file: \"final_solutions (binary)\"");
}

void store_last_solutions() {
  framed::Writer w("last_solutions");
  store_last_solutions(w);
  store_file_digests(w);
  w.close();
}

void store_last_solutions(framed::Writer& w) {
  State& st = state();
  const model::State& m = model::state();
  ranlib::i32 s1 = 0, s2 = 0;
  ranlib::getsd(s1, s2);
  st.SEED1 = s1;
  st.SEED2 = s2;
  std::string rec;
  framed::put_i4(rec, st.NCONT + st.NSAMPLES);
  framed::put_i4(rec, st.SEED1);
  framed::put_i4(rec, st.SEED2);
  w.write(rec);
  runtime::say("* Last seeds =", st.SEED1, st.SEED2);
  runtime::say("* Number of samples kept =", st.NKEPT);
  for (int e = 1; e <= m.neff; ++e)
    for (i64 l = 1; l <= m.nlev(e); ++l)
      for (int t = 1; t <= m.ntrait; ++t) {
        rec.clear();
        framed::put_i4(rec, t);
        framed::put_i4(rec, e);
        framed::put_i4(rec, static_cast<std::int32_t>(l));
        framed::put_f8(rec, st.SOL(address1(e, l, t)));
        w.write(rec);
      }
  runtime::say("solutions stored in binary file: \"last_solutions\"");
  store_last_samples(w);
  store_run_settings(w);
}

void store_run_settings(framed::Writer& w) {
  const State& st = state();
  std::string rec;
  framed::put_i4(rec, st.BURNIN);
  framed::put_i4(rec, st.NINT);
  framed::put_i4(rec, static_cast<std::int32_t>(covariance_count()));
  framed::put_i4(rec, static_cast<std::int32_t>(threshold_count()));
  framed::put_i4(rec, st.NTHR);
  for (int k = 1; k <= st.NTHR; ++k) {
    framed::put_i4(rec, st.THR(k));
    framed::put_i4(rec, st.NCAT(k));
    framed::put_i4(rec, st.MTHR(k));
  }
  w.write(rec);
}

void store_file_digests(framed::Writer& w) {
  const State& st = state();
  std::string rec;
  for (const State::FileDigest& d : {st.SAMPLES_DIGEST, st.LOGLIK_DIGEST, st.FINAL_DIGEST})
    for (const std::uint64_t v : {d.bytes, d.hash}) {
      framed::put_i4(rec, static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
      framed::put_i4(rec, static_cast<std::int32_t>(static_cast<std::uint32_t>(v >> 32)));
    }
  w.write(rec);
}

void store_last_samples(framed::Writer& w) {
  const State& st = state();
  const Vec<double> x = covariance_list();
  const Vec<double> thr = threshold_list();
  check_limits(x.size(), thr.size());
  std::string rec;
  framed::put_i4(rec, st.ROUND);
  framed::put_i4(rec, static_cast<std::int32_t>(x.size() + thr.size()));
  w.write(rec);
  rec.clear();
  for (i64 k = 1; k <= x.size(); ++k) framed::put_f8(rec, x(k));
  for (i64 k = 1; k <= thr.size(); ++k) framed::put_f8(rec, thr(k));
  w.write(rec);
}

}  // namespace Morlaine
