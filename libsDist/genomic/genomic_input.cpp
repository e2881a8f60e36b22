// Genotyped animals and their genotypes: the existence check of input
// files, the cross-reference file that names the animal of each genotype
// record, and the genotype file, whose layout the first record sets.
//
// Genotype file: an identifier field, blanks, then one digit per marker in
// fixed columns (0, 1 or 2 copies of the counted allele, 5 missing), or in
// the real form one number with two decimals per field of fixed width. The
// codes are kept as one byte each in state().codes; real values (gene
// contents, such as expected allele dosages), which a byte cannot hold, go
// to state().m as doubles in the same layout (the values of one record in
// one column).
//
// Every record is checked: a record shorter than the layout, text after
// its last marker (a record longer than the layout: more markers than the
// first record has, or anything but blanks), a code other than 0, 1, 2 and
// 5, a field that is not a number, a real value outside 0 to 2 that is not
// the missing code, and a number of records other than that of the
// cross-reference file stop the run with the record number (and the line,
// where blank lines make it another), so no row is ever left unset or read
// from a blank and no marker is dropped. A '\r' right before the line end
// (CR LF line ends) is no part of the record; any other '\r', and a tab,
// also in the identifier field, stops the run. Blank lines (a '\r' alone
// before the '\n' is a CR LF line end) are no records wherever they stand,
// as in the MAF filter's reading and in the cross-reference file: record k
// is the k-th line that is not blank, and the count of records must be
// that of the cross-reference file.
//
// A file whose records all have the length of the first (as written by the
// programs of the suite) is read in parallel, each thread taking runs of
// records with large reads; any other file, and any file with a bad record,
// is read record by record, which finds the first bad record and stops with
// its number.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "frame/layout.h"
#include "frame/numtext.h"
#include "frame/textutil.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "genomic/genomic.h"
#include "genomic/genomic_input.h"
#include "genomic/genomic_steps.h"
#include "genotypes/genotypes.h"

namespace genomic {

// ================================================================ helpers

namespace {

bool separator(char c) { return c == ',' || free_format_blanks.find(c) != std::string_view::npos; }

std::string trimmed(const std::string& s) { return std::string(textutil::rtrim(s)); }

// Sardovel's messages name the genotype file and the cross-reference file
// in quotes and count their records, adding the line where blank lines
// make the two differ.
constexpr genotypes::RecordWording kGeno{.file_kind = "genotype file", .place = "record"};
constexpr genotypes::RecordWording kXref{.file_kind = "cross-reference file", .place = "record"};

// Stops at record k (on line `line`), which goes on past the need
// characters of the layout: length is its length without trailing blanks,
// and text (in 0-based column at) the first thing after its last marker.
[[noreturn]] void longer_record(const std::string& file, std::int64_t k, std::int64_t line, std::int64_t length,
                                std::int64_t need, std::string_view text, std::int64_t at) {
  genotypes::bad_record(kGeno, file, k, line,
                        std::to_string(length) + " characters, more than the " + std::to_string(need) +
                 " that the layout of the first record gives: " + genotypes::show_text(text) + " in column " +
                 std::to_string(at + 1) + " follows the last marker");
}

// Whether record rec of a file of whole lines, bytes long without its
// '\n', is one that the reading record by record takes as it stands: no
// '\r' or tab (nor '\n', which would make it two lines) before the markers,
// which begin at 0-based column first, and after the need bytes of the
// layout nothing but blanks, the '\r' of a CR LF line end aside. The codes
// or values are checked apart.
inline bool plain_record(const char* rec, std::int64_t first, std::int64_t need, std::int64_t bytes) {
  const auto f = static_cast<std::size_t>(first);
  const std::string_view tail(rec + need, static_cast<std::size_t>(bytes - need));
  return !std::memchr(rec, '\n', f) && !std::memchr(rec, '\r', f) && !std::memchr(rec, '\t', f) &&
         genotypes::is_blank(genotypes::without_line_end(tail, false), " ");
}

// The most of a tail after the records that whole_lines looks at.
constexpr std::int64_t read_bytes = std::int64_t{512} << 10;
// Bytes of whole records that a reading thread takes with one read (one
// record at least), and of a look for the first line's end: below the size
// from which the C library maps a block alone while a memory limit holds
// its threshold (128 KiB), so that the buffer of each thread comes from the
// heap, its pages mostly in memory already, instead of a fresh mapping
// faulted in page by page; a read of 96 KiB costs far less than the decoding
// of what it brings.
constexpr std::int64_t record_read_bytes = std::int64_t{96} << 10;
// Least share of the file for a thread of its own: a smaller share costs
// more in starting the thread than it saves.
constexpr std::int64_t share_bytes = std::int64_t{8} << 20;

// An open file descriptor, closed on leaving.
struct Fd {
  int fd = -1;
  explicit Fd(const std::string& name) : fd(::open(name.c_str(), O_RDONLY)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// Reads n bytes at offset off; false on a read error or an early end.
bool read_at(int fd, char* buf, std::int64_t n, std::int64_t off) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, buf, static_cast<std::size_t>(n), static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    off += r;
    n -= r;
  }
  return true;
}

// Length of the first line of a file of size bytes, its '\n' included; a
// file without '\n' is one line of size + 1. -1 on a read error.
std::int64_t first_line_length(int fd, std::int64_t size) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(size, record_read_bytes)));
  for (std::int64_t off = 0; off < size;) {
    const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - off);
    if (!read_at(fd, buf.data(), n, off)) return -1;
    if (const void* nl = std::memchr(buf.data(), '\n', static_cast<std::size_t>(n)))
      return off + (static_cast<const char*>(nl) - buf.data()) + 1;
    off += n;
  }
  return size + 1;
}

