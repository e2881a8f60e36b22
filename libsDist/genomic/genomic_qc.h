// Allele frequencies, genotype quality control, chromosome map, parent-
// progeny conflicts, parent search, PLINK export and centring: the
// procedures that precreateg runs between the reading of the genotype codes
// and the building of G.
//
// Every pass here works on state().codes, one byte per code (0, 1, 2, 5
// missing), one column of nsnp codes per genotyped animal, or, for a file
// of real values (lrealsnp), on state().m, one double per value in the same
// layout. A pass that needs per-SNP totals streams the columns animal by
// animal into per-SNP counters; nothing is transposed except into the
// packed bit planes of the high-correlation and conflict checks.
//
// The checks that ask for a genotype (a heterozygote, an opposite
// homozygote, the allele codes of the export) take for a real value the
// genotype nearest it (genotype_call); the high-correlation check compares
// the values themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "frame/layout.h"
#include "frame/matrix.h"
#include "frame/runtime.h"
#include "frame/textutil.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"
#include "genomic/genomic_passes.h"

namespace genomic {

// One signed byte per SNP: 0 kept, else the reason of removal (FLGCODE);
// 100 is added while the sex-chromosome SNPs are masked.
using SnpFlags = Vec<std::int8_t>;

// Removal reasons of SNPs, each text 20 characters wide, by code 0..7.
std::string flgcode(int code);

// Sum divided by the number of elements; 0 for an empty vector.
double mean(const Vec<double>& x);
// Sample variance (divisor n - 1); 0 for fewer than two elements.
double compute_var(const Vec<double>& x);

// Per-SNP totals of the codes 1 and 2 and of the missing code over a set of
// genotyped animals. Codes other than 0, 1, 2 and 5 do not occur (the reader
// refuses them). For real values n1 counts the values whose nearest
// genotype is the heterozygote, n2 stays 0 and sum holds the sum of the
// present values (taken over the animals in order).
struct SnpCodeCounts {
  std::vector<std::int64_t> n1, n2, nmiss;  // 0-based by SNP
  std::vector<double> sum;                  // real values only
  std::int64_t animals = 0;                 // animals counted
  std::int64_t present(i64 j) const { return animals - nmiss[static_cast<std::size_t>(j)]; }
  // Half the mean of the present codes (or values) of SNP j (0-based); 0
  // without any.
  double freq(i64 j) const;
  // SNP j (0-based) taken out: no present code left.
  void clear_snp(i64 j);
};
// One streaming pass over the codes (the values, for real values). With
// only_kept, animals whose flaggen is not 0 are left out.
SnpCodeCounts count_snp_codes(bool only_kept);

// The genotype nearest a real value (an expected allele dosage): 0 below
// 0.5, 2 above 1.5, else the heterozygote 1, so that x and 2 - x (the same
// genotype, the other allele counted) get opposite calls, a value halfway
// between a homozygote and the heterozygote being taken as the
// heterozygote; the missing value gives the missing code. A whole value
// 0, 1 or 2 gives itself.
inline std::uint8_t genotype_call(double x, double missing, std::uint8_t missing_code) {
  if (x == missing) return missing_code;
  return x < 0.5 ? 0 : (x > 1.5 ? 2 : 1);
}

// The genotypes of genotyped row r as byte codes: the column of
// state().codes itself, or for real values the calls of its values
// (genotype_call) made in buf, which then holds them.
const std::uint8_t* row_codes(i64 r, std::vector<std::uint8_t>& buf);

// Threads of the counting passes: state().qcthreads when set, otherwise
// the processors this process may use (machine::usable_cpus).
int qc_threads();

// Sets every code (or value) of the listed SNPs (1-based, any order) to
// missing, in one pass over the animals.
void remove_snp_columns(const std::vector<i64>& snps);

// ---------------------------------------------------------------- map
void read_chrinfo();
void set_flg_sex_chr(SnpFlags& flags, char mode);
void exclude_chr(SnpFlags& flags);
void save_chrinfo(const SnpFlags& flags);

// ---------------------------------------------------------------- SNP checks
// Removes (code 7) the second SNP of every pair whose genotypes determine
// each other; writes "high_correlated_snps".
void high_corr(const Vec<double>& freq, SnpFlags& flags);
// Hardy-Weinberg check. het, when given, holds the number of heterozygous
// animals per SNP (0-based; for real values, those whose value is nearest
// the heterozygote) of columns not changed since it was counted; otherwise
// they are counted here.
void hwe(const Vec<double>& freq, SnpFlags& flags, const std::vector<std::int64_t>* het = nullptr);

// ---------------------------------------------------------------- parentage
// Number of positions at which both codes are 0 or 2 and differ.
int countconflict(const Vec<std::int8_t>& g1, const Vec<std::int8_t>& g2);
// The same with n receiving the count; conf (when given) is cleared and set
// to 1 at each conflicting position; positions whose flag is not 0 are
// skipped when flags is given.
void countconflict_snp(const Vec<std::int8_t>& g1, const Vec<std::int8_t>& g2, int& n, Vec<int>* conf = nullptr,
                       const SnpFlags* flags = nullptr);
void check_parent_progeny_conflict(int level, SnpFlags& flags);
// Every genotyped row packed into bit planes (genomic_conflicts.cpp), which
// the conflict check packs once for all its parent searches and hands to
// each.
struct PackedRows;
// Parent search for one conflicting pair (code 2 sire, 3 dam). Release
// 1.109 writes to the open report "Ostervand"; release 1.105
// (genomic_conflicts_r105.cpp) reports on standard output only. packed:
// the rows as the conflict check packed them, or null to pack them here.
void findparent(int animal, const SnpFlags& flags, int code, const PackedRows* packed = nullptr);
// Conflicting SNPs (flag 0, both codes homozygous and different) between
// genotyped row `row` and every genotyped row, [1..ngen] ([0] unused);
// counted on packed when it holds every genotyped row, otherwise on rows
// packed here.
std::vector<std::int64_t> conflicts_with_rows(i64 row, const SnpFlags& flags, const PackedRows* packed = nullptr);
// Release 1.105 line of "Gen_conflicts_all" for one pair (role 2 sire, 3
// dam): the label, the animal and the parent, the count and the rate
// (defined in release 1.105 only).
std::string pair_line_r105(int role, i64 animal, int parent, std::int64_t n, float rate);

// ---------------------------------------------------------------- export
void cpy2plink(int which, const SnpFlags& flags);


// Bit kernels shared by the checks that compare genotypes 64 at a time.
namespace bits {
// Bit k of the result is set when byte k of the 64 codes at c equals v.
inline std::uint64_t eq_mask64(const std::uint8_t* c, std::uint8_t v) {
#ifdef __SSE2__
  const __m128i vv = _mm_set1_epi8(static_cast<char>(v));
  std::uint64_t m = 0;
  for (int q = 0; q < 4; ++q) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 16 * q));
    m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, vv)))) << (16 * q);
  }
  return m;
