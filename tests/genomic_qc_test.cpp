// Allele frequencies, quality control, map, parent-progeny conflicts,
// parent search, PLINK export and centring, on small hand-made genotype
// sets put straight into the genomic state. Every expected number is worked
// by hand from the codes of the fixture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "genomic_fixture.h"
#include "genomic/genomic.h"
#include "genomic/genomic_qc.h"
#include "genomic/genomic_steps.h"

namespace {

using genomic::State;
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

// The pedigree, genotyped animals and codes loaded (see load_genomic_codes).
void load(const std::vector<std::vector<int>>& ped, const std::vector<int>& genotyped,
          const std::vector<std::string>& codes) {
  testsupport::load_genomic_codes(ped, genotyped, codes);
  State& s = genomic::state();
  // Every check off; each test switches on what it shows.
  s.callrate = 0;
  s.callrate_a = 0;
  s.verify_parent = 0;
  s.minfreq = 0;
}

// The fixture: pedigree 1 0 0 / 2 0 0 / 3 1 2 / 4 1 2 / 5 3 4 / 6 1 0,
// genotyped 3, 4, 5, 6. Column sums of the codes are 4, 4, 7, 3, 2 over 4
// animals: frequencies 0.5, 0.5, 0.875, 0.375, 0.25.
const std::vector<std::vector<int>> kPed = {{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}, {5, 3, 4}, {6, 1, 0}};
const std::vector<int> kGenotyped = {3, 4, 5, 6};
const std::vector<std::string> kCodes = {"11211", "11210", "10211", "12100"};

void load_fixture() { load(kPed, kGenotyped, kCodes); }

struct QcRun {
  genomic::precreate_locals l;
  genomic::setup_work w;
  std::string out;
  bool stopped = false;
  std::string message;
};

// Frequency stage and quality control, as precreateg runs them.
QcRun run_qc(int whichfreq = 2) {
  QcRun r;
  State& s = genomic::state();
  r.l.pcur.resize(s.nsnp);
  r.l.pfile.resize(s.nsnp);
  r.l.pqc.resize(s.nsnp);
  auto res = run_capture([&] {
    genomic::frequency_stage(r.w, r.l, whichfreq);
    genomic::quality_control(r.l);
  });
  r.out = res.output;
  r.stopped = res.stopped;
  r.message = res.message;
  return r;
}

std::vector<int> flag_list(const genomic::SnpFlags& f) {
  std::vector<int> v;
  for (std::int8_t x : f) v.push_back(x);
  return v;
}

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// ---------------------------------------------------------------- frequencies

TEST(GenomicFreq, FixtureFrequenciesAndFreqdataCount) {
  TempDir dir;
  load_fixture();
  QcRun r = run_qc();
  ASSERT_FALSE(r.stopped) << r.message;
  const std::vector<double> expect = {0.5, 0.5, 0.875, 0.375, 0.25};
  for (int j = 1; j <= 5; ++j) {
    EXPECT_EQ(r.l.pcur(j), expect[static_cast<std::size_t>(j - 1)]) << j;
    EXPECT_EQ(genomic::state().allelefreq(j), expect[static_cast<std::size_t>(j - 1)]) << j;
  }
  EXPECT_EQ(read_file("freqdata.count"),
            "         1  0.500000\n"
            "         2  0.500000\n"
            "         3  0.875000\n"
            "         4  0.375000\n"
            "         5  0.250000\n");
  // Mean 2.5/5 = 0.5; variance (0 + 0 + 0.140625 + 0.015625 + 0.0625)/4 = 0.0546875.
  EXPECT_TRUE(has(r.out,
                  "\n Statistics of alleles frequencies in the current population\n"
                  "    N:              5 \n"
                  "    Mean:       0.500 \n"
                  "    Min:        0.250 \n"
                  "    Max:        0.875 \n"
                  "    Var:        0.055 \n"))
      << r.out;
}

TEST(GenomicFreq, AllMissingSnpHasFrequencyZeroAndStatisticsOfEmptyVectors) {
  TempDir dir;
  load(kPed, kGenotyped, {"15", "25", "05", "15"});
  QcRun r = run_qc();
  EXPECT_EQ(r.l.pcur(1), 0.5);
  EXPECT_EQ(r.l.pcur(2), 0.0);
  EXPECT_EQ(genomic::mean(Vec<double>()), 0.0);
  EXPECT_EQ(genomic::compute_var(Vec<double>()), 0.0);
  EXPECT_EQ(genomic::compute_var(Vec<double>{1.0, 2.0, 3.0, 6.0}), 14.0 / 3.0);  // deviations -2, -1, 0, 3
}

TEST(GenomicFreq, SourcesOfCentringCheckAndScaleFrequencies) {
  struct Case {
    int whichfreq, whichscale;
    double centre1, scale1, qc1;  // values for SNP 1 (current 0.5) and the mean 0.5
    double centre3, scale3, qc3;  // SNP 3: current 0.875, file 0.3
  };
  // File frequencies: 0.1 0.2 0.3 0.4 0.5; mean of the current ones is 0.5.
  const Case cases[] = {
      {0, 0, 0.1, 0.1, 0.1, 0.3, 0.3, 0.3},
      {1, 1, 0.5, 0.5, 0.5, 0.5, 0.5, 0.875},
      {2, 0, 0.5, 0.1, 0.5, 0.875, 0.3, 0.875},
      {3, 2, 0.5, 0.5, 0.5, 0.5, 0.875, 0.875},
      {4, 4, 0.25, 0.75, 0.5, 0.25, 0.75, 0.875},
  };
  for (const Case& c : cases) {
    TempDir dir;
    load_fixture();
    State& s = genomic::state();
    s.whichfreq = c.whichfreq;
    s.whichfreqscale = c.whichscale;
    s.customfreq = 0.25;
    s.customfreqscale = 0.75;
    write_file("freqdata", "1 0.1\n2 0.2\n3 0.3\n4 0.4\n5 0.5\n");
    QcRun r = run_qc(c.whichfreq);
    ASSERT_FALSE(r.stopped) << r.message;
    EXPECT_EQ(r.w.pcentre(1), c.centre1) << c.whichfreq;
    EXPECT_EQ(r.w.pscale(1), c.scale1) << c.whichfreq;
    EXPECT_EQ(r.l.pqc(1), c.qc1) << c.whichfreq;
    EXPECT_EQ(r.w.pcentre(3), c.centre3) << c.whichfreq;
    EXPECT_EQ(r.w.pscale(3), c.scale3) << c.whichfreq;
    EXPECT_EQ(r.l.pqc(3), c.qc3) << c.whichfreq;
    EXPECT_EQ(has(r.out, "  5  records of allele frequencies read"), c.whichfreq == 0 || c.whichscale == 0) << r.out;
  }
}

TEST(GenomicFreq, BadFrequencyFilesStop) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"1 0.1\n3 0.2\n",
       " frequency file not in order: frequency file \"freqdata\", line 2 holds SNP 3 where SNP 2 is expected\n"},
      {"1 0.1\n2 0.2\n3 0.3\n4 0.4\n",
       " Error reading alle frequencies 4 5: frequency file \"freqdata\" holds 4 records for 5 SNPs\n"},
      {"1 0.1\n2 0.2\n3 0.3\n4 0.4\n5 0.5\n6 0.6\n",
       " Error reading alle frequencies 6 5: frequency file \"freqdata\" holds 6 records for 5 SNPs\n"},
      {"1 0.1\n2 1.5\n3 0.3\n4 0.4\n5 0.5\n",
       " frequency file \"freqdata\", line 2, field 2: \"1.5\" of the frequency is outside [0, 1]\n"},
      {"1 0.1\n2 0.2\n3 -0.3\n4 0.4\n5 0.5\n",
       " frequency file \"freqdata\", line 3, field 2: \"-0.3\" of the frequency is outside [0, 1]\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    load_fixture();
    genomic::state().whichfreq = 0;
    write_file("freqdata", c.file);
    QcRun r = run_qc(0);
    EXPECT_TRUE(r.stopped) << c.file;
    EXPECT_EQ(r.message, c.message) << c.file;
  }
  TempDir dir;
  load_fixture();
  genomic::state().whichfreq = 0;
  QcRun r = run_qc(0);
  EXPECT_EQ(r.message, "Error in open \"freqdata\" file not exist\n");
  load_fixture();
  genomic::state().whichfreqscale = 7;
  r = run_qc(2);
  EXPECT_EQ(r.message, " Wrong value estfreq 7\n");
}

