// Whole runs of the genomic program in the tests.
#include "sardovel_fixture.h"

#include <sys/wait.h>

#include <cstdlib>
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
  for (std::size_t i = 0; i < 6; ++i) geno += (ids[i] + std::string(8, ' ')).substr(0, 8) + codes.at(i) + "\n";
  write_file("ped.txt", kSixAnimalPedigree);
  write_file("geno.txt", geno);
  write_file("geno.txt_XrefID", "1 A1\n2 A2\n3 ANIM3\n4 ANIM4\n5 ANIM5\n6 ANIM6\n");
}

std::string sardovel_par(const std::string& options) {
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
  const std::string env = path.empty() ? "" : "PATH=" + path + " ";
  const std::string cmd = env + program + " < answer > " + out_name + " 2>&1";
  const int rc = std::system(cmd.c_str());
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
    if (i < 1 || j < 1 || i > n || j > n) continue;
    m(i, j) = m(j, i) = v;
    ++seen;
  }
  EXPECT_EQ(seen, n * (n + 1) / 2) << file;
  return m;
}

}  // namespace testsupport