// Whether a file of size bytes holds ngen lines of len bytes each (a
// record and its '\n'), the last possibly without its '\n' (open_end then
// set), followed by nothing but blank lines, as the reading record by record
// passes them over. A longer tail is left to that reading. False also on a
// read error.
bool whole_lines(int fd, std::int64_t size, std::int64_t len, std::int64_t ngen, bool& open_end) {
  open_end = size + 1 == ngen * len;
  if (open_end || size == ngen * len) return true;
  const std::int64_t extra = size - ngen * len;
  if (extra < 0 || extra > read_bytes) return false;
  std::string tail(static_cast<std::size_t>(extra), '\0');
  if (!read_at(fd, tail.data(), extra, ngen * len)) return false;
  for (std::string_view rest = tail; !rest.empty();) {
    const std::size_t nl = std::min(rest.find('\n'), rest.size());
    if (!genotypes::is_blank(genotypes::without_line_end(rest.substr(0, nl), false))) return false;
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  return true;
}

// Sizes the code matrix (nsnp by ngen, zero), in storage of its own (a
// large one on 2 MB pages, faulted in on all processors).
void allocate_codes(Mat<std::uint8_t>& codes, std::int64_t nsnp, std::int64_t ngen) {
  codes.clear();
  codes.resize(nsnp, ngen);
}

// The doubles k / 100 for k = 0 .. 999: each the double nearest the decimal
// text of k hundredths (a quotient of two exact doubles is rounded once),
// so the value that from_chars gives for that text.
const double* hundredths() {
  static const std::vector<double> t = [] {
    std::vector<double> v(1000);
    for (int k = 0; k < 1000; ++k) v[static_cast<std::size_t>(k)] = static_cast<double>(k) / 100.0;
    return v;
  }();
  return t.data();
}

// The value of a field of w characters of the real form: read straight
// when it is blanks, one digit, the point and two digits, as written by
// the programs of the suite; any other field by read_real_field.
inline bool field_value(const char* f, std::int64_t w, const double* h, double& v) {
  if (w >= 4) {
    const char* e = f + w;
    const unsigned d0 = static_cast<unsigned>(static_cast<unsigned char>(e[-4])) - '0';
    const unsigned d1 = static_cast<unsigned>(static_cast<unsigned char>(e[-2])) - '0';
    const unsigned d2 = static_cast<unsigned>(static_cast<unsigned char>(e[-1])) - '0';
    if (e[-3] == '.' && d0 <= 9 && d1 <= 9 && d2 <= 9) {
      bool blank = true;
      for (const char* c = f; c < e - 4; ++c) blank = blank && *c == ' ';
      if (blank) {
        v = h[d0 * 100 + d1 * 10 + d2];
        return true;
      }
    }
  }
  if (!read_real_field(std::string_view(f, static_cast<std::size_t>(w)), v)) return false;
  if (v == 0.0) v = 0.0;  // "-0.00" is 0
  return true;
}

// A real value is a genotype when it lies within 0 to 2 or is the missing
// code.
inline bool genotype_value(double v, double missing) { return (v >= 0.0 && v <= 2.0) || v == missing; }

}  // namespace

