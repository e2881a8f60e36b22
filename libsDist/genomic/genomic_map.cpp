// Chromosome map: reading and checking it, masking the sex-chromosome SNPs
// around the Mendelian and Hardy-Weinberg checks, excluding the listed
// chromosomes and writing the map of the kept SNPs.
#include <algorithm>
#include <climits>

#include "genotypes/genotypes.h"
#include "genomic/genomic_qc.h"
#include "frame/numtext.h"
#include "frame/units.h"

namespace genomic {

namespace {

// What the three fields of a map line hold, for the stop on one that is
// not a whole number.
const char* const kFields[3] = {"the SNP number", "the chromosome", "the position"};

[[noreturn]] void map_error(const std::string& name, i64 line, const std::string& what) {
  runtime::stop_text(" Error in MAP file \"" + name + "\" line " + std::to_string(line) + ": " + what);
}

// Chromosome numbers, each followed by one blank, at most 50 on a line; the
// first line starts with head.
void list_chromosomes(const std::string& head, const Vec<int>& chr) {
  std::string t = head;
  for (i64 k = 1; k <= chr.size(); ++k) {
    t += std::to_string(chr(k)) + " ";
    // The size test holds back the break when the last number falls on a multiple of 50, so no
    // empty line follows: 100 chromosomes give two lines, 101 give three. An empty list prints the
    // head alone.
    if (k % 50 == 0 && k < chr.size()) {
      runtime::out_line(t);
      t.clear();
    }
  }
  runtime::out_line(t);
}

}  // namespace

// Reads the map in two passes over one reader: the first only counts lines, so a file of the wrong
// length stops the run before the table is sized; the second parses, checks and stores. Every
// fault ends the run, so a return means chrinfo is completely filled.
void read_chrinfo() {
  State& s = state();
  const std::string name = fmt::trim(s.chrinfofile);
  exfile(name);
  genotypes::LineReader in(name);
  const std::string file = "map file \"" + name + "\"";
  std::string_view t;
  i64 n = 0;
  while (in.next(t)) ++n;
  fmt::line("");
  fmt::line(" Reading MAP file: \"" + name + "\" - " + std::to_string(n) + " SNPs out of " + std::to_string(s.nsnp));
  // The routines that use the map look SNP i up in line i: a map of
  // another length, or with SNP numbers that are not each of 1..nsnp once,
  // would silently mislabel SNPs.
  if (n != s.nsnp)
    runtime::stop_text(" Error in MAP file \"" + name + "\": " + std::to_string(n) + " lines for " +
                       std::to_string(s.nsnp) + " SNPs (one line per SNP expected)");
  s.chrinfo.resize(n, 3, 0);
  // Holds the line on which each SNP number was met, 0 for not yet; the extra element lets the
  // number itself be the index. With exactly nsnp lines, numbers kept within 1..nsnp and no
  // repeats, each number must occur once, so no separate search for gaps is needed.
  std::vector<i64> seen(static_cast<std::size_t>(s.nsnp) + 1, 0);
  in.rewind();
  int cmin = INT_MAX, cmax = INT_MIN, smin = INT_MAX, smax = INT_MIN;
  for (i64 i = 1; i <= n && in.next(t); ++i) {
    auto w = fmt::words(t);
    if (w.size() < 3) map_error(name, i, "three whole numbers expected (SNP, chromosome, position)");
    // Each of the three a whole number in the 4-byte range, or a stop
    // naming its field and text ("1.5", "1e3", "NA", "0x10").
    long long v[3] = {0, 0, 0};
    for (int c = 0; c < 3; ++c)
      v[c] = numtext::whole_field(w[static_cast<std::size_t>(c)], {file, i, c + 1, kFields[c]}, INT_MIN, INT_MAX);
    // Echoes the first 20 lines ahead of the range checks, so a line that stops the run just below
    // has already been shown.
    if (s.msg >= 1 && i <= 20) say(static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]));
    // Both range checks have to come before the lookup in seen, which uses the number as its
    // index.
    if (v[0] > s.nsnp) {
      say("Error in reading CHRINFO: SNP id > # SNP", static_cast<int>(v[0]), s.nsnp);
      map_error(name, i, "SNP number " + std::to_string(v[0]) + " above the number of SNPs");
    }
    if (v[0] < 1) map_error(name, i, "SNP number " + std::to_string(v[0]) + " below 1");
    if (seen[static_cast<std::size_t>(v[0])] != 0)
      map_error(name, i,
                "SNP number " + std::to_string(v[0]) + " repeated (line " +
                    std::to_string(seen[static_cast<std::size_t>(v[0])]) + ")");
    seen[static_cast<std::size_t>(v[0])] = i;
    if (v[1] < 1) map_error(name, i, "chromosome " + std::to_string(v[1]) + " below 1");
    for (int c = 0; c < 3; ++c) s.chrinfo(i, c + 1) = static_cast<int>(v[c]);
    cmin = std::min(cmin, static_cast<int>(v[1]));
    cmax = std::max(cmax, static_cast<int>(v[1]));
    smin = std::min(smin, static_cast<int>(v[0]));
    smax = std::max(smax, static_cast<int>(v[0]));
  }
  fmt::line("");
  fmt::line("  Min and max # of chromosome: " + std::to_string(cmin) + " " + std::to_string(cmax) + " ");
  fmt::line("");
  fmt::line("  Min and max # of SNP: " + std::to_string(smin) + " " + std::to_string(smax) + " ");
}

