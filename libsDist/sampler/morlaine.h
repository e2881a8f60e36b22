// The threshold-model Gibbs sampler: one run state shared by every step of
// the run (counters, option variables, thresholds, records in memory, the
// data part of the equations) and the procedures of the run's start: the
// option reader, the model checks, the threshold set-up, the counting and
// loading passes over the data file and the decoding of one record.
//
// The program that differs only in its option reader, its liability draw
// and its round (the variant that holds residual variances at 1) runs the
// same frame with its own procedures in a Variant; nothing else is copied.
//
// Needs: model, textop (parameter file and OPTION lookup), sparsem (hash
// and compressed-row matrices), gibbs (equation helpers), prob and ranlib
// (seeds), genomic (its option reader), runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/matrix.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "sparse/sparsem.h"

namespace Morlaine {

// Units of the sampler's files.
inline constexpr int unit_data = units::unit_sampler_data;
inline constexpr int unit_gibbs_samples = units::unit_gibbs_samples;
inline constexpr int unit_all_solutions = units::unit_all_solutions;

// Thresholds of one table: row k (categorical trait), threshold 0..maxcat.
struct ThresholdTable {
  Mat<double> m;  // (ntr, maxcat + 1); threshold j of trait k at m(k, j + 1)
  void resize(i64 ntr, i64 maxcat) { m.resize(ntr, maxcat + 1); }
  double& operator()(i64 k, i64 j) { return m(k, j + 1); }
  double operator()(i64 k, i64 j) const { return m(k, j + 1); }
};

struct RecordRing;  // the ring of the record pass's chunks (morlaine_round.cpp)

// The run state. Arrays are indexed from 1 (thresholds from 0).
struct State {
  // ------------------------------------------------ counters
  int NSAMPLES = 0;     // rounds to run
  int BURNIN = 0;       // rounds up to this number are never stored
  int NINT = 1;         // store every NINT-th round
  int NCONT = 0;        // rounds of the run this one continues
  int ROUND = 0;        // current round
  i64 NREC = 0;         // records of the data file
  i64 NLEVTOT = 0;      // levels of all effects
  i64 NEQ = 0;          // equations: traits x NLEVTOT
  int RECLEN = 0;       // largest data column the model names
  int MAXCAT = 0;       // most categories of a categorical trait
  double WEIGHT = 1.0;  // weight of the current record
  i64 NREC_MISSING = 0; // records with a missing trait
  float t1 = 0;         // CPU seconds at the start of the rounds

  // ------------------------------------------------ options
  Vec<int> CAT;         // (ntrait) categories, 0 = linear
  int NTHR = 0;         // categorical traits
  Vec<int> NCENSOR;     // (NTHR) censoring limit, 10 by default
  Vec<char> CENSOR;     // (NTHR) censored trait
  int SEED1 = 0, SEED2 = 0;
  // (ntrait) RESID(t) = 1: the residual variance of trait t is held at 1.
  // Morlaine reads one value for all traits (the liabilities of every
  // categorical trait are scaled); Morlaineb one value per trait.
  Vec<int> RESID;
  bool BINARY = false;  // some trait has RESID = 1 (Morlaineb: held residual draws)
  bool CONT = false;    // continuation run
  Vec<int> NDB;         // (neff + 1) degrees of belief; last = residual
  std::string STORE;    // first value of "fixed_var" / "solution"
  Vec<int> NSOL;        // (neff) effects whose solutions are stored
  int NSOL_COUNT = 0;   // entries used in NSOL
  bool FIXED_VAR = false;
  bool KEEP_SOL = false;
  int MIS = 0;          // missing-observation code
  double DUMMY_SOL = 1.0, DUMMY_R = 1.0;  // the throw-away draw before seeds

