// The genomic part of the library: one process-wide state (options,
// thresholds, the six matrix records, pedigree and genotype arrays and the
// dense matrices of the genotyped animals), the reader of the genomic
// OPTION lines, the report of the options in force and the setup driver.
//
// A program calls defaults_and_checks_gs() once after the parameter file
// and the model have been read, then setup_genomic() for its first pedigree
// effect, and reads the results from state().
//
// Needs: frame/runtime.h (stops), frame/units.h, frame/textop.h (OPTION lookup),
// sparse/sparsem.h (densem), frame/matrix.h.
//
// The part is built in one of two releases, chosen per build by the
// compile definition SDIST_GENOMIC_RELEASE (109, the default of the build,
// or 105, the Windows library release); every file that includes this
// header in one program must be compiled for the same release, as the
// state differs between them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "frame/matrix.h"
#include "frame/runtime.h"
#include "sparse/sparsem.h"

#if !defined(SDIST_GENOMIC_RELEASE) || (SDIST_GENOMIC_RELEASE != 105 && SDIST_GENOMIC_RELEASE != 109)
#error "SDIST_GENOMIC_RELEASE must be defined as 105 or 109 (the build sets it)"
#endif

namespace framed {
class Writer;
}

namespace genomic {

// Release of the genomic part that this build carries. Release 1.105 has
// no principal-component plot, no SNP weighting by "which_weight" and no
// "windows_variance"; it reports the parent search on standard output, and
// waits for the plotting program to end.
inline constexpr bool release_105 = SDIST_GENOMIC_RELEASE == 105;
inline constexpr const char* release_text = release_105 ? "1.105" : "1.109";

// ================================================================ records

// What is done with one genomic matrix. Texts are held without trailing
// blanks.
struct matrix_option {
  std::string file;         // matrix file read or written; initially the short name
  std::string storage;      // always "densem"
  std::string description;  // printed by the options report
  int which = 0;            // method: G method, A22 method or inversion method
  bool make = false;        // build the matrix
  bool read = false;        // read it from file instead
  bool save = false;        // write it to file once final
  bool test = false;        // check the inverse (inverse records only)
};

// The genotyped animals and all their ancestors, renumbered 1..n so that
// parents precede progeny, with their own inbreeding.
struct reduced_pedigree {
  int n = 0;                // animals
  Mat<int> ped;             // (n, 4): own number, sire, dam (0 unknown), 0
  Vec<int> oldid;           // (n) number of each animal in State::ped
  Vec<int> genid;           // (ngen) number of the animal of each genotyped row
  std::vector<double> f;    // [0..n] inbreeding, f[0] = 0
};

// ================================================================ state

// Every variable of the genomic part with the value it holds when the
// program starts. reset() restores these start values (tests begin with
// it); the run-time defaults that the option reader stores before it reads
// any option are set by defaults_and_checks_gs().
struct State {
  // -------------------------------------------------- the six matrices
  matrix_option opg{"G", "densem", "Genomic Matrix", 1};
  matrix_option opgi{"Gi", "densem", "Inv. Genomic Matrix", 9};
  matrix_option opa22{"A22", "densem", "Rel. Matrix A22", 3};
  matrix_option opa22i{"A22i", "densem", "Inv. Rel. Matrix A22", 9};
  matrix_option opgma22{"GmA22", "densem", "Genomic - A22 Matrix", 0};
  matrix_option opgima22i{"GimA22i", "densem", "Inv. Genomic- A22 Matrix", 0};

  // -------------------------------------------------- run control
  int whichh = 0;                  // H method: 3 adds the genomic block to the A-inverse
  int msg = 0;                     // verbosity
  std::string version = release_text;  // release shown in the setup banner
  bool lsnp = false;               // a genotype file was named
  std::string snpfile;             // genotype file
  std::string snpfileid;           // cross-reference file
  int maxsnp = 400000;             // buffer length for the first genotype record
  int missingsnp = 5;              // genotype code of a missing genotype
  bool lreadsnp = false;           // read the genotype file
  bool lrealsnp = false;           // genotype file holds real values (in m, not codes)
  // Layout of the genotype file as its first record shows it (set by
  // read_genotypes): the markers begin in column snpcol, so the identifier
  // field is columns 1 to snpcol - 1; in the real form each value takes
  // snpwidth columns. The genotype and cross-reference files are not held
  // open: a step that rereads them opens them again by name (snpfile,
  // snpfileid). Record k of the genotype file is genotyped row k, and the
  // reader has checked that the file holds exactly ngen records.
  int snpcol = 0;
  int snpwidth = 0;
  bool keepm = false;              // keep m after G is built (never set)

