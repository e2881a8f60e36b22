// Genotype files of real values (gene contents, such as the expected allele
// dosages of imputation) through the genomic setup: reading with its
// refusals, frequencies, quality control, centring and G.
//
// The fixture is a pedigree of 8 founders and 32 progeny genotyped for 60
// SNPs, the genotypes dropped down the pedigree and made dosages near them,
// with a SNP or an animal planted for each removal of the quality control.
// Its whole-valued form (every dosage replaced by the genotype nearest it)
// is run as codes and as real values, which must agree in every file and in
// G to the last bit. G of fractional dosages is compared with VanRaden's
// formulas written out here from the dosage means. How records may end
// (text after the markers, blank lines, CR LF line ends) is run in both
// forms against the plain file of each.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "dense/tiled.h"
#include "frame/runtime.h"
#include "frame/machine.h"
#include "frame/units.h"
#include "genomic/genomic.h"
#include "genomic/genomic_qc.h"
#include "genomic/genomic_steps.h"

namespace {

using genomic::State;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// ---------------------------------------------------------------- fixture

constexpr int kAnimals = 40, kSnps = 60;
constexpr int kMissing = 500;  // the missing code 5.00, in hundredths

// Founders 1-4 (sires) and 5-8 (dams); animal i from 9 on has sire
// 1 + i % 4 and dam 5 + (i / 4) % 4.
int sire_of(int i) { return i <= 8 ? 0 : 1 + i % 4; }
int dam_of(int i) { return i <= 8 ? 0 : 5 + (i / 4) % 4; }

// Dosages in hundredths, [animal 1..n][SNP 1..m] (index 0 unused).
using Dosages = std::vector<std::vector<int>>;

struct Lcg {
  std::uint64_t s;
  int below(int n) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((s >> 33) % static_cast<std::uint64_t>(n));
  }
};

// The genotype nearest a dosage (hundredths): the rule of the program,
// halfway values taken as the heterozygote.
int call(int h) { return h == kMissing ? kMissing : (h < 50 ? 0 : (h > 150 ? 2 : 1)); }

// A dosage within 0.12 of a homozygote or 0.3 of the heterozygote.
int dosage_of(int genotype, Lcg& r) {
  if (genotype == 0) return r.below(13);
  if (genotype == 2) return 200 - r.below(13);
  return 70 + r.below(61);
}

// The planted SNPs and animals, and what the quality control must do with
// them (thresholds: see kQcOptions):
//  - SNP 3: missing in animals 1 to 24, call rate 0.4: removed for call rate (1);
//  - SNP 7: dosages 0.00 to 0.04, frequency about 0.01: MAF (2);
//  - SNP 11: every dosage 2.00, frequency 1: monomorphic, removed for MAF first (2);
//  - SNP 15, a copy of SNP 14, and SNP 17, 2 minus SNP 14: high correlation (7);
//    SNP 16 is SNP 14 with one dosage 0.01 further from 1: not the same
//    information, kept;
//  - SNP 20: every dosage within 0.4 of 1, all heterozygotes: Hardy-Weinberg (6);
//  - SNP 25: sires 1.97, dams 1.00, progeny 0.03: every sire pair, half
//    of the pairs, conflicts: removed for Mendelian conflicts (5);
//  - animal 30: missing at SNPs 31 to 60, call rate 0.5: removed (1);
//  - animal 33 (sire 2): the opposite homozygote of its sire's at 4 SNPs
//    from 40 on (at one of them the sire's dosage is 1.94, a homozygote
//    that its integer part would make a heterozygote), and 1.42 against the
//    sire's homozygote at one more, which is no conflict: 4 conflicts in
//    60 SNPs, 0.067 of them, removed (2).
const std::map<int, int> kPlantedSnps = {{3, 1}, {7, 2}, {11, 2}, {15, 7}, {17, 7}, {20, 6}, {25, 5}};
const std::map<int, int> kPlantedAnimals = {{30, 1}, {33, 2}};
const char* const kQcOptions =
    "OPTION high_correlation 0.3\nOPTION hwe 0.3\nOPTION number_parent_progeny_evaluations 20\n"
    "OPTION saveCleanSNPs\nOPTION savePLINK\nOPTION outcallrate\nOPTION saveG\nOPTION thrStopCorAG -2\n";

// The fixture's dosages: genotypes dropped down the pedigree (founder
// alleles drawn with a frequency of each SNP's own, 0.35 to 0.65), each
// made a dosage near it (dosage_of), then the planted SNPs and animals.
Dosages make_dosages() {
  Lcg r{20260417};
  Dosages x(kAnimals + 1, std::vector<int>(kSnps + 1, 0));
  // Two alleles per animal and SNP, one from each parent.
  std::vector<std::vector<int>> hap(2 * (kAnimals + 1), std::vector<int>(kSnps + 1, 0));
  for (int i = 1; i <= kAnimals; ++i)
    for (int j = 1; j <= kSnps; ++j)
      for (int h = 0; h < 2; ++h) {
        const int parent = h == 0 ? sire_of(i) : dam_of(i);
        const int freq = j == 14 ? -1 : 35 + (j * 37) % 31;  // SNP 14: founders heterozygous
        hap[2 * i + h][j] = parent != 0 ? hap[2 * parent + r.below(2)][j] : (freq < 0 ? h : r.below(100) < freq);
      }
  for (int i = 1; i <= kAnimals; ++i)
    for (int j = 1; j <= kSnps; ++j) x[i][j] = dosage_of(hap[2 * i][j] + hap[2 * i + 1][j], r);

  for (int i = 1; i <= kAnimals; ++i) {
    if (i <= 24) x[i][3] = kMissing;
    x[i][7] = i % 5;
    x[i][11] = 200;
    x[i][15] = x[i][14];
    x[i][16] = x[i][14];
    x[i][17] = 200 - x[i][14];
    x[i][20] = 60 + r.below(81);
    x[i][25] = i <= 4 ? 197 : (i <= 8 ? 100 : 3);
  }
  // One dosage of SNP 16 a hundredth further from 1.
  x[5][16] = x[5][14] >= 100 ? x[5][14] + 1 : x[5][14] - 1;
  for (int j = 31; j <= kSnps; ++j) x[30][j] = kMissing;
  int planted = 0;
  bool lowered = false;
  for (int j = 40; j <= kSnps && planted < 5; ++j) {
    const int c = call(x[2][j]);
    if (c == 1) continue;
    if (c == 2 && !lowered && planted < 4) {
      x[2][j] = 194;  // a homozygote whose integer part is 1
      lowered = true;
    }
    x[33][j] = planted == 4 ? 142 : 200 - x[2][j];
    ++planted;
  }
  EXPECT_TRUE(lowered && planted == 5) << "the fixture has too few homozygotes of sire 2";
  return x;
}