// Mode 's' adds 100 to the flags of the sex-chromosome SNPs and mode 'u' takes it off again, so
// the flag a SNP had before survives: 0 becomes 100, 4 becomes 104, and both come back. The calls
// must be paired, with xchr and the map unchanged between them. The flags are 8-bit, so a value
// above 27 would not fit once masked.
void set_flg_sex_chr(SnpFlags& flags, char mode) {
  const State& s = state();
  // Every chromosome numbered xchr or higher counts as sex: with xchr 30, both 30 and 31 are
  // masked. A SNP beyond the last map row is left alone.
  auto is_sex = [&](i64 i) { return i <= s.chrinfo.rows() && s.chrinfo(i, 2) >= s.xchr; };
  auto counts = [&](std::int64_t& masked, std::int64_t& free) {
    masked = free = 0;
    for (std::int8_t f : flags) {
      masked += f >= 100;
      // Exactly 100 is a masked SNP whose own flag was 0; 104 counts as masked but not as free.
      free += f == 100;
    }
  };
  std::int64_t masked = 0, free = 0;
  if (s.xchr != 0 && mode == 's') {
    for (i64 i = 1; i <= flags.size(); ++i)
      if (is_sex(i)) flags(i) = static_cast<std::int8_t>(flags(i) + 100);
    counts(masked, free);
    fmt::line("");
    fmt::line("    SNPs from sex chr were MASKED for checks on Parentage conflicts or HWE: " + std::to_string(masked));
    fmt::line("    SNPs from sex chr with no flags: " + std::to_string(free));
  } else if (s.xchr != 0 && mode == 'u') {
    // Counted before the subtraction, because afterwards no flag would show which SNPs had been
    // masked.
    counts(masked, free);
    fmt::line("");
    fmt::line("    SNPs from sex chr were UNMASKED for checks on Parentage conflicts or HWE: " +
                std::to_string(masked));
    fmt::line("    SNPs from sex chr with no flags: " + std::to_string(free));
    for (i64 i = 1; i <= flags.size(); ++i)
      if (is_sex(i)) flags(i) = static_cast<std::int8_t>(flags(i) - 100);
  } else if (s.xchr == 0 && mode == 's') {
    fmt::line("");
    fmt::line("    No sex Chromosome information is available");
    fmt::line("    Parent-progeny conflicts or HWE could eliminate SNPs in sex Chr");
    fmt::line("    Provide map information and sex Chr to checks using autosomes");
  }
}