  // ------------------------------------------------ thresholds
  Vec<int> THR;         // (NTHR) trait of the k-th categorical trait
  Vec<int> NCAT;        // (NTHR) its categories
  // (NTHR) categories + censoring limit: the finite outer bound ("infinity";
  // the name INFINITY is taken by the standard library's macro)
  Vec<double> INFTY;
  Vec<int> MTHR;        // (NTHR) first drawn threshold
  Vec<int> CAT_Y;       // (NTHR) category code of the current record
  ThresholdTable TI, FIXED_TI, SUMTI, SSTI;
  Vec<double> NEWTI;    // (MAXCAT + 1) one trait's thresholds, NEWTI(j + 1) = threshold j
  Mat<double> LOWER_MAX, UPPER_MIN;  // (NTHR, MAXCAT)
  double LBOUND = 0, UBOUND = 0;
  // (NTHR) Rounds after the burn-in in which some record's liability in an
  // outer category had its conditional mean within one residual SD of the
  // trait of the outer bound (or past it), the first such round, the flag of
  // the round being run with the mean farthest out in it and the residual SD.
  // A chain that sits there drifts where the posterior is improper: the run
  // says so (note_liability_bounds; BOUND_TOLD: the round it said so, 0 not yet).
  Vec<int> AT_BOUND, AT_BOUND_FIRST, BOUND_TOLD;
  Vec<char> BOUND_ROUND;
  Vec<double> BOUND_MEAN, BOUND_SD;
  // (NTHR) The bound's cut of a proper posterior: in a round after the
  // burn-in, CUT_SUM adds each liability's share of its conditional mass in
  // its outer category that lies beyond the outer bound, CUT_N counts those
  // liabilities; CUT_SHARE is the last such round's mean share. A round
  // whose mean share is cut_share or more counts in CUT_ROUNDS (the first in
  // CUT_FIRST); the run says so at CUT_TOLD (note_liability_bounds).
  Vec<double> CUT_SUM, CUT_SHARE, CUT_SD;
  Vec<i64> CUT_N;
  Vec<int> CUT_ROUNDS, CUT_FIRST, CUT_TOLD;

  // ------------------------------------------------ equations and sums
  Vec<i64> SUMNLEV;     // (neff) levels of all earlier effects
  Vec<double> XY, XYOLD, SOL, SOLS, SOL2;  // (NEQ)
  Vec<Mat<double>> SUMG, SSG;  // (neff) 50 x 50 each
  Mat<double> SUMR, SSR;       // (ntrait, ntrait)
  Mat<double> ORIG_R;          // starting residual matrix
  Vec<Mat<double>> ORIG_G;     // starting group matrices (empty without groups)
  Vec<Mat<double>> G_EXTRA;    // (neff) 50 x 50 extra diagonal terms
  Vec<char> ESTIMATED;         // (neff) group matrix sampled
  Vec<int> NPED, DF_RANDOM;    // (neff)
  // (neff) inverse relationship matrix of each random group, at its first
  // effect: upper storage, and compressed rows with both triangles
  Vec<sparsem::sparse_hashm> AINV;
  Vec<sparsem::sparse_ija> AINV_IJA;
  // Side of the off-diagonal elements of the user matrices of the run:
  // 0 undecided, 1 upper (row below column), 2 lower.
  int USR_TYPE = 0;
  sparsem::sparse_hashm XX;    // data part while loading
  sparsem::sparse_ija XX_IJA;  // data part, both triangles
  i64 XX_NNZ = 0;              // elements XX held
  Vec<Mat<i64>> POINT_DIAG;    // (neff) at the first effect of each block group