// Every dosage replaced by the genotype nearest it.
Dosages whole(const Dosages& x) {
  Dosages w = x;
  for (auto& row : w)
    for (int& v : row) v = call(v) == kMissing ? kMissing : 100 * call(v);
  return w;
}

std::string id_of(int i) { return "A" + std::to_string(100 + i); }

// The genotype file: a 6-column identifier field, then a field of width 5
// per value ("  1.42"), or one digit per genotype.
std::string real_file(const Dosages& x) {
  std::string t;
  char f[8];
  for (std::size_t i = 1; i < x.size(); ++i) {
    t += id_of(static_cast<int>(i)) + "  ";
    for (std::size_t j = 1; j < x[i].size(); ++j) {
      std::snprintf(f, sizeof f, "%5.2f", x[i][j] / 100.0);
      t += f;
    }
    t += "\n";
  }
  return t;
}

std::string code_file(const Dosages& x) {
  std::string t;
  for (std::size_t i = 1; i < x.size(); ++i) {
    t += id_of(static_cast<int>(i)) + "  ";
    for (std::size_t j = 1; j < x[i].size(); ++j) t += static_cast<char>('0' + x[i][j] / 100);
    t += "\n";
  }
  return t;
}

std::string pedigree(int n) {
  std::string t;
  for (int i = 1; i <= n; ++i)
    t += std::to_string(i) + " " + std::to_string(sire_of(i)) + " " + std::to_string(dam_of(i)) + "\n";
  return t;
}

std::string xref(int n) {
  std::string t;
  for (int i = 1; i <= n; ++i) t += std::to_string(i) + " " + id_of(i) + "\n";
  return t;
}

// ---------------------------------------------------------------- whole runs

struct ProgramRun {
  int status = -1;
  std::string out;
};

// Sardovel on the pedigree of n animals, its cross-reference file, the
// genotype file and the option lines, in the current folder.
// The last lines of a program's output, for a failure message.
std::string tail(const std::string& out) { return out.size() > 3000 ? out.substr(out.size() - 3000) : out; }

ProgramRun run_program(int n, const std::string& geno, const std::string& options) {
  write_file("ped.txt", pedigree(n));
  write_file("geno.txt_XrefID", xref(n));
  write_file("geno.txt", geno);
  std::string data;
  for (int i = 1; i <= n; ++i) data += "1 1 " + std::to_string(i) + "\n";
  write_file("data.txt", data);
  write_file("par.txt",
             "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n2\nOBSERVATION(S)\n1\nWEIGHT(S)\n\n"
             "EFFECTS:\n2 1 cross\n3 " +
                 std::to_string(n) +
                 " cross\nRANDOM_RESIDUAL VALUES\n1.0\nRANDOM_GROUP\n2\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n"
                 "(CO)VARIANCES\n0.5\nOPTION SNP_file geno.txt\n" +
                 options);
  write_file("answer", "par.txt\n");
  const int rc = std::system(SDIST_BINARY_DIR "/Sardovel/Sardovel < answer > out 2>&1");
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file("out")};
}

// The SNP flags of "freqdata.count.after.clean" that are not 0, by SNP.
std::map<int, int> removed_snps() {
  std::map<int, int> f;
  for (const std::string& l : testsupport::lines_of(read_file("freqdata.count.after.clean"))) {
    std::istringstream in(l);
    int j = 0, flag = 0;
    double p = 0;
    EXPECT_TRUE(in >> j >> p >> flag) << l;
    if (flag != 0) f[j] = flag;
  }
  return f;
}

// The animals of "<genotype file>_Animals_removed" with their flags.
std::map<int, int> removed_animals() {
  std::map<int, int> f;
  for (const std::string& l : testsupport::lines_of(read_file("geno.txt_Animals_removed"))) {
    std::istringstream in(l);
    std::string w1, w2;
    int row = 0, animal = 0, flag = 0;
    EXPECT_TRUE(in >> w1 >> w2 >> row >> animal >> flag) << l;
    f[animal] = flag;
  }
  return f;
}

// The program's output from the genotype file's layout on, without the
// lines that report times.
std::string output_after_layout(const std::string& out) {
  const std::size_t from = out.find("    Number of SNPs: ");
  EXPECT_NE(from, std::string::npos) << out;
  std::string t;
  for (const std::string& l : testsupport::lines_of(out.substr(from == std::string::npos ? 0 : from)))
    if (l.find("lapsed") == std::string::npos && l.find("Wall time") == std::string::npos) t += l + "\n";
  return t;
}

}  // namespace

// ---------------------------------------------------------------- whole values

