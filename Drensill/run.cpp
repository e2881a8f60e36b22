// Drensill: removes from a genotype file the SNPs whose minor-allele
// frequency is not above a threshold, and lists the allele frequencies of
// all SNPs and of the kept ones.
//
// The genotype file is streamed, never held: a counting pass, a loading pass
// that checks every record and counts the codes of every SNP, and, when a
// filtered file is asked for, a writing pass that copies the kept marker
// columns. Memory is a few bytes per SNP plus the read and write buffers,
// and, in the loading pass, 8 bytes per animal for the check of repeated
// identifiers. The outputs take their final names only when the run has
// gone through.
//
// The genotype file is read by the rules of the genomic reader, in the
// functions they share: line ends may be LF or CR LF (a '\r' right before
// the line end, or at the end of the last line, is no part of the record);
// any other '\r', and a tab, stop the run, named with the column. Blank
// lines (a '\r' alone before the '\n' is a CR LF line end) are no records,
// wherever they stand; messages give the record number, and the line where
// blank lines make it another. The outputs end their lines in LF.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/outfile.h"
#include "frame/runtime.h"
#include "genotypes/genotypes.h"
#include "frame/textutil.h"
#include "drensill.h"

namespace Drensill {
namespace {

using runtime::say;
using genotypes::i64;

// Longest genotype line read, without its line end. The reader takes one
// character more, so that a longer line shows by its length.
constexpr i64 line_limit = 500000;

// ---------------------------------------------------------------- answers

// Reads the answer to the number prompt from standard input: its first
// word. Blank lines are passed over; an item in quotes (' or ") may hold
// blanks, a doubled quote standing for one; otherwise the item ends at a
// blank or a tab. A comma or a slash stays in the word: "0,05" is a decimal
// comma, which is no number (cut at the comma, it was 0). The rest of the
// line is dropped. False at the end of the input.
bool read_item(std::string& item) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos) continue;
    item.clear();
    if (line[i] == '\'' || line[i] == '"') {
      textutil::take_quoted(line, i, item);
    } else {
      std::size_t e = line.find_first_of(" \t", i);
      item = line.substr(i, e == std::string::npos ? std::string::npos : e - i);
    }
    return true;
  }
  return false;
}

// Reads the answer to the file prompt: the whole line without the blanks
// around it, so that a path with '/' or a name with inner blanks or commas
// is taken as typed. A name wholly in quotes (' or ") is taken without
// them, a doubled quote inside standing for one. Blank lines are passed
// over. False at the end of the input.
bool read_name(std::string& name) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    name = textutil::trim(line, " \t");
    if (name.empty()) continue;
    if (name.size() >= 2 && (name[0] == '\'' || name[0] == '"')) {
      std::string inner;
      std::size_t end = 0;
      // Only a closing quote that ends the line makes the name a quoted one.
      if (textutil::take_quoted(name, end, inner) && end == name.size()) name = inner;
    }
    return true;
  }
  return false;
}

// The tag of the output names: the threshold in whole hundredths, two
// digits with a leading zero ("05" for 0.05, "29" for 0.29). The hundredths
// are taken from the shortest decimal form that reads back as the threshold,
// so 0.29 gives 29 and not the 28 of a truncated 100 x 0.29. A negative
// threshold gets a minus sign before the hundredths of its size ("-05" for
// -0.05, "-100" for -1). Thresholds of 1 or more are refused before.
std::string maf_tag(double threshold) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(threshold), std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // d.ddde[+-]xx
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int exponent = 0;
  std::string_view ex = sci.substr(epos + 1);
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
  // value = d.ddd x 10^exponent, so 100 x value keeps exponent + 3 digits
  // before the point.
  std::string whole;
  int keep = exponent + 3;
  if (threshold != 0 && keep > 0) {
    whole = digits.substr(0, std::min<std::size_t>(digits.size(), static_cast<std::size_t>(keep)));
    whole.append(static_cast<std::size_t>(keep) - whole.size(), '0');
  }
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
  while (whole.size() < 2) whole.insert(whole.begin(), '0');
  return threshold < 0 ? "-" + whole : whole;
}