  // ------------------------------------------------ sampler files
  // Length and 64-bit FNV-1a hash of the bytes of a file as the run wrote
  // it: "last_solutions" carries those of the run's "gibbs_samples",
  // "fort.99" and "binary_final_solutions" (every file a continuation reads
  // back beside it), so that a continuation tells them from another run's.
  struct FileDigest {
    std::uint64_t bytes = 0, hash = 14695981039346656037ull;
    void add(std::string_view text) {
      for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
      bytes += text.size();
    }
    bool operator==(const FileDigest&) const = default;
  };
  FileDigest SAMPLES_DIGEST, LOGLIK_DIGEST, FINAL_DIGEST;
  Vec<float> WK;               // (T) threshold list of the last sample
  bool SAMPLES_FIRST = true;   // header of "gibbs_samples" still to write
  // Stored rounds counted as they run (a continuation starts from the
  // samples of the earlier runs): the divisor of every posterior mean.
  int NKEPT = 0;
  // Bytes at the start of "fort.99" that a continuation keeps (the lines
  // it read back); a fresh run keeps none.
  std::uint64_t LOGLIK_KEEP = 0;
  // Round of the last sample in the earlier run's "gibbs_samples" (0: it
  // holds none; -1: not read), for the messages that tell which file holds
  // which round.
  int SAMPLES_LAST = -1;

  // ------------------------------------------------ records
  // Records in memory: value columns (traits, covariables, weight) as
  // single-precision numbers, level columns (cross-classified levels,
  // nesting levels) as exact integers; a column used both ways is held in
  // both tables. Record r is column r of each table.
  Vec<int> VALUE_COL;          // (RECLEN) row of a column in MEM_DATA, 0 = none
  Vec<int> LEVEL_COL;          // (RECLEN) row of a column in MEM_LEVEL, 0 = none
  Vec<char> WHOLE_COL;         // (RECLEN) 1: a level or a category, a whole number
  Mat<float> MEM_DATA;         // (value columns, NREC)
  Mat<std::int32_t> MEM_LEVEL; // (level columns, NREC)
  Mat<float> NEW_Y;            // (ntrait, NREC) completed trait values
  Vec<float> INDATA;           // (RECLEN) values of the current record
  Vec<i64> INLEVEL;            // (RECLEN) levels of the current record
  Vec<float> Y, Y_ORIG;        // (ntrait)
  Vec<double> E;               // (ntrait)
  Mat<i64> ADDRESS;            // (neff, ntrait) equation of each effect
  Mat<double> WEIGHT_COV;      // (neff, ntrait) its coefficient

  // ------------------------------------------------ rounds
  Vec<char> OBSERVED;          // (ntrait) trait observed in the current record
  Vec<char> KNOWN;             // (ntrait) observed or already drawn in this record
  double MEAN_E = 0, VAR_E = 0;  // conditional residual mean and variance of one trait
  Vec<double> FIT;             // (ntrait) fitted values of the current record
  // The residual SD a liability is divided by, sqrt(R(t, t)), and the R(t, t)
  // it is the root of: taken again only when R(t, t) is another value.
  std::vector<double> SCALE_R, SCALE_SD;
  double ROOT_OF = 1, ROOT_W = 1;  // a record's weight and its root, kept for the next
  Vec<Mat<double>> GINV;       // (neff) inverse of each group's matrix plus G_EXTRA
  double LOGL = 0;             // log-likelihood of the round
  double DBAR = 0;             // sum over stored rounds of -2 LOGL
  // Records from which a round's second half takes a second processor: the
  // location effects' normal deviates made ahead, the draws of the groups'
  // (co)variances beside the residual pass (gibbssub_with).
  i64 BESIDE_NREC = 20000;
  // Conditioning of one trait on a set of others depends on R only: kept
  // per trait and set within a round, dropped when R changes.
  struct Conditioning {
    std::uint64_t set = 0;
    bool repaired = false;     // the block of the set was repaired
    Vec<int> idx;              // traits of the set, increasing
    Vec<double> b;             // regression coefficients
    double var = 0;            // conditional variance
  };
  std::vector<std::vector<Conditioning>> COND;  // (ntrait) per trait