  // -------------------------------------------------- frequencies, scaling, G
  int whichfreq = 1;               // centring frequencies (0 file .. 4 custom)
  int whichfreqscale = 1;          // scaling frequencies (same codes)
  double customfreq = 0;           // custom centring frequency
  double customfreqscale = 0;      // custom scaling frequency
  std::string freqfile = "freqdata";
  int whichscale = 1;              // scaling method of G
  bool lweightg = false;           // SNP weights read from weightgfile
  std::string weightgfile;
  double minfreq = 0;              // minimum minor-allele frequency
#if SDIST_GENOMIC_RELEASE != 105
  int whichweight = 1;
#endif
  double nufba = 4.0;
  int nsnpmavg = 30;
  bool lsnp_moving_avg = false;
#if SDIST_GENOMIC_RELEASE != 105
  bool lvarqtlw = false;
#endif
  int plotsnp = 2;
  double sum2pq = 0;               // scale of G reported by its construction

  // -------------------------------------------------- G against A22
  double walpha = 1.0;             // blend alpha G + beta A22
  double wbeta = 0;
  double wgamma = 0;               // added to the diagonal of G
  double wdelta = 0;               // added to every element of G
  double wtau = 1.0;               // multiplies the G-inverse
  double womega = 1.0;             // multiplies the A22-inverse
  bool lreggona = false;           // adjust G by its regression on A22
  bool lsuggest = false;           // build a tuned G
  int whichtunedg = 0;
  double thrwarncorag = 0.5;
  double thrstopcorag = 0.3;
  double thrcorag = 0.02;
  double thrchkdupl = static_cast<double>(0.9f);  // duplicate-sample correlation
  bool lchkdiag = false;           // remove animals with a large diagonal of G
  double thrchkdiag = static_cast<double>(1.6f);

  // -------------------------------------------------- inverses and the H block
  bool sameweights = true;         // H block is GimA22i * wgima22i
  double wgima22i = 1.0;
  double wgi = 1.0;
  double wa22i = -1.0;
  double tol_ginv = 1e-10;         // tolerance of the generalized inverses

  // -------------------------------------------------- quality control
  bool lnoqc = false;
  bool lmono = false;
  bool lcallrate = false;
  double callrate = 0.9;
  bool lcallrate_a = false;
  double callrate_a = 0.9;
  bool loutcallrate = false;
  bool loutallparentprog = false;
  int verify_parent = 3;           // 0 off, 1 detect, 2 seek a parent, 3 remove
  int whichsnpdiv = 2;
  int numparprogev = 100;
  double excl_thr = 0.02;          // animal conflict rate (fraction)
  double excl_thr_snp = 0.1;       // SNP conflict rate (fraction)
  bool lhigh_corr = false;
  double thr_high_corr = static_cast<double>(0.025f);
  bool lhwe = false;
  double thr_hwe = 0.15;
  bool lexcludechr = false;
  Vec<int> excludechr;             // chromosomes to exclude (not allocated at start)
  int xchr = 0;                    // sex chromosome, 0 none
  bool lchrinfo = false;
  std::string chrinfofile;
  bool lsaveclean = false;
  bool saveplink = false;
  int whichplink = 1;
  bool lorigid = false;            // read original identifiers from the pedigree