// The fixture's whole-valued form as codes and as real values: the same
// frequencies, removals, reports and G, byte for byte, for every G method,
// the scalings of method 1 and a weight file. The program's output differs
// only in the lines of the layout of the genotype file.
TEST(GenomicReal, WholeValuesGiveWhatTheirCodesGive) {
  const Dosages x = whole(make_dosages());
  const std::vector<std::string> files = {
      "freqdata.count", "freqdata.count.after.clean", "geno.txt_SNPs_removed", "geno.txt_Animals_removed",
      "geno.txt_clean_XrefID", "high_correlated_snps", "Gen_conflicts", "Gen_call_rate", "callrate",
      "callrate_a", "toPlink.ped", "toPlink.map", "sum2pq", "G"};
  std::string weights;
  for (int j = 1; j <= kSnps; ++j) weights += std::to_string(0.25 * (j % 7)) + "\n";
  struct Case {
    std::string what, options;
    std::string report = "";  // a report of this case alone
  };
  const std::vector<Case> cases = {
      {"method 1", "OPTION whichG 1\n"},
      // Animal 33 is kept, and a parent is sought for it among all animals.
      {"method 1, parent search", "OPTION whichG 1\nOPTION verify_parentage 2\n", "Ostervand"},
      {"method 2", "OPTION whichG 2\n"},
      // The unified diagonal leaves this G with a negative pivot: inverted
      // by the sweep that takes such pivots.
      {"method 3", "OPTION whichG 3\nOPTION whichGi 4\n"},
      {"method 4", "OPTION whichG 4\n"},
      {"method 1, trace scaling", "OPTION whichG 1\nOPTION whichScale 2\n"},
      {"method 1, Gianola scaling", "OPTION whichG 1\nOPTION whichScale 3\n"},
      {"method 2, weight file", "OPTION whichG 2\nOPTION weightedG w.txt\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("w.txt", weights);
    std::vector<std::string> compared = files;
    if (!c.report.empty()) compared.push_back(c.report);
    std::map<std::string, std::string> want;
    const ProgramRun codes = run_program(kAnimals, code_file(x), kQcOptions + c.options);
    ASSERT_EQ(codes.status, 0) << c.what << "\n" << tail(codes.out);
    for (const std::string& f : compared) want[f] = read_file(f);
    const std::string clean_codes = read_file("geno.txt_clean");
    for (const std::string& f : compared) std::filesystem::remove(f);

    const ProgramRun real = run_program(kAnimals, real_file(x), kQcOptions + c.options);
    ASSERT_EQ(real.status, 0) << c.what << "\n" << tail(real.out);
    EXPECT_NE(real.out.find("* CAUTION Real values for SNP content were found"), std::string::npos);
    for (const std::string& f : compared) EXPECT_TRUE(read_file(f) == want[f]) << c.what << ": " << f << " differs";
    EXPECT_EQ(output_after_layout(real.out), output_after_layout(codes.out)) << c.what;
    if (!c.report.empty()) {
      EXPECT_NE(want[c.report].find("Seek for parent: "), std::string::npos) << want[c.report];
      continue;
    }
    // Something was removed: SNPs of every kind planted, and both animals.
    EXPECT_EQ(removed_animals(), kPlantedAnimals) << c.what;
    EXPECT_GE(removed_snps().size(), kPlantedSnps.size()) << c.what;

    // The cleaned file of real values holds the codes of the cleaned file
    // of codes, each as a value of two decimals in the file's layout.
    const auto lc = testsupport::lines_of(clean_codes), lr = testsupport::lines_of(read_file("geno.txt_clean"));
    ASSERT_EQ(lr.size(), lc.size()) << c.what;
    for (std::size_t k = 0; k < lc.size(); ++k) {
      std::string want_line = lc[k].substr(0, 6);
      for (char d : lc[k].substr(6)) want_line += std::string(" ") + d + ".00";
      EXPECT_EQ(lr[k], want_line) << c.what;
    }
  }
}

// ---------------------------------------------------------------- fractional dosages

// Each planted SNP and animal is removed for its own reason, and nothing
// else; the reports show the decisions on dosages.
TEST(GenomicReal, QualityControlOfDosagesRemovesWhatWasPlanted) {
  TempDir dir;
  const Dosages x = make_dosages();
  const ProgramRun r = run_program(kAnimals, real_file(x), kQcOptions);
  ASSERT_EQ(r.status, 0) << tail(r.out);
  EXPECT_EQ(removed_snps(), kPlantedSnps);
  EXPECT_EQ(removed_animals(), kPlantedAnimals);
  // SNP 11 is the one monomorphic SNP (SNP 7's dosages are not all 0).
  EXPECT_NE(r.out.find(" Quality Control - Monomorphic SNPs will be removed: 1\n"), std::string::npos) << r.out;
  // The two SNPs that carry SNP 14's information are reported with their
  // tables of the genotypes nearest the dosages: on the diagonal for the
  // copy, on the other diagonal for 2 minus it; SNP 16 is not reported.
  const std::string hc = read_file("high_correlated_snps");
  EXPECT_NE(hc.find("SNPs HIGH Correlation i,j,n allele freqs        14        15        40"), std::string::npos)
      << hc;
  EXPECT_NE(hc.find("SNPs HIGH Correlation i,j,n allele freqs        14        17        40"), std::string::npos)
      << hc;
  EXPECT_EQ(hc.find("        16        40"), std::string::npos) << hc;
  // Animal 33 against its sire: the four opposite homozygotes, 4 of 60
  // SNPs (SNP 25, where every progeny conflicts, is gone by then).
  EXPECT_NE(read_file("Gen_conflicts").find("Animal - Sire Conflict        33         2         4    0.0667"),
            std::string::npos)
      << read_file("Gen_conflicts");

  // The frequencies before the checks are half the means of the present
  // dosages.
  std::vector<double> p(kSnps + 1, 0.0);
  for (int j = 1; j <= kSnps; ++j) {
    double sum = 0;
    int n = 0;
    for (int i = 1; i <= kAnimals; ++i)
      if (x[i][j] != kMissing) {
        sum += x[i][j] / 100.0;
        ++n;
      }
    p[j] = n > 0 ? sum / n / 2 : 0.0;
  }
  const auto lines = testsupport::lines_of(read_file("freqdata.count"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kSnps));
  for (int j = 1; j <= kSnps; ++j) {
    std::istringstream in(lines[static_cast<std::size_t>(j - 1)]);
    int k = 0;
    double f = 0;
    ASSERT_TRUE(in >> k >> f);
    EXPECT_NEAR(f, p[j], 5e-7) << "SNP " << j;
  }

  // The cleaned file keeps the layout of real values: the identifier, then
  // each kept SNP's dosage of each kept animal in a field of width 5.
  const auto clean = testsupport::lines_of(read_file("geno.txt_clean"));
  ASSERT_EQ(clean.size(), static_cast<std::size_t>(kAnimals - 2));
  const std::map<int, int> snps = removed_snps();
  char f[8];
  for (int i = 1, k = 0; i <= kAnimals; ++i) {
    if (kPlantedAnimals.count(i)) continue;
    std::string want = id_of(i) + "  ";
    for (int j = 1; j <= kSnps; ++j)
      if (!snps.count(j)) {
        std::snprintf(f, sizeof f, "%5.2f", x[i][j] / 100.0);
        want += f;
      }
    EXPECT_EQ(clean[static_cast<std::size_t>(k++)], want);
  }
  // PLINK takes the genotype nearest each dosage: the allele codes of
  // animal 2 (the second line) add up to 2 + its genotype, 0 where missing;
  // among them its 1.94 is "2 2" (its integer part would give "1 2").
  const auto ped = testsupport::lines_of(read_file("toPlink.ped"));
  ASSERT_EQ(ped.size(), static_cast<std::size_t>(kAnimals - 2));
  std::istringstream in(ped[1]);
  std::string w;
  for (int k = 0; k < 6; ++k) in >> w;
  int homozygous_194 = 0;
  for (int j = 1; j <= kSnps; ++j) {
    if (snps.count(j)) continue;
    int a1 = 0, a2 = 0;
    ASSERT_TRUE(in >> a1 >> a2) << j;
    const int c = call(x[2][j]);
    EXPECT_EQ(a1 + a2, c == kMissing ? 0 : 2 + c) << "animal 2, SNP " << j;
    homozygous_194 += x[2][j] == 194 && a1 == 2 && a2 == 2;
  }
  EXPECT_GE(homozygous_194, 1);
}

// ---------------------------------------------------------------- the steps in process

namespace {

// Dosages of n unrelated animals for m SNPs, uniform over 0.00 to 2.00,
// every k-th (k > 0) missing; SNP 1 of animal 1 is present, so no SNP or
// animal is all missing for the k used here.
Dosages random_dosages(int n, int m, int k, std::uint64_t seed) {
  Lcg r{seed};
  Dosages x(static_cast<std::size_t>(n) + 1, std::vector<int>(static_cast<std::size_t>(m) + 1, 0));
  int count = 0;
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= m; ++j) x[i][j] = (k > 0 && ++count % k == 0) ? kMissing : r.below(201);
  return x;
}

std::string founders(int n) {
  std::string t;
  for (int i = 1; i <= n; ++i) t += std::to_string(i) + " 0 0\n";
  return t;
}

struct Steps {
  genomic::setup_work w;
  sparsem::densem g;
  testsupport::StopResult r;
};

// The pedigree of n founders, the cross-reference and genotype files, then
// identification, reading, precreateg and createg (G method `method`) as
// the setup runs them, with the quality control off, the frequencies of the
// current population and the scaling by the animals' denominators, unless
// `set` changes them; on the pedigree `ped` when one is given.
Steps run_steps(int n, const std::string& geno, int method, const std::function<void(State&)>& set = {},
                const std::string& ped = "") {
  genomic::state().reset();
  State& s = genomic::state();
  s.snpfile = "geno.txt";
  s.snpfileid = "geno.txt_XrefID";
  s.lreadsnp = true;
  s.callrate = 0;
  s.callrate_a = 0;
  s.verify_parent = 0;
  s.minfreq = 0;
  s.whichfreq = s.whichfreqscale = 2;
  s.whichscale = 1;
  s.opg.which = method;
  if (set) set(s);
  write_file("ped.txt", ped.empty() ? founders(n) : ped);
  write_file("geno.txt_XrefID", xref(n));
  write_file("geno.txt", geno);
  units::open_unit(52, "ped.txt", "r");
  Steps st;
  st.r = run_capture([&] {
    genomic::get_ped(52);
    genomic::identify_genotyped();
    genomic::read_genotypes(st.w);
    genomic::precreateg(st.w, method, s.whichfreq);
    sparsem::zero_densem(st.g, s.ngen);
    genomic::createg(st.g, st.w, method, s.whichfreq);
  });
  units::close_unit(52);
  return st;
}

// G of the dosages by the textbook formulas, from p_j half the mean of the
// present dosages and z = x - 2p (0 where missing):
//  - method 1: sum_j z_ij z_kj / sqrt(d_i d_k), d_i = 2 sum of p_j (1 - p_j)
//    over the SNPs present in i: VanRaden's Z Z' / (2 sum pq) when none is
//    missing;
//  - methods 2 and 4: sum_j z_ij z_kj / (2 p_j (1 - p_j)) / sqrt(c_i c_k), c_i
//    the number of SNPs present in i: VanRaden's second G;
//  - method 3: as 2 off the diagonal; on it 1 + the mean over the SNPs
//    present of (x^2 - (1 + 2p) x + 2p^2) / (2p (1 - p)).
std::vector<std::vector<double>> vanraden(const Dosages& x, int method) {
  const std::size_t n = x.size() - 1, m = x[1].size() - 1;
  auto present = [&](std::size_t i, std::size_t j) { return x[i][j] != kMissing; };
  auto val = [&](std::size_t i, std::size_t j) { return x[i][j] / 100.0; };
  std::vector<double> p(m + 1, 0.0);
  for (std::size_t j = 1; j <= m; ++j) {
    double sum = 0;
    int c = 0;
    for (std::size_t i = 1; i <= n; ++i)
      if (present(i, j)) {
        sum += val(i, j);
        ++c;
      }
    p[j] = sum / c / 2;
  }
  std::vector<double> d(n + 1, 0.0);
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j)
      if (present(i, j)) d[i] += method == 1 ? 2 * p[j] * (1 - p[j]) : 1.0;
  std::vector<std::vector<double>> g(n + 1, std::vector<double>(n + 1, 0.0));
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t k = 1; k <= n; ++k) {
      double t = 0;
      for (std::size_t j = 1; j <= m; ++j) {
        if (!present(i, j) || !present(k, j)) continue;
        double term = (val(i, j) - 2 * p[j]) * (val(k, j) - 2 * p[j]);
        if (method != 1) term /= 2 * p[j] * (1 - p[j]);
        t += term;
      }
      g[i][k] = t / std::sqrt(d[i] * d[k]);
    }
  if (method == 3)
    for (std::size_t i = 1; i <= n; ++i) {
      double t = 0;
      for (std::size_t j = 1; j <= m; ++j)
        if (present(i, j)) {
          const double v = val(i, j), q = p[j];
          t += (v * v - (1 + 2 * q) * v + 2 * q * q) / (2 * q * (1 - q));
        }
      g[i][i] = 1 + t / d[i];
    }
  return g;
}

}  // namespace