// ---------------------------------------------------------------- records

// Messages name the file as it was given and count its records.
constexpr genotypes::RecordWording wording{.place = "record"};

// Where a record stands: its number (blank lines are no records) and its
// line.
struct At {
  i64 record = 0;
  i64 line = 0;
};

// The record-error helper in this program's words.
[[noreturn]] void bad_record(const std::string& name, At at, const std::string& what) {
  genotypes::bad_record(wording, name, at.record, at.line, what);
}

// The layout of the first record: an identifier, the blank in column p - 1
// before the markers (the last blank within the first 50 columns, trailing
// blanks disregarded), and the markers up to the first blank after them.
// The line has passed check_first_record: it is within the limit, so its
// markers end at a blank or at its end.
genotypes::RecordLayout learn_layout(std::string_view line, const std::string& name, At at) {
  const genotypes::FirstRecordRules rules{.limit = line_limit + 1, .identifier_required = true, .wording = wording};
  const genotypes::RecordLayout lay = genotypes::first_record_layout(line, rules, name, at.line);
  if (lay.nsnp == 0) bad_record(name, at, "no markers after column " + std::to_string(lay.p - 1));
  return lay;
}

// Characters of a record up to its last marker.
i64 record_length(const genotypes::RecordLayout& lay) { return lay.p - 1 + lay.nsnp; }

// Checks what every record needs before its layout is looked at: no '\r'
// (but the line end's, which the record has not) and no tab (fields are in
// fixed columns, separated by blanks), then a length within the limit. The
// '\r' first: CR line ends alone make the whole file one long line.
void check_line(std::string_view line, const std::string& name, At at) {
  if (const std::string why = genotypes::stray_byte(line); !why.empty()) bad_record(name, at, why);
  if (static_cast<i64>(line.size()) > line_limit)
    bad_record(name, at, "the line is longer than " + std::to_string(line_limit) + " characters");
}

// Column (1-based) where the text of a record that holds a single field
// ends; 0 when it holds more than one. The line is not blank.
i64 single_field_end(std::string_view line) {
  std::size_t gap = line.find(' ', line.find_first_not_of(' '));
  if (gap != std::string_view::npos && line.find_first_not_of(' ', gap) != std::string_view::npos)
    return 0;
  return static_cast<i64>(gap == std::string_view::npos ? line.size() : gap);
}

[[noreturn]] void no_markers(const std::string& name, At at) {
  bad_record(name, at, "the record holds an identifier and no markers");
}

// The first record must hold an identifier, blanks and markers. A single
// field that is right-aligned after blanks and no wider than an identifier
// of the filtered file is an identifier; another may as well be markers, or
// markers run on from the identifier.
void check_first_record(std::string_view line, const std::string& name, At at) {
  if (const std::string why = genotypes::stray_byte(line); !why.empty()) bad_record(name, at, why);
  if (static_cast<i64>(line.size()) > line_limit)
    say("Number of SNPs greater than " + std::to_string(line_limit) + ", or error in reading SNP file");
  check_line(line, name, at);
  if (i64 end = single_field_end(line); end > 0) {
    auto begin = static_cast<i64>(line.find_first_not_of(' '));
    if (begin > 0 && end - begin <= 11) no_markers(name, at);
    bad_record(name, at,
               "the record holds a single field: an identifier and no markers, or markers with "
               "no identifier before them");
  }
}

