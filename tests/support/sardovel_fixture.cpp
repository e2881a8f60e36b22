// Whole runs of the genomic program in the tests.
#include "sardovel_fixture.h"

#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "capture.h"

namespace testsupport {

const char* const kSixAnimalPedigree =
    "1 0 0 1 0 0 0 0 0 A1\n2 0 0 1 0 0 0 0 0 A2\n3 1 2 1 0 0 0 0 0 ANIM3\n"
    "4 1 2 1 0 0 0 0 0 ANIM4\n5 3 4 1 0 0 0 0 0 ANIM5\n6 1 0 1 0 0 0 0 0 ANIM6\n";

void write_six_genotyped(const std::vector<std::string>& codes) {
  static const char* const ids[] = {"A1", "A2", "ANIM3", "ANIM4", "ANIM5", "ANIM6"};
  std::string geno;
  // Eight blanks are added and the result cut to 8 characters, so the codes start in column 9
  // whatever the length of the identifier. at() throws when fewer than six strings are given.
  for (std::size_t i = 0; i < 6; ++i) geno += (ids[i] + std::string(8, ' ')).substr(0, 8) + codes.at(i) + "\n";
  write_file("ped.txt", kSixAnimalPedigree);
  write_file("geno.txt", geno);
  write_file("geno.txt_XrefID", "1 A1\n2 A2\n3 ANIM3\n4 ANIM4\n5 ANIM5\n6 ANIM6\n");
}

std::string sardovel_par(const std::string& options) {
  // The caller provides data.txt, with the trait in column 1, the fixed effect (4 levels) in
  // column 2 and the animal (6 levels) in column 3.
  return "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n2\nOBSERVATION(S)\n1\nWEIGHT(S)\n\n"
         "EFFECTS:\n2 4 cross\n3 6 cross\nRANDOM_RESIDUAL VALUES\n1.0\n"
         "RANDOM_GROUP\n2\nRANDOM_TYPE\nadd_animal\nFILE\nped.txt\n(CO)VARIANCES\n0.5\n"
         "OPTION SNP_file geno.txt\n" +
         options;
}

ProgramRun run_sardovel(const std::string& program, const std::string& options, const std::string& out_name,
                        const std::string& path) {
  write_file("par.txt", sardovel_par(options));
  write_file("answer", "par.txt\n");
  // The assignment holds for this one command only and leaves the test's own PATH alone. The shell
  // splits the line at blanks, so path must have none.
  const std::string env = path.empty() ? "" : "PATH=" + path + " ";
  const std::string cmd = env + program + " < answer > " + out_name + " 2>&1";
  const int rc = std::system(cmd.c_str());
  // -1 marks a run without a normal exit, which no exit status (0 to 255) can be mistaken for.
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(out_name)};
}

Mat<double> read_text_matrix(const std::string& file, int n) {
  Mat<double> m(n, n);
  int seen = 0;
  for (const std::string& l : lines_of(read_file(file))) {
    std::istringstream in(l);
    int i = 0, j = 0;
    double v = 0;
    EXPECT_TRUE(in >> i >> j >> v) << file << ": " << l;
    EXPECT_LE(i, j) << file << ": " << l;
    // EXPECT does not end the function, so a line without readable indices (i or j still 0) or
    // with indices past n gets here and must not reach m.
    if (i < 1 || j < 1 || i > n || j > n) continue;
    m(i, j) = m(j, i) = v;
    ++seen;
  }
  // For n = 6 this wants 21 stored lines; a skipped line leaves the count short.
  EXPECT_EQ(seen, n * (n + 1) / 2) << file;
  return m;
}

// A pedigree of 1600 animals (200 founders, then parents drawn among the
// animals before) whose last 1100 are genotyped for 1500 SNPs by dropping
// founder alleles down the pedigree (seeded), so that G follows A22. The
// matrices of the genotyped animals (1100 x 1100 doubles, 9.7 MB) are past
// the 8 MB from which large blocks come in whole pages.
void write_scale_fixture(const std::string& options) {
  constexpr int nanim = 1600, nfound = 200, ngen = 1100, nsnp = 1500;
  // One generator serves the pedigree, the allele frequencies and the gametes in turn, so a draw
  // added or moved changes all data drawn after it.
  std::mt19937 gen(2026);
  std::vector<int> sire(nanim + 1, 0), dam(nanim + 1, 0);
  std::string ped, data;
  for (int i = 1; i <= nanim; ++i) {
    if (i > nfound) {
      // Sires come from the founders only, dams from any earlier animal, so both parents have
      // lower numbers than their offspring.
      sire[i] = std::uniform_int_distribution<int>(1, nfound)(gen);
      dam[i] = std::uniform_int_distribution<int>(1, i - 1)(gen);
    }
    ped += std::to_string(i) + " " + std::to_string(sire[i]) + " " + std::to_string(dam[i]) +
           " 3 1990 0 0 0 0 AN" + std::to_string(100000 + i) + "\n";
    data += "1 " + std::to_string(i) + " " + std::to_string(10 + i % 7) + ".5\n";
  }
  std::vector<double> p(nsnp);
  for (double& v : p) v = std::uniform_real_distribution<double>(0.1, 0.9)(gen);
  // Two haplotypes per animal, one allele from each parent.
  std::vector<std::vector<std::uint8_t>> hap(2 * (nanim + 1), std::vector<std::uint8_t>(nsnp));
  std::uniform_real_distribution<double> u(0, 1);
  // Parent 0 is unknown: allele 1 is drawn with frequency p[j]. Otherwise each SNP is copied from
  // either haplotype of the parent, rows 2 * parent and 2 * parent + 1, with an even chance and
  // independently of its neighbours.
  auto gamete = [&](int parent, std::vector<std::uint8_t>& out) {
    for (int j = 0; j < nsnp; ++j)
      out[j] = parent == 0 ? static_cast<std::uint8_t>(u(gen) < p[j]) : hap[2 * parent + (u(gen) < 0.5)][j];
  };
  // Ascending order is needed: the parents' haplotypes must be filled before gamete copies from
  // them.
  for (int i = 1; i <= nanim; ++i) {
    gamete(sire[i], hap[2 * i]);
    gamete(dam[i], hap[2 * i + 1]);
  }
  std::string geno, xref;
  for (int i = nanim - ngen + 1; i <= nanim; ++i) {
    const std::string id = "AN" + std::to_string(100000 + i);
    // The identifiers have 8 characters (AN100501 is the first), so 13 blanks follow and the
    // genotypes start in column 22.
    geno += id + std::string(21 - id.size(), ' ');
    // The code is the number of 1 alleles on the two haplotypes: 0, 1 or 2.
    for (int j = 0; j < nsnp; ++j) geno += static_cast<char>('0' + hap[2 * i][j] + hap[2 * i + 1][j]);
    geno += "\n";
    xref += std::to_string(i) + " " + id + "\n";
  }
  write_file("ped.txt", ped);
  write_file("data.txt", data);
  write_file("geno.txt", geno);
  write_file("geno.txt_XrefID", xref);
  write_file("par.txt",
             "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n2\nOBSERVATION(S)\n3\nWEIGHT(S)\n\n"
             "EFFECTS:\n1 2 cross\n2 1600 cross\nRANDOM_RESIDUAL VALUES\n1.0\nRANDOM_GROUP\n2\nRANDOM_TYPE\n"
             "add_animal\nFILE\nped.txt\n(CO)VARIANCES\n0.5\nOPTION SNP_file geno.txt\n" +
                 options);
  write_file("answer", "par.txt\n");
}

}  // namespace testsupport