TEST(GenomicReal, GOfFractionalDosagesIsVanRadensG) {
  struct Case {
    int method, missing_every;
  };
  for (const Case& c : {Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{4, 0}, Case{1, 7}, Case{2, 7}, Case{3, 7}}) {
    TempDir dir;
    const std::string what = "method " + std::to_string(c.method) + (c.missing_every ? ", with missing" : "");
    const Dosages x = random_dosages(12, 30, c.missing_every, 77 + static_cast<std::uint64_t>(c.method));
    Steps st = run_steps(12, real_file(x), c.method);
    ASSERT_FALSE(st.r.stopped) << what << ": " << st.r.message;
    const auto want = vanraden(x, c.method);
    ASSERT_EQ(st.g.n, 12) << what;
    for (i64 i = 1; i <= 12; ++i)
      for (i64 k = 1; k <= 12; ++k) {
        const double w = want[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)];
        EXPECT_NEAR(st.g.x(i, k), w, 1e-12 * (1 + std::fabs(w))) << what << " " << i << "," << k;
      }
  }
}

// A field that is not a number, a value outside 0 to 2 that is not the
// missing code, and a record shorter than the first stop the reading with
// the file and the record, read record by record or in parallel (where a
// bad record deep in a file of one record length sends the reading back to
// record by record, which names the first).
TEST(GenomicReal, BadValuesStopWithTheFileAndTheRecord) {
  // Four records of three values in fields of width 5 after a 6-column
  // identifier: SNP 1 in columns 7 to 11, SNP 2 in 12 to 16, SNP 3 in 17 to 21.
  auto four = [](const std::string& r2, const std::string& r3, const std::string& r4) {
    return "A101   1.00 0.50 2.00\n" + r2 + "\n" + r3 + "\n" + r4 + "\n";
  };
  const std::string ok2 = "A102   0.97 1.42 5.00", ok3 = "A103   0.00-0.00 1.98", ok4 = "A104    150 0.03 0.50";
  // 300 records of 50 values, of one length: bad values in records 217 and 250.
  Dosages big = random_dosages(300, 50, 0, 5);
  std::string deep = real_file(big);
  auto put = [&deep](int record, int snp, const char* field) {
    deep.replace(static_cast<std::size_t>((record - 1) * (6 + 50 * 5 + 1) + 6 + (snp - 1) * 5), 5, field);
  };
  put(250, 3, " 9.00");
  put(217, 40, " 2.50");
  const std::string g = " genotype file \"geno.txt\", ";
  const std::string range = ", outside 0 to 2 and not the missing code 5";
  struct Case {
    std::string what;
    int n;
    std::string text, message;  // message empty: the file reads
    int maxsnp = 400000;
  };
  const std::vector<Case> cases = {
      {"good values", 4, four(ok2, ok3, ok4), ""},
      {"not a number", 4, four(ok2, "A103   0.00 1.x0 1.98", ok4),
       g + "record 3: SNP 2 (columns 12 to 16) holds \" 1.x0\", not a number"},
      {"a blank field", 4, four(ok2, ok3, "A104   0.01      0.50"),
       g + "record 4: SNP 2 (columns 12 to 16) holds \"     \", not a number"},
      {"above 2", 4, four("A102   0.97 1.42 2.01", ok3, ok4),
       g + "record 2: SNP 3 (columns 17 to 21) holds \" 2.01\"" + range},
      {"below 0", 4, four(ok2, ok3, "A104  -0.01 0.03 0.50"),
       g + "record 4: SNP 1 (columns 7 to 11) holds \"-0.01\"" + range},
      {"between 2 and the missing code", 4, four(ok2, "A103   0.00 3.00 1.98", ok4),
       g + "record 3: SNP 2 (columns 12 to 16) holds \" 3.00\"" + range},
      {"next to the missing code", 4, four("A102   5.01 1.42 5.00", ok3, ok4),
       g + "record 2: SNP 1 (columns 7 to 11) holds \" 5.01\"" + range},
      {"above 2 without a point", 4, four(ok2, ok3, "A104    201 0.03 0.50"),
       g + "record 4: SNP 1 (columns 7 to 11) holds \"  201\"" + range},
      {"a short record", 4, four(ok2, "A103   0.00 1.00", ok4),
       g + "record 3: 16 characters, fewer than the 21 that the layout of the first record needs"},
      // An empty line is a blank line, no record: record 4 is missing.
      {"an empty record", 4, four(ok2, ok3, ""),
       g + "record 4: missing: the file ends after 3 records, and the cross-reference file \"geno.txt_XrefID\" "
           "lists 4 animals; its blank line (line 4, empty) is no record"},
      {"deep in a file of one record length", 300, deep,
       g + "record 217: SNP 40 (columns 202 to 206) holds \" 2.50\"" + range},
      // The first record's values go on past maxsnp characters: none is
      // left out unread.
      {"values beyond maxsnp", 4, four(ok2, ok3, ok4),
       " Number of SNPs greater than \"maxsnp\": 20, or error in reading SNP file", 20},
      {"values within maxsnp", 4, four(ok2, ok3, ok4), "", 22},
  };
  for (const Case& c : cases) {
    TempDir dir;
    Steps st = run_steps(c.n, c.text, 1, [&c](State& s) { s.maxsnp = c.maxsnp; });
    EXPECT_EQ(st.r.stopped, !c.message.empty()) << c.what << ": " << st.r.message;
    EXPECT_EQ(st.r.message, c.message.empty() ? "" : c.message + "\n") << c.what;
  }
}

