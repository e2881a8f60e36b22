// The steps that the genomic setup driver calls, one function each. The
// driver (genomic_setup.cpp) holds their order and gates; each step reads
// and writes state() and the driver's work buffers.
//
// Where they are: the pedigree reader in genomic_pedigree.cpp; the
// genotype file checks and readers in genomic_input.cpp; precreateg in
// genomic_centre.cpp (with the frequencies and quality control of
// genomic_freq.cpp, genomic_qc.cpp and genomic_conflicts.cpp); A22 in
// genomic_a22.cpp; G and its scaling in genomic_g.cpp; statmat in
// genomic_statmat.cpp; the comparisons of G with A22 and cov2cor in
// genomic_compare.cpp; the histogram, the plots and plotpca in
// genomic_plot.cpp; myeigen, create_inverse and testinverse in
// genomic_inverse.cpp; creategma22_densem and removefromgenotyped in
// genomic_combined.cpp; adjust_g and derived_matrices in genomic_setup.cpp;
// save_matrix and load_matrix in genomic_matfile.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/matrix.h"
#include "genomic/genomic.h"
#include "sparse/sparsem.h"

namespace genomic {

// Work buffers of one setup run, shared by the frequency, quality-control
// and G steps; freed before the driver returns.
struct setup_work {
  Vec<int> ibuf;       // integer record buffer, one element per SNP
  Vec<double> rbuf;    // double-precision record buffer, one element per SNP
  Vec<double> pcentre; // centring frequency per SNP
  Vec<double> pscale;  // scale frequency per SNP
  Vec<double> wsnp;    // weight per SNP
  Vec<double> denom;   // scale denominator per genotyped animal
  Vec<double> wfile;   // SNP weight of the weight file per SNP; empty: no weight file
  // Real values only, set by their centring: per genotyped animal the sum of
  // its unified-diagonal terms (G method 3; empty otherwise), and the number
  // of values that are not missing (centring makes the missing ones 0).
  Vec<double> uar;
  std::int64_t observed = 0;
};

// ---------------------------------------------------------------- pedigree
// Reads the renumbered pedigree from the open unit into ped (columns 1-3),
// f, and on request the original identifiers, birth years and sex codes;
// sets the A22 method to 4 when a parent is numbered after its progeny.
void get_ped(int unit);

// ---------------------------------------------------------------- genotypes
// Stops with "Error in open "<file>" file not exist" when no such file
// exists.
void exfile(const std::string& file);
// Checks that the genotype and cross-reference files exist, reads the
// cross-reference file and fills ped column 4, ngen, genid, cgenid and
// flaggen; a repeated animal stops the run.
void identify_genotyped();
// Reads the genotype file into codes (real values into m, in the same
// layout), sets nsnp, lrealsnp, snpcol and snpwidth, and allocates
// allelefreq and the work buffers.
void read_genotypes(setup_work& w);
// The layout that the first record of a genotype file shows: number of
// markers (-1 when they do not end within maxsnp characters), column of the
// first marker and width of a real value (0 in the integer form).
void number_of_snp(const std::string& file, int& nsnp, int& first, int& width);
// Allele frequencies, quality control, the per-SNP weights and per-animal
// denominators, and for real values the centring of m in place.
void precreateg(setup_work& w, int whichg, int whichfreq);

// ---------------------------------------------------------------- A22 and G
// Builds A22 by the method (1 recursive, 2 Meuwissen and Luo with Colleau,
// 3 and 4 Colleau on the extracted ancestors).
void createa22(int which);
// Builds G (order ngen) by the method (1 centred, 2 standardised, 3 as 2
// with the unified diagonal, 4 centred and weighted by wsnp) and the
// scaling whichscale (1 per-animal denominators, 2 mean diagonal, 3 the
// scale of the frequency distribution), leaves the scale in sum2pq and
// writes the file "sum2pq".
//
// The genotypes come from the byte codes of state().codes, centred on
// 2 pcentre(j) and multiplied by the per-SNP factor of the method (wsnp for
// methods 2 and 3, its square root for method 4, times the square root of
// wfile(j) when a weight file was read) a block of SNPs at a time; G is the
// sum of one symmetric rank-k update per block. Real values come from m,
// centred by precreateg, and are multiplied by the same factors in the same
// blocks: whole values give the G of their codes, to the last bit.
void createg(sparsem::densem& g, setup_work& w, int whichg, int whichfreq);
// The per-SNP factor of the method by which G multiplies each centred
// genotype (see createg).
Vec<double> snp_factors(const setup_work& w, int whichg);
// G(i, j) /= sqrt(d(i) d(j)). (createg carries this scaling into its
// product instead.)
void scaleg(Mat<double>& g, const Vec<double>& d);
// Diagonal of method 3 from the codes: G(i, i) = 1 + sum over the SNPs
// observed in animal i of (x^2 - (1 + 2p)x + 2p^2) / v, divided by d(i);
// v(j) = 2p(1 - p) of p = pc(j), 1e-5 (single precision) where that is 0.
void uar(Mat<double>& g, const Mat<std::uint8_t>& codes, int missing, const Vec<double>& pc,
         const Vec<double>& d);
// Scale of G from the distribution of the scale frequencies p (after
// Gianola et al. 2009): k x.
double getscalegianola(const Vec<double>& p);
// Rows and columns of flagged animals become those of the identity; a
// matrix whose order is not ngen stops the run.
void removefromgenotyped(sparsem::densem& a);

// ---------------------------------------------------------------- comparison
// Count, mean, minimum, maximum and variance of the diagonal and of the
// off-diagonal elements, under " Statistic of " and the record's
// description.
void statmat(const sparsem::densem& a, const matrix_option& op);
#if SDIST_GENOMIC_RELEASE != 105
// Principal components of G (release 1.109 only): the correlation matrix
// of G handed to myeigen, which prints that it is not linked and stops the
// run; nothing is plotted.
[[noreturn]] void plotpca(const sparsem::densem& g);
#endif
// Correlation of the diagonals of G and A22 (genomic and pedigree
// inbreeding).
void correlationinb(const Vec<double>& diag_g, const Vec<double>& diag_a22);
// Regression of all elements of G on A22; with adjust G := (G - b0) / b1.
void reggona(sparsem::densem& g, const sparsem::densem& a22, bool adjust);
// Regression and correlation of the off-diagonal elements of G on those of
// A22 that reach thrcorag; warns below thrwarncorag, stops below
// thrstopcorag.
void cor_offdiag(const sparsem::densem& g, const sparsem::densem& a22);
// Sample covariance and correlation of two vectors; a correlation with a
// zero variance is 0.
double compute_covar(const Vec<double>& x, const Vec<double>& y);
double compute_corr(const Vec<double>& x, const Vec<double>& y);
// R(i, j) = C(i, j) / sqrt(C(i, i) C(j, j)).
Mat<double> cov2cor(const Mat<double>& c);
// Frequency table of x; with plot the table goes to "histout" too, the
// script "f1" is written and gnuplot is started on it. A given nclass is
// kept for later calls; a given max takes min with it (the range is
// otherwise that of x); width replaces (max - min) / nclass.
// Release 1.109 ends the script with "pause" and ngraphic and lets the
// plot run on; release 1.105 ends it with " pause 600" and returns only
// when the plotting program has ended, whatever became of it.
struct histogram_args {
  std::optional<int> nclass;
  std::optional<double> min, max, width;
};
void histogram(const Vec<double>& x, std::string_view title, bool plot, const histogram_args& opt = {});
// Tunes G to A22 by the method (1 diagonal, 2 diagonal and off-diagonal,
// 3 and 4 all elements).
void suggestvalues(sparsem::densem& g, const sparsem::densem& a22, int which);
// Eigen decomposition for the principal components (eigenvalues ascending
// into d, eigenvectors into the columns of v). Neither build has one: it
// prints that the routine is not linked and stops the run.
[[noreturn]] void myeigen(Mat<double>& v, Vec<double>& d);
// Starts the plotting program on a script file, without a shell, standard
// input from /dev/null, reaped when it ends; the run does not wait for it.
// A program that cannot be started gives a warning line.
void start_plot(const std::string& script);
// Runs the plotting program on a script file in the same way and waits
// without a time limit until it has ended; its exit code, or -1 when it
// could not be started or waited for. Nothing is reported.
int run_plot(const std::string& script);

// ---------------------------------------------------------------- derived matrices
// c = factor * (wa a + wb b) (weights of a and b by default 1 and -1);
// a and b of different order stop the run.
void creategma22_densem(const sparsem::densem& a, const sparsem::densem& b, sparsem::densem& c,
                        double factor = 1.0, double wa = 1.0, double wb = -1.0);
// Inverse of a (order ngen) into ainv by the method (1 to 9, see
// genomic_inverse.h); another number stops the run.
void create_inverse(const sparsem::densem& a, sparsem::densem& ainv, int which);
// Prints the check of ainv * a against the identity, titled by the
// record's description.
void testinverse(const sparsem::densem& a, const sparsem::densem& ainv, const matrix_option& op);

// Step 8 of the setup, for a G that was made: removed animals, duplicate
// samples, comparison with the state's A22, the adjustments of G that the
// options ask for (regression on A22, blend, gamma, delta, tuning), large
// diagonals, the final statistics and files of G and A22.
void adjust_g(sparsem::densem& g, State& s);

// Steps 9 to 12 of the setup, on G and the state's A22: GmA22, the
// A22-inverse (times womega), the G-inverse (times wtau) and GimA22i, each
// made or read as its record says, with boxes, statistics, files and checks.
void derived_matrices(sparsem::densem& g);

// ---------------------------------------------------------------- matrix files
// Prints the saving line (text and the file name in double quotes) and
// writes the matrix in the layout that lnewfmt and the binary switch choose;
// with origid the rows are named by original identifiers.
// With behind, the binary internal form is written on a thread of its own
// (the file waits in saves_behind until finish_saves); a must stay as it is
// until then.
void save_matrix(const sparsem::densem& a, std::string_view text, const std::string& file, bool binary,
                 bool origid = false, bool behind = false);
// Prints the reading line and reads the matrix from the record's file.
void load_matrix(sparsem::densem& a, std::string_view text, const matrix_option& op);

}  // namespace genomic
