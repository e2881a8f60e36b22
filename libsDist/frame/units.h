// Numbered text units, as the library and the programs address their open
// files: the numbers in one place, the unit of a number (a file read, an
// output file written through frame/outfile, or standard output), and the
// closing of them all at a run's end (completed) or at a stop (discarded).
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace outfile { class OutFile; }

namespace units {

// Numbers of the units the library and the programs address, in one place.
inline constexpr int unit_stdout = 6;             // standard output
inline constexpr int unit_parameters = 40;        // parameter file, open for the whole run
inline constexpr int unit_relationship_base = 50; // + k: see unit_relationship
inline constexpr int unit_ordering = 99;          // ordering file of the sparse package
// Relationship file of the random group whose first effect is k.
constexpr int unit_relationship(int k) { return unit_relationship_base + k; }
// The inbreeding program's result files.
inline constexpr int unit_average_inbreeding = 31;  // averages by year of birth
inline constexpr int unit_inbreeding_solutions = 32;
inline constexpr int unit_mating_list = 33;
inline constexpr int unit_mating_list_csv = 34;
// The genomic setup's files: its pedigree, cross-reference and genotype
// readers share one unit, and each quality-control report has its own.
inline constexpr int unit_freqcount = 500;
inline constexpr int unit_readfile = 20;
inline constexpr int unit_callrate = 501;
inline constexpr int unit_callrate_a = 502;
inline constexpr int unit_gen_call_rate = 503;
inline constexpr int unit_highcorr = 504;
inline constexpr int unit_conflicts = 505;
inline constexpr int unit_conflicts_all = 506;
inline constexpr int unit_ostervand = 507;
inline constexpr int unit_plink = 508;
inline constexpr int unit_removed = 509;
inline constexpr int unit_map = 510;
inline constexpr int unit_diag_g = 456;  // "DiagGOrig.txt"
// The sampler's files.
inline constexpr int unit_sampler_data = 11;       // data file, open for the whole run
inline constexpr int unit_gibbs_samples = 12;      // "gibbs_samples"
inline constexpr int unit_all_solutions = 13;      // "all_solutions"
inline constexpr int unit_final_solutions = 14;    // "final_solutions"
inline constexpr int unit_loglik = 15;             // "fort.99", log-likelihood of each stored round
// A number no library routine or program uses, for a caller's own passing
// file (the tests' files).
inline constexpr int unit_scratch = 30;

// A numbered text file, as the library addresses its open files.
class Unit {
 public:
  Unit();
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  // mode "r", "w" or "a". Returns false (errno telling why) when the file
  // cannot be opened. A "w" file is written under a temporary name and
  // replaces the file of its name only when closed; "a" appends in place.
  // Every write to a file is checked: a failure stops the run.
  bool open(const std::string& name, const char* mode);
  // Closes; an output file is completed (a failure stops the run).
  void close();
  // Closes without completing: an output file is dropped, the file under
  // its name is left as it was.
  void discard();
  // Back to the first line; an output file starts again empty.
  void rewind();
  bool is_open() const;
  // Number of the line last read (1 after the first read_line; 0 after
  // open or rewind): for messages that name the file and the line.
  long line_number() const { return line_no_; }
  const std::string& name() const { return name_; }

  // Reads the next line without its '\n' (a '\r' is kept). Returns false at
  // end of file or on a read error. Lines of any length are read whole, NUL
  // bytes included: a NUL byte stays in its word, where the reader's check
  // of the field names it, and never ends the line or joins it to the next.
  bool read_line(std::string& line);
  // Writes text as it stands / as a line.
  void write(std::string_view text);
  void write_line(std::string_view line);
  void flush();
  // The file read (or standard output); null for an output file.
  std::FILE* file() { return f_; }
  // The output file ("w" or "a"); null for any other unit.
  const outfile::OutFile* output() const { return out_.get(); }

 private:
  // Bytes of the file as read_line takes them (chunk_size), every byte past
  // those of the last read '\n' (see read_line).
  static constexpr std::size_t chunk_size = 4096;
  std::unique_ptr<char[]> chunk_;
  std::FILE* f_ = nullptr;
  std::unique_ptr<outfile::OutFile> out_;  // an output file
  bool owned_ = false;
  long line_no_ = 0;
  std::string name_;
  friend Unit& unit(int);
};

// The units of the process by number.
struct State {
  std::map<int, std::unique_ptr<Unit>> units;

  // Closes every unit and forgets them all.
  void reset();
};
State& state();

// The unit with the given number (created closed on first use;
// unit_stdout is standard output).
Unit& unit(int number);
// Opens a unit on a file; stops with a message naming the file when it
// cannot be opened.
Unit& open_unit(int number, const std::string& name, const char* mode);
void close_unit(int number);
// Closes every unit, completing output files (the normal end of a run).
void close_all_units();
// Closes every unit and discards every output file not yet completed (the
// end of a run that stopped).
void discard_all_units();

}  // namespace units