namespace {

// A program's output without the lines that report times.
std::string without_times(const std::string& out) {
  std::string t;
  for (const std::string& l : testsupport::lines_of(out))
    if (l.find("lapsed") == std::string::npos && l.find("Wall time") == std::string::npos) t += l + "\n";
  return t;
}

// The lines of a genotype file's text (each without its '\n').
std::vector<std::string> records_of(const std::string& text) { return testsupport::lines_of(text); }

// Lines joined, each followed by end.
std::string joined(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string t;
  for (const std::string& l : lines) t += l + end;
  return t;
}

}  // namespace

// How a genotype file's records may end, in the integer and the real form,
// read in parallel (records of one length) or record by record: a record
// that goes on after the last marker of the layout (more markers, text, in
// a later record or in the first, within maxsnp characters or past them)
// stops with its length and what follows the markers; blanks after the
// markers, blank lines after the last record and CR LF line ends (a '\r'
// right before the line end, or ending the last line) read as the plain
// file does, to the same codes or values, the same G and the same cleaned
// file, and so do blank lines among the records, also one of a '\r' alone
// before its '\n'; a '\r' anywhere else stops with its record and column,
// and a record after blank lines with its number and its line. 8 animals, 60 SNPs (every 11th missing) after a
// 6-column identifier: records of 66 characters as codes, of 306 as values
// in fields of width 5.
TEST(GenomicReal, RecordEndsInBothForms) {
  const Dosages x = random_dosages(8, 60, 11, 31);
  const std::string codes = code_file(whole(x)), values = real_file(x);
  const std::vector<std::string> lc = records_of(codes), lv = records_of(values);
  ASSERT_EQ(lc[0].size(), 66u);
  ASSERT_EQ(lv[0].size(), 306u);
  auto with = [](std::vector<std::string> lines, std::size_t k, const std::string& line) {
    lines[k - 1] = line;
    return joined(lines);
  };
  auto each = [](std::vector<std::string> lines, const std::string& after) {
    for (std::string& l : lines) l += after;
    return lines;
  };
  const std::string g = " genotype file \"geno.txt\", ";
  const std::string more = " that the layout of the first record gives: ";
  auto stray_cr = [](int column) {
    return "column " + std::to_string(column) +
           " holds a carriage return, which may stand only at the end of a line (a CR LF line end)";
  };
  const std::string too_many = "more records than the 8 animals of the cross-reference file \"geno.txt_XrefID\"";
  struct Case {
    std::string what;
    bool real;
    std::string text;
    std::string message;  // empty: read as the plain file of its form
    int maxsnp = 400000;
  };
  const std::string crlf_codes = joined(lc, "\r\n"), crlf_values = joined(lv, "\r\n");
  std::vector<std::string> some_crlf = lc;
  some_crlf[0] += "\r";
  some_crlf[5] += "\r";
  std::vector<std::string> blank_mix = lv;
  blank_mix[2] += "   ";
  blank_mix[6] += "\r";
  std::vector<std::string> blank_line = lc;
  blank_line.insert(blank_line.begin() + 2, "");
  const std::vector<Case> cases = {
      // Read in parallel.
      {"codes, CR LF line ends", false, crlf_codes, ""},
      {"codes, CR LF, the last line ending in CR", false, crlf_codes.substr(0, crlf_codes.size() - 1), ""},
      {"values, CR LF, the last line ending in CR", true, crlf_values.substr(0, crlf_values.size() - 1), ""},
      {"codes, CR LF, blank lines after the last record", false, crlf_codes + "\r\n  \r\n\t\r", ""},
      {"codes, blank lines after the last record", false, codes + "\n   \n\r\n", ""},
      {"codes, blanks past maxsnp after every record", false, joined(each(lc, std::string(10, ' '))), "", 70},
      {"values, CR LF line ends", true, crlf_values, ""},
      {"values, CR LF, blank lines after the last record", true, crlf_values + "\r\n \n", ""},
      // Refused in parallel, stopped at record 1 read by itself.
      {"codes, text after the markers of every record, CR LF", false, joined(each(lc, " junk"), "\r\n"),
       g + "record 1: 71 characters, more than the 66" + more + "\"junk\" in column 68 follows the last marker"},
      {"values, text after the first record's values", true, with(lv, 1, lv[0] + " junk"),
       g + "record 1: 311 characters, more than the 306" + more + "\"junk\" in column 308 follows the last marker"},
      // Record by record.
      {"codes, CR LF on some lines", false, joined(some_crlf), ""},
      {"codes, LF, the last line ending in CR", false, codes.substr(0, codes.size() - 1) + "\r", ""},
      {"codes, blanks past maxsnp in a record", false, with(lc, 4, lc[3] + std::string(10, ' ')), "", 70},
      {"values, blanks, CR LF and blank lines", true, joined(blank_mix) + "\n\n", ""},
      {"codes, a later record with more markers", false, with(lc, 5, lc[4] + "12"),
       g + "record 5: 68 characters, more than the 66" + more + "\"12\" in column 67 follows the last marker"},
      {"codes, text after the markers of a later record", false, with(lc, 6, lc[5] + "  x1  "),
       g + "record 6: 70 characters, more than the 66" + more + "\"x1\" in column 69 follows the last marker"},
      {"codes, CR LF, a carriage return before trailing blanks", false, 
       [&lc] {
         std::vector<std::string> l = lc;
         l[1] += "\r  ";
         return joined(l, "\r\n");
       }(),
       g + "record 2: " + stray_cr(67)},
      {"codes, CR CR LF line ends", false, joined(lc, "\r\r\n"), g + "record 1: " + stray_cr(67)},
      {"codes, CR line ends alone", false, joined(lc, "\r"), g + "record 1: " + stray_cr(67)},
      {"codes, CR line ends alone, the file past maxsnp", false, joined(lc, "\r"), g + "record 1: " + stray_cr(67),
       70},
      {"values, CR line ends alone", true, joined(lv, "\r"), g + "record 1: " + stray_cr(307)},
      {"codes, a carriage return in the identifier of a record", false,
       with(lc, 4, lc[3].substr(0, 2) + "\r" + lc[3].substr(3)), g + "record 4: " + stray_cr(3)},
      {"values, CR LF, a carriage return within a value", true,
       [&lv] {
         std::vector<std::string> l = lv;
         l[4][20] = '\r';
         return joined(l, "\r\n");
       }(),
       g + "record 5: " + stray_cr(21)},
      {"codes, a line after the last record blank but for a carriage return", false, codes + " \r \n",
       g + "record 9: " + stray_cr(2)},
      {"codes, text past maxsnp", false, with(lc, 3, lc[2] + std::string(10, ' ') + "junk"),
       g + "record 3: 80 characters, more than the 66" + more + "\"junk\" in column 77 follows the last marker", 70},
      {"codes, text within and past maxsnp", false, with(lc, 3, lc[2] + "  x" + std::string(10, ' ') + "y\r"),
       g + "record 3: 80 characters, more than the 66" + more + "\"x\" in column 69 follows the last marker", 70},
      {"values, a later record with one value more", true, with(lv, 4, lv[3] + " 1.00"),
       g + "record 4: 311 characters, more than the 306" + more + "\"1.00\" in column 308 follows the last marker"},
      {"values, text past maxsnp", true, with(lv, 7, lv[6] + std::string(20, ' ') + "0.5"),
       g + "record 7: 329 characters, more than the 306" + more + "\"0.5\" in column 327 follows the last marker",
       310},
      // Blank lines among the records are no records either.
      {"codes, a blank line among the records", false, joined(blank_line), ""},
      {"codes, CR LF, a blank line of a carriage return alone among the records", false, joined(blank_line, "\r\n"),
       ""},
      {"values, CR LF, blank lines before and among the records", true,
       "\r\n" + lv[0] + "\r\n\r\n \t\r\n" + joined(std::vector<std::string>(lv.begin() + 1, lv.end()), "\r\n"), ""},
      // Blank lines after the last record are no records: the one after
      // them is record 9, on a later line.
      {"codes, a record after a blank line", false, codes + "\n" + lc[0] + "\n", g + "record 9 (line 10): " + too_many},
      {"codes, CR LF, a record after two blank lines", false, crlf_codes + "\r\n  \r\n" + lc[0] + "\r\n",
       g + "record 9 (line 11): " + too_many},
  };
  // The clean files, with the quality control writing the cleaned copy.
  auto clean_copy = [](State& s, int maxsnp) {
    s.lmono = true;
    s.lsaveclean = true;
    s.maxsnp = maxsnp;
  };
  struct Result {
    std::string out, clean;
    Mat<double> g, m;
    Mat<std::uint8_t> codes;
  };
  auto run = [&](const std::string& text, int maxsnp, Result& res) {
    Steps st = run_steps(8, text, 1, [&](State& s) { clean_copy(s, maxsnp); });
    res.out = without_times(st.r.output);
    if (st.r.stopped) return st.r.message;
    res.clean = read_file("geno.txt_clean");
    res.g = st.g.x;
    res.m = genomic::state().m;
    res.codes = genomic::state().codes;
    return std::string();
  };
  // The plain file of each form under each maxsnp of the cases.
  std::map<std::pair<bool, int>, Result> plain;
  for (const Case& c : cases) {
    if (plain.count({c.real, c.maxsnp})) continue;
    TempDir dir;
    Result& p = plain[{c.real, c.maxsnp}];
    ASSERT_EQ(run(c.real ? values : codes, c.maxsnp, p), "");
    ASSERT_EQ(records_of(p.clean).size(), 8u);
    ASSERT_EQ(p.g.rows(), 8);
  }
  for (const Case& c : cases) {
    TempDir dir;
    Result r;
    const std::string message = run(c.text, c.maxsnp, r);
    EXPECT_EQ(message, c.message.empty() ? "" : c.message + "\n") << c.what;
    if (!c.message.empty() || !message.empty()) continue;
    const Result& want = plain[{c.real, c.maxsnp}];
    EXPECT_EQ(r.out, want.out) << c.what;
    EXPECT_EQ(r.clean, want.clean) << c.what;
    EXPECT_TRUE(r.codes.std() == want.codes.std()) << c.what;
    EXPECT_TRUE(r.m.std() == want.m.std()) << c.what;
    ASSERT_EQ(r.g.size(), want.g.size()) << c.what;
    EXPECT_EQ(std::memcmp(r.g.data(), want.g.data(), static_cast<std::size_t>(want.g.size()) * sizeof(double)), 0)
        << c.what;
  }
  genomic::state().reset();
}

