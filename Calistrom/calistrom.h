// Calistrom: inbreeding coefficients of a pedigree by the recursive method
// (with or without stored relationship coefficients) or the method of
// Meuwissen and Luo, unknown parents replaced by year-of-birth groups whose
// average inbreeding is re-estimated over rounds, and mating lists of sires
// against dams.
//
// Units: options.cpp (command line), pedin.cpp (pedigree file, record
// formats, sire and dam lists), order.cpp (pedigree array and order of the
// animals, numbered by the pedigree module), inbreed.cpp (recursive
// methods, groups, coefficient files, the pedigree module's
// Meuwissen and Luo), matings.cpp (mating lists), run.cpp (the run).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/hash_db.h"
#include "sparse/sparsem.h"

namespace Calistrom {

constexpr int idlen = 20;              // length of an identifier
constexpr float minus1 = -1.0f;        // stored for a relationship of exactly 0
constexpr int max_year_span = 10000;   // most years from the first to the last group

// What to do instead, after the message of a table of relationship
// coefficients that would not fit in memory: of method 2, and of the
// mating lists.
inline constexpr const char* method2_memory_advice =
    " --method 2 keeps the relationship coefficients in this table: use --method 3 (Meuwissen and Luo), "
    "which keeps no table\n";
inline constexpr const char* mating_memory_advice =
    " The mating lists keep the relationship coefficients of each sire with all the dams: use a shorter "
    "list of dams\n";

// Settings of one run, set by defaults_and_checks.
struct Settings {
  std::string arch;                    // pedigree file name
  int method = 1;                      // 1 recursive, 2 recursive with memo, 3 Meuwissen and Luo
  bool lyob = false;                   // records carry a year of birth; groups by year
  bool memory = false;                 // relationship coefficients kept in a sparse table
  bool lml = false;                    // Meuwissen and Luo
  int niter = 1;                       // maximum number of rounds of the group averages
  int ngen = 3;                        // years subtracted to estimate a parent's year of birth
  int mngen = 0;                       // a parent not older than this many years is removed
  int xff = 1;                         // 1 free-format records, 0 the user's layout
  std::string xfmt;                    // the user's record layout
  std::string sirefile = " ";          // sire list file
  std::string damfile = " ";           // dam list file
  bool mating = false;                 // mating mode
  bool inball = true;                  // whole-pedigree computation
};

// One entry of the pedigree array: sire, dam, order value, group.
struct PedEntry {
  int s = 0;    // sire number; 0 unknown; -g the group of an unknown sire
  int d = 0;    // dam number; the same
  int ord = 0;  // order value: year of birth or parents-first position
  int grp = 0;  // year-of-birth group, 0 without "--yob"
};
using PedArray = std::vector<PedEntry>;  // animals 0..n, entry 0 all zeros

// A coefficient of relationship still waiting for the terms of a parent's
// pair (the recursion runs on a stack of these in the heap): x is the
// animal taken into its parents, y the other member of the pair; y == x is
// the relationship of x with itself, 1 + its inbreeding, from the pair of
// its parents.
struct PairFrame {
  int x = 0;
  int y = 0;
  float first = 0.0f;  // the term of x's sire, once known
  int asked = 0;       // terms asked for: 0, 1 (the sire's) or 2 (the dam's)
};

// A parsed record layout of "--fmt": A, I, X and T items.
struct FmtItem {
  char kind;  // 'A', 'I', 'X' or 'T'
  int w;      // width (A: 0 = the identifier's length), skip count, or column
};
struct RecordFormat {
  std::vector<FmtItem> items;
};

// State of the run (program-level variables), reached through state().
struct State {
  Settings set;
  hash_db::db_hash db;                 // pedigree record table
  int nrec = 0;                        // records read
  int nanim = 0;                       // animals (highest sequence number)
  int minyob = 9999, maxyob = 0;       // smallest and largest year of birth
  int ngroups = 0;                     // number of year-of-birth groups
  PedArray ped;                        // pedigree array
  std::vector<float> f;                // inbreeding by animal number (0..n)
  bool f_by_position = false;          // f holds method-3 coefficients by position
  std::vector<float> avginb, avginbn;  // group averages (0..G)
  std::vector<int> navg, ayob;         // group counts (0..G)
  std::string solname, avgname;        // coefficient and group-average file names
  // Relationship coefficients of pairs of different animals already
  // computed (method 2 and the mating lists); minus1 stands for 0.
  sparsem::sparse_hashm memo;
  // Stack of the relationship recursion, reserved once for the deepest
  // line of the pedigree (size_recursion).
  std::vector<PairFrame> pairs;
  int generations = 0;                 // longest line of the pedigree, 0 before size_recursion
  // Pairs opened by the relationship recursion (cffa, cffam and their
  // callers) since the start of the run: the work that method1_cost
  // foresees for a round of method 1.
  i64 pairs_opened = 0;
  // The line of method 1 that advises the other methods, once a run:
  // before the rounds where method1_cost foresees a slow round, else from
  // the clock of the round that reaches slow_seconds (CPU seconds since
  // round_start); the recursion of method 1 reads that clock as its pairs
  // go, and where pairs_opened passes clock_at (0: no round of method 1).
  bool advised = false;
  float slow_seconds = 30.0f;
  float round_start = 0.0f;
  i64 clock_at = 0;