int genotype_reading_threads(std::int64_t file_bytes) {
  return static_cast<int>(std::clamp<std::int64_t>(file_bytes / share_bytes, 1, machine::usable_cpus()));
}

bool read_fixed_codes(const std::string& file, std::int64_t first, std::int64_t nsnp, Mat<std::uint8_t>& codes,
                      int threads) {
  const std::int64_t ngen = codes.cols();
  if (ngen < 1 || nsnp < 1 || first < 0 || codes.rows() != nsnp) return false;
  Fd in(file);
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return false;
  const std::int64_t size = st.st_size;
  const std::int64_t len = first_line_length(in.fd, size);
  const std::int64_t need = first + nsnp;
  if (len < 1 || len - 1 < need) return false;
  bool open_end = false;
  if (!whole_lines(in.fd, size, len, ngen, open_end)) return false;

  const std::int64_t per_read = std::max<std::int64_t>(1, record_read_bytes / len);
  const int nt = static_cast<int>(std::clamp<std::int64_t>(threads, 1, ngen));
  std::atomic<bool> failed{false};
  threads::run_threads(nt, [&](int t) {
    // Records a .. b-1 (0-based) of this thread's share.
    const std::int64_t a = ngen * t / nt, b = ngen * (t + 1) / nt;
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(std::min(per_read, b - a) * len)]);
    for (std::int64_t k = a; k < b;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::int64_t r = std::min(per_read, b - k);
      const bool ends_open = open_end && k + r == ngen;
      if (!read_at(in.fd, buf.get(), r * len - (ends_open ? 1 : 0), k * len)) {
        failed = true;
        return;
      }
      for (std::int64_t i = 0; i < r; ++i, ++k) {
        // The record is one line: its only '\n' ends it (no '\n' ends the
        // last line of an open end), a '\n' or '\r' among the markers is a
        // bad code, and plain_record sees to the rest.
        const char* rec = buf.get() + i * len;
        const bool has_nl = !(ends_open && k == ngen - 1);
        if ((has_nl && rec[len - 1] != '\n') || !plain_record(rec, first, need, len - 1) ||
            genotypes::decode_codes(rec + first, nsnp, codes.col(k + 1)) >= 0) {
          failed = true;
          return;
        }
      }
    }
  });
  return !failed;
}

bool read_fixed_values(const std::string& file, std::int64_t first, std::int64_t nsnp, std::int64_t w,
                       double missing, Mat<double>& m, int threads) {
  const std::int64_t ngen = m.cols();
  if (ngen < 1 || nsnp < 1 || first < 0 || w < 1 || m.rows() != nsnp) return false;
  Fd in(file);
  struct stat st {};
  if (in.fd < 0 || ::fstat(in.fd, &st) != 0) return false;
  const std::int64_t size = st.st_size;
  const std::int64_t len = first_line_length(in.fd, size);
  const std::int64_t need = first + nsnp * w;
  if (len < 1 || len - 1 < need) return false;
  bool open_end = false;
  if (!whole_lines(in.fd, size, len, ngen, open_end)) return false;

  // Runs of records of one read each; the threads take the runs in turn,
  // each record going to its own column, so the runs depend on the sizes
  // alone and the result on nothing else.
  const std::int64_t per_read = std::max<std::int64_t>(1, record_read_bytes / len);
  const std::int64_t runs = (ngen + per_read - 1) / per_read;
  const int nt = static_cast<int>(std::clamp<std::int64_t>(threads, 1, runs));
  const double* h = hundredths();
  std::atomic<std::int64_t> next{0};
  std::atomic<bool> failed{false};
  threads::run_threads(nt, [&](int) {
    std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(std::min(per_read, ngen) * len)]);
    for (std::int64_t q; !failed.load(std::memory_order_relaxed) && (q = next.fetch_add(1)) < runs;) {
      const std::int64_t k0 = q * per_read, r = std::min(per_read, ngen - k0);
      const bool ends_open = open_end && k0 + r == ngen;
      if (!read_at(in.fd, buf.get(), r * len - (ends_open ? 1 : 0), k0 * len)) {
        failed = true;
        return;
      }
      for (std::int64_t i = 0; i < r; ++i) {
        const std::int64_t k = k0 + i;
        const char* rec = buf.get() + i * len;
        const bool has_nl = !(ends_open && k == ngen - 1);
        // The record is one line, a '\n' or '\r' within a field is not a
        // number, and plain_record sees to the rest.
        if ((has_nl && rec[len - 1] != '\n') || !plain_record(rec, first, need, len - 1)) {
          failed = true;
          return;
        }
        double* x = m.col(k + 1);
        const char* f = rec + first;
        bool ok = true;
        for (std::int64_t j = 0; j < nsnp; ++j, f += w) {
          double v = 0;
          ok = ok && field_value(f, w, h, v) && genotype_value(v, missing);
          x[j] = v;
        }
        if (!ok) {
          failed = true;
          return;
        }
      }
    }
  });
  return !failed;
}