  // ------------------------------------------------ the record pass on two threads
  // The pass over the records runs in two stages where a second processor
  // is there (machine::usable_cpus() >= 2), the thread is granted and the
  // data file has pipeline_records records or more: a second thread makes
  // what a record's draws need without a random number, pipeline_chunk
  // records at a time (RecordPreparer, PreparedChunk), the calling thread
  // the draws and sums in record order (record_pass). The results are the
  // same to the last bit either way.
  i64 pipeline_records = 20000;
  int pipeline_chunk = 1024;
  // Records of the run drawn from prepared chunks (a figure for the tests),
  // and a test's stand-in for a failure of the second thread: it fails as
  // it comes to this record (0: never).
  i64 pipeline_prepared = 0;
  i64 pipeline_fail_at = 0;
  // A test's setting: the calling thread waits for every chunk the second
  // thread may still prepare, where it would claim the chunks that thread
  // has not come to (so which records are prepared depends on the model
  // alone, not on when the threads run).
  bool pipeline_patient = false;
  std::shared_ptr<RecordRing> pipeline;  // the ring of chunks, kept across rounds

  // The run's second thread, which takes the round's work beside the
  // calling thread in turn (the record pass's first stage, the location
  // effects' deviates, the groups' draws): started as the first of them
  // asks for it (companion()), ended at the run's end and by reset().
  std::unique_ptr<threads::Companion> companion;

  void reset();
};
// The run's second thread, started (fitted to the limits once, for work
// that calls the BLAS library) as it is first asked for: nullptr where it
// was refused, or its start fails for want of memory.
threads::Companion* companion();
// The run state (inline: the passes over the records reach it for every
// record).
inline State& state() { return runtime::instance<State>(); }

// The procedures in which the two sampler programs differ.
struct Variant {
  std::string_view version;          // first line of the model print
  void (*defaults_and_checks)();     // option reader
  void (*liability)();               // liabilities of one record (rounds)
  void (*gibbssub)();                // second half of a round
  std::string_view start = "* Start morlaine........";  // text of the start line
  // Checks after every option reader (the genomic one too), before the
  // data file is opened; none in Morlaine.
  void (*after_options)() = nullptr;
  // The liability step is draw_liabilities(scale) with this scale (1 or
  // 0), which the record pass may run on two threads; -1: a step of its
  // own, run on the calling thread only.
  int liability_scale = -1;
};
// Morlaine's own procedures.
const Variant& variant();

// The whole run with the variant's procedures: start_run (everything up
// to "* Start Gibbs iteration"), one_round for ROUND = NCONT+1 ..
// NCONT+NSAMPLES, end_run (the timing lines and the end block).
void run(const Variant& v);
void start_run(const Variant& v);
void end_run(const Variant& v);

// A line with the text followed by the date and time of day.
void mydate_and_time(std::string_view text);

// A stored round: past the burn-in and a multiple of NINT. Every sum and
// every written sample uses this one test.
bool stored_round(int round);
// Samples kept: the stored rounds counted (NKEPT), never computed from
// NSAMPLES, BURNIN and NINT (that formula is one short when BURNIN is not
// a multiple of NINT).
int nkept();

// Steps of the run, in their order (each after the model is read):
// CAT, NSOL, NDB, RESID created and zeroed;
void option_arrays();
// NLEVTOT, NEQ, RECLEN with its line, the sums, the data file counted and
// the tables of the records and equations created;
void data_tables();
// SUMNLEV;
void sum_levels();
// the model checks, the loading pass, XX_IJA and their lines.
void data_part();

// ------------------------------------------------ options and model checks

// The option reader: every option in its order, "residual" read by the
// procedure given (Morlaine reads one integer).
void read_options(void (*residual)());
void defaults_and_checks();  // read_options(residual_option)
void residual_option();      // "residual": one integer into every RESID(t)
// The values of one OPTION line: their count (-1 when the option is
// absent), their texts (at most 90 values, each cut to 20 characters) and
// the parameter-file line they stand on.
struct OptionValues {
  std::string name;
  int n = -1;
  long line = 0;
  Vec<std::string> xc;    // the values cut to 20 characters
  Vec<std::string> full;  // the values as written (up to 50 characters)

