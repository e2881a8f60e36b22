// The pedigree reader of the genomic setup: animal, sire and dam of every
// animal of the renumbered pedigree, the repair of self-parentage, the
// parents-first test that chooses the A22 method, unknown parent groups
// taken as unknown parents and, on request, original identifiers, birth
// years and sex codes.
//
// The pedigree numbers its animals 1 to n, one record each (n the number of
// records). Every record is read on its own line: a record with fewer than
// three numbers, a number that is not a whole number, an animal outside 1 to
// n or given twice, and a negative parent stop the run with the file name
// and the line number, so a fault never shifts the reading onto the next
// line or leaves an animal without its parents. The birth year and the
// progeny counts read for original identifiers are whole numbers too, or
// a stop naming the field and its text.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/textop.h"
#include "genomic/genomic.h"
#include "genomic/genomic_input.h"
#include "genomic/genomic_steps.h"
#include "frame/units.h"

namespace genomic {

namespace {

const char* const kWhat = "pedigree file";

bool wants_original_ids(const State& s) {
  return s.savegdiagorig || s.savehinvorig || s.savegorig || s.savea22orig || s.saveainvorig || s.lorigid;
}

std::string item_text(const std::string& t) { return "\"" + t + "\""; }

// Sex code from the progeny counts as sire (c8) and as dam (c9).
int sex_code(int c8, int c9) { return (c8 > 0 ? 1 : 0) + (c9 > 0 ? 2 : 0); }

// Original identifiers, birth years and sex codes (columns 10, 5, 8 and 9).
// Returns the number of lines read.
int read_original_ids(units::Unit& u, int unit, int n, State& s) {
  runtime::out_line(" Reading Original IDs from pedigree file ");
  s.origid.resize(n);
  s.yobid.resize(n);
  s.sex.resize(n);
  u.rewind();
  textop::line_words w(100, 100);
  int lines = 0;
  for (;;) {
    textop::readline1(unit, w);
    if (w.n < 0) break;
    if (w.n == 0) continue;  // a blank line is no record, as in the first passes
    if (w.n < 10) stop("Wrong pedigree file, should be from Quenrik with original IDs in the 10th column");
    // The numbers of the line read from their texts: a field that is not
    // a whole number stops naming it, where its leading digits or 0 would
    // give the animal another birth year or sex.
    const std::string file = std::string(kWhat) + " \"" + u.name() + "\"";
    auto whole = [&](int field, const char* what, long long lo) {
      return static_cast<int>(numtext::whole_field(w.xc(field), {file, u.line_number(), field, what}, lo, INT_MAX));
    };
    const int a = whole(1, "the animal", INT_MIN);
    if (a < 1 || a > n)
      bad_input_line(kWhat, u.name(), u.line_number(),
                     "animal " + w.xc(1) + " is outside 1 to " + std::to_string(n));
    std::string id = w.xc(10).substr(0, 25);
    id.resize(25, ' ');
    s.origid(a) = id;
    // The absolute value of any 4-byte code but the one without a positive
    // counterpart.
    s.yobid(a) = std::abs(whole(5, "the birth year", -INT_MAX));
    s.sex(a) = sex_code(whole(8, "the progeny count as sire", INT_MIN), whole(9, "the progeny count as dam", INT_MIN));
    ++lines;
  }
  return lines;
}

// Stops at the item of a record that is not a whole number of the 4-byte
// range, naming the file, the line, the field and its text.
[[noreturn]] void not_whole(const std::string& file, long line, const int_items& r) {
  static const char* const what[3] = {"the animal", "the sire", "the dam"};
  numtext::whole_field(r.bad, {std::string(kWhat) + " \"" + file + "\"", line, r.n + 1, what[r.n]}, INT_MIN,
                       INT_MAX);
  // Only a text cut to the length the item keeps reads as a number here.
  bad_input_line(kWhat, file, line, item_text(r.bad) + " is not a whole number");
}

}  // namespace

void get_ped(int unit) {
  State& s = state();
  units::Unit& u = units::unit(unit);
  const std::string file = u.name();
  s.pedunit = unit;
  std::string line;

  // Count pass: one record per line that is not blank; each must begin with
  // an animal number.
  u.rewind();
  int n = 0;
  while (u.read_line(line)) {
    if (genotypes::is_blank(line, free_format_blanks)) continue;
    std::int32_t v[1];
    int_items r = leading_integers(line, 1, v);
    if (r.n < 1) not_whole(file, u.line_number(), r);
    ++n;
  }
  runtime::out_line(" Read " + std::to_string(n) + " animals from pedigree file: \"" + base_name(file) + "\"");
  if (n == 0) stop("GET_PED: no animals in pedigree file");

  s.ped.resize(n, 4, 0);
  u.rewind();
  while (u.read_line(line)) {
    if (genotypes::is_blank(line, free_format_blanks)) continue;
    const long ln = u.line_number();
    std::int32_t v[3];
    int_items r = leading_integers(line, 3, v);
    if (r.n < 3) {
      if (r.stopped_at) not_whole(file, ln, r);
      bad_input_line(kWhat, file, ln,
                     std::to_string(r.n) + (r.n == 1 ? " number" : " numbers") +
                         " where animal, sire and dam are needed");
    }
    int a = v[0], sire = v[1], dam = v[2];
    if (a < 1 || a > n)
      bad_input_line(kWhat, file, ln,
                     "animal " + std::to_string(a) + " is outside 1 to " + std::to_string(n) +
                         ", the number of animals of the file");
    if (sire < 0 || dam < 0)
      bad_input_line(kWhat, file, ln,
                     "negative parent " + std::to_string(sire < 0 ? sire : dam) + " of animal " + std::to_string(a));
    if (s.ped(a, 1) != 0)
      bad_input_line(kWhat, file, ln, "animal " + std::to_string(a) + " is given a second time");
    if (a == sire || a == dam) {
      std::string t = " Animal Id equal to Sire/Dam Id - relationships removed !!";
      layout::put_i(t, a, 12);
      layout::put_i(t, sire, 12);
      layout::put_i(t, dam, 12);
      runtime::out_line(t);
      sire = dam = 0;
    }
    s.ped(a, 1) = a;
    s.ped(a, 2) = sire;
    s.ped(a, 3) = dam;
    // A parent numbered at or after its progeny (unknown parent groups,
    // numbered above n, excepted) needs the A22 method that renumbers the
    // ancestors parents first.
    const bool late = (sire >= a && sire <= n) || (dam >= a && dam <= n);
    if (late && !s.lpedunordered) {
      s.lpedunordered = true;
      if (s.msg > 0)
        runtime::out_line(" Pedigree was in not chronological order (parent first), reodering will be performed!!!");
      s.opa22.which = 4;
    }
  }

  // Unknown parent groups become unknown parents.
  int largest = 0;
  for (int v : s.ped.std()) largest = std::max(largest, v);
  if (largest > n) {
    say("Pedigree with UPG - setting to zero to create A22");
    // Kept with the groups for the H-inverse block of the model with groups.
    s.upg = largest - n;
    s.upg_sire.assign(static_cast<std::size_t>(n) + 1, 0);
    s.upg_dam.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int a = 1; a <= n; ++a) {
      s.upg_sire[static_cast<std::size_t>(a)] = s.ped(a, 2);
      s.upg_dam[static_cast<std::size_t>(a)] = s.ped(a, 3);
    }
    for (int& v : s.ped.std())
      if (v > n) v = 0;
  }

  s.f.assign(static_cast<std::size_t>(n) + 1, 0.0);

  int lines = 0;
  if (wants_original_ids(s)) lines = read_original_ids(u, unit, n, s);

  if (s.msg > 100) {
    for (int k = 1; k <= lines; ++k) {
      std::string t;
      for (int c = 1; c <= 4; ++c) layout::put_i(t, s.ped(k, c), 10);
      layout::put_i(t, s.yobid(k), 10);
      layout::put_i(t, s.sex(k), 10);
      t += ' ';
      t += s.origid(k);
      runtime::out_line(t);
    }
  }
}

}  // namespace genomic