int_items leading_integers(std::string_view record, int want, std::int32_t* out) {
  int_items r;
  std::size_t p = 0;
  while (r.n < want) {
    while (p < record.size() && separator(record[p])) ++p;
    if (p >= record.size()) break;
    std::size_t e = p;
    while (e < record.size() && !separator(record[e])) ++e;
    std::string_view item = record.substr(p, e - p);
    if (!numtext::read_int_as(item, out[r.n])) {
      r.stopped_at = true;
      r.bad = std::string(item.substr(0, 40));
      break;
    }
    ++r.n;
    p = e;
  }
  return r;
}

void bad_input_line(std::string_view what, const std::string& file, std::int64_t line, const std::string& why) {
  genotypes::bad_record({.file_kind = what, .place = "line"}, file, line, why);
}

std::string base_name(std::string_view file) {
  std::string f = trimmed(std::string(file));
  std::size_t slash = f.rfind('/');
  return slash == std::string::npos ? f : f.substr(slash + 1);
}

// ================================================================ genotype layout

snp_layout analyse_first_record(std::string_view record, std::int64_t maxsnp, const std::string& file,
                                std::int64_t line) {
  const genotypes::FirstRecordRules rules{.limit = maxsnp, .real_values = true, .wording = kGeno};
  const snp_layout lay = genotypes::first_record_layout(record, rules, file, line);
  if (lay.real) {
    const std::string dash = "*" + std::string(68, '-') + "*";
    runtime::out_line("");
    say(dash);
    say("* CAUTION Real values for SNP content were found - Under Testing !!! *");
    say(dash);
    say(" Default assumption len of decimal part: 2  (Fx.2)");
    say(" First \"dot\" and total len", lay.dot, lay.w);
    runtime::out_line("");
  }
  return lay;
}

std::string reading_layout(char kind, const snp_layout& lay, std::int64_t maxsnp) {
  const std::string k = std::to_string(lay.p - 1);
  const std::string m = std::to_string(maxsnp);
  const std::string f = "f" + std::to_string(lay.w) + ".2)";
  std::string t;
  switch (kind) {
    case 'i': t = "(" + k + "x," + m + "i1)"; break;
    case 'r': t = "(" + k + "x," + m + f; break;
    case 'I': t = "(a" + k + "," + m + "i1)"; break;
    case 'a': t = "(a" + k + ")"; break;
    case 'R': t = "(a" + k + "," + m + f; break;
    default: break;
  }
  t.resize(std::max<std::size_t>(t.size(), 50), ' ');
  return t;
}