void exclude_chr(SnpFlags& flags) {
  const State& s = state();
  if (s.msg > 0) {
    fmt::line("");
    list_chromosomes(" Exclude Chromosomes from analysis: ", s.excludechr);
  }
  if (!s.lchrinfo) stop("Map file not given, no information to exclude SNPs");
  int cmax = 0;
  for (i64 r = 1; r <= s.chrinfo.rows(); ++r) cmax = std::max(cmax, s.chrinfo(r, 2));
  // Indexed by chromosome number, so that each excluded chromosome is reported once, at its first
  // SNP; the test c >= 1 below guards the index.
  std::vector<char> announced(static_cast<std::size_t>(cmax) + 1, 0);
  std::vector<i64> removed;
  for (i64 i = 1; i <= s.nsnp && i <= s.chrinfo.rows(); ++i) {
    const int c = s.chrinfo(i, 2);
    if (std::find(s.excludechr.begin(), s.excludechr.end(), c) == s.excludechr.end()) continue;
    if (c >= 1 && !announced[static_cast<std::size_t>(c)]) {
      if (s.msg > 0) fmt::line("   Exclude chr: " + std::to_string(c));
      announced[static_cast<std::size_t>(c)] = 1;
    }
    // Replaces whatever flag the SNP had, so SNPs flagged earlier also enter the list and the
    // count printed at the end.
    flags(i) = 4;
    removed.push_back(i);
  }
  remove_snp_columns(removed);
  fmt::line("");
  list_chromosomes(" Excluded " + std::to_string(removed.size()) + " SNPs from " +
                       std::to_string(s.excludechr.size()) + " chromosomes: ",
                   s.excludechr);
}

// Renumbers the kept SNPs 1, 2, ... in order of their old SNP number, yet writes them in the line
// order of the map. With SNP numbers 3, 1, 2 on the lines and the second line flagged, SNP 2
// becomes 1 and SNP 3 becomes 2, so the output lines start with 2 and then 1.
void save_chrinfo(const SnpFlags& flags) {
  const State& s = state();
  const i64 n = std::min<i64>(s.nsnp, s.chrinfo.rows());
  std::vector<i64> row_of(static_cast<std::size_t>(s.nsnp) + 1, 0);
  for (i64 r = 1; r <= n; ++r) {
    const int id = s.chrinfo(r, 1);
    if (id >= 1 && id <= s.nsnp) row_of[static_cast<std::size_t>(id)] = r;
  }
  // Indexed by map row, not by SNP number, since the writing loop below goes through the rows.
  std::vector<i64> newnum(static_cast<std::size_t>(n) + 1, 0);
  i64 next = 0;
  for (i64 id = 1; id <= s.nsnp; ++id) {
    const i64 r = row_of[static_cast<std::size_t>(id)];
    if (r >= 1 && flags(r) == 0) newnum[static_cast<std::size_t>(r)] = ++next;
  }
  const std::string name = fmt::trim(s.chrinfofile);
  units::Unit& out = units::open_unit(units::unit_map, name + "_clean", "w");
  // The map is read again because chrinfo holds only three integers a line; this way any further
  // columns are carried over as text, with one blank between fields.
  genotypes::LineReader in(name);
  std::string_view t;
  for (i64 r = 1; r <= n && in.next(t); ++r) {
    if (flags(r) != 0) continue;
    auto w = fmt::words(t);
    std::string o = std::to_string(newnum[static_cast<std::size_t>(r)]);
    for (std::size_t k = 1; k < w.size(); ++k) {
      o += ' ';
      o += w[k];
    }
    out.write_line(o);
  }
  units::close_unit(units::unit_map);
}

}  // namespace genomic