#else
  std::uint64_t m = 0;
  for (int k = 0; k < 64; ++k) m |= static_cast<std::uint64_t>(c[k] == v) << k;
  return m;
#endif
}
// Transposes a 64 x 64 bit matrix in place, mirrored: bit j of a[i] goes to
// bit 63 - i of a[63 - j].
inline void transpose64(std::uint64_t a[64]) {
  std::uint64_t m = 0x00000000FFFFFFFFULL;
  for (int j = 32; j != 0; j >>= 1, m ^= m << j)
    for (int k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const std::uint64_t t = (a[k] ^ (a[k | j] >> j)) & m;
      a[k] ^= t;
      a[k | j] ^= t << j;
    }
}
}  // namespace bits


}  // namespace genomic

#include "genomic/genomic_steps.h"

namespace genomic {

// The locals of precreateg that its stages share.
struct precreate_locals {
  Vec<double> pcur;    // current-population frequencies
  Vec<double> pfile;   // frequencies of the frequency file
  Vec<double> pqc;     // frequencies the SNP checks use
  SnpFlags flags;      // SNP flags, 0 kept
  SnpCodeCounts counts;  // code totals over all animals before the checks
  // This run's "freqdata.count" while it waits under its temporary name
  // for the commit of the run's files (empty when it has its name).
  std::string count_temp;
};

// Frequency pass, "freqdata.count", the frequency file and the choice of
// the centring, check and scale frequencies.
void frequency_stage(setup_work& w, precreate_locals& l, int whichfreq);
// The quality control in its fixed order, its reports, the recount, the
// cleaned files and the PLINK export.
void quality_control(precreate_locals& l);
// The steps of the quality control, each behind its own gate, in the
// order quality_control() runs them (high correlation, Hardy-Weinberg,
// parent-progeny conflicts and the PLINK export are the procedures above).
void qc_exclusion(precreate_locals& l);        // map and chromosome exclusion
void qc_snp_callrate(precreate_locals& l);
void qc_maf(precreate_locals& l);
void qc_monomorphic(precreate_locals& l);
void qc_animal_callrate(precreate_locals& l);
void qc_recount(precreate_locals& l);          // recount, reports, cleaned files
// Prints the statistics block of a frequency vector under its title lines.
void frequency_statistics(const Vec<double>& p, const std::vector<std::string>& titles);

}  // namespace genomic