bool read_real_field(std::string_view field, double& value) {
  std::size_t b = field.find_first_not_of(' ');
  if (b == std::string_view::npos) return false;
  std::size_t e = field.find_last_not_of(' ');
  std::string t(field.substr(b, e - b + 1));
  std::size_t digits_from = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (t.find('.') == std::string::npos) {
    // Without a point the last two digits are the decimals.
    std::string d = t.substr(digits_from);
    if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    d.insert(0, std::string(d.size() < 3 ? 3 - d.size() : 0, '0'));
    d.insert(d.size() - 2, ".");
    t = t.substr(0, digits_from) + d;
  }
  const char* s = t.data();
  const char* end = t.data() + t.size();
  if (*s == '+') ++s;
  // from_chars takes no '+' but would take "inf" and "nan": only a sign,
  // digits and one point are a value here.
  if (s == end || (s != t.data() && *s == '-')) return false;
  for (const char* c = s; c != end; ++c)
    if (!((*c >= '0' && *c <= '9') || *c == '.' || (c == s && *c == '-'))) return false;
  auto r = std::from_chars(s, end, value, std::chars_format::fixed);
  return r.ec == std::errc() && r.ptr == end;
}

// ================================================================ steps

void exfile(const std::string& file) {
  const std::string name = trimmed(file);
  std::error_code ec;
  if (!std::filesystem::exists(name, ec))
    runtime::stop_text("Error in open \"" + name + "\" file not exist");
}

void identify_genotyped() {
  State& s = state();
  exfile(s.snpfile);
  exfile(s.snpfileid);
  const std::string xref = trimmed(s.snpfileid);
  units::Unit u;
  if (!u.open(xref, "r")) runtime::stop("cannot open", kXref.file_kind, "\"" + xref + "\":", std::strerror(errno));

  const int nanim = static_cast<int>(s.ped.rows());
  for (int a = 1; a <= nanim; ++a) s.ped(a, 4) = 0;
  int repeated = 0;
  s.ngen = 0;
  std::string line;
  while (u.read_line(line)) {
    // Blank lines are no records: record k names the genotype record k.
    if (genotypes::is_blank(line, free_format_blanks)) continue;
    std::int32_t a = 0;
    int_items r = leading_integers(line, 1, &a);
    if (r.n < 1)
      genotypes::bad_record(kXref, xref, s.ngen + 1, u.line_number(), "\"" + r.bad + "\" is not an animal number");
    if (a < 1 || a > nanim)
      genotypes::bad_record(kXref, xref, s.ngen + 1, u.line_number(),
                            "animal " + std::to_string(a) + " is outside 1 to " + std::to_string(nanim) +
                                ", the animals of the pedigree");
    ++s.ngen;
    if (s.ped(a, 4) != 0) {
      ++repeated;
      runtime::out_line(" Genotype repeated - level: " + std::to_string(a) + " - # of genotypes: " +
                        std::to_string(s.ngen) + " " + std::to_string(s.ped(a, 4)) + " ");
    } else {
      s.ped(a, 4) = s.ngen;
    }
  }
  u.close();
  runtime::out_line(" Number of Genotyped Animals: " + std::to_string(s.ngen));
  if (repeated > 0) stop("duplicated genotypes", repeated);

  s.genid.resize(s.ngen, 0);
  s.cgenid.resize(std::max(nanim - s.ngen, 0), 0);
  s.flaggen.resize(s.ngen, 0);
  int c = 0;
  for (int a = 1; a <= nanim; ++a) {
    int r = s.ped(a, 4);
    if (r > 0)
      s.genid(r) = a;
    else
      s.cgenid(++c) = a;
  }
}

void number_of_snp(const std::string& file, int& nsnp, int& first, int& width) {
  const State& s = state();
  genotypes::LineReader rd(trimmed(file), std::max(s.maxsnp, 1));
  std::string_view rec;
  snp_layout lay;
  if (genotypes::next_record(rd, rec)) lay = analyse_first_record(rec, s.maxsnp, trimmed(file), rd.line_number());
  nsnp = static_cast<int>(lay.nsnp);
  first = static_cast<int>(lay.p);
  width = static_cast<int>(lay.w);
}