  // Value k as a whole number of the 4-byte range, or a real; any other
  // text stops the run naming the parameter file, the OPTION line, the
  // value's field on it and its text.
  int whole(int k) const;
  double real(int k) const;
};
OptionValues option_texts(std::string_view name);

void check_param_gibbs();

// ------------------------------------------------ thresholds
void setup_thresholds();

// ------------------------------------------------ relationship inverses
// For every effect by its random type: AINV (upper storage), NPED,
// DF_RANDOM, and AINV_IJA where DF_RANDOM > 0; the single-step genomic
// block for the first pedigree effect when the H method is 3; the line
// "finished peds in". Relationship files are read from their units
// (units::unit_relationship(e)) from the start.
void relationships();
void add_g_diag(int e);
void add_g_add(int type, int e);
void add_g_domin(int e);
// mode "inv": the file holds the relationship matrix, inverted here.
void add_g_usr(int e, std::string_view mode);

// ------------------------------------------------ data
// Data record length.
void record_length();
// Which columns are held as values and which as levels; creates the
// tables of the records in memory.
void record_columns();
// Opens the data file and counts its lines.
void count_records();
// Loads every record, checks it and builds XX, XX_IJA.
void load_records();
// Positions of the within-level blocks in XX_IJA.
void build_point_diag();
// Splits one data line into the first RECLEN fields of INDATA and INLEVEL;
// stops naming the file and line when the line is blank, short or holds a
// field that is not a number, and naming the field when a level or a
// category is not a whole number of the 4-byte range.
void parse_record(std::string_view line, i64 lineno);
// Copies record r from memory into INDATA and INLEVEL.
void take_record(i64 r);
void decode_record();
void find_addresses();
// The constant of the Gaussian log-density of a record of nt traits whose
// residual matrix has determinant det: nt ln(2 pi) + ln det (2 pi held in
// single precision). The rounds and the DIC use it, so that D-bar and
// D(theta-bar) are on one scale.
double gaussian_constant(int nt, double det);
// Residuals of record r (taken, decoded and addressed) at the current
// solutions, times the square root of its weight, into res(1..ntrait).
void weighted_residuals(i64 r, Vec<double>& res);
// The quadratic form res' rinv res of a record's residuals over every
// element of rinv (R-inverse) that is not 0, column by column. The rounds
// and the DIC use it. A zero of R held inside a block of R (R(1,3) beside
// drawn R(1,2) and R(2,3)) is no zero of R-inverse, so the form does not
// follow the zeros of the starting R; zeros between blocks are zeros of
// R-inverse as well, and add nothing either way.
double residual_form(const Vec<double>& res, const Mat<double>& rinv);
// find_addresses with the levels checked against the effects: a faulty one
// stops the run naming the given record of the data file.
void find_addresses0(i64 record);
i64 address1(int e, i64 l, int t);
i64 address2(int e, i64 l);

// ------------------------------------------------ rounds
// The passes over the records read the solutions (and the record pass
// adds to the right-hand sides) at the records' levels, which the data
// order scatters over the equations: the cache lines of a record some
// records ahead are requested early. Only a hint; it changes no value.
struct RecordPrefetch {
  static constexpr i64 distance = 12;
  struct Effect {
    int column;  // row of the effect's level column in MEM_LEVEL
    i64 before;  // levels of all earlier effects
    i64 nlev;
  };
  std::vector<Effect> effects;  // cross-classified effects with a level column
  const std::int32_t* levels = nullptr;  // MEM_LEVEL's storage, its rows and records
  i64 rows = 0, nrec = 0;
  int ntrait = 0;
  RecordPrefetch();
  void touch(i64 r, const Vec<double>& sol, Vec<double>* rhs) const;
  // The same for the right-hand sides only.
  void touch_rhs(i64 r, Vec<double>& rhs) const;
};
// The decoding of the records in memory by the passes of the rounds: for
// record r, the Y, WEIGHT, ADDRESS and WEIGHT_COV that take_record,
// decode_record and find_addresses leave, read from the tables of the
// records by a plan of every effect and trait made once from the model
// (which no pass changes); INDATA and INLEVEL, which only those steps read,
// are left as they were. A model the plan does not cover (a column that is
// not held as the plan reads it, an effect of another type) is decoded by
// those three steps.
class RecordDecoder {
 public:
  RecordDecoder();
  void operator()(i64 r) const;
  // The same decoding of record r into storage of the caller's, none of
  // the State touched (the tables of the records read only): the weight
  // into w, the traits' values into y(0..ntrait-1), ADDRESS(e, t) and
  // WEIGHT_COV(e, t) into address and weight at (e - 1) + neff (t - 1).
  // For the plan only (general() false); it may run on another thread
  // while the calling one decodes into the State.
  void into(i64 r, double& w, float* y, i64* address, double* weight) const;
  // Whether the model is decoded by take_record, decode_record and
  // find_addresses (into() then does not apply).
  bool general() const { return general_; }