  // -------------------------------------------------- files, graphics, threads
  bool lbin = true;                // matrix files framed binary, else text
  bool lnewfmt = true;             // matrix files in the new layout
  std::string fmtgma22 = "(4i10,f20.12)";
  std::string fmtgma22m = "(2(i0,x),f0.12)";
  bool lsaveallg = false;          // save every intermediate G
  bool savegorig = false;
  bool savea22orig = false;
  bool savegdiagorig = false;
  bool savehinv = false;
  bool savehinvorig = false;
  bool saveainv = false;
  bool saveainvorig = false;
  bool lgraph = false;
  int ngraphic = 600;              // seconds a plot stays open
#if SDIST_GENOMIC_RELEASE != 105
  bool lplotpca = false;           // principal-component plot (release 1.109 only)
#endif
  int nthriod = -1;                // thread count for the matrix-vector kernels
  int whichmatvec = 2;
  int qcthreads = 0;               // threads of the quality-control counts, 0 every core we may use
  // Passes over the dense matrices of order ngen (statistics, regressions,
  // elementwise updates): blocks of denseblock columns, on all usable
  // processors from densethreadsfrom elements (n * n) on, else on one.
  std::int64_t densethreadsfrom = std::int64_t{1} << 20;
  int denseblock = 256;

  // -------------------------------------------------- counts and arrays
  int ngen = 0;                    // genotyped animals
  int nsnp = 0;                    // SNPs
  Mat<int> ped;                    // (nanim, 4): animal, sire, dam, genotyped row
  bool lpedunordered = false;      // a parent numbered after its progeny was met (A22 method 4)
  // The parents of each animal (n + 1 elements, element 0 unused) with its
  // unknown parent groups as read, numbers n + 1 .. n + upg (ped holds them
  // as unknown parents); empty, and upg 0, when the pedigree has none. The
  // H-inverse block of the model with groups is built from them.
  std::vector<int> upg_sire, upg_dam;
  int upg = 0;
  int pedunit = 0;                 // unit of the pedigree get_ped read (0: none); a loop's
                                   // stop reads the original identifiers there
  Vec<int> genid;                  // (ngen) animal of each genotyped row
  Vec<int> cgenid;                 // (nanim - ngen) animals without genotype
  Vec<int> flaggen;                // (ngen) 0 kept, > 0 why removed
  // Genotype codes as read, one byte each (0, 1, 2; 5 missing), animal-major:
  // column j holds the nsnp codes of genotyped row j, so a record is read
  // into contiguous bytes and every quality-control pass streams them. m is
  // never made from them and stays empty: the centring keeps only the
  // centring frequencies, and G takes each code centred (its value minus
  // twice the frequency, 0 for the missing code) as doubles one block of
  // SNPs at a time (codes_product); only the threaded build makes the whole
  // centred matrix, in a matrix of its own for its one product
  // (codes_matrix). 10,000 x 50,000 codes are 0.5 GB as bytes and 4 GB as
  // doubles.
  // Real values (lrealsnp: gene contents such as expected allele dosages),
  // which a byte cannot hold, are put in m as read instead, in the same
  // layout, and codes stays empty; the quality control reads them there,
  // the centring makes them x - 2p in place (0 for the missing value) and m
  // is released once G is built (8 bytes per genotype).
  Mat<std::uint8_t> codes;         // (nsnp, ngen)
  Mat<double> m;                   // (nsnp, ngen) real values, then centred in place
  Vec<double> allelefreq;          // (nsnp)
  Vec<std::string> origid;         // (nanim) original identifiers
  Vec<int> yobid;                  // (nanim)
  Vec<int> sex;                    // (nanim)
  std::vector<double> f;           // [0..nanim] inbreeding; f[0] is the unknown parent
  Mat<int> chrinfo;                // (n, 3) SNP, chromosome, position
  reduced_pedigree redped;         // a reduced pedigree kept for callers (the A22 step uses its own)

  // -------------------------------------------------- dense matrices (order ngen)
  sparsem::densem a22;
  sparsem::densem a22i;            // multiplied by womega
  sparsem::densem gi;              // multiplied by wtau
  sparsem::densem gma22;
  sparsem::densem gima22i;
  sparsem::densem gpcg;            // copy of the final G when whichh is 4

  // -------------------------------------------------- files written behind
  // When gima22i_behind is set (by a program that leaves gima22i as it is
  // until finish_saves), the binary GimA22i file is written on a thread of
  // its own while the program goes on; such open files wait here.
  bool gima22i_behind = false;
  std::vector<std::shared_ptr<framed::Writer>> saves_behind;