namespace {

// The layout of the genotype file from its first record, the first line
// that is not blank (lrealsnp set), reported in three lines; stops when the
// record holds a '\r' (but its line end's) or a tab, has no marker or more
// than maxsnp characters of them.
snp_layout reported_layout(genotypes::LineReader& rd, const std::string& file) {
  State& s = state();
  std::string_view rec;
  genotypes::BlankLines blanks;
  if (!genotypes::next_record(rd, rec, &blanks))
    genotypes::bad_record(kGeno, file, 1, "the file holds no record" + blanks.note());
  const std::int64_t line = rd.line_number();
  // A '\r' or a tab first, which would mislead the layout: CR line ends
  // alone make the whole file one record, longer than maxsnp, and a tab
  // before the markers is no blank that could end the identifier field.
  if (const std::string why = genotypes::stray_byte(rec); !why.empty())
    genotypes::bad_record(kGeno, file, 1, line, why);
  const snp_layout lay = analyse_first_record(rec, s.maxsnp, file, line);
  s.lrealsnp = lay.real;
  if (lay.nsnp < 0)
    runtime::stop_text(" Number of SNPs greater than \"maxsnp\": " + std::to_string(s.maxsnp) +
                       ", or error in reading SNP file");
  if (lay.nsnp == 0)
    genotypes::bad_record(kGeno, file, 1, line,
                          "no marker after column " + std::to_string(lay.p - 1) +
                              " (the identifier must be followed by a blank within the first 50 columns)");
  runtime::out_line("    Column position in file for the first marker: " + std::to_string(lay.p));
  runtime::out_line("    Format to read SNP file: " + reading_layout(lay.real ? 'r' : 'i', lay, s.maxsnp));
  runtime::out_line("    Number of SNPs: " + std::to_string(lay.nsnp));
  return lay;
}

// Takes the codes (or values) of record k, on line `line`, which holds at
// least the characters that the layout needs, into its column; stops at
// the first bad one.
void take_record(std::string_view rec, const snp_layout& lay, std::int64_t k, std::int64_t line,
                 const std::string& file) {
  State& s = state();
  const std::int64_t first = lay.p - 1;
  const std::int64_t nsnp = lay.nsnp;
  const char* src = rec.data() + first;
  if (!lay.real) {
    const std::int64_t bad = genotypes::decode_codes(src, nsnp, s.codes.col(k));
    if (bad >= 0)
      genotypes::bad_record(kGeno, file, k, line,
                            "SNP " + std::to_string(bad + 1) + " (column " + std::to_string(first + bad + 1) +
                                ") holds " + genotypes::show_char(src[bad]) + ", not a code 0, 1, 2 or 5");
    return;
  }
  const double missing = s.missingsnp;
  const double* h = hundredths();
  double* x = s.m.col(k);
  for (std::int64_t j = 0; j < nsnp; ++j) {
    const char* f = src + j * lay.w;
    double v = 0;
    const bool number = field_value(f, lay.w, h, v);
    if (!number || !genotype_value(v, missing))
      genotypes::bad_record(kGeno, file, k, line,
                            "SNP " + std::to_string(j + 1) + " (columns " + std::to_string(first + j * lay.w + 1) +
                                " to " + std::to_string(first + (j + 1) * lay.w) + ") holds \"" +
                                std::string(f, static_cast<std::size_t>(lay.w)) + "\", " +
                                (number ? "outside 0 to 2 and not the missing code " + std::to_string(s.missingsnp)
                                        : std::string("not a number")));
    x[j] = v;
  }
}

// After the need characters of the layout record k holds only blanks, up to
// the end of the line also where the reader cut it (cut): a record that
// goes on past the layout stops the run rather than lose what follows.
void check_tail(genotypes::LineReader& rd, std::string_view rec, bool cut, std::int64_t need,
                const std::string& file, std::int64_t k, std::int64_t line) {
  const std::string_view tail = rec.substr(static_cast<std::size_t>(need));
  const std::size_t text = tail.find_first_not_of(' ');
  if (text == std::string_view::npos && !cut) return;
  // What the record shows is taken before the rest of a cut line is read,
  // which ends the view.
  const std::size_t last = rec.find_last_not_of(' ');
  std::int64_t length = last == std::string_view::npos ? 0 : static_cast<std::int64_t>(last) + 1;
  const std::string shown = text == std::string_view::npos ? "" : std::string(tail.substr(text, 20));
  const genotypes::LineRest rest = rd.rest();
  if (rest.text_from >= 0) length = rest.text_end;
  if (!shown.empty()) longer_record(file, k, line, length, need, shown, need + static_cast<std::int64_t>(text));
  if (rest.text_from >= 0) longer_record(file, k, line, length, need, rest.text, rest.text_from);
}

// Reads the records of the genotype file one by one from its start, each
// checked: stops at the first bad record, and when the file holds more or
// fewer records than the cross-reference file has animals.
void read_by_records(genotypes::LineReader& rd, const snp_layout& lay, const std::string& file) {
  const State& s = state();
  const std::int64_t ngen = s.ngen;
  const std::int64_t need = lay.p - 1 + (lay.real ? lay.nsnp * lay.w : lay.nsnp);
  rd.rewind();
  // Record k is the k-th line that is not blank.
  std::int64_t k = 0;
  std::string_view rec;
  genotypes::BlankLines blanks;
  while (genotypes::next_record(rd, rec, &blanks)) {
    const bool cut = rd.cut();
    const std::int64_t line = rd.line_number();
    // A '\r' anywhere but at the line end, or a tab, also in the identifier
    // field, which is not read, or in a line otherwise blank.
    if (const std::string why = genotypes::stray_byte(rec); !why.empty())
      genotypes::bad_record(kGeno, file, k + 1, line, why);
    if (++k > ngen)
      genotypes::bad_record(kGeno, file, k, line,
                            "more records than the " + std::to_string(ngen) +
                                " animals of the cross-reference file \"" + trimmed(s.snpfileid) + "\"");
    if (static_cast<std::int64_t>(rec.size()) < need)
      genotypes::bad_record(kGeno, file, k, line,
                            std::to_string(rec.size()) + " characters, fewer than the " + std::to_string(need) +
                                " that the layout of the first record needs");
    take_record(rec, lay, k, line, file);
    check_tail(rd, rec, cut, need, file, k, line);
  }
  // Where a blank line stands for a record, the count falls short: the
  // message names the blank lines passed over.
  if (k < ngen)
    genotypes::bad_record(kGeno, file, k + 1,
                          "missing: the file ends after " + std::to_string(k) +
                              " records, and the cross-reference file \"" + trimmed(s.snpfileid) + "\" lists " +
                              std::to_string(ngen) + " animals" + blanks.note());
}

}  // namespace