// Checks the parts of a record that the layout fixes, except the codes:
// length (trailing blanks aside), identifier (an integer that the 10 columns
// of the filtered file hold, in a 4-byte integer) and the blank before the
// markers. Returns the identifier.
std::int32_t check_record(std::string_view line, const genotypes::RecordLayout& lay,
                          const std::string& name, At at) {
  check_line(line, name, at);
  const i64 blank = lay.p - 1;  // column of the blank before the markers
  // A record whose text ends within the identifier field.
  i64 end = single_field_end(line);
  if (end > 0 && end < blank) no_markers(name, at);
  if (static_cast<i64>(line.size()) < record_length(lay))
    bad_record(name, at,
               "the record has " + std::to_string(line.size()) +
                   " characters, fewer than the " + std::to_string(record_length(lay)) +
                   " of the layout of the first record");
  std::string_view field = line.substr(0, static_cast<std::size_t>(blank - 1));
  std::string_view id = textutil::trim(field);
  // An integer within -999999999 to 2147483647. Its digits are looked at
  // first, so that one of more digits than any number holds is reported as
  // out of that range, not as no integer.
  std::string_view digits = (!id.empty() && (id[0] == '-' || id[0] == '+')) ? id.substr(1) : id;
  bool integer = !digits.empty() &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!integer)
    bad_record(name, at, "identifier \"" + std::string(id) + "\" is not an integer");
  long long v = 0;
  if (!numtext::read_int(id, v) || v < -999999999 || v > std::numeric_limits<std::int32_t>::max())
    bad_record(name, at, "identifier " + std::string(id) + " is outside -999999999 to 2147483647");
  char sep = line[static_cast<std::size_t>(blank - 1)];
  if (sep != ' ')
    bad_record(name, at,
               "column " + std::to_string(blank) + " holds " + genotypes::show_char(sep) +
                   " where the layout of the first record has the blank before the markers");
  auto used = static_cast<i64>(line.find_last_not_of(' ') + 1);
  if (used > record_length(lay)) {
    const auto after = static_cast<i64>(line.find_first_not_of(' ', static_cast<std::size_t>(record_length(lay))));
    bad_record(name, at,
               "the record has " + std::to_string(used) + " characters, more than the " +
                   std::to_string(record_length(lay)) + " of the layout of the first record (identifier and " +
                   std::to_string(lay.nsnp) + " markers): " +
                   genotypes::show_text(line.substr(static_cast<std::size_t>(after))) + " in column " +
                   std::to_string(after + 1) + " follows the last marker");
  }
  return static_cast<std::int32_t>(v);
}

[[noreturn]] void bad_code(std::string_view line, const genotypes::RecordLayout& lay, i64 j0,
                           const std::string& name, At at) {
  char c = line[static_cast<std::size_t>(lay.p - 1 + j0)];
  bad_record(name, at,
             "SNP " + std::to_string(j0 + 1) + " (column " + std::to_string(lay.p + j0) + ") holds " +
                 genotypes::show_char(c) + ", not a code 0, 1, 2 or 5");
}

// The next record of the genotype file (genotypes::next_record): the next
// line that is not blank, without its line end. A line cut at the reader's
// capacity is a record, which check_line refuses as too long.
using genotypes::next_record;

[[noreturn]] void file_changed(const std::string& name) {
  runtime::stop("genotype file", name, "changed while it was being read");
}

// ---------------------------------------------------------------- statistics

// Mean, standard deviation with divisor n, largest and smallest value, each
// on its own line after its label.
void print_stats(const std::vector<double>& v, const char* mean_label, const char* sd_label,
                 const char* max_label, const char* min_label) {
  double sum = 0, sumsq = 0;
  double vmax = -std::numeric_limits<double>::infinity();
  double vmin = std::numeric_limits<double>::max();
  for (double x : v) {
    sum += x;
    sumsq += x * x;
    vmax = std::max(vmax, x);
    vmin = std::min(vmin, x);
  }
  double n = static_cast<double>(v.size());
  double mean = sum / n;
  // Rounding can take the difference a little below zero when all values
  // are equal; the deviation is then 0, not the root of a negative number.
  double sd = std::sqrt(std::max(0.0, sumsq / n - mean * mean));
  say(mean_label, mean);
  say(sd_label, sd);
  say(max_label, vmax);
  say(min_label, vmin);
}