  void reset() { *this = State(); }  // back to the start of a run
};
State& state();

// ---- options.cpp
void usage(const std::string& message, bool stop = false);
void exfile(const std::string& name);
void defaults_and_checks(State& st, const std::vector<std::string>& args);
RecordFormat parse_record_format(const std::string& text, bool lyob, bool& ok);

// ---- identifiers
std::string unknown_id();                      // 20 blanks
std::string fit_id(std::string_view s);        // cut or blank-pad to 20
bool is_unknown_id(std::string_view s);        // only blanks and zeros

// ---- pedin.cpp
struct PedRecord {
  std::string anim, sire, dam;
  int yob = 0;
};
// Splits a free-format line into values (blanks or commas between values,
// quoted texts); returns false when the line holds no value at all.
bool split_free(std::string_view line, std::vector<std::string>& values);
// Reads one record from a line; returns false for a line without values
// (free format only). Stops naming the file and line on a faulty record.
bool parse_record(const State& st, const RecordFormat& fmt, std::string_view line,
                  const std::string& file, long lineno, PedRecord& rec);
void readlineped_announce(const State& st);
void load_pedigree(State& st);
void read_mating_lists(State& st);

// ---- order.cpp
void preren(State& st);

// ---- inbreed.cpp
void layout_groups(State& st);
void assign_group_codes(State& st);
// Finds the longest line of ancestors of the pedigree array and reserves
// the recursion's stack for it; stops naming the generations and the
// bytes when that memory is not there. Once per run.
void size_recursion(State& st);
// The pairs that one round of method 1 opens in its recursion, which
// keeps no relationship: the sum, over the animals with both parents
// known, of the pairs opened for the relationship of the parents, a pair
// of an animal with itself counted as one (its own inbreeding is the term
// of that animal). The animals are counted exactly in number order, each
// pair worked out once in a table of at most max_pairs pairs (16 bytes a
// slot, twice as many slots: 8 MiB by default). When the table is full,
// the animals left are estimated: about max_probes random descents of
// their recursion (probes), drawn in proportion to a bound of each
// animal's pairs (the deep animals many times, the shallow a sample), each
// taking a term of a pair with a chance in proportion to the tree of
// ancestors of its animal, so that a long line under a small term is
// followed; in a random order until max_steps pairs have been descended.
// Counts past method1_most_pairs stay there.
inline constexpr double method1_most_pairs = 1e30;
struct Method1Cost {
  double pairs = 0.0;   // pairs opened in a round (estimated when !complete)
  bool complete = true; // every animal counted exactly
  int counted = 0;      // animals counted exactly (with both parents known)
  int left = 0;         // animals left to the estimate
  int sampled = 0;      // probes drawn for them (an animal may have several)
  int probed = 0;       // probes made (descents)
  i64 descended = 0;    // pairs on their paths
};
Method1Cost method1_cost(const State& st, i64 max_pairs = i64(1) << 18, i64 max_steps = i64(1) << 24,
                         i64 max_probes = i64(1) << 17);
// Pairs opened in a round of method 1 from which the rounds start with
// the line that advises the other methods. Measured here, a pair of the
// recursion costs 1.7 to 5.6 ns on deep pedigrees (2.1 to 2.6 ns on lines
// of full sibs and sire lines after a shallow mass) and up to 14 ns on
// shallow pedigrees of millions of animals: 5e9 pairs are 8 to 30 s a
// round, so that no round of a few seconds gets the line; a round that the
// count does not foresee gets it from its clock (State::slow_seconds).
inline constexpr double method1_slow_pairs = 5e9;
// Prints the line that advises method 2 or method 3 over method 1, with
// what makes method 1 slow here (the pairs of a round, or the seconds a
// round has run), once a run.
void method1_advice(State& st, const std::string& why);
float cffa(State& st, int a, int b);
float inbrec(State& st, int i);
// The same with the coefficients of pairs of different animals kept in a
// sparse hash matrix: the same values, each pair computed once.
float cffam(State& st, int a, int b);
float inbrec_m(State& st, int i);
// Empties the kept pairs for the mating lists; from then on the table grows
// without reporting it.
void reset_memo(State& st);
void trim_memo(State& st);  // empties the kept pairs of a table of 2^24 slots 40 % full
void recursive_rounds(State& st);
void meuw(State& st);
void write_solinb(State& st);
void f_to_animal_order(State& st);

// ---- matings.cpp
void mating_lists(State& st);

// ---- run.cpp
void run(const std::vector<std::string>& args);

}  // namespace Calistrom