 private:
  struct Entry {
    i64* address;         // ADDRESS(e, t)
    double* weight;       // WEIGHT_COV(e, t)
    i64 at;               // (e - 1) + neff (t - 1): their place in into()'s storage
    i64 base;             // t + ntrait (SUMNLEV(e) - 1): the address of level l is base + ntrait l
    int level_row;        // row of the level in MEM_LEVEL; 0: level 1 (a covariable not nested), -1: none
    int value_row;        // row of the covariable in MEM_DATA; 0: coefficient 1, -1: coefficient 0
  };
  std::vector<Entry> entries_;
  std::vector<int> y_rows_;  // (ntrait) row of each trait's value in MEM_DATA
  int weight_row_ = 0;       // row of the weight; 0: none
  // The tables of the records: their storage and leading dimensions.
  const float* data_ = nullptr;
  const std::int32_t* levels_ = nullptr;
  i64 data_ld_ = 0, levels_ld_ = 0;
  i64 ntrait_ = 0;
  bool general_ = false;     // decoded by take_record, decode_record and find_addresses
  template <class A, class W>
  void fill(i64 r, double& w, float* y, A address_of, W weight_of) const;
};
// The quadratic forms u_i' A^-1 u_j of the random group at effect e (d =
// ntrait times its effects) for every pair i <= j whose starting
// (co)variance og(i, j) is not 0, into q(i, j) and q(j, i), each the sum
// sparsem::quadr_ija (u_i, A^-1, u_j) makes to the last bit; scale(i) the
// sum of |a_rr| u_i(r)^2 over the diagonal of A^-1, for every i whose
// og(i, i) is not 0.
void quadratic_forms(int e, int d, const Mat<double>& og, Mat<double>& q, std::vector<double>& scale);
// Whether denseop::pos_def (eps 1e-8) would leave the square matrix a
// unchanged, seen without its eigen decomposition where a is plainly
// positive definite; false where pos_def must look. The location blocks
// are repaired by pos_def only where this is false.
bool plainly_definite(const Mat<double>& a);
// Checks before the first round: every random group has its relationship
// inverse and degrees of freedom that give its draws a positive shape;
// work tables of the rounds.
void prepare_rounds();
// What a record's draws need that takes no random number, made ahead of
// the draws (by another thread) into a chunk of its own, none of the State
// touched: the decoded record (weight, traits' values, addresses and
// coefficients), what prepare_record leaves (the values with the kept
// liabilities, the observed flags, the category codes), the fitted values
// and the residuals of the observed traits, and for the record's first draw
// (the first trait drawn, whose conditioning traits are all observed) its
// conditional mean and variance, bounds, the truncated draw's set-up and
// what the lines on the outer bound add. A record that needs anything the
// chunk cannot carry (a conditioning that pos_def must look at, a variance
// not above 0, a bound not a finite number) is not prepared: the calling
// thread runs it by the serial steps.
struct PreparedChunk {
  struct Record {
    bool prepared = false;
    int first = 0;          // trait of the first draw, 0: none
    int first_k = 0;        // its categorical trait (0: a linear one)
    signed char draw = 0;   // 1: a normal draw, 2: a bounded one
    signed char side = 0;   // the outer category's side (bounded draws after the burn-in), 0: none
    bool near = false;      // its conditional mean near the outer bound (check_outer_bound)
    bool cut = false;       // a share of its mass beyond the bound to add (add_cut_share)
    double weight = 1;      // WEIGHT
    double mean_e = 0, var_e = 0;  // MEAN_E and VAR_E of the first draw
    double mean = 0;        // its mean, MEAN_E plus the fitted value
    double lower = 0, upper = 0;   // LBOUND and UBOUND of a bounded draw
    double sd = 0;          // the residual SD the bound's line keeps
    double share = 0;       // the share add_cut_share adds
    double setup[4] = {0, 1, 0, 1};  // the truncated draw's set-up (mean, sd, fa, fb)
  };
  i64 capacity = 0;
  int nt = 0, ne = 0, nthr = 0;
  std::vector<Record> rec;
  std::vector<float> y, y0;        // (nt) per record
  std::vector<char> observed;      // (nt)
  std::vector<int> cat;            // (nthr)
  std::vector<double> fit, res;    // (nt)
  std::vector<i64> address;        // (ne nt)
  std::vector<double> weight;      // (ne nt)
  void resize(i64 records, int ntrait, int neff, int ncat);
};
// The maker of prepared records (the second thread's), with its own table
// of conditionings made by the arithmetic of predict_missing_y. It reads no
// member of the State while it prepares: what it reads of the run's tables
// is copied when it is made (small tables, which the calling thread's
// storage would otherwise share cache lines with), or reached through
// pointers taken then (the records, the solutions, the kept liabilities).
// Made on the thread that uses it, so that its storage is that thread's.
class RecordPreparer {
 public:
  RecordPreparer(const RecordDecoder& decode, bool watch);
  // Record r into place i of the chunk.
  void operator()(i64 r, PreparedChunk& c, i64 i);