// Every field of a frequency record is a number of its kind or a stop
// naming the file, the line, the field and its text: a reading that ended
// at the damaged record took the file for one of fewer records ("Error
// reading alle frequencies 1 5", no file or line), and a decimal comma
// split "0,05" into a frequency of 0 and a third field.
TEST(GenomicFreq, EveryFieldOfAFrequencyRecordIsANumberOrAStop) {
  struct Case {
    const char* record;  // the second record of the file, on line 3
    const char* text;    // the field's text in the message, "" for none
    const char* fault;   // the end of the message
  };
  const char* snp = "field 1: \"%s\" of the SNP number is not a whole number";
  const char* freq = "field 2: \"%s\" of the frequency is not a number";
  const Case cases[] = {
      {"NA 0.2", "NA", snp},
      {"x 0.2", "x", snp},
      {"1.5 0.2", "1.5", snp},
      {"2.0 0.2", "2.0", snp},
      {"1e39 0.2", "1e39", snp},
      {"6x 0.2", "6x", snp},
      {"0x10 0.2", "0x10", snp},
      {"2 NA", "NA", freq},
      {"2 x", "x", freq},
      {"2 6x", "6x", freq},
      {"2 0x10", "0x10", freq},
      {"2 0,05", "0,05", freq},
      {"2 0,05 0", "0,05", freq},
      {"2 .", ".", freq},
      {"2 nan", "nan", freq},
      {"2 inf", "inf", freq},
      {"2 1e400", "1e400", "field 2: \"%s\" of the frequency is out of the double-precision range"},
      {"2 1e39", "1e39", "field 2: \"%s\" of the frequency is outside [0, 1]"},
      {"2", "", "one field where the SNP number and its frequency are expected"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    load_fixture();
    genomic::state().whichfreq = 0;
    // An empty line before the damaged record: the line, not the record, is named.
    write_file("freqdata", std::string("1 0.1\n\n") + c.record + "\n3 0.3\n4 0.4\n5 0.5\n");
    QcRun r = run_qc(0);
    EXPECT_TRUE(r.stopped) << c.record;
    char tail[200];
    std::snprintf(tail, sizeof tail, c.fault, c.text);
    const std::string sep = *c.text ? ", " : ": ";
    EXPECT_EQ(r.message, " frequency file \"freqdata\", line 3" + sep + tail + "\n") << c.record;
  }
}

// The forms a free-format record may take: exponents with e or d, a sign,
// a bare point, commas, tabs and blank lines between the fields, further
// fields after the frequency ("freqdata.count.after.clean" has its removal
// code there).
TEST(GenomicFreq, EveryFormOfAValidRecordIsRead) {
  TempDir dir;
  load_fixture();
  genomic::state().whichfreq = 0;
  write_file("freqdata", "+1 1d-1\n\n2 .2\n3,0.3\n4\t4E-1   0\n   5 0.50 2\n");
  QcRun r = run_qc(0);
  ASSERT_FALSE(r.stopped) << r.message;
  const double want[] = {0.1, 0.2, 0.3, 0.4, 0.5};
  for (int j = 1; j <= 5; ++j) EXPECT_EQ(r.l.pfile(j), want[j - 1]) << j;
  EXPECT_TRUE(has(r.out, "  5  records of allele frequencies read")) << r.out;
}

// ---------------------------------------------------------------- SNP checks

TEST(GenomicQc, CallRateRemovesSnpWithHalfItsCodesMissing) {
  TempDir dir;
  // SNP 2 has two of four codes missing: call rate 0.5.
  load(kPed, kGenotyped, {"115", "125", "101", "110"});
  State& s = genomic::state();
  s.callrate = static_cast<double>(0.9f);
  s.lcallrate = true;
  s.loutcallrate = true;
  QcRun r = run_qc();
  EXPECT_EQ(flag_list(r.l.flags), (std::vector<int>{0, 0, 1}));
  EXPECT_TRUE(has(r.out, "\n\n Quality Control - SNPs with Call Rate < callrate ( 0.90) will removed: 1\n")) << r.out;
  EXPECT_EQ(read_file("callrate"), "  1 1 0 4\n  2 1 0 4\n  3 0.5 2 4\n");
  for (i64 g = 1; g <= 4; ++g) EXPECT_EQ(s.codes(3, g), 5);
  // The same without removal: reported, kept.
  load(kPed, kGenotyped, {"115", "125", "101", "110"});
  genomic::state().callrate = static_cast<double>(0.9f);
  r = run_qc();
  EXPECT_EQ(flag_list(r.l.flags), (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(has(r.out, " Quality Control - SNPs with Call Rate < callrate ( 0.90) Exist - NOT REMOVED: 1\n"));
}

TEST(GenomicQc, MinorAlleleFrequencyAtTheThresholdIsKept) {
  struct Case {
    double minfreq;
    std::vector<int> flags;
    int count;
  };
  // Frequencies 0.5, 0.5, 0.875, 0.375, 0.25 (minor 0.5, 0.5, 0.125, 0.375, 0.25).
  const Case cases[] = {
      {0.25, {0, 0, 2, 0, 0}, 1},
      {0.375, {0, 0, 2, 0, 2}, 2},
      {0.5, {0, 0, 2, 2, 2}, 3},
  };
  for (const Case& c : cases) {
    TempDir dir;
    load_fixture();
    genomic::state().minfreq = c.minfreq;
    QcRun r = run_qc();
    EXPECT_EQ(flag_list(r.l.flags), c.flags) << c.minfreq;
    EXPECT_TRUE(has(r.out, "SNPs with MAF < minfreq (" + genomic::fmt::fixed(c.minfreq, 5, 2) +
                               ") will removed: " + std::to_string(c.count) + "\n"))
        << r.out;
  }
}

TEST(GenomicQc, MonomorphicSnpsAndFirstReasonKept) {
  TempDir dir;
  // SNP 1 all 2 (p = 1), SNP 2 all 0 (p = 0), SNP 3 call rate 0.25 and p = 0.
  load(kPed, kGenotyped, {"200", "205", "205", "205"});
  State& s = genomic::state();
  s.lmono = true;
  s.callrate = 0.5;
  s.lcallrate = true;
  QcRun r = run_qc();
  EXPECT_EQ(flag_list(r.l.flags), (std::vector<int>{3, 3, 1}));
  EXPECT_TRUE(has(r.out, " Quality Control - Monomorphic SNPs will be removed: 3\n")) << r.out;
}

TEST(GenomicQc, HighCorrelationPairs) {
  // SNP 1 = 0 1 2 1; SNP 2 the same; SNP 3 opposite coding; SNP 4 = 0 0 2 2
  // and SNP 5 = 0 2 2 2 (codes on the corners only: a CHECK line).
  const std::vector<std::string> codes = {"00200", "11102", "22022", "11122"};
  struct Case {
    double window;
    std::vector<int> flags;
    bool check_line;
  };
  // Frequencies 0.5, 0.5, 0.5, 0.5, 0.75: the pair (4, 5) differs by 0.25.
  const Case cases[] = {{0.3, {0, 7, 7, 0, 0}, true}, {0.25, {0, 7, 7, 0, 0}, false}};
  for (const Case& c : cases) {
    TempDir dir;
    load(kPed, kGenotyped, codes);
    State& s = genomic::state();
    s.lhigh_corr = true;
    s.thr_high_corr = c.window;
    QcRun r = run_qc();
    EXPECT_EQ(flag_list(r.l.flags), c.flags);
    std::string expect =
        "SNPs HIGH Correlation i,j,n allele freqs         1         2         4   0.50000   0.50000\n"
        "  1 0 0\n  0 2 0\n  0 0 1\n"
        "SNPs HIGH Correlation i,j,n allele freqs         1         3         4   0.50000   0.50000\n"
        "  0 0 1\n  0 2 0\n  1 0 0\n";
    if (c.check_line)
      expect +=
          "SNPs HIGH Correlation i,j,n allele freqs - CHECK         4         5         4   0.50000   0.75000\n"
          "  1 0 1\n  0 0 0\n  0 0 2\n";
    EXPECT_EQ(read_file("high_correlated_snps"), expect) << c.window;
    EXPECT_TRUE(has(r.out, "\n\n Quality Control - High Correlations SNPs\n")) << r.out;
    EXPECT_TRUE(has(r.out, " Quality Control - High Correlations SNPs - deleted:  2\n")) << r.out;
    for (i64 g = 1; g <= 4; ++g) EXPECT_EQ(s.codes(2, g) * 10 + s.codes(3, g), 55);
  }
}

TEST(GenomicQc, HighCorrelationWithoutSharedAnimalsAndWithMissingCodes) {
  TempDir dir;
  // SNP 1 present only where SNP 2 is missing: n = 0, the second removed.
  // SNP 4 equals SNP 3 where both are present.
  load(kPed, kGenotyped, {"5111", "5115", "1500", "0500"});
  State& s = genomic::state();
  s.lhigh_corr = true;
  s.thr_high_corr = 0.6;
  QcRun r = run_qc();
  // Frequencies 0.25, 0.5, 0.25, 1/6: (1,2) n = 0 removed; (1,3) and
  // (1,4): animal 5 has 1 / 0, disqualified; (3,4): counts (0,0) 2 and
  // (1,1) 1 on the diagonal, n = 3, the fourth removed.
  EXPECT_EQ(flag_list(r.l.flags), (std::vector<int>{0, 7, 0, 7}));
  EXPECT_TRUE(has(read_file("high_correlated_snps"),
                  "SNPs HIGH Correlation i,j,n allele freqs         1         2         0   0.25000   0.50000\n"
                  "  0 0 0\n  0 0 0\n  0 0 0\n"));
}

TEST(GenomicQc, HardyWeinbergRemovesSnpFarFromProportions) {
  TempDir dir;
  // SNP 1: all heterozygous, p = 0.5, o = 1, e = 0.5. SNP 2: 0 1 1 2,
  // o = 0.5 = e. SNP 3: 0 0 2 2, o = 0, e = 0.5.
  load(kPed, kGenotyped, {"100", "110", "112", "122"});
  State& s = genomic::state();
  s.lhwe = true;
  QcRun r = run_qc();
  EXPECT_EQ(flag_list(r.l.flags), (std::vector<int>{6, 0, 6}));
  EXPECT_TRUE(has(r.out,
                  "\n    No sex Chromosome information is available\n"
                  "    Parent-progeny conflicts or HWE could eliminate SNPs in sex Chr\n"
                  "    Provide map information and sex Chr to checks using autosomes\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, "\n\n Quality control - HWE SNPs removed: 2\n")) << r.out;
  // Without the switch the standalone check lists instead of removing.
  load(kPed, kGenotyped, {"100", "110", "112", "122"});
  genomic::SnpFlags flags(3, 0);
  Vec<double> p{0.5, 0.5, 0.5};
  std::string out = testsupport::capture_stdout([&] { genomic::hwe(p, flags); });
  EXPECT_EQ(flag_list(flags), (std::vector<int>{0, 0, 0}));
  EXPECT_TRUE(has(out, "SNP 1 not in HWE    0.50000   0.50000         4   1.00000\n")) << out;
  EXPECT_TRUE(has(out, " Quality control - HWE SNPs should be REMOVED: 2\n")) << out;
}

TEST(GenomicQc, AnimalCallRateAndRecount) {
  TempDir dir;
  // Animal 6 (row 4) has 2 of 4 codes present: call rate 0.5 < 0.75.
  // Animal 5 has 3 of 4: 0.75, kept (the test is strict).
  load(kPed, kGenotyped, {"1111", "2211", "1512", "5150"});
  State& s = genomic::state();
  s.callrate_a = 0.75;
  s.lcallrate_a = true;
  s.loutcallrate = true;
  QcRun r = run_qc();
  EXPECT_EQ(s.flaggen(4), 1);
  EXPECT_EQ(s.flaggen(3), 0);
  EXPECT_EQ(read_file("Gen_call_rate"), " Genotyped Animal with low call rate REMOVED         6 0.50\n");
  EXPECT_EQ(read_file("callrate_a"), "  1 1\n  2 1\n  3 0.75\n  4 0.5\n");
  EXPECT_TRUE(has(r.out, " Quality Control - Removed Animals with Call rate < callrate ( 0.75): 1\n")) << r.out;
  // Recount over animals 3, 4, 5: SNP 1 (1+2+1)/3/2, SNP 2 (1+2)/2/2, SNP 3
  // (1+1+1)/3/2, SNP 4 (1+1+2)/3/2.
  EXPECT_EQ(read_file("freqdata.count.after.clean"),
            "         1  0.666667         0\n"
            "         2  0.750000         0\n"
            "         3  0.500000         0\n"
            "         4  0.666667         0\n");
  EXPECT_TRUE(has(r.out, " Number of effective SNPs (after QC): 4\n\n Number of effective Indiviuals (after QC): 3\n"));
}

// ---------------------------------------------------------------- conflicts

TEST(GenomicConflicts, ChildOppositeHomozygousToItsSire) {
  // Animal 5 (row 3) has 0 at SNP 2 where its sire 3 has 2: 1 conflict of
  // 5 SNPs, share 0.2 > 0.02. Its dam 4 shows none.
  const std::vector<std::string> codes = {"12211", "11210", "10211", "12100"};
  struct Case {
    int level;
    int flag5;
    const char* box;
  };
  const Case cases[] = {
      {1, 0, "** OPTION 1 - Conflicts were only detected - No changes !!!! **"},
      {3, 2, "** OPTION 3 - ALL PROGENY with conflicts will be removed !!!! **"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    load(kPed, kGenotyped, codes);
    State& s = genomic::state();
    s.verify_parent = c.level;
    s.loutallparentprog = true;
    QcRun r = run_qc();
    ASSERT_FALSE(r.stopped) << r.message;
    EXPECT_EQ(s.flaggen(3), c.flag5);
    EXPECT_EQ(read_file("Gen_conflicts"),
              " Quality Control - Check Parent-Progeny Mendelian  conflicts\n"
              "\n"
              "    Total animals: 6 - Genotyped animals: 4 - Effective: 4\n"
              "\n"
              "Number of Individual - Sire pairs: 1\n"
              "Number of Individual - Dams pairs: 1\n"
              "Number of Individual - Sire - Dam trios: 1\n"
              "    Total number of effective SNP for checks on Animals: 5\n"
              "Animal - Sire Conflict         5         3         1    0.2000\n"
              "\n"
              "   Parent-Progeny Mendelian Conflicts present for 1 animals\n"
              " \n"
              "       #_Gen    Quenr_Id      #_sire  tot_#_sire       #_dam   tot_#_dam       #_ind   tot_#_ind\n"
              "           1           3           1           1           0           0           0           0\n"
              "           3           5           0           0           0           0           1           2\n");
    EXPECT_EQ(read_file("Gen_conflicts_all"),
              "Animal - Sire          5         3         1    0.2000 No_Match  \n"
              "Animal - Dam           5         4         0    0.0000 Match     \n");
    EXPECT_TRUE(has(r.out, "    SNPs not masked, low # parent-progeny evaluations: 2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "    Parent-Progeny Mendelian Conflicts present for 1 animals\n")) << r.out;
    EXPECT_TRUE(has(r.out, c.box)) << r.out;
    // The recount leaves out a removed child: SNP 2 over animals 3, 4, 6
    // is (2+1+2)/3/2 at level 3, over all four (2+1+0+2)/4/2 at level 1.
    const std::string after = read_file("freqdata.count.after.clean");
    EXPECT_TRUE(has(after, c.level == 3 ? "         2  0.833333         0\n" : "         2  0.625000         0\n"))
        << after;
  }
}

TEST(GenomicConflicts, SnpStageRemovesSnpsWithManyConflicts) {
  TempDir dir;
  // Two pairs (5-3, 5-4); SNP 1 conflicts in both (share 1), SNP 2 in one
  // (0.5), SNP 3 in none. With at least 2 evaluations and a SNP threshold
  // of 0.5, SNPs 1 and 2 go at level 3.
  load(kPed, kGenotyped, {"221", "201", "001", "111"});
  State& s = genomic::state();
  s.verify_parent = 3;
  s.numparprogev = 2;
  s.excl_thr_snp = 0.5;
  s.excl_thr = 0.9;
  QcRun r = run_qc();
  EXPECT_EQ(flag_list(r.l.flags), (std::vector<int>{5, 5, 0}));
  EXPECT_TRUE(has(r.out, "    Total number of parent-progeny evaluations: 2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "    Number of SNPs with Mendelian conflicts: 2\n")) << r.out;
  EXPECT_TRUE(has(r.out, "    Total number of effective SNP for checks on Animals: 1\n")) << r.out;
  for (i64 g = 1; g <= 4; ++g) EXPECT_EQ(s.codes(1, g), 5);
  EXPECT_EQ(s.flaggen(3), 0);
}

TEST(GenomicConflicts, CountConflictForms) {
  Vec<std::int8_t> a{0, 2, 1, 5, 2, 0}, b{2, 0, 1, 0, 5, 0};
  EXPECT_EQ(genomic::countconflict(a, b), 2);
  Vec<int> conf(6, 9);
  genomic::SnpFlags flags{0, 1, 0, 0, 0, 0};
  int n = -1;
  genomic::countconflict_snp(a, b, n, &conf, &flags);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(conf, (Vec<int>{1, 0, 0, 0, 0, 0}));
}

TEST(GenomicConflicts, ParentSearchWithOriginalIdentifiers) {
  TempDir dir;
  // Animal 6 has sire 3 and no dam; it conflicts with 3 at SNP 1. Sires
  // (sex 1) that fit: 4 (no conflict, born earlier). Animal 5 is a sire but
  // born in the same year as 6.
  load({{1, 0, 0}, {2, 0, 0}, {3, 1, 2}, {4, 1, 2}, {5, 3, 4}, {6, 3, 0}}, {3, 4, 5, 6},
       {"2111", "0111", "1111", "0111"});
  State& s = genomic::state();
  s.verify_parent = 2;
  s.lorigid = true;
  s.origid = Vec<std::string>{"ID1", "ID2", "ID3", "ID4", "ID5", "ID6"};
  s.yobid = Vec<int>{0, 0, 2001, 2002, 2003, 2003};
  s.sex = Vec<int>{3, 2, 1, 1, 1, 0};
  s.msg = 1;
  QcRun r = run_qc();
  ASSERT_FALSE(r.stopped) << r.message;
  // Share 1/4 = 0.25 > 0.02. Candidate 4: no conflict, share 0, sire 1,
  // dam 2. The unknown dam of 6 is written as "0".
  EXPECT_EQ(read_file("Ostervand"),
            "Seek for parent: 2 ID6 ID3 0 2003\n"
            "    Match:ID4 ID1 ID2 0    0.0000 2002\n");
  EXPECT_TRUE(has(r.out, "   Match: ID4 ID1 ID2 0    0.0000 2002\n")) << r.out;
  EXPECT_EQ(s.flaggen(4), 0);
  EXPECT_TRUE(has(r.out, "** OPTION 2 - Detect and search for parent      **"));
}

// ---------------------------------------------------------------- map

TEST(GenomicMap, SexChromosomeMaskingExclusionAndCleanedMap) {
  TempDir dir;
  load_fixture();
  State& s = genomic::state();
  write_file("map.txt", "1 1 100 a\n2 2 200\n3 2 300\n4 30 400\n5 31 500\n");
  s.lchrinfo = true;
  s.chrinfofile = "map.txt";
  s.xchr = 30;
  s.lexcludechr = true;
  s.excludechr = Vec<int>{2};
  s.lhwe = true;
  s.thr_hwe = 0.01;
  s.msg = 1;
  QcRun r = run_qc();
  ASSERT_FALSE(r.stopped) << r.message;
  // SNPs 2, 3 excluded; 4 and 5 masked for the Hardy-Weinberg check; SNP 1
  // (all heterozygous, o = 1, e = 0.5) removed by it.
  EXPECT_EQ(flag_list(r.l.flags), (std::vector<int>{6, 4, 4, 0, 0}));
  EXPECT_TRUE(has(r.out, " Reading MAP file: \"map.txt\" - 5 SNPs out of 5\n")) << r.out;
  EXPECT_TRUE(has(r.out, "  Min and max # of chromosome: 1 31 \n")) << r.out;
  EXPECT_TRUE(has(r.out, "   Exclude chr: 2\n")) << r.out;
  EXPECT_TRUE(has(r.out, " Excluded 2 SNPs from 1 chromosomes: 2 \n")) << r.out;
  EXPECT_TRUE(has(r.out, "    SNPs from sex chr were MASKED for checks on Parentage conflicts or HWE: 2\n"
                         "    SNPs from sex chr with no flags: 2\n"))
      << r.out;
  genomic::SnpFlags flags{0, 2, 0, 0, 1};
  genomic::save_chrinfo(flags);
  EXPECT_EQ(read_file("map.txt_clean"), "1 1 100 a\n2 2 300\n3 30 400\n");
}

TEST(GenomicMap, MalformedMapsStopWithFileAndLine) {
  struct Case {
    const char* map;
    const char* message;
  };
  const Case cases[] = {
      {"SNP CHR POS\n1 1 1\n2 1 2\n", " map file \"m\", line 1, field 1: \"SNP\" of the SNP number is not a whole number\n"},
      {"1 1 1\n2 1\n3 1 3\n", " Error in MAP file \"m\" line 2: three whole numbers expected (SNP, chromosome, position)\n"},
      {"1 1 1\nNA 1 2\n3 1 3\n", " map file \"m\", line 2, field 1: \"NA\" of the SNP number is not a whole number\n"},
      {"1 1 1\n2.0 1 2\n3 1 3\n", " map file \"m\", line 2, field 1: \"2.0\" of the SNP number is not a whole number\n"},
      {"1 1 1\n2 1.5 2\n3 1 3\n", " map file \"m\", line 2, field 2: \"1.5\" of the chromosome is not a whole number\n"},
      {"1 1 1\n2 x 2\n3 1 3\n", " map file \"m\", line 2, field 2: \"x\" of the chromosome is not a whole number\n"},
      {"1 1 1\n2 0x10 2\n3 1 3\n", " map file \"m\", line 2, field 2: \"0x10\" of the chromosome is not a whole number\n"},
      {"1 1 1\n2 1 6x\n3 1 3\n", " map file \"m\", line 2, field 3: \"6x\" of the position is not a whole number\n"},
      {"1 1 1\n2 1 1e39\n3 1 3\n", " map file \"m\", line 2, field 3: \"1e39\" of the position is not a whole number\n"},
      {"1 1 1\n2 1 99999999999\n3 1 3\n",
       " map file \"m\", line 2, field 3: \"99999999999\" of the position is not a whole number from -2147483648 to "
       "2147483647\n"},
      {"1 1 1\n2 1 2\n", " Error in MAP file \"m\": 2 lines for 3 SNPs (one line per SNP expected)\n"},
      {"1 1 1\n2 1 2\n3 1 3\n4 1 4\n", " Error in MAP file \"m\": 4 lines for 3 SNPs (one line per SNP expected)\n"},
      {"1 1 1\n1 1 2\n3 1 3\n", " Error in MAP file \"m\" line 2: SNP number 1 repeated (line 1)\n"},
      {"1 1 1\n2 0 2\n3 1 3\n", " Error in MAP file \"m\" line 2: chromosome 0 below 1\n"},
      {"1 1 1\n2 1 2\n4 1 3\n", " Error in MAP file \"m\" line 3: SNP number 4 above the number of SNPs\n"},
      {"0 1 1\n2 1 2\n3 1 3\n", " Error in MAP file \"m\" line 1: SNP number 0 below 1\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    load(kPed, kGenotyped, {"111", "111", "111", "111"});
    genomic::state().chrinfofile = "m";
    write_file("m", c.map);
    auto res = run_capture(genomic::read_chrinfo);
    EXPECT_TRUE(res.stopped) << c.map;
    EXPECT_EQ(res.message, c.message) << c.map;
  }
  TempDir dir;
  load(kPed, kGenotyped, {"111", "111", "111", "111"});
  State& s = genomic::state();
  s.lexcludechr = true;
  s.excludechr = Vec<int>{7};
  QcRun r = run_qc();
  EXPECT_EQ(r.message, " Map file not given, no information to exclude SNPs\n");
}

// The forms a map line may take: a sign and leading zeros, commas or tabs
// between the fields, words after the position.
TEST(GenomicMap, EveryFormOfAValidMapLineIsRead) {
  TempDir dir;
  load(kPed, kGenotyped, {"111", "111", "111", "111"});
  genomic::state().chrinfofile = "m";
  write_file("m", "+1 01 100\n2,1,200\n3\t2\t300 x 0.5\n");
  auto res = run_capture(genomic::read_chrinfo);
  ASSERT_FALSE(res.stopped) << res.message;
  const int want[3][3] = {{1, 1, 100}, {2, 1, 200}, {3, 2, 300}};
  for (int i = 1; i <= 3; ++i)
    for (int c = 1; c <= 3; ++c) EXPECT_EQ(genomic::state().chrinfo(i, c), want[i - 1][c - 1]) << i << " " << c;
}

// ---------------------------------------------------------------- cleaned files and PLINK

// The cross-reference file is reread for the cleaned copy as it was read:
// blank lines are no records, and a '\r' separates items.
TEST(GenomicQc, CleanedGenotypeCrossReferenceAndRemovalFiles) {
  for (const char* xref :
       {"3 A3\n4 A4\n5 A5\n6 A6\n", "3 A3\n\n4 A4\r\n \t\r\n5 A5\n\r6 A6\n\n"}) {
    SCOPED_TRACE(xref);
    TempDir dir;
    // Row 2 (animal 4) loses its call rate; SNP 3 its SNP call rate.
    load(kPed, kGenotyped, {"1215", "5555", "0125", "2101"});
    State& s = genomic::state();
    write_file("g.txt", "A3    1215\nA4    5555\nA5    0125\nA6    2101\n");
    write_file("g.txt_XrefID", xref);
    s.snpfile = "g.txt";
    s.snpcol = 7;  // the layout the reader finds in g.txt: the markers from column 7
    s.snpfileid = "g.txt_XrefID";
    s.callrate = 0.7;
    s.lcallrate = true;
    s.callrate_a = 0.5;
    s.lcallrate_a = true;
    s.lsaveclean = true;
    QcRun r = run_qc();
    ASSERT_FALSE(r.stopped) << r.message;
    EXPECT_EQ(read_file("g.txt_clean"), "A3    121\nA5    012\nA6    210\n");
    EXPECT_EQ(read_file("g.txt_clean_XrefID"), "  3 A3\n  5 A5\n  6 A6\n");
    EXPECT_EQ(read_file("g.txt_SNPs_removed"), "  4 1 Call Rate           \n");
    EXPECT_EQ(read_file("g.txt_Animals_removed"), " Animal removed 2 4 1\n");
    EXPECT_TRUE(has(r.out, " Number of Animals to be excluded from analysis: 1\n")) << r.out;
    EXPECT_TRUE(has(r.out, " Clean genotype file was created: \"g.txt_clean\"\n")) << r.out;
  }
}

// A reader of PLINK text files written for this test only: allele codes in
// pairs after six fields; frequency of allele 2 and call rate per SNP.
struct PlinkSummary {
  std::vector<double> freq, callrate;
  std::vector<std::string> map;
  int animals = 0;
};
PlinkSummary read_plink() {
  PlinkSummary p;
  std::ifstream ped("toPlink.ped");
  std::string line;
  std::vector<int> twos, present;
  while (std::getline(ped, line)) {
    std::istringstream in(line);
    std::string field;
    for (int k = 0; k < 6; ++k) in >> field;
    std::vector<int> alleles;
    int a;
    while (in >> a) alleles.push_back(a);
    const std::size_t n = alleles.size() / 2;
    twos.resize(n, 0);
    present.resize(n, 0);
    for (std::size_t j = 0; j < n; ++j) {
      if (alleles[2 * j] == 0) continue;
      ++present[j];
      twos[j] += (alleles[2 * j] == 2) + (alleles[2 * j + 1] == 2);
    }
    ++p.animals;
  }
  for (std::size_t j = 0; j < twos.size(); ++j) {
    p.freq.push_back(present[j] ? twos[j] / (2.0 * present[j]) : 0.0);
    p.callrate.push_back(static_cast<double>(present[j]) / p.animals);
  }
  std::ifstream map("toPlink.map");
  while (std::getline(map, line)) p.map.push_back(line);
  return p;
}

TEST(GenomicPlink, ExportReadBackGivesFrequenciesAndCallRates) {
  TempDir dir;
  // The fixture with animal 4's code at SNP 5 missing: SNP 5 is then
  // (1 + 1 + 0)/3/2 = 1/3 with call rate 3/4.
  load(kPed, kGenotyped, {"11211", "11215", "10211", "12100"});
  State& s = genomic::state();
  s.saveplink = true;
  QcRun r = run_qc();
  ASSERT_FALSE(r.stopped) << r.message;
  PlinkSummary p = read_plink();
  EXPECT_EQ(p.animals, 4);
  EXPECT_EQ(p.freq, (std::vector<double>{0.5, 0.5, 0.875, 0.375, 1.0 / 3.0}));
  EXPECT_EQ(p.callrate, (std::vector<double>{1, 1, 1, 1, 0.75}));
  EXPECT_EQ(p.map, (std::vector<std::string>{"1 1 0 1", "1 2 0 2", "1 3 0 3", "1 4 0 4", "1 5 0 5"}));
  // Animal 3 is named as sire of 5 (sex 1), 4 as dam (sex 2), 6 is nobody's parent.
  const std::string ped = read_file("toPlink.ped");
  EXPECT_TRUE(has(ped, "1 3 1 2 1 1  1 2 1 2 2 2 1 2 1 2\n")) << ped;
  EXPECT_TRUE(has(ped, "1 4 1 2 2 1  1 2 1 2 2 2 1 2 0 0\n")) << ped;
  EXPECT_TRUE(has(ped, "1 6 1 0 0 1  1 2 2 2 1 2 1 1 1 1\n")) << ped;
}

TEST(GenomicPlink, RemovedSnpsAndAnimalsAndUngenotypedParents) {
  TempDir dir;
  load(kPed, kGenotyped, {"115", "115", "105", "110"});
  State& s = genomic::state();
  s.flaggen(2) = 1;  // animal 4 removed
  genomic::SnpFlags flags{0, 0, 1};
  testsupport::capture_stdout([&] { genomic::cpy2plink(2, flags); });
  // Ungenotyped parents 1 (sire, sex 1) and 2 (dam, sex 2) follow animal 3,
  // the first kept progeny that names them.
  EXPECT_EQ(read_file("toPlink.ped"),
            "1 3 1 2 1 1  1 2 1 2\n"
            "1 1 0 0 1 1  0 0 0 0\n"
            "1 2 0 0 2 1  0 0 0 0\n"
            "1 5 3 4 0 1  1 2 1 1\n"
            "1 6 1 0 0 1  1 2 1 2\n");
  EXPECT_EQ(read_file("toPlink.map"), "1 1 0 1\n1 2 0 2\n");
}

// ---------------------------------------------------------------- centring

TEST(GenomicCentre, CentringWeightsAndDenominators) {
  TempDir dir;
  // Animal 6 has every code missing.
  load(kPed, kGenotyped, {"012", "115", "205", "555"});
  State& s = genomic::state();
  genomic::setup_work w;
  w.pscale.resize(3);
  auto res = run_capture([&] { genomic::precreateg(w, 1, 1); });
  ASSERT_FALSE(res.stopped) << res.message;
  // Centre 0.5: code - 1; missing 0. G centres the kept byte codes by twice
  // the centring frequency; the doubles of m are never made.
  const double m[4][3] = {{-1, 0, 1}, {0, 0, 0}, {1, -1, 0}, {0, 0, 0}};
  ASSERT_EQ(s.codes.cols(), 4);
  EXPECT_TRUE(s.m.empty());
  for (i64 i = 1; i <= 4; ++i)
    for (i64 j = 1; j <= 3; ++j) {
      const int c = s.codes(j, i);
      EXPECT_EQ(c == 5 ? 0.0 : c - 2 * w.pcentre(j), m[i - 1][j - 1]) << i << " " << j;
    }
  // wsnp = 1 / (2 * 0.5 * 0.5) = 2; denom = 0.5 per present code.
  EXPECT_EQ(w.wsnp, (Vec<double>{2, 2, 2}));
  EXPECT_EQ(w.denom, (Vec<double>{1.5, 1.0, 1.0, static_cast<double>(1e-8f)}));
  EXPECT_TRUE(has(res.output, " All missing SNP for genotyped animal  4 6\n")) << res.output;
  // 5 of 12 codes missing: 41.667 %.
  EXPECT_TRUE(has(res.output, "\n Genotypes missings (%): 41.667\n")) << res.output;
}

TEST(GenomicCentre, StandardisedMethodAndWeightFile) {
  TempDir dir;
  load(kPed, kGenotyped, {"01", "11", "21", "11"});
  State& s = genomic::state();
  s.lweightg = true;
  s.weightgfile = "w.txt";
  write_file("w.txt", "4\n0.25\n");
  genomic::setup_work w;
  w.pscale.resize(2);
  auto res = run_capture([&] { genomic::precreateg(w, 2, 2); });
  ASSERT_FALSE(res.stopped) << res.message;
  // Both SNPs p = 0.5: wsnp = sqrt(1 / (2 pq)) = sqrt(2) for the standardised
  // method; the file's weights are kept as read for G to apply.
  EXPECT_EQ(w.pcentre, (Vec<double>{0.5, 0.5}));
  EXPECT_EQ(w.wsnp, (Vec<double>{std::sqrt(2.0), std::sqrt(2.0)}));
  EXPECT_EQ(w.wfile, (Vec<double>{4, 0.25}));
  EXPECT_TRUE(s.m.empty());
  EXPECT_EQ(w.denom, (Vec<double>{2, 2, 2, 2}));
  EXPECT_TRUE(has(res.output, " Read 2 weights (D) from file: w.txt\n")) << res.output;
}

TEST(GenomicCentre, BadWeightFilesAndMethodStop) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"1\n", " Error in weight file w.txt: 1 weights for 2 SNPs\n"},
      {"1\n-2\n", " Error in weight file w.txt line 2: negative weight -2\n"},
      {"1\n2\n3\n", "  multiple trait analysis with weights not yet implemented\n"},
      {"1\nx\n", " weight file \"w.txt\", line 2, field 1: \"x\" of the weight is not a number\n"},
      {"1\nNA\n", " weight file \"w.txt\", line 2, field 1: \"NA\" of the weight is not a number\n"},
      {"1\n6x\n", " weight file \"w.txt\", line 2, field 1: \"6x\" of the weight is not a number\n"},
      {"1\n0x10\n", " weight file \"w.txt\", line 2, field 1: \"0x10\" of the weight is not a number\n"},
      {"1\n0,05\n", " weight file \"w.txt\", line 2, field 1: \"0,05\" of the weight is not a number\n"},
      {"\n1\n1e400\n", " weight file \"w.txt\", line 3, field 1: \"1e400\" of the weight is out of the "
                        "double-precision range\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    load(kPed, kGenotyped, {"01", "11", "21", "11"});
    State& s = genomic::state();
    s.lweightg = true;
    s.weightgfile = "w.txt";
    write_file("w.txt", c.file);
    genomic::setup_work w;
    w.pscale.resize(2);
    auto res = run_capture([&] { genomic::precreateg(w, 1, 2); });
    EXPECT_TRUE(res.stopped) << c.file;
    EXPECT_EQ(res.message, c.message) << c.file;
  }
  load(kPed, kGenotyped, {"01", "11", "21", "11"});
  genomic::setup_work w;
  auto res = run_capture([&] { genomic::precreateg(w, 5, 2); });
  EXPECT_EQ(res.message, " G method not implemented 5\n");
}

}  // namespace

// ---------------------------------------------------------------- second method

// A larger set (300 animals, more than 255; 70 SNPs, more than one 64-SNP
// word and not a multiple of 16) checked against plain per-code counts
// written here: frequencies, animal call rates, pair conflicts and the
// high-correlation removals.
TEST(GenomicQcCrossCheck, LargerSetAgainstDirectCounts) {
  TempDir dir;
  const int n = 300, ns = 70;
  std::uint64_t seed = 12345;
  auto rnd = [&](int k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(k));
  };
  std::vector<std::vector<int>> ped;
  std::vector<int> genotyped;
  std::vector<std::string> codes;
  for (int a = 1; a <= n; ++a) {
    const int sire = a > 10 ? 1 + rnd(a - 1) : 0, dam = a > 10 ? 1 + rnd(a - 1) : 0;
    ped.push_back({a, sire, dam});
    genotyped.push_back(a);
    std::string c;
    const int missing_share = a % 50 == 0 ? 40 : 3;  // a few animals with many missing codes
    for (int j = 0; j < ns; ++j) c.push_back(rnd(100) < missing_share ? '5' : static_cast<char>('0' + rnd(3)));
    codes.push_back(c);
  }
  // SNP 41 copies SNP 40; SNP 61 is SNP 60 with 0 and 2 swapped.
  for (std::string& c : codes) {
    c[40] = c[39];
    c[60] = c[59] == '0' ? '2' : c[59] == '2' ? '0' : c[59];
  }
  load(ped, genotyped, codes);
  State& s = genomic::state();
  s.callrate_a = 0.9;
  s.lcallrate_a = true;
  s.verify_parent = 1;
  s.excl_thr = 0.5;
  s.loutallparentprog = true;
  s.lhigh_corr = true;
  s.thr_high_corr = 0.05;
  QcRun r = run_qc();
  ASSERT_FALSE(r.stopped) << r.message;

  std::vector<double> p(ns);
  for (int j = 0; j < ns; ++j) {
    int sum = 0, present = 0;
    for (const std::string& c : codes)
      if (c[static_cast<std::size_t>(j)] != '5') {
        sum += c[static_cast<std::size_t>(j)] - '0';
        ++present;
      }
    p[static_cast<std::size_t>(j)] = present ? static_cast<double>(sum) / present / 2.0 : 0.0;
    EXPECT_EQ(genomic::state().allelefreq(j + 1), p[static_cast<std::size_t>(j)]) << j + 1;
  }

  // High correlation by a plain scan of every pair in order.
  std::vector<int> flag(ns, 0);
  for (int i = 0; i < ns; ++i)
    for (int j = i + 1; j < ns; ++j) {
      if (flag[static_cast<std::size_t>(i)] || flag[static_cast<std::size_t>(j)]) continue;
      const double fi = p[static_cast<std::size_t>(i)], fj = p[static_cast<std::size_t>(j)];
      if (!(fi > fj - s.thr_high_corr && fi < fj + s.thr_high_corr)) continue;
      int cnt[3][3] = {};
      int m = 0;
      for (const std::string& c : codes) {
        const char a = c[static_cast<std::size_t>(i)], b = c[static_cast<std::size_t>(j)];
        if (a == '5' || b == '5') continue;
        ++cnt[a - '0'][b - '0'];
        ++m;
      }
      if (cnt[0][1] || cnt[1][0] || cnt[1][2] || cnt[2][1]) continue;
      if (cnt[0][0] + cnt[1][1] + cnt[2][2] == m || cnt[0][2] + cnt[1][1] + cnt[2][0] == m) flag[static_cast<std::size_t>(j)] = 7;
    }
  for (int j = 0; j < ns; ++j) EXPECT_EQ(r.l.flags(j + 1), flag[static_cast<std::size_t>(j)]) << j + 1;
  EXPECT_EQ(flag[40], 7);
  EXPECT_EQ(flag[60], 7);

  // Animal call rate over the kept SNPs.
  int kept = 0;
  for (int f : flag) kept += f == 0;
  for (int a = 0; a < n; ++a) {
    int present = 0;
    for (int j = 0; j < ns; ++j)
      present += flag[static_cast<std::size_t>(j)] == 0 && codes[static_cast<std::size_t>(a)][static_cast<std::size_t>(j)] != '5';
    const float rate = static_cast<float>(present) / static_cast<float>(kept);
    EXPECT_EQ(s.flaggen(a + 1), static_cast<double>(rate) < s.callrate_a ? 1 : 0) << a + 1;
  }

  // Conflicts of every evaluated pair, over the kept SNPs.
  std::istringstream all(read_file("Gen_conflicts_all"));
  std::string line;
  int lines = 0;
  while (std::getline(all, line)) {
    const int child = std::stoi(line.substr(14, 10)), parent = std::stoi(line.substr(24, 10));
    const int got = std::stoi(line.substr(34, 10));
    int want = 0;
    for (int j = 0; j < ns; ++j) {
      if (flag[static_cast<std::size_t>(j)]) continue;
      const char a = codes[static_cast<std::size_t>(child - 1)][static_cast<std::size_t>(j)];
      const char b = codes[static_cast<std::size_t>(parent - 1)][static_cast<std::size_t>(j)];
      want += (a == '0' && b == '2') || (a == '2' && b == '0');
    }
    EXPECT_EQ(got, want) << line;
    ++lines;
  }
  // Every animal from 11 on with both parents kept has two pairs.
  int pairs = 0;
  for (int a = 11; a <= n; ++a)
    if (s.flaggen(a) == 0)
      for (int c = 1; c <= 2; ++c) pairs += s.flaggen(ped[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(c)]) == 0;
  EXPECT_EQ(lines, pairs);
}

TEST(GenomicQc, RemovedColumnsBecomeMissingFewOrMany) {
  // 40 SNPs: one removed SNP takes single writes, three take the masked
  // blend over whole rows; both leave every other code as it was.
  const std::string row = "0120120120120120120120120120120120120120";
  for (const std::vector<i64>& gone : {std::vector<i64>{5}, std::vector<i64>{40, 1, 17}}) {
    load(kPed, kGenotyped, {row, row, row, row});
    genomic::remove_snp_columns(gone);
    for (i64 g = 1; g <= 4; ++g)
      for (i64 j = 1; j <= 40; ++j) {
        const bool removed = std::find(gone.begin(), gone.end(), j) != gone.end();
        EXPECT_EQ(genomic::state().codes(j, g), removed ? 5 : row[static_cast<std::size_t>(j - 1)] - '0') << j;
      }
  }
}

// ---------------------------------------------------------------- threads

namespace {

// Random pedigree and codes: n animals, all genotyped, the first ten
// founders, ns SNPs of codes 0, 1, 2 and a few missing.
struct RandomSet {
  std::vector<std::vector<int>> ped;
  std::vector<int> genotyped;
  std::vector<std::string> codes;
};

RandomSet random_set(int n, int ns, std::uint64_t seed) {
  auto rnd = [&](int k) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(k));
  };
  RandomSet r;
  for (int a = 1; a <= n; ++a) {
    r.ped.push_back({a, a > 10 ? 1 + rnd(a - 1) : 0, a > 10 ? 1 + rnd(a - 1) : 0});
    r.genotyped.push_back(a);
    std::string c;
    for (int j = 0; j < ns; ++j) c.push_back(rnd(100) < 4 ? '5' : static_cast<char>('0' + rnd(3)));
    r.codes.push_back(c);
  }
  return r;
}

}  // namespace

TEST(GenomicQcThreads, CodeCountsPastByteCountersAndThreadRanges) {
  // 600 animals (past two flushes of the byte counters) x 8300 SNPs (two
  // ranges of SNPs when threads are allowed, the second not a multiple of
  // 64), counted on one thread and with three allowed, against a plain
  // count of the digits.
  const int n = 600, ns = 8300;
  const RandomSet set = random_set(n, ns, 777);
  load(set.ped, set.genotyped, set.codes);
  State& s = genomic::state();
  for (int a = 1; a <= n; a += 7) s.flaggen(a) = 1;  // left out with only_kept
  for (bool only_kept : {false, true}) {
    std::vector<std::int64_t> n1(ns, 0), n2(ns, 0), n5(ns, 0);
    std::int64_t animals = 0;
    for (int a = 1; a <= n; ++a) {
      if (only_kept && s.flaggen(a) != 0) continue;
      ++animals;
      for (int j = 0; j < ns; ++j) {
        const char c = set.codes[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(j)];
        n1[static_cast<std::size_t>(j)] += c == '1';
        n2[static_cast<std::size_t>(j)] += c == '2';
        n5[static_cast<std::size_t>(j)] += c == '5';
      }
    }
    for (int threads : {1, 3}) {
      s.qcthreads = threads;
      const genomic::SnpCodeCounts t = genomic::count_snp_codes(only_kept);
      EXPECT_EQ(t.animals, animals);
      EXPECT_EQ(t.n1, n1) << threads;
      EXPECT_EQ(t.n2, n2) << threads;
      EXPECT_EQ(t.nmiss, n5) << threads;
    }
  }
}

TEST(GenomicQcThreads, ConflictCountsAfterSnpRemovalOnOneAndManyThreads) {
  // 400 animals, 200 SNPs (four 64-SNP words, the last one partial). Level
  // 3: SNPs whose conflicts reach the share excl_thr_snp of all pairs are
  // removed and the animal stage counts over the SNPs left; excl_thr 1
  // removes no animal, so every pair is listed in "Gen_conflicts_all".
  // Counts and removals are checked against plain loops over the digits,
  // and the reports are the same on one thread and on four.
  const int n = 400, ns = 200;
  RandomSet set = random_set(n, ns, 4242);
  // SNPs 3 and 130: every animal 0 or 2 by turns, so that most pairs
  // conflict there.
  for (int a = 0; a < n; ++a)
    for (int j : {2, 129}) set.codes[static_cast<std::size_t>(a)][static_cast<std::size_t>(j)] = (a / 3) % 2 ? '2' : '0';
  auto conflict = [&](int x, int y, int j) {
    const char a = set.codes[static_cast<std::size_t>(x - 1)][static_cast<std::size_t>(j)];
    const char b = set.codes[static_cast<std::size_t>(y - 1)][static_cast<std::size_t>(j)];
    return (a == '0' && b == '2') || (a == '2' && b == '0');
  };
  // The pairs, their per-SNP totals and the SNPs removed.
  std::vector<std::pair<int, int>> pairs;
  for (int a = 11; a <= n; ++a)
    for (int c = 1; c <= 2; ++c) pairs.push_back({a, set.ped[static_cast<std::size_t>(a - 1)][static_cast<std::size_t>(c)]});
  std::vector<int> removed;
  for (int j = 0; j < ns; ++j) {
    int c = 0;
    for (const auto& [x, y] : pairs) c += conflict(x, y, j);
    if (c > 0 && static_cast<double>(static_cast<float>(c) / static_cast<float>(pairs.size())) >= 0.3) removed.push_back(j);
  }
  ASSERT_GE(removed.size(), 2u);
  ASSERT_LT(removed.size(), 20u);
  std::vector<std::string> reports;
  for (int threads : {1, 4}) {
    TempDir dir;
    load(set.ped, set.genotyped, set.codes);
    State& s = genomic::state();
    s.qcthreads = threads;
    s.verify_parent = 3;
    s.excl_thr = 1.0;
    s.excl_thr_snp = 0.3;
    s.loutallparentprog = true;
    QcRun r = run_qc();
    ASSERT_FALSE(r.stopped) << r.message;
    EXPECT_TRUE(has(r.out, "    Total number of parent-progeny evaluations: " + std::to_string(pairs.size()) + "\n"));
    EXPECT_TRUE(has(r.out, "    Number of SNPs with Mendelian conflicts: " + std::to_string(removed.size()) + "\n"));
    for (int j = 0; j < ns; ++j) {
      const bool gone = std::find(removed.begin(), removed.end(), j) != removed.end();
      EXPECT_EQ(r.l.flags(j + 1), gone ? 5 : 0) << j + 1;
    }
    std::istringstream all(read_file("Gen_conflicts_all"));
    std::string line;
    std::size_t k = 0;
    while (std::getline(all, line)) {
      ASSERT_LT(k, pairs.size());
      const int child = std::stoi(line.substr(14, 10)), parent = std::stoi(line.substr(24, 10));
      EXPECT_EQ(child, pairs[k].first);
      EXPECT_EQ(parent, pairs[k].second);
      int want = 0;
      for (int j = 0; j < ns; ++j)
        if (std::find(removed.begin(), removed.end(), j) == removed.end()) want += conflict(child, parent, j);
      EXPECT_EQ(std::stoi(line.substr(34, 10)), want) << line;
      ++k;
    }
    EXPECT_EQ(k, pairs.size());
    reports.push_back(read_file("Gen_conflicts") + read_file("Gen_conflicts_all") + r.out);
  }
  EXPECT_EQ(reports[0], reports[1]);
}