// Reading, frequencies, quality control, centring and G of real values give
// the same bytes on 1, 2, 3 and 8 threads: 240 animals by 4500 SNPs take
// several runs of records, chunks of SNPs and of animals, and two blocks of
// SNPs in G, whose tiles are made on threads too.
TEST(GenomicReal, SameBytesOnAnyNumberOfThreads) {
  Dosages x = random_dosages(240, 4500, 97, 11);
  for (int i = 1; i <= 240; ++i) x[static_cast<std::size_t>(i)][17] = i % 3 == 0 ? 10 : kMissing;  // call rate
  for (int j = 1; j <= 4500; j += 2) x[40][static_cast<std::size_t>(j)] = kMissing;                // animal call rate
  const std::string file = real_file(x);
  auto qc = [](State& s) {
    s.callrate = s.callrate_a = 0.9;
    s.lcallrate = s.lcallrate_a = true;
    s.minfreq = 0.05;
    s.lmono = true;
  };
  tiled::state().threaded_from = 0;
  for (int method : {1, 3}) {
    Mat<double> g1;
    std::vector<double> freq1, denom1;
    for (int threads : {1, 2, 3, 8}) {
      TempDir dir;
      machine::state().threads = threads;
      Steps st = run_steps(240, file, method, qc);
      machine::state().threads = 0;
      ASSERT_FALSE(st.r.stopped) << st.r.message;
      ASSERT_NE(st.r.output.find(" Quality Control - SNPs with Call Rate < callrate ( 0.90) will removed: 1\n"),
                std::string::npos)
          << st.r.output;
      EXPECT_EQ(genomic::state().flaggen(40), 1);
      if (threads == 1) {
        g1 = st.g.x;
        freq1 = genomic::state().allelefreq.std();
        denom1 = st.w.denom.std();
        continue;
      }
      const std::string what = "method " + std::to_string(method) + ", " + std::to_string(threads) + " threads";
      EXPECT_TRUE(genomic::state().allelefreq.std() == freq1) << what;
      EXPECT_TRUE(st.w.denom.std() == denom1) << what;
      ASSERT_EQ(st.g.x.size(), g1.size()) << what;
      EXPECT_EQ(std::memcmp(st.g.x.data(), g1.data(), static_cast<std::size_t>(g1.size()) * sizeof(double)), 0)
          << what;
    }
  }
  tiled::state().reset();
  genomic::state().reset();
}