 private:
  bool conditioning(int t, const char* known, const double* e, double& mean_e, double& var_e);
  RecordDecoder decode_;
  bool watch_;  // a round after the burn-in: the lines on the outer bound look
  int nt_, ne_, nthr_;
  float mis_;
  std::vector<int> thr_, cat_, ncat_;  // THR, CAT, NCAT (0-based)
  std::vector<double> infty_, rtt_;    // INFTY, R(t, t) (0-based)
  std::vector<double> ti_;             // TI(k, j) at (k - 1) + nthr j
  const double* sol_;
  const float* kept_;                  // NEW_Y's storage
  i64 kept_ld_;
  std::vector<std::vector<State::Conditioning>> cond_;
};
// Whether RecordPreparer can prepare the records of this run.
bool records_preparable(const RecordDecoder& decode);
// prepare_record and draw_liabilities(scale) of record r from place i of a
// chunk whose record there is prepared: the State as those steps leave it
// (ADDRESS and WEIGHT_COV excepted: they stay in the chunk).
void finish_prepared(const PreparedChunk& c, i64 i, i64 r, bool scale);
// One whole round ROUND with the variant's procedures.
void one_round(const Variant& v);
// Round start: R repaired and inverted, each group's matrix inverted.
void round_start();
// The pass over the records: liabilities, missing traits, right-hand sides.
void record_pass(const Variant& v);
// The record's trait values prepared from the previous round's.
void prepare_record(i64 r);
// Liabilities and missing traits of the current record: draw_liabilities
// with the scaling of the categorical traits by sqrt(R(t,t)).
void liability();
void draw_liabilities(bool scale);
// Conditional residual mean and variance of trait t given the traits
// observed or already drawn in the record (MEAN_E, VAR_E).
void predict_missing_y(int t);
// Liability bounds of the thresholds from the completed record.
void threshold_bounds();
// Draw of the free thresholds and their lines.
void draw_thresholds();
// After a round's record pass: counts the round for every categorical trait
// whose liabilities were at the outer bound in it (after the burn-in), and
// says so at the first such round of the trait, with what was seen and the
// cause the run's priors leave:
//   " !!! round 1200: liabilities of trait 2 at the outer bound +-12 ..."
void note_liability_bounds();
// At the end of the run, a line for every trait counted above.
void report_liability_bounds();
// The figures of the bound's cut: a round counts when its liabilities in
// outer categories have on average cut_share or more of their conditional
// mass beyond the outer bound, and the run says so once that held in
// cut_rounds_min rounds after the burn-in and in the share cut_rounds of them.
inline constexpr double cut_share = 1e-3, cut_rounds = 0.5;
inline constexpr int cut_rounds_min = 50;
// The tests behind those lines, one liability at a time: side -1 for the
// lowest category, 1 for the highest and the censored codes; bound the
// outer bound, inner the threshold on the category's other side, mean and
// var (> 0) those of the liability's draw, rtt the trait's residual
// variance R(t, t).
//
// Whether the conditional mean lies within one residual SD of the bound,
// or past it.
bool near_outer_bound(int side, double bound, double mean, double rtt);
// The share of the draw's mass in the category (the threshold on one side,
// no bound on the other) that lies beyond the outer bound, 0 below 1.5e-8.
double outer_cut_share_full(int side, double inner, double bound, double mean, double var);
// Whether that share is exactly 0 by a test of a few products, without
// computing it: true only where outer_cut_share_full gives exactly 0.
bool outer_cut_negligible(int side, double inner, double bound, double mean, double var);
// Before the first round: a line for each level of a fixed cross-classified
// effect whose records of a categorical trait are all in one outer category
// (the lowest, or the highest and censored ones): its solution is held by
// the data on one side only and by the outer bound on the other.
void name_one_category_levels();
// ------------------------------------------------ (co)variance draws
// A draw of one block of a (co)variance matrix: s its scale (sums of
// squares and products plus the prior's share) among the rows listed in
// rows (the rows of the whole matrix, increasing), df its degrees of
// freedom; the result is of the order of s.
using BlockDraw = Mat<double> (*)(const Mat<double>& s, int df, const Vec<int>& rows);
// The blocks into which the zeros of a starting (co)variance matrix split
// its rows 1..d: rows i and j are in one block when element (i, j) is not 0,
// or when a chain of such elements joins them (the connected components of
// the pattern of its non-zero elements). Each block lists its rows in
// increasing order; the blocks come in the order of their first rows. A
// matrix without zeros is one block.
std::vector<std::vector<int>> zero_blocks(const Mat<double>& start, int d);
// The draw of a (co)variance matrix of order d, whose starting matrix is
// start, from the scale s: where the zeros of start split it into blocks,
// each block is drawn on its own, with draw(s(block, block), df(order of
// the block), block): a block's elements are independent of the others'
// once the covariances between them are 0, and its conditional
// distribution is that of the model of its rows alone, of its own order and
// degrees of freedom. A matrix of one block is drawn whole, draw(s, df(d),
// 1..d). The elements whose starting value is 0 are then set to 0 (within
// a block, the only restriction that the draw does not carry).
Mat<double> blockwise_draw(const Mat<double>& s, const Mat<double>& start, int d, int (*df)(int e, int order), int e,
                           BlockDraw draw);
// Degrees of freedom of the draw of a block of the given order of the
// random group at effect e (e = 0: of the residual): with no degrees of
// belief (flat priors) the levels (records) less the order less 1, else the
// levels (records) plus the degrees of belief.
int covariance_df(int e, int order);
// The inverse Wishart draw for the scale s and df degrees of freedom (rows
// not read): the draw of the random groups' blocks and Morlaine's residual
// draw.
Mat<double> invwishart_draw(const Mat<double>& s, int df, const Vec<int>& rows);
// Second half of the round: location effects, (co)variances, log-likelihood,
// stored round. gibbssub_with draws the new residual matrix blockwise
// (blockwise_draw) with draw_residual for its blocks; gibbssub draws it with
// invwishart_draw.
void gibbssub();
void gibbssub_with(BlockDraw draw_residual);

}  // namespace Morlaine
