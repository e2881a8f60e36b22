// The data file: record length, counting and loading passes, the records
// in memory, the decoding of one record and the data part of the
// equations.
#include <algorithm>
#include <cmath>

#include "frame/model.h"
#include "frame/numtext.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "sampler/gibbs.h"
#include "sampler/morlaine.h"
#include "sparse/sparsem.h"

namespace Morlaine {

i64 address1(int e, i64 l, int t) {
  return (l + state().SUMNLEV(e) - 1) * model::state().ntrait + t;
}

i64 address2(int e, i64 l) { return state().SUMNLEV(e) + l; }

void record_length() {
  State& st = state();
  const model::State& m = model::state();
  int len = std::max(0, m.pos_weight);
  for (int t = 1; t <= m.ntrait; ++t) {
    // A trait must be read from a column.
    if (m.pos_y(t) < 1) runtime::stop("trait", t, "has no data column (OBSERVATION(S))");
    len = std::max(len, m.pos_y(t));
  }
  for (int e = 1; e <= m.neff; ++e)
    for (int t = 1; t <= m.ntrait; ++t) {
      len = std::max(len, m.pos_eff(e, t));
      len = std::max(len, m.nestedcov(e, t));
    }
  st.RECLEN = len;
}

// From the model as the checks left it.
void record_columns() {
  State& st = state();
  const model::State& m = model::state();
  Vec<char> value(st.RECLEN, 0), level(st.RECLEN, 0);
  for (int t = 1; t <= m.ntrait; ++t) value(m.pos_y(t)) = 1;
  if (m.pos_weight > 0) value(m.pos_weight) = 1;
  for (int e = 1; e <= m.neff; ++e)
    for (int t = 1; t <= m.ntrait; ++t) {
      const int p = m.pos_eff(e, t);
      if (m.effecttype(e) == 1) {
        if (p > 0) value(p) = 1;
        if (m.nestedcov(e, t) > 0) level(m.nestedcov(e, t)) = 1;
      } else if (p > 0) {
        level(p) = 1;
      }
    }
  st.VALUE_COL = Vec<int>(st.RECLEN);
  st.LEVEL_COL = Vec<int>(st.RECLEN);
  int nv = 0, nl = 0;
  for (int c = 1; c <= st.RECLEN; ++c) {
    if (value(c)) st.VALUE_COL(c) = ++nv;
    if (level(c)) st.LEVEL_COL(c) = ++nl;
  }
  // Levels and the categories of categorical traits are whole numbers: a
  // level 1.5 is no level, and a category 1.5 no category (both would be
  // taken as 1).
  st.WHOLE_COL = level;
  for (int k = 1; k <= st.NTHR && k <= st.THR.size(); ++k) st.WHOLE_COL(m.pos_y(st.THR(k))) = 1;
  st.MEM_DATA.resize(nv, st.NREC);
  st.MEM_LEVEL.resize(nl, st.NREC);
}

namespace {

std::string data_name() { return model::state().datafile; }

// Stops at a record of the data file with the given first line.
[[noreturn]] void record_stop(const std::string& line, i64 rec) {
  runtime::stop_text(line + "\n" + runtime::free_line("in record", rec, "of data file", data_name()));
}

bool is_separator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r'; }

// What column c of a record holds as a whole number, for the stop on it:
// the category of a categorical trait, the level of an effect, or the
// nesting level of a covariable (the first the model names).
std::string whole_column_what(int c) {
  const State& st = state();
  const model::State& m = model::state();
  for (int k = 1; k <= st.NTHR && k <= st.THR.size(); ++k)
    if (m.pos_y(st.THR(k)) == c) return "the category of trait " + std::to_string(st.THR(k));
  for (int e = 1; e <= m.neff; ++e)
    for (int t = 1; t <= m.ntrait; ++t) {
      if (m.effecttype(e) == 0 && m.pos_eff(e, t) == c) return "the level of effect " + std::to_string(e);
      if (m.effecttype(e) == 1 && m.nestedcov(e, t) == c)
        return "the nesting level of effect " + std::to_string(e);
    }
  return "a level";
}

// Stops on field c of a record: a number, but not a whole one of the
// 4-byte range (levels are equation numbers of 4 bytes). Out of line: the
// loading pass reaches it only on a faulty field.
[[noreturn]] [[gnu::noinline, gnu::cold]] void not_whole(std::string_view word, double d, i64 lineno, int c) {
  const std::string file = "data file " + data_name();
  const std::string what = whole_column_what(c);
  const numtext::place at{file, lineno, c, what};
  if (std::trunc(d) != d) numtext::stop_field(at, word, "is not a whole number");
  numtext::stop_field(at, word, "is not a whole number from -2147483648 to 2147483647");
}

}  // namespace

void count_records() {
  State& st = state();
  units::Unit& u = units::open_unit(unit_data, data_name(), "r");
  std::string line;
  i64 n = 0;
  while (u.read_line(line)) ++n;
  u.rewind();
  st.NREC = n;
  // Nothing can be sampled without records.
  if (n == 0) runtime::stop("data file", data_name(), "holds no records");
}

void parse_record(std::string_view line, i64 lineno) {
  State& st = state();
  std::size_t p = 0;
  for (int c = 1; c <= st.RECLEN; ++c) {
    while (p < line.size() && is_separator(line[p])) ++p;
    if (p >= line.size()) {
      if (c == 1)
        runtime::stop("data file", data_name(), "line", lineno, ": blank line");
      runtime::stop("data file", data_name(), "line", lineno, ": holds", c - 1, "fields;", st.RECLEN,
                    "needed");
    }
    std::size_t e = p;
    while (e < line.size() && !is_separator(line[e])) ++e;
    std::string_view word = line.substr(p, e - p);
    p = e;
    double d = 0;
    if (!numtext::read_real(word, d))
      runtime::stop("data file", data_name(), "line", lineno, ": field", c, "\"" + std::string(word) + "\"",
                    "is not a number");
    if (st.VALUE_COL(c) > 0) {
      float f = 0;
      if (!numtext::read_real(word, f))
        runtime::stop("data file", data_name(), "line", lineno, ": field", c,
                      "\"" + std::string(word) + "\"", "is out of the single-precision range");
      st.INDATA(c) = f;
    } else {
      st.INDATA(c) = 0;
    }
    if (st.WHOLE_COL(c) && !(std::trunc(d) == d && d >= -2147483648.0 && d <= 2147483647.0))
      not_whole(word, d, lineno, c);
    // A level is taken from the field's text, exactly (a single-precision
    // value would change levels above 16777216).
    st.INLEVEL(c) = st.LEVEL_COL(c) > 0 ? static_cast<i64>(d) : 0;
  }
}

// The steps below run for every record twice a round. Each reads the
// tables through pointers and their sizes taken once: a store of an element
// (an i64 address or level) could otherwise be the size of a table for the
// compiler, which would read the size and the storage again at every step.

void take_record(i64 r) {
  State& st = state();
  const int n = st.RECLEN;
  const int* const vcol = st.VALUE_COL.data();
  const int* const lcol = st.LEVEL_COL.data();
  float* const indata = st.INDATA.data();
  i64* const inlevel = st.INLEVEL.data();
  // Column r of each table (a table of no rows has no storage).
  const float* const data = st.MEM_DATA.empty() ? nullptr : st.MEM_DATA.col(r);
  const std::int32_t* const level = st.MEM_LEVEL.empty() ? nullptr : st.MEM_LEVEL.col(r);
  for (int c = 0; c < n; ++c) {
    if (vcol[c] > 0) indata[c] = data[vcol[c] - 1];
    if (lcol[c] > 0) inlevel[c] = level[lcol[c] - 1];
  }
}

void decode_record() {
  State& st = state();
  const model::State& m = model::state();
  const float* const indata = st.INDATA.data();
  st.WEIGHT = m.pos_weight > 0 ? static_cast<double>(indata[m.pos_weight - 1]) : 1.0;
  const int nt = m.ntrait;
  const int* const pos = m.pos_y.data();
  float* const y = st.Y.data();
  for (int t = 0; t < nt; ++t) y[t] = indata[pos[t] - 1];
}

namespace {

[[noreturn]] [[gnu::noinline]] void bad_nesting() { runtime::stop("wrong description of nested covariable"); }
[[noreturn]] [[gnu::noinline]] void unknown_effect(int e) { runtime::stop("unimplemented effect ", e); }

// The level of effect e in trait t of a record checked against the effect:
// one outside its levels stops the run naming the record (loading pass).
[[gnu::noinline]] void check_level(i64 level, bool nested, int e, int t, i64 record) {
  const int nl = model::state().nlev(e);
  if (level > nl && nl != 0)
    record_stop(runtime::free_line(level, nested ? "> # nested levels : effect=" : "> # levels : effect=", e,
                                   "  trait=", t),
                record);
  if (level < 0)
    record_stop(runtime::free_line(level, nested ? "< 0 (nested level) : effect=" : "< 0 (level) : effect=", e,
                                   "  trait=", t),
                record);
  if (nl == 0) record_stop(runtime::free_line(level, ": effect=", e, "has 0 levels  trait=", t), record);
}

// Addresses of every effect in traits 1..nt; with check, the levels are
// checked against the effects, a faulty one stopping the run with the
// number of the record (loading pass).
void addresses(int nt, bool check, i64 record) {
  State& st = state();
  const model::State& m = model::state();
  const int ne = m.neff;
  const i64 lda = st.ADDRESS.ld(), ldw = st.WEIGHT_COV.ld(), ldp = m.pos_eff.ld(), ldn = m.nestedcov.ld();
  i64* const address = st.ADDRESS.data();
  double* const weight = st.WEIGHT_COV.data();
  const int* const pos = m.pos_eff.data();
  const int* const nest = m.nestedcov.data();
  const int* const type = m.effecttype.data();
  const i64* const sumnlev = st.SUMNLEV.data();
  const i64* const inlevel = st.INLEVEL.data();
  const float* const indata = st.INDATA.data();
  for (int e = 1; e <= ne; ++e)
    for (int t = 1; t <= nt; ++t) {
      i64 level = 0;
      bool nested = false;
      double w;
      const int p = pos[(e - 1) + (t - 1) * ldp];
      if (type[e - 1] == 0) {
        level = p == 0 ? 0 : inlevel[p - 1];
        w = 1;
      } else if (type[e - 1] == 1) {
        w = p == 0 ? 0.0 : static_cast<double>(indata[p - 1]);
        const int np = nest[(e - 1) + (t - 1) * ldn];
        if (np < 0) bad_nesting();
        if (np == 0) {
          level = 1;
        } else {
          level = inlevel[np - 1];
          nested = true;
        }
      } else {
        unknown_effect(e);
      }
      if (check && level != 0) check_level(level, nested, e, t, record);
      i64& a = address[(e - 1) + (t - 1) * lda];
      double& c = weight[(e - 1) + (t - 1) * ldw];
      if (level != 0) {
        a = t + static_cast<i64>(nt) * (level + sumnlev[e - 1] - 1);
        c = w;
      } else {
        a = 1;
        c = 0;
      }
    }
}

}  // namespace

RecordDecoder::RecordDecoder() {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait, ne = m.neff;
  ntrait_ = nt;
  if (!st.MEM_DATA.empty()) {
    data_ = st.MEM_DATA.data();
    data_ld_ = st.MEM_DATA.ld();
  }
  if (!st.MEM_LEVEL.empty()) {
    levels_ = st.MEM_LEVEL.data();
    levels_ld_ = st.MEM_LEVEL.ld();
  }
  // A column is read from its table only where the tables hold it so.
  auto value_row = [&](int c) { return c >= 1 && c <= st.RECLEN ? st.VALUE_COL(c) : 0; };
  auto level_row = [&](int c) { return c >= 1 && c <= st.RECLEN ? st.LEVEL_COL(c) : 0; };
  if (st.ADDRESS.rows() < ne || st.ADDRESS.cols() < nt || st.WEIGHT_COV.rows() < ne || st.WEIGHT_COV.cols() < nt ||
      st.Y.size() < nt || st.SUMNLEV.size() < ne) {
    general_ = true;
    return;
  }
  for (int t = 1; t <= nt; ++t) {
    const int row = value_row(m.pos_y(t));
    if (row <= 0) general_ = true;
    y_rows_.push_back(row);
  }
  if (m.pos_weight > 0) {
    weight_row_ = value_row(m.pos_weight);
    if (weight_row_ <= 0) general_ = true;
  }
  for (int e = 1; e <= ne; ++e)
    for (int t = 1; t <= nt; ++t) {
      Entry x{&st.ADDRESS(e, t), &st.WEIGHT_COV(e, t), (e - 1) + static_cast<i64>(ne) * (t - 1),
              t + static_cast<i64>(nt) * (st.SUMNLEV(e) - 1), -1, -1};
      const int p = m.pos_eff(e, t);
      if (m.effecttype(e) == 0) {
        x.value_row = 0;
        if (p != 0) {
          x.level_row = level_row(p);
          if (x.level_row <= 0) general_ = true;
        }
      } else if (m.effecttype(e) == 1) {
        if (p != 0) {
          x.value_row = value_row(p);
          if (x.value_row <= 0) general_ = true;
        }
        const int np = m.nestedcov(e, t);
        if (np < 0) general_ = true;  // the general decoding stops on it
        x.level_row = np == 0 ? 0 : level_row(np);
        if (np > 0 && x.level_row <= 0) general_ = true;
      } else {
        general_ = true;
      }
      entries_.push_back(x);
    }
}

void RecordDecoder::operator()(i64 r) const {
  if (general_) {
    take_record(r);
    decode_record();
    find_addresses();
    return;
  }
  State& st = state();
  fill(r, st.WEIGHT, st.Y.data(), [](const Entry& x) { return x.address; }, [](const Entry& x) { return x.weight; });
}

void RecordDecoder::into(i64 r, double& w, float* y, i64* address, double* weight) const {
  fill(r, w, y, [address](const Entry& x) { return address + x.at; }, [weight](const Entry& x) { return weight + x.at; });
}

template <class A, class W>
void RecordDecoder::fill(i64 r, double& w, float* y, A address_of, W weight_of) const {
  const float* const data = data_ + (r - 1) * data_ld_;
  const std::int32_t* const levels = levels_ == nullptr ? nullptr : levels_ + (r - 1) * levels_ld_;
  w = weight_row_ > 0 ? static_cast<double>(data[weight_row_ - 1]) : 1.0;
  for (std::size_t t = 0; t < y_rows_.size(); ++t) y[t] = data[y_rows_[t] - 1];
  for (const Entry& x : entries_) {
    // The level: from its column, 1 for a covariable that is not nested, 0
    // for an effect absent from the trait; a level 0 has address 1 and
    // coefficient 0.
    const i64 level = x.level_row > 0 ? levels[x.level_row - 1] : x.level_row == 0 ? 1 : 0;
    i64* const address = address_of(x);
    double* const weight = weight_of(x);
    if (level != 0) {
      *address = x.base + ntrait_ * level;
      *weight = x.value_row > 0 ? static_cast<double>(data[x.value_row - 1]) : x.value_row == 0 ? 1.0 : 0.0;
    } else {
      *address = 1;
      *weight = 0;
    }
  }
}

void find_addresses() { addresses(model::state().ntrait, false, 0); }
void find_addresses0(i64 record) { addresses(model::state().ntrait, true, record); }

void load_records() {
  State& st = state();
  const model::State& m = model::state();
  const int nt = m.ntrait;
  record_columns();
  st.NEW_Y.resize(nt, st.NREC);
  units::Unit& u = units::unit(unit_data);
  u.rewind();
  std::string line;
  st.NREC_MISSING = 0;
  const float mis = static_cast<float>(st.MIS);
  for (i64 r = 1; r <= st.NREC; ++r) {
    if (!u.read_line(line)) runtime::stop("data file", data_name(), "ended at line", r - 1, "while reading");
    parse_record(line, r);
    for (int c = 1; c <= st.RECLEN; ++c) {
      if (st.VALUE_COL(c) > 0) st.MEM_DATA(st.VALUE_COL(c), r) = st.INDATA(c);
    }
    decode_record();
    bool all = true, any = false;
    for (int t = 1; t <= nt; ++t) {
      if (st.Y(t) == mis) any = true;
      else all = false;
    }
    if (all) record_stop(runtime::free_line("All traits are missing; eliminate such records!"), r);
    for (int t = 1; t <= nt; ++t) st.NEW_Y(t, r) = st.Y(t);
    for (int k = 1; k <= st.NTHR; ++k) {
      const int t = st.THR(k);
      const float v = st.Y(t);
      if (v == mis) continue;
      const bool censored = st.CENSOR.size() >= k && st.CENSOR(k);
      const float ncat = static_cast<float>(st.NCAT(k));
      // Codes: 1..NCAT a category, -1..-(NCAT+1) a censored record.
      if (v > ncat || std::trunc(v) == 0.0f)
        record_stop(runtime::free_line("!!!Out of range: check the categorical data!!!", r, t, v), r);
      if (v < 0 && !censored)
        record_stop(runtime::free_line("!!!Check the negative categorical data!!!", r, t, v), r);
      if (v < 0 && std::trunc(v) < -(ncat + 1))
        record_stop(runtime::free_line("!!!Out of range: check the categorical data!!!", r, t, v), r);
    }
    if (any) ++st.NREC_MISSING;
    // The data part is single-trait: addresses from the first trait's
    // columns (the model checks gave every trait the same ones).
    addresses(1, true, r);
    // Every level fits 4 bytes (parse_record).
    for (int c = 1; c <= st.RECLEN; ++c)
      if (st.LEVEL_COL(c) > 0) st.MEM_LEVEL(st.LEVEL_COL(c), r) = static_cast<std::int32_t>(st.INLEVEL(c));
    for (int i = 1; i <= m.neff; ++i)
      for (int j = 1; j <= m.neff; ++j)
        sparsem::add_sparse_hashm(st.WEIGHT * st.WEIGHT_COV(i, 1) * st.WEIGHT_COV(j, 1), st.ADDRESS(i, 1),
                                  st.ADDRESS(j, 1), st.XX);
  }
}

void build_point_diag() {
  State& st = state();
  const model::State& m = model::state();
  st.POINT_DIAG = Vec<Mat<i64>>(m.neff);
  const sparsem::sparse_ija& x = st.XX_IJA;
  int e = 1;
  while (e <= m.neff) {
    int nb = m.randomtype(e) == 1 ? 1 : std::max(1, m.randomnumb(e));
    const int nl = m.nlev(e);
    Mat<i64>& pd = st.POINT_DIAG(e);
    pd.resize(nl, nb * (nb + 1) / 2);
    for (int a = 1; a <= nb; ++a)
      for (int b = a; b <= nb; ++b) {
        const int k = (a - 1) * nb + b - a * (a - 1) / 2;
        for (int l = 1; l <= nl; ++l) {
          const i64 row = st.SUMNLEV(e + a - 1) + l;
          const i64 col = st.SUMNLEV(e + b - 1) + l;
          i64 pos = 0;
          if (row <= x.n)
            for (i64 q = x.ia(row); q < x.ia(row + 1); ++q)
              if (x.ja(q) == col) {
                pos = q;
                break;
              }
          pd(l, k) = pos;
        }
      }
    e += nb;
  }
}

}  // namespace Morlaine