// The kernels built for wide vectors give the bytes of their plain builds:
// reading, frequencies, every check of the quality control (the parent
// search included), centring and G of the same dosages as real values and
// as codes, once on the plain kernels and once on the wide ones. 1000 SNPs
// make 15 words of 64 and a tail; random dosages on the fixture's pedigree
// make conflicts for most pairs, so that a parent is sought for each.
TEST(GenomicReal, WideKernelsGiveThePlainBytes) {
  machine::state().wide_vectors = -1;
  if (!machine::wide_vectors()) GTEST_SKIP() << "this processor has no wide vectors";
  const Dosages x = random_dosages(kAnimals, 1000, 53, 29);
  auto qc = [](State& s) {
    s.callrate = s.callrate_a = 0.5;
    s.lcallrate = s.lcallrate_a = true;
    s.minfreq = 0.05;
    s.lmono = true;
    s.lhigh_corr = true;
    s.thr_high_corr = 0.3;
    s.lhwe = true;
    s.thr_hwe = 0.3;
    s.verify_parent = 2;
    s.numparprogev = 20;
    s.loutallparentprog = true;
  };
  const std::vector<std::string> files = {"freqdata.count", "high_correlated_snps", "Gen_conflicts",
                                          "Gen_conflicts_all", "Ostervand"};
  for (const std::string& geno : {real_file(x), code_file(whole(x))}) {
    const std::string what = geno == real_file(x) ? "real values" : "codes";
    std::string out[2];
    std::map<std::string, std::string> report[2];
    Mat<double> g[2];
    std::vector<int> flaggen[2];
    for (int wide : {0, 1}) {
      TempDir dir;
      machine::state().wide_vectors = wide;
      Steps st = run_steps(kAnimals, geno, 1, qc, pedigree(kAnimals));
      machine::state().wide_vectors = -1;
      ASSERT_FALSE(st.r.stopped) << what << ": " << st.r.message;
      out[wide] = without_times(st.r.output);
      for (const std::string& f : files) report[wide][f] = read_file(f);
      g[wide] = st.g.x;
      flaggen[wide] = genomic::state().flaggen.std();
    }
    EXPECT_NE(report[0]["Ostervand"].find("Seek for parent: "), std::string::npos) << what;
    EXPECT_EQ(out[1], out[0]) << what;
    for (const std::string& f : files) EXPECT_TRUE(report[1][f] == report[0][f]) << what << ": " << f << " differs";
    EXPECT_EQ(flaggen[1], flaggen[0]) << what;
    ASSERT_EQ(g[1].size(), g[0].size()) << what;
    ASSERT_GT(g[0].size(), 0) << what;
    EXPECT_EQ(std::memcmp(g[1].data(), g[0].data(), static_cast<std::size_t>(g[0].size()) * sizeof(double)), 0) << what;
  }
  genomic::state().reset();
}
