// The steps that the genomic setup driver calls, one function each. The
// driver (genomic_setup.cpp) holds their order and gates; each step reads
// and writes state() and the driver's work buffers.
//
// Steps not built yet are empty: they print nothing and change nothing
// (genomic_steps.cpp). Each is replaced by its real form in a file of its
// own as that part of the setup is built.
#pragma once

#include <string>
#include <string_view>

#include "dense/matrix.h"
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
// Reads the genotype file into codes (real values into m), sets nsnp,
// lrealsnp, snpcol and snpwidth, and allocates allelefreq and the work
// buffers.
void read_genotypes(setup_work& w);
// The layout that the first record of a genotype file shows: number of
// markers (-1 when they do not end within maxsnp characters), column of the
// first marker and width of a real value (0 in the integer form).
void number_of_snp(const std::string& file, int& nsnp, int& first, int& width);
// Allele frequencies, quality control and centring of m.
void precreateg(setup_work& w, int whichg, int whichfreq);

// ---------------------------------------------------------------- A22 and G
// Builds A22 by the method (1 recursive, 2 Meuwissen and Luo with Colleau,
// 3 and 4 Colleau on the extracted ancestors).
void createa22(int which);
// Builds G (order ngen, zero on entry) from m.
void createg(sparsem::densem& g, setup_work& w, int whichg, int whichfreq);
// Rows and columns of flagged animals become those of the identity; a
// matrix whose order is not ngen stops the run.
void removefromgenotyped(sparsem::densem& a);

// Matrix-vector kernels: y := A x (A of order n) with nthr threads; flag 0
// turns the kernel's own progress lines off.
void mymult(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int nthr, int flag);
void mymultsymm(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int nthr, int flag);
void mymult_mv(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int nthr, int flag);
void mymultsymm_mv(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int nthr, int flag);
void mymatmultest(const Mat<double>& a, const Vec<double>& x, i64 n, Vec<double>& y, int nthr, int flag);

// ---------------------------------------------------------------- comparison
void statmat(const sparsem::densem& a);
void plotpca(const sparsem::densem& g);
void correlationinb(const Vec<double>& diag_g, const Vec<double>& diag_a22);
void reggona(sparsem::densem& g, const sparsem::densem& a22, bool adjust);
void cor_offdiag(const sparsem::densem& g, const sparsem::densem& a22);
void histogram(const Vec<double>& x, std::string_view title, bool plot);
void suggestvalues(sparsem::densem& g, const sparsem::densem& a22, int which);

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

// Steps 9 to 12 of the setup, on G and the state's A22: GmA22, the
// A22-inverse (times womega), the G-inverse (times wtau) and GimA22i, each
// made or read as its record says, with boxes, statistics, files and checks.
void derived_matrices(sparsem::densem& g);

// ---------------------------------------------------------------- matrix files
// Prints the saving line (text and the file name in double quotes) and
// writes the matrix in the layout that lnewfmt and the binary switch choose;
// with origid the rows are named by original identifiers.
void save_matrix(const sparsem::densem& a, std::string_view text, const std::string& file, bool binary,
                 bool origid = false);
// Prints the reading line and reads the matrix from the record's file.
void load_matrix(sparsem::densem& a, std::string_view text, const matrix_option& op);

}  // namespace genomic