  // -------------------------------------------------- saved values of G's routines
  // Print switch and call count of each matrix-vector kernel; in the
  // threaded build also the threads recorded at its first call (the BLAS
  // library's maximum and the OpenMP team size).
  struct kernel_print {
    bool on = true;
    int calls = 1;
    int maxthreads = 0;
    int team = 0;
  };
  kernel_print pr_mymult, pr_mymultsymm, pr_mymult_mv, pr_mymultsymm_mv, pr_mymatmultest;
  kernel_print pr_blasinversesym;  // threaded build: its reports and threads
  // Threaded build: the size of the last OpenMP team, whose threads the
  // OpenMP runtime keeps for the next region.
  int omp_team = 1;
  int hist_nclass = 20;            // classes of the histogram, kept from the last given value
  // Fraction of genetic variance not explained by the markers in the
  // deregression weight (dpdg), kept from the last given value.
  double dpdg_c = 0;

  void reset();
};

// The one instance.
State& state();

// Completes the files written behind (each waited for and renamed to its
// name); a failure stops the run with the file's name and the reason.
void finish_saves();

// ================================================================ helpers

// CPU seconds used by the process so far.
float seconds();
// Prints "   Wall time: MM-DD-YYYY  HHh MMm SSs mmm" as a free-format line.
void mywalltime();
// Reports the change and sets msg to level.
void set_msg(int level);

// Free-format line of the genomic part: a leading blank, then the items;
// a text directly follows a text, every other item (numbers, T/F flags) and
// a text after such an item is preceded by one blank.
namespace detail {
template <class T>
constexpr bool is_text =
    std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, bool>;
}
template <class... A>
std::string free_line(const A&... items) {
  std::string s = " ";
  bool prev_text = true;
  auto add = [&](const auto& it) {
    using T = std::decay_t<decltype(it)>;
    if constexpr (detail::is_text<T>) {
      if (!prev_text) s.push_back(' ');
      runtime::append_item(s, std::string_view(it));
      prev_text = true;
    } else {
      s.push_back(' ');
      runtime::append_item(s, it);
      prev_text = false;
    }
  };
  (add(items), ...);
  return s;
}
template <class... A>
void say(const A&... items) {
  runtime::out_line(free_line(items...));
}
template <class... A>
[[noreturn]] void stop(const A&... items) {
  runtime::stop_text(free_line(items...));
}

// ================================================================ options

// Looks up an option under its two keywords (capital and small first
// letter): n = -1 when neither line exists; both present stops the run with
// "Both options were set <capital> and <small>". x and xc receive the first
// three values of the line found (0 and empty otherwise).
void getoptionul(std::string_view name_capital, std::string_view name_small, int& n, Vec<float>& x,
                 Vec<std::string>& xc);

// Stores the run-time defaults, reads every genomic OPTION line ("tol_ginv"
// always, the others only when "SNP_file" has a value), echoes each accepted
// option and runs the final consistency checks, stopping on a refused value
// or combination.
void defaults_and_checks_gs();

// Thread-count setters. The default build is not single-threaded, but it
// takes no thread count: its large products run in tiles on the library's
// own threads, one for each processor it may use (machine::usable_cpus),
// with the BLAS library held to one thread (dense/tiled.h), so both setters
// print that threads are off and ignore n. The threaded build (SDIST_MYMKL)
// sets the BLAS library's number of threads and then the OpenMP default
// number of threads to n, printing nothing; setnumber_of_threads_iod takes
// -1 as the BLAS library's maximum.
void setnumber_of_threads(int n);
void setnumber_of_threads_iod(int n);

// ================================================================ report

// Prints the options in force: the six matrix records, then the frequency,
// scaling and tuning choices and the weights of the inverses. Stops when a
// record other than G's has a storage type other than "densem".
void current_options();
// The three lines (after an empty line) of one record.
void curr_op_item(const matrix_option& op);

// ================================================================ setup

// Genomic setup for one model effect whose renumbered pedigree is open on
// the unit: pedigree, genotypes, A22, G with its diagnostics and
// adjustments, GmA22, the inverses and GimA22i, each gated by the options;
// results stay in state().
void setup_genomic(int effect, int unit);

// Duplicate-sample report on G (correlations above thrchkdupl).
void chkduplsamples(const sparsem::densem& g);

// Check of the diagonal of G: lists every genotyped row whose diagonal is
// above thrchkdiag, flags it 3 in flaggen and counts it when lchkdiag is
// set, and prints the count.
void chkbigdiagonal(const sparsem::densem& g);

}  // namespace genomic