void read_genotypes(setup_work& w) {
  State& s = state();
  const std::string file = trimmed(s.snpfile);
  runtime::out_line("");
  runtime::out_line(" Reading SNP file");

  genotypes::LineReader rd(file, std::max(s.maxsnp, 1));
  const snp_layout lay = reported_layout(rd, file);
  s.nsnp = static_cast<int>(lay.nsnp);
  s.snpcol = static_cast<int>(lay.p);
  s.snpwidth = static_cast<int>(lay.w);
  const std::int64_t nsnp = lay.nsnp;
  const std::int64_t ngen = s.ngen;
  w.ibuf.resize(nsnp);
  w.rbuf.resize(nsnp);
  w.pscale.resize(nsnp);
  w.wsnp.resize(nsnp);
  w.denom.resize(ngen);
  s.allelefreq.resize(nsnp);
  if (lay.real) {
    s.codes.clear();
    s.m.resize(nsnp, ngen);
  } else {
    s.m.clear();
    allocate_codes(s.codes, nsnp, ngen);
  }

  const float t0 = seconds();
  const std::int64_t first = lay.p - 1;  // 0-based start of the markers
  // Records of one length are read in parallel; any other file, or one with
  // a bad record, is read record by record, which stops at the first bad
  // record.
  std::error_code size_error;
  const auto bytes = static_cast<std::int64_t>(std::filesystem::file_size(file, size_error));
  const int threads = size_error ? 1 : genotype_reading_threads(bytes);
  const bool done =
      !size_error && (lay.real ? read_fixed_values(file, first, nsnp, lay.w, s.missingsnp, s.m, threads)
                               : read_fixed_codes(file, first, nsnp, s.codes, threads));
  if (!done) read_by_records(rd, lay, file);
  const float t1 = seconds();

  runtime::out_line("    Number of Genotyped animals: " + std::to_string(ngen));
  std::string t = "    Reading SNP file elapsed time: ";
  layout::put_f(t, static_cast<double>(t1 - t0), 0, 2);
  runtime::out_line(t);
}

}  // namespace genomic