void print_freq_maf_stats(const std::vector<double>& freq, const std::vector<double>& maf) {
  print_stats(freq, "average freq= ", "sdfreq= ", "maxfreq= ", "minfreq= ");
  print_stats(maf, "average MAF= ", "sdMAF= ", "maxMAF= ", "minMAF= ");
}

// ---------------------------------------------------------------- identifiers

// The identifier of a record with the record's number, packed in one word
// that sorts by identifier and then by record: 8 bytes a record.
std::uint64_t id_key(std::int32_t id, i64 record) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(id) ^ 0x80000000u) << 32) |
         static_cast<std::uint64_t>(record);
}
std::int32_t key_id(std::uint64_t key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32) ^ 0x80000000u);
}
i64 key_record(std::uint64_t key) { return static_cast<i64>(key & 0xffffffffu); }

// Names the records whose identifier an earlier record has. The run goes
// on: each record is an animal of the counts and a line of the filtered
// file, as Sardovel and Quenrik take the genotype file; but two records of
// one identifier are two samples of one animal, or two animals that share
// a code, which the user has to know. The first few are named, then their
// number.
void report_repeated_ids(std::vector<std::uint64_t>& keys, const std::string& name) {
  std::sort(keys.begin(), keys.end());
  struct Repeat {
    i64 record, earlier;
    std::int32_t id;
  };
  std::vector<Repeat> repeats;
  for (std::size_t i = 1, first = 0; i < keys.size(); ++i) {
    if (key_id(keys[i]) != key_id(keys[first])) {
      first = i;
      continue;
    }
    repeats.push_back({key_record(keys[i]), key_record(keys[first]), key_id(keys[i])});
  }
  if (repeats.empty()) return;
  std::sort(repeats.begin(), repeats.end(), [](const Repeat& a, const Repeat& b) { return a.record < b.record; });
  constexpr std::size_t named = 10;
  for (std::size_t k = 0; k < repeats.size() && k < named; ++k)
    say(name + ", record " + std::to_string(repeats[k].record) + ": identifier " + std::to_string(repeats[k].id) +
        " is that of record " + std::to_string(repeats[k].earlier));
  say(name + ": " + std::to_string(repeats.size()) +
      (repeats.size() == 1 ? " record repeats" : " records repeat") +
      " the identifier of an earlier record; each is counted as an animal and kept in the filtered file" +
      (repeats.size() > named ? " (the first " + std::to_string(named) + " named above)" : ""));
}

// Writes v right-aligned in 10 columns (check_record lets through only
// identifiers of at most 10 characters).
char* put_id10(char* p, std::int32_t v) {
  char tmp[16];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v);
  std::ptrdiff_t pad = std::max<std::ptrdiff_t>(0, 10 - (r.ptr - tmp));
  std::fill(p, p + pad, ' ');
  std::copy(tmp, r.ptr, p + pad);
  return p + 10;
}

}  // namespace

// ---------------------------------------------------------------- program

void run(const std::vector<std::string>& args) {
  // The set that the run takes below is given back at its end, however it
  // ends.
  const outfile::SetScope set;
  if (!args.empty())
    runtime::stop("Drensill takes nothing on its command line (it asks for the genotype file "
                  "and the minimum MAF); refused:",
                  args[0]);
  say("genofile?");
  std::string name;
  if (!read_name(name)) runtime::stop("no answer to genofile?");
  if (name.empty()) runtime::stop("no genotype file name given");
  std::string answer;
  say("minimum MAF?");
  if (!read_item(answer)) runtime::stop("no answer to minimum MAF?");
  double threshold = 0;
  if (!numtext::read_real(answer, threshold))
    runtime::stop("minimum MAF", "\"" + answer + "\"", "is not a number");
  // The tag carries the threshold in two digits of hundredths; a threshold
  // of 1 or more would need more (and keeps no SNP: a MAF is at most 0.5).
  if (threshold >= 1)
    runtime::stop("minimum MAF", threshold,
                  "refused: the output names carry it as two digits of hundredths, so it must be below 1");
  const std::string tag = maf_tag(threshold);
  // The names the run writes are checked before its work, and the set
  // beside the genotype file is the run's from here on (a second Drensill
  // on that file stops here, naming this one).
  std::vector<std::string> finals = {name + "_freq", name + "_MAF" + tag + "_freq"};
  if (threshold >= 0) finals.push_back(name + "_MAF" + tag);
  outfile::check_final_names(finals);
  {
    const std::size_t slash = name.rfind('/');
    outfile::hold_set(slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash),
                      (slash == std::string::npos ? name : name.substr(slash + 1)) + ".drensill");
  }

  genotypes::LineReader rd(name, line_limit + 1);
  std::string_view line;

  // First record: the layout.
  if (!next_record(rd, line)) runtime::stop("genotype file", name, "holds no records");
  check_first_record(line, name, {1, rd.line_number()});
  const genotypes::RecordLayout lay = learn_layout(line, name, {1, rd.line_number()});
  const i64 nsnp = lay.nsnp;
  say("Column position in file for the first marker: ", lay.p);
  say("Format to read SNP file: ",
      "(i" + std::to_string(lay.p - 2) + ",1x," + std::to_string(nsnp) + "i1)");
  say("Number of SNPs :", nsnp);

  // Counting pass.
  rd.rewind();
  i64 nanim = 0;
  while (next_record(rd, line)) ++nanim;
  say("nanim= ", nanim, "nsnp= ", nsnp);

  // Loading pass: check every record and count the codes 1, 2 and 5 of
  // every SNP (the 0s are what is left).
  std::vector<std::int64_t> n1(static_cast<std::size_t>(nsnp)), n2(n1.size()), n5(n1.size());
  genotypes::CodeCounter counter(nsnp, {n1.data(), n2.data(), n5.data()});
  // The record numbers go with the identifiers in 32 bits.
  if (nanim > static_cast<i64>(std::numeric_limits<std::uint32_t>::max()))
    runtime::stop("genotype file", name, "holds", nanim, "records; at most",
                  std::numeric_limits<std::uint32_t>::max(), "are read");
  std::vector<std::uint64_t> ids;
  ids.reserve(static_cast<std::size_t>(nanim));
  rd.rewind();
  i64 ianim = 0, next_report = 1000;
  while (next_record(rd, line)) {
    if (++ianim > nanim) file_changed(name);
    const At at{ianim, rd.line_number()};
    ids.push_back(id_key(check_record(line, lay, name, at), ianim));
    i64 bad = counter.add(line.data() + lay.p - 1);
    if (bad >= 0) bad_code(line, lay, bad, name, at);
    if (ianim == next_report) {
      say(ianim, "animals read");
      next_report += 1000;
    }
  }
  if (ianim != nanim) file_changed(name);
  counter.finish();
  say("data read");
  report_repeated_ids(ids, name);
  std::vector<std::uint64_t>().swap(ids);

  // Frequencies, MAF and missing codes per SNP.
  std::vector<double> freq(n1.size()), maf(n1.size());
  double missing = 0;
  i64 next_snp_report = 10000;
  for (i64 j = 0; j < nsnp; ++j) {
    auto present = static_cast<std::uint64_t>(nanim) - n5[j];
    freq[j] = genotypes::allele_freq(n1[j], n2[j], present);
    maf[j] = genotypes::minor_allele_freq(n1[j], n2[j], present);
    missing += static_cast<double>(n5[j]);
    if (j + 1 == next_snp_report) {
      say(j + 1, "SNPs counted");
      next_snp_report += 10000;
    }
  }
  say("missing genotypes", missing / static_cast<double>(nanim));
  print_freq_maf_stats(freq, maf);

  // Kept SNPs: MAF strictly above the threshold, and at least one code
  // present.
  std::vector<char> kept(n1.size());
  i64 k = 0;
  for (i64 j = 0; j < nsnp; ++j) {
    kept[j] = n5[j] < nanim && maf[j] > threshold;
    k += kept[j];
  }
  say("number of SNP over MAF>", threshold, " is ", k);

  // The output files are one set: each is completed under its temporary
  // name as soon as it is whole, and all take their final names together at
  // the end, once the whole run has gone through, with the stopping signals
  // held off: a run that stops anywhere leaves the files of an earlier run
  // as they were, never a new "_freq" beside an earlier filtered file.
  outfile::Group results;
  {
    outfile::OutFile freq_out(name + "_freq");
    freq_out.line(" freq oldpos newpos");
    i64 newpos = 0;
    for (i64 j = 0; j < nsnp; ++j) {
      newpos += kept[j];
      freq_out.line(runtime::free_line(freq[j], j + 1, newpos));
    }
    freq_out.close();
  }

  // The kept SNPs, with their frequencies from the same counts.
  std::vector<double> kfreq, kmaf;
  kfreq.reserve(static_cast<std::size_t>(k));
  kmaf.reserve(static_cast<std::size_t>(k));
  next_snp_report = 10000;
  for (i64 j = 0; j < nsnp; ++j) {
    if (!kept[j]) continue;
    const auto present = static_cast<std::uint64_t>(nanim) - n5[j];
    kfreq.push_back(genotypes::allele_freq(n1[j], n2[j], present));
    kmaf.push_back(genotypes::minor_allele_freq(n1[j], n2[j], present));
    if (static_cast<i64>(kfreq.size()) == next_snp_report) {
      say(next_snp_report, "kept SNPs counted");
      next_snp_report += 10000;
    }
  }
  say(" -- After cleaning out by MAF -- ");
  if (k > 0)
    print_freq_maf_stats(kfreq, kmaf);
  else
    say("no SNP kept: no statistics");

  std::string kfield;
  layout::put_i(kfield, k, 10);
  say(kfield);
  say("(i10,1x," + std::to_string(k) + "i1)");

  const std::string geno_name = name + "_MAF" + tag;
  bool filtered = false;
  if (threshold < 0) {
    say("MAF=", threshold, "there will be no new file with genotypes");
  } else if (k == 0) {
    say("no SNP kept:", "there will be no new file with genotypes");
  } else {
    // Writing pass: identifier in 10 columns, a blank, the kept codes.
    const genotypes::KeptMarkers kept_markers(kept);
    outfile::OutFile out(geno_name);
    rd.rewind();
    i64 written = 0;
    while (next_record(rd, line)) {
      if (++written > nanim) file_changed(name);
      const At at{written, rd.line_number()};
      std::int32_t id = check_record(line, lay, name, at);
      const char* m = line.data() + lay.p - 1;
      i64 bad = genotypes::find_bad_code(m, nsnp);
      if (bad >= 0) bad_code(line, lay, bad, name, at);
      // The slack of the copy lies after the line end, which overwrites it.
      char* p = out.reserve(static_cast<std::size_t>(12 + k + genotypes::KeptMarkers::slack));
      p = put_id10(p, id);
      *p++ = ' ';
      p = kept_markers.copy(p, m);
      *p = '\n';
      out.add(static_cast<std::size_t>(12 + k));
    }
    if (written != nanim) file_changed(name);
    out.close();
    filtered = true;
  }

  {
    outfile::OutFile kfreq_out(geno_name + "_freq");
    for (double f : kfreq) kfreq_out.line(runtime::free_line(f));
    kfreq_out.close();
  }

  // The removal of a genotype file of that name from an earlier run (it
  // would look like the result of this one) is part of the commit, after
  // its renames and under their Hold; only a plain file or a link goes.
  if (!filtered) results.remove_earlier(geno_name);
  results.commit();
}

}  // namespace Drensill
