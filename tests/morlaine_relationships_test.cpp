// Inverse relationship matrices of the sampler's random effects. The
// pedigree inverse is compared with the dense inverse of the tabular
// relationship matrix computed here; single coefficients with the values
// of Henderson's rules worked by hand; user matrices with their inverses
// by hand; bad relationship files run through the built program.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include <algorithm>
#include <cstdint>
#include <random>
#include <tuple>

#include "capture.h"
#include "dense/denseop_blas.h"
#include "frame/parfile.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/units.h"
#include "frame_state.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "pedigree/pedigree.h"
#include "genomic/genomic.h"
#include "sampler/morlaine.h"
#include "sampler/morlaineb.h"
#include "sampler_fixture.h"
#include "sparse/sparsem.h"
#include "sparse/sparseop.h"

using testsupport::read_file;
using testsupport::run_capture;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

struct Effect {
  int nlev;
  int type;   // random type, 1 = fixed
  int numb;   // effects in the group starting here
  std::string file;  // relationship file (written by the caller)
};

// One trait; the effects given; every relationship file opened on its unit.
void rel_model(const std::vector<Effect>& effects) {
  testsupport::reset_frame();
  model::State& m = model::state();
  m.reset();
  Morlaine::state().reset();
  genomic::state().reset();
  sparseop::state().reset();
  m.ntrait = 1;
  m.neff = static_cast<int>(effects.size());
  m.nlev.resize(m.neff);
  m.randomtype.resize(m.neff);
  m.randomnumb.resize(m.neff);
  m.randomfile.resize(m.neff);
  m.g.resize(m.neff);
  m.r.resize(1, 1, 1.0);
  Morlaine::State& st = Morlaine::state();
  st.DF_RANDOM = Vec<int>(m.neff, 0);
  st.NPED = Vec<int>(m.neff, 0);
  for (int e = 1; e <= m.neff; ++e) {
    const Effect& f = effects[static_cast<std::size_t>(e - 1)];
    m.nlev(e) = f.nlev;
    m.randomtype(e) = f.type;
    m.randomnumb(e) = f.numb;
    m.randomfile(e) = f.file;
    if (!f.file.empty()) {
      ASSERT_TRUE(units::unit(units::unit_relationship(e)).open(f.file, "r"));
    }
  }
}

void clear_all() {
  testsupport::reset_frame();
  model::state().reset();
  Morlaine::state().reset();
  sparseop::state().reset();
}

// The symmetric matrix held in upper storage, as a dense matrix.
Mat<double> dense_of(const sparsem::sparse_hashm& h) {
  Mat<double> a(h.n, h.n);
  for (i64 i = 1; i <= h.n; ++i)
    for (i64 j = 1; j <= h.n; ++j) a(i, j) = sparsem::get_sparse_hashm(std::min(i, j), std::max(i, j), h);
  return a;
}

// Gauss-Jordan inverse with partial pivoting.
Mat<double> inverse_of(Mat<double> a) {
  const i64 n = a.rows();
  Mat<double> inv(n, n);
  for (i64 i = 1; i <= n; ++i) inv(i, i) = 1.0;
  for (i64 c = 1; c <= n; ++c) {
    i64 p = c;
    for (i64 r = c + 1; r <= n; ++r)
      if (std::fabs(a(r, c)) > std::fabs(a(p, c))) p = r;
    for (i64 k = 1; k <= n; ++k) {
      std::swap(a(c, k), a(p, k));
      std::swap(inv(c, k), inv(p, k));
    }
    const double d = a(c, c);
    for (i64 k = 1; k <= n; ++k) {
      a(c, k) /= d;
      inv(c, k) /= d;
    }
    for (i64 r = 1; r <= n; ++r) {
      if (r == c) continue;
      const double f = a(r, c);
      for (i64 k = 1; k <= n; ++k) {
        a(r, k) -= f * a(c, k);
        inv(r, k) -= f * inv(c, k);
      }
    }
  }
  return inv;
}

}  // namespace

TEST(MorlaineRelationships, OneKnownParentGivesFourThirdsTerms) {
  TempDir dir;
  write_file("ped.txt", "5 2 0\n");
  rel_model({{5, 3, 1, "ped.txt"}});
  Morlaine::State& st = Morlaine::state();
  st.AINV = Vec<sparsem::sparse_hashm>(1);
  Morlaine::add_g_add(3, 1);
  const sparsem::sparse_hashm& h = st.AINV(1);
  EXPECT_EQ(sparsem::get_sparse_hashm(5, 5, h), 1.3333333730697632);
  EXPECT_EQ(sparsem::get_sparse_hashm(2, 5, h), -0.6666666865348816);
  EXPECT_EQ(sparsem::get_sparse_hashm(2, 2, h), 0.3333333432674408);
  EXPECT_EQ(h.filled(), 3);
  EXPECT_EQ(st.NPED(1), 1);
  EXPECT_EQ(st.DF_RANDOM(1), 1);
  clear_all();
}

TEST(MorlaineRelationships, PedigreeInverseEqualsInverseOfTabularMatrix) {
  // Ten animals without inbreeding, lines not in birth order: 1-4 founders,
  // 5 = 1 x 2, 6 = 3 x 4, 7 = 5 x 6, 8 with sire 1 only, 9 with dam 4
  // only, 10 = 8 x 9.
  const int sire[11] = {0, 0, 0, 0, 0, 1, 3, 5, 1, 0, 8};
  const int dam[11] = {0, 0, 0, 0, 0, 2, 4, 6, 0, 4, 9};
  std::string ped;
  for (int a : {10, 7, 1, 2, 9, 3, 4, 5, 6, 8}) ped += std::to_string(a) + " " + std::to_string(sire[a]) + " " + std::to_string(dam[a]) + "\n";
  TempDir dir;
  write_file("ped.txt", ped);
  // Effect 1 fixed, effect 2 the animals.
  rel_model({{3, 1, 0, ""}, {10, 3, 1, "ped.txt"}});
  Morlaine::State& st = Morlaine::state();
  std::string out = testsupport::capture_stdout([] { Morlaine::relationships(); });
  EXPECT_NE(out.find(" read  10  additive pedigrees\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" finished peds in "), std::string::npos) << out;
  EXPECT_EQ(st.DF_RANDOM(1), 0);
  EXPECT_EQ(st.DF_RANDOM(2), 10);

  // Tabular A: A(i, j) = (A(j, s) + A(j, d)) / 2, A(i, i) = 1 + A(s, d) / 2.
  Mat<double> a(10, 10);
  auto at = [&](int i, int j) { return i == 0 || j == 0 ? 0.0 : a(i, j); };
  for (int i = 1; i <= 10; ++i) {
    for (int j = 1; j < i; ++j) a(i, j) = a(j, i) = 0.5 * (at(j, sire[i]) + at(j, dam[i]));
    a(i, i) = 1.0 + 0.5 * at(sire[i], dam[i]);
  }
  const Mat<double> expected = inverse_of(a);
  const Mat<double> got = dense_of(st.AINV(2));
  for (int i = 1; i <= 10; ++i)
    for (int j = 1; j <= 10; ++j) {
      EXPECT_NEAR(got(i, j), expected(i, j), 1e-6) << i << " " << j;
      // Compressed rows with both triangles.
      EXPECT_NEAR(sparsem::get_sparse_ija(i, j, st.AINV_IJA(2)), expected(i, j), 1e-6) << i << " " << j;
    }
  EXPECT_FALSE(st.AINV_IJA(1).allocated());
  clear_all();
}

TEST(MorlaineRelationships, DiagonalFactorsOfThePedigreeTypes) {
  struct Case {
    const char* what;
    int type;
    std::string line;
    int nlev;
    double delta;   // coefficient of the animal's own diagonal
  };
  const std::vector<Case> cases = {
      {"add_sire, maternal grandsire only", 6, "3 0 2", 3, 1.0666667222976685},
      {"add_sire, both known", 6, "3 1 2", 3, 1.454545497894287},
      {"add_sire, sire's sire only", 6, "3 1 0", 3, 1.3333333730697632},
      {"add_an_upg code 1", 4, "3 1 2 1", 3, 2.0},
      {"add_an_upg code 2", 4, "3 1 2 2", 3, 1.3333333730697632},
      {"add_an_upg code 4", 4, "3 1 2 4", 3, 0.0},
      {"add_an_upginb 1000", 5, "3 1 2 1000", 3, 1.0},
      {"add_an_upginb 1333", 5, "3 1 2 1333", 3, 1.3329999446868896},
      {"add_animal, no parents", 3, "3 0 0", 3, 1.0},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("ped.txt", c.line + "\n");
    rel_model({{c.nlev, c.type, 1, "ped.txt"}});
    Morlaine::State& st = Morlaine::state();
    st.AINV = Vec<sparsem::sparse_hashm>(1);
    Morlaine::add_g_add(c.type, 1);
    EXPECT_EQ(sparsem::get_sparse_hashm(3, 3, st.AINV(1)), c.delta) << c.what;
    // The maternal grandsire of add_sire carries -1/4, a parent -1/2.
    const double w2 = c.type == 6 ? -0.25 : -0.5;
    if (c.line.find(" 2") != std::string::npos) {
      EXPECT_EQ(sparsem::get_sparse_hashm(2, 3, st.AINV(1)), c.delta * w2) << c.what;
    }
    clear_all();
  }
}

TEST(MorlaineRelationships, DominanceCoefficientsAndUnlistedSubclasses) {
  TempDir dir;
  // Subclass 3 with relative 1 (subclass 1) known, code 1; subclass 7 with
  // no relatives, code 0.
  write_file("dom.txt", "3 1 0 0 0 0 0 0 0 1\n7 0 0 0 0 0 0 0 0 0\n");
  rel_model({{10, 7, 1, "dom.txt"}});
  Vec<double> r;
  pedigree::creatres(r);
  Morlaine::State& st = Morlaine::state();
  std::string out = testsupport::capture_stdout([] { Morlaine::relationships(); });
  EXPECT_NE(out.find(" read  2  dominance pedigrees\n"), std::string::npos) << out;
  const Mat<double> a = dense_of(st.AINV(1));
  EXPECT_EQ(a(3, 3), r(2));
  EXPECT_EQ(a(1, 3), -0.5 * r(2));
  EXPECT_EQ(a(1, 1), 0.25 * r(2));
  EXPECT_EQ(a(7, 7), r(1));
  for (int l : {8, 9, 10}) EXPECT_EQ(a(l, l), 1.0) << l;
  for (int l : {2, 4, 5, 6}) EXPECT_EQ(a(l, l), 0.0) << l;
  EXPECT_EQ(st.DF_RANDOM(1), 10);
  clear_all();
}

TEST(MorlaineRelationships, UserMatricesAsReadAndInverted) {
  TempDir dir;
  write_file("u1.txt", "1 1 2\n1 2 1\n2 2 2\n");
  write_file("u2.txt", "1 1 4\n2 2 1\n");
  write_file("u3.txt", "1 1 2\n1 2 1\n2 2 2\n3 3 1\n");
  // Effect 1 a user_file_inv of three levels, effect 2 one of two levels,
  // effect 3 a user_file with the same elements, effect 4 a second
  // user_file_inv of two levels.
  rel_model({{3, 9, 1, "u3.txt"}, {2, 9, 1, "u1.txt"}, {2, 8, 1, "u1.txt"}, {2, 9, 1, "u2.txt"}});
  Morlaine::State& st = Morlaine::state();
  std::string out = testsupport::capture_stdout([] { Morlaine::relationships(); });
  EXPECT_NE(out.find("user defined matrix"), std::string::npos) << out;
  const Mat<double> inv3 = dense_of(st.AINV(1));
  EXPECT_NEAR(inv3(3, 3), 1.0, 1e-12);
  EXPECT_NEAR(inv3(1, 2), -1.0 / 3, 1e-12);
  EXPECT_EQ(inv3(1, 3), 0.0);
  const Mat<double> inv = dense_of(st.AINV(2));
  EXPECT_NEAR(inv(1, 1), 2.0 / 3, 1e-12);
  EXPECT_NEAR(inv(2, 2), 2.0 / 3, 1e-12);
  EXPECT_NEAR(inv(1, 2), -1.0 / 3, 1e-12);
  const Mat<double> asread = dense_of(st.AINV(3));
  EXPECT_EQ(asread(1, 1), 2.0);
  EXPECT_EQ(asread(1, 2), 1.0);
  EXPECT_EQ(asread(2, 2), 2.0);
  // The last inverted matrix is factored afresh.
  const Mat<double> inv2 = dense_of(st.AINV(4));
  EXPECT_NEAR(inv2(1, 1), 0.25, 1e-12);
  EXPECT_NEAR(inv2(2, 2), 1.0, 1e-12);
  EXPECT_EQ(inv2(1, 2), 0.0);
  EXPECT_EQ(st.DF_RANDOM(1), 3);
  for (int e = 2; e <= 4; ++e) EXPECT_EQ(st.DF_RANDOM(e), 2) << e;
  // The largest row, column and diagonal of each file, not of all files
  // read so far: after the three-level file, the two-level ones report 2.
  const std::size_t first = out.find(" largest row, column, diagonal: 3 3 3\n");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(" largest row, column, diagonal: 2 2 2\n", first), std::string::npos) << out;
  clear_all();
}

TEST(MorlaineRelationships, UnimplementedTypeStopsAtSetUp) {
  rel_model({{4, 10, 1, ""}});
  testsupport::StopResult r = run_capture([] { Morlaine::relationships(); });
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " unimplemented random type 10 : effect= 1\n");
  clear_all();
}

// ---------------------------------------------------------------- bad files, whole program

TEST(MorlaineRelationships, BadRelationshipFilesStopWithFileAndLine) {
  struct Case {
    const char* what;
    const char* type;
    std::string file;
    std::string ending;  // end of the output
  };
  const std::vector<Case> cases = {
      {"id of levels + 1", "add_animal", "1 0 0\n2 6 0\n", " 6  > # animals 2  : effect= 2\n in file rel.txt, line 2\n"},
      {"negative id", "add_animal", "1 0 0\n3 0 -2\n", " -2  < 0 in column 3  : effect= 2\n in file rel.txt, line 2\n"},
      {"empty pedigree", "add_animal", "", " Additive pedigree file for effect  2  empty\n in file rel.txt\n"},
      {"empty dominance file", "par_domin", "", " Dominance pedigree file empty\n in file rel.txt\n"},
      {"empty user file", "user_file", "", " User defined file for effect  2  empty\n in file rel.txt\n"},
      {"mixed triangles", "user_file", "1 1 1\n2 1 0.5\n1 3 0.25\n",
       " Mixed upper and lower diagonals in g_usr_inv: 1 3 0.25\n in file rel.txt, line 3\n"},
      {"user id above the levels", "user_file_inv", "1 1 1\n6 6 1\n",
       " element 6 6 outside 1 .. 5 : effect= 2\n in file rel.txt, line 2\n"},
      {"short pedigree line", "add_animal", "1 0 0\n3 1\n4 0 0\n",
       " line holds 2 fields; 3 integers expected\n in file rel.txt, line 2\n"},
      {"animal 0", "add_animal", "1 0 0\n0 1 2\n", " animal 0 in pedigree line of effect 2\n in file rel.txt, line 2\n"},
      {"dominance code 300", "par_domin", "1 0 0 0 0 0 0 0 0 0\n2 1 0 0 0 0 0 0 0 300\n",
       " dominance code 300 outside 0 .. 255 : dominance effect= 2\n in file rel.txt, line 2\n"},
      {"parent group code 5", "add_an_upg", "3 1 2 5\n", " parent code 5 outside 1 .. 4 : effect= 2\n in file rel.txt, line 1\n"},
      {"field not an integer", "add_animal", "1 0 x\n", " field 3: \"x\" is not an integer\n in file rel.txt, line 1\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("par.txt", std::string("DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n2\n") +
                              "OBSERVATION(S)\n1\nWEIGHT(S)\n\nEFFECTS:\n2 2 cross\n3 5 cross\n"
                              "RANDOM_RESIDUAL VALUES\n1.0\nRANDOM_GROUP\n2\nRANDOM_TYPE\n" + c.type +
                              "\nFILE\nrel.txt\n(CO)VARIANCES\n0.5\n");
    write_file("rel.txt", c.file);
    write_file("data.txt", "1.5 1 1\n2.5 2 3\n");
    write_file("answer", "par.txt\n10 2\n1\n");
    const int rc = std::system(SDIST_BINARY_DIR "/Morlaine/Morlaine < answer > out 2>&1");
    const std::string out = read_file("out");
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) != 0) << c.what;
    ASSERT_GE(out.size(), c.ending.size()) << c.what << "\n" << out;
    EXPECT_EQ(out.substr(out.size() - c.ending.size()), c.ending) << c.what << "\n" << out;
    EXPECT_EQ(out.find("* Start Gibbs iteration"), std::string::npos) << c.what;
  }
}

// ---------------------------------------------------------------- single step

// The H-inverse of the first pedigree effect against the one the genomic
// preprocessing program writes for the same files.
TEST(MorlaineRelationships, SingleStepBlockEqualsTheHInverseOfTheGenomicProgram) {
#if !__has_include("genomic/genomic_inverse.h")
  GTEST_SKIP() << "the genomic inverses (G-inverse, A22-inverse and their block in the A-inverse) are not "
                  "part of this build";
#else
  TempDir dir;
  const std::filesystem::path ex = std::filesystem::path(SDIST_SOURCE_DIR) / "examples" / "Sardovel";
  for (const char* f : {"pedigree.txt", "data.txt", "genotypes.txt", "genotypes.txt_XrefID"})
    std::filesystem::copy_file(ex / f, f);
  const std::string head =
      "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n";
  const std::string group =
      "RANDOM_TYPE\nadd_animal\nFILE\npedigree.txt\n(CO)VARIANCES\n0.5\n";
  const std::string options = "OPTION SNP_file genotypes.txt\nOPTION saveAscii\n";
  write_file("sardovel.par", head + "2\nOBSERVATION(S)\n3\nWEIGHT(S)\n\nEFFECTS:\n1 2 cross\n2 6 cross\n"
                                    "RANDOM_RESIDUAL VALUES\n1.0\nRANDOM_GROUP\n2\n" + group + options +
                                    "OPTION saveAinv\nOPTION saveHinv\n");
  write_file("answer", "sardovel.par\n");
  const int rc = std::system(SDIST_BINARY_DIR "/Sardovel/Sardovel < answer > sardovel.log 2>&1");
  ASSERT_EQ(rc, 0) << read_file("sardovel.log");
  // Slots of one triangle: row, column, value.
  auto matrix_of = [](const std::string& file) {
    Mat<double> a(6, 6);
    std::istringstream in(read_file(file));
    i64 i = 0, j = 0;
    double v = 0;
    while (in >> i >> j >> v) a(i, j) = a(j, i) = v;
    return a;
  };
  const Mat<double> hinv = matrix_of("Hinv.txt");
  const Mat<double> ainv = matrix_of("Ainv.txt");

  // The sampler's model: the same effects and a second pedigree effect on
  // the same column.
  write_file("morlaine.par", head + "3\nOBSERVATION(S)\n3\nWEIGHT(S)\n\nEFFECTS:\n1 2 cross\n2 6 cross\n2 6 cross\n"
                                     "RANDOM_RESIDUAL VALUES\n1.0\nRANDOM_GROUP\n2\n" + group +
                                     "RANDOM_GROUP\n3\n" + group + options);
  write_file("answer2", "morlaine.par\n");
  testsupport::reset_frame();
  model::state().reset();
  genomic::state().reset();
  Morlaine::state().reset();
  ASSERT_NE(std::freopen("answer2", "r", stdin), nullptr);
  testsupport::capture_stdout([] {
    parfile::read_parameters();
    genomic::defaults_and_checks_gs();
  });
  Morlaine::State& st = Morlaine::state();
  st.DF_RANDOM = Vec<int>(3, 0);
  st.NPED = Vec<int>(3, 0);
  const std::string out = testsupport::capture_stdout([] { Morlaine::relationships(); });
  EXPECT_NE(out.find(" wGimA22i 1\n"), std::string::npos) << out;
  const Mat<double> h = dense_of(st.AINV(2));
  const Mat<double> a = dense_of(st.AINV(3));
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) {
      EXPECT_NEAR(h(i, j), hinv(i, j), 1e-6 * std::max(1.0, std::fabs(hinv(i, j)))) << i << " " << j;
      EXPECT_NEAR(a(i, j), ainv(i, j), 1e-6 * std::max(1.0, std::fabs(ainv(i, j)))) << i << " " << j;
    }
  // The genomic block changed the first effect's matrix.
  double diff = 0;
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) diff += std::fabs(h(i, j) - a(i, j));
  EXPECT_GT(diff, 1e-3);
  EXPECT_EQ(st.DF_RANDOM(2), 6);
  clear_all();
  genomic::state().reset();
#endif
}

// ---------------------------------------------------------------- single step with unknown parent groups

namespace {

// A simulated herd with unknown parent groups and genotyped animals:
// generations of per_gen animals (even numbers males), each parent drawn
// among the animals of the generation before of its sex, or unknown and
// then the group of that generation and sex (groups 1..2 gens, numbered
// after the animals). Genotypes come by dropping alleles down the pedigree
// from a base of frequency 1/2 (an unknown parent gives base alleles);
// an animal's value is u = Q gamma + a, Q its gene fractions of the groups
// (kept here, row by row as the herd is made), gamma the groups' effects
// and a the sum of its centred genotypes times SNP effects of variance
// va / (nsnp / 2), so that a has variance va in the base. Each animal has
// one record 10 + u + e, e of variance ve. The last ngeno animals are
// genotyped. Files: ped.txt ("animal sire dam code", add_an_upg codes),
// geno.txt, geno.txt_XrefID and data.txt ("y 1 animal").
struct GroupHerd {
  int n = 0, groups = 0;
  std::vector<int> sire, dam;           // n + 1, groups as n + 1 .. n + groups
  std::vector<std::vector<double>> q;   // n + 1 rows of groups fractions
  std::vector<int> genotyped;           // animal numbers, in the file's order
};

GroupHerd write_group_herd(int gens, int per_gen, int ngeno, int nsnp, double va, double ve, unsigned seed) {
  GroupHerd h;
  h.n = gens * per_gen;
  h.groups = 2 * gens;
  const int n = h.n;
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> unif(0, 1);
  std::normal_distribution<double> z(0, 1);
  h.sire.assign(n + 1, 0);
  h.dam.assign(n + 1, 0);
  h.q.assign(n + 1, std::vector<double>(h.groups, 0.0));
  std::vector<double> gamma(h.groups);
  for (int k = 0; k < h.groups; ++k) gamma[k] = 0.3 * (k % 4) - 0.45;
  std::vector<double> beta(nsnp);
  for (double& b : beta) b = z(gen) * std::sqrt(va / (0.5 * nsnp));
  std::vector<std::vector<std::uint8_t>> hap(2 * (n + 1), std::vector<std::uint8_t>(nsnp));
  auto gamete = [&](int parent, std::vector<std::uint8_t>& out) {
    for (int j = 0; j < nsnp; ++j)
      out[j] = parent == 0 ? static_cast<std::uint8_t>(unif(gen) < 0.5) : hap[2 * parent + (unif(gen) < 0.5)][j];
  };
  std::string ped, data;
  for (int t = 0; t < gens; ++t)
    for (int k = 1; k <= per_gen; ++k) {
      const int a = t * per_gen + k;
      int s = 0, d = 0;
      if (t > 0) {
        // Males of generation t - 1 are its even numbers, females its odd.
        if (unif(gen) < 0.8) s = (t - 1) * per_gen + 2 * std::uniform_int_distribution<int>(1, per_gen / 2)(gen);
        if (unif(gen) < 0.7) d = (t - 1) * per_gen + 2 * std::uniform_int_distribution<int>(1, per_gen / 2)(gen) - 1;
      }
      gamete(s, hap[2 * a]);
      gamete(d, hap[2 * a + 1]);
      const int gs = n + 2 * t + 1, gd = n + 2 * t + 2;
      h.sire[a] = s ? s : gs;
      h.dam[a] = d ? d : gd;
      for (int g = 0; g < h.groups; ++g)
        h.q[a][g] = 0.5 * (s ? h.q[s][g] : (g == 2 * t ? 1.0 : 0.0)) + 0.5 * (d ? h.q[d][g] : (g == 2 * t + 1 ? 1.0 : 0.0));
      const int code = s && d ? 1 : (s || d ? 2 : 3);
      ped += std::to_string(a) + " " + std::to_string(h.sire[a]) + " " + std::to_string(h.dam[a]) + " " +
             std::to_string(code) + "\n";
      double u = 0;
      for (int g = 0; g < h.groups; ++g) u += h.q[a][g] * gamma[g];
      for (int j = 0; j < nsnp; ++j) u += (hap[2 * a][j] + hap[2 * a + 1][j] - 1.0) * beta[j];
      char y[32];
      std::snprintf(y, sizeof y, "%.6f", 10 + u + std::sqrt(ve) * z(gen));
      data += std::string(y) + " 1 " + std::to_string(a) + "\n";
    }
  std::string geno, xref;
  for (int a = n - ngeno + 1; a <= n; ++a) {
    const std::string id = "DEU" + std::to_string(400000000 + a);
    geno += id + std::string(21 - id.size(), ' ');
    for (int j = 0; j < nsnp; ++j) geno += static_cast<char>('0' + hap[2 * a][j] + hap[2 * a + 1][j]);
    geno += "\n";
    xref += std::to_string(a) + " " + id + "\n";
    h.genotyped.push_back(a);
  }
  write_file("ped.txt", ped);
  write_file("data.txt", data);
  write_file("geno.txt", geno);
  write_file("geno.txt_XrefID", xref);
  return h;
}

// One trait, the mean and the animal effect with the herd's groups.
std::string group_herd_par(const GroupHerd& h, double va, double ve, const std::string& options) {
  return "DATAFILE\ndata.txt\nNUMBER_OF_TRAITS\n1\nNUMBER_OF_EFFECTS\n2\nOBSERVATION(S)\n1\nWEIGHT(S)\n\n"
         "EFFECTS:\n2 1 cross\n3 " + std::to_string(h.n + h.groups) +
         " cross\nRANDOM_RESIDUAL VALUES\n" + std::to_string(ve) + "\nRANDOM_GROUP\n2\nRANDOM_TYPE\nadd_an_upg\nFILE\n"
         "ped.txt\n(CO)VARIANCES\n" + std::to_string(va) + "\n" + options;
}

// A matrix file "row column value" of one triangle as a dense matrix.
Mat<double> read_triangle(const std::string& file, int n) {
  Mat<double> a(n, n);
  std::istringstream in(read_file(file));
  i64 i = 0, j = 0;
  double v = 0;
  while (in >> i >> j >> v) {
    EXPECT_TRUE(i >= 1 && j >= 1 && i <= n && j <= n) << file << ": " << i << " " << j;
    if (i >= 1 && j >= 1 && i <= n && j <= n) a(i, j) = a(j, i) = v;
  }
  return a;
}

// Eigenvalues of a symmetric matrix, ascending (LAPACK dsyev).
std::vector<double> eigenvalues(Mat<double> a) {
  const int n = static_cast<int>(a.rows());
  std::vector<double> w(static_cast<std::size_t>(n));
  int lwork = -1, info = 0;
  double size = 0;
  dsyev_("N", "U", &n, a.data(), &n, w.data(), &size, &lwork, &info, 1, 1);
  lwork = static_cast<int>(size);
  std::vector<double> work(static_cast<std::size_t>(lwork));
  dsyev_("N", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0);
  return w;
}

}  // namespace

// The H-inverse of a herd with unknown parent groups is the A-inverse with
// the groups plus the block of the model with groups, checked here against
// the herd's own gene fractions Q2 (made by the generator as the herd was
// made) and D = Hinv - Ainv on the genotyped animals: -D Q2 between the
// genotyped animals and the groups, Q2' D Q2 between the groups, nothing
// elsewhere. It has no eigenvalue below -1e-8 times its largest (the block
// of D alone leaves negative ones in the groups' directions, where the
// A-inverse is 0), and the direction of all ones (every unknown parent is
// a group, so Q 1 = 1) gives 0 as in the A-inverse. The sampler's
// single-step matrix for the same files is the same matrix.
TEST(MorlaineRelationships, HInverseWithUnknownParentGroupsIsThatOfTheModelWithGroups) {
#if !__has_include("genomic/genomic_inverse.h")
  GTEST_SKIP() << "the genomic inverses are not part of this build";
#else
  TempDir dir;
  const GroupHerd herd = write_group_herd(4, 150, 250, 1500, 0.4, 0.6, 68);
  const int n = herd.n, ng = herd.groups, nt = n + ng;
  write_file("par.txt", group_herd_par(herd, 0.4, 0.6, "OPTION SNP_file geno.txt\nOPTION saveAinv\nOPTION saveHinv\n"));
  write_file("answer", "par.txt\n");
  const int rc = std::system(SDIST_BINARY_DIR "/Sardovel/Sardovel < answer > sardovel.log 2>&1");
  ASSERT_EQ(rc, 0) << read_file("sardovel.log");
  const Mat<double> hinv = read_triangle("Hinv.txt", nt), ainv = read_triangle("Ainv.txt", nt);

  const int m = static_cast<int>(herd.genotyped.size());
  // D and D Q2 from the files and the herd.
  std::vector<char> is_geno(static_cast<std::size_t>(nt) + 1, 0);
  for (int a : herd.genotyped) is_geno[static_cast<std::size_t>(a)] = 1;
  Mat<double> dq(m, ng, 0.0);
  for (int i = 1; i <= m; ++i)
    for (int g = 1; g <= ng; ++g)
      for (int j = 1; j <= m; ++j) {
        const int a = herd.genotyped[i - 1], b = herd.genotyped[j - 1];
        dq(i, g) += (hinv(a, b) - ainv(a, b)) * herd.q[b][g - 1];
      }
  double big = 0;
  for (i64 k = 0; k < hinv.size(); ++k) big = std::max(big, std::fabs(hinv.data()[k]));
  for (int i = 1; i <= nt; ++i)
    for (int j = i; j <= nt; ++j) {
      double want = 0;  // Hinv - Ainv
      const bool gi = i <= n && is_geno[i], gj = j <= n && is_geno[j];
      if (gi && gj) continue;  // D itself
      if (gi && j > n) {
        const int r = static_cast<int>(std::find(herd.genotyped.begin(), herd.genotyped.end(), i) - herd.genotyped.begin()) + 1;
        want = -dq(r, j - n);
      } else if (i > n && j > n) {
        for (int r = 1; r <= m; ++r) want += herd.q[herd.genotyped[r - 1]][i - n - 1] * dq(r, j - n);
      }
      ASSERT_NEAR(hinv(i, j) - ainv(i, j), want, 1e-9 * big) << i << " " << j;
    }

  const std::vector<double> w = eigenvalues(hinv);
  std::printf("H-inverse eigenvalues: smallest %.6g, next %.6g, largest %.6g\n", w[0], w[1], w.back());
  EXPECT_GE(w[0], -1e-8 * w.back()) << "second smallest " << w[1];
  double ones_h = 0, ones_a = 0;
  for (int i = 1; i <= nt; ++i)
    for (int j = 1; j <= nt; ++j) {
      ones_h += hinv(i, j);
      ones_a += ainv(i, j);
    }
  std::printf("1' Hinv 1 = %.6g, 1' Ainv 1 = %.6g\n", ones_h, ones_a);
  EXPECT_NEAR(ones_a, 0, 1e-6);
  EXPECT_NEAR(ones_h, 0, 1e-9 * big * nt);

  // The sampler's matrix of the same files.
  write_file("answer2", "par.txt\n");
  testsupport::reset_frame();
  model::state().reset();
  genomic::state().reset();
  Morlaine::state().reset();
  ASSERT_NE(std::freopen("answer2", "r", stdin), nullptr);
  testsupport::capture_stdout([] {
    parfile::read_parameters();
    genomic::defaults_and_checks_gs();
  });
  Morlaine::State& st = Morlaine::state();
  st.DF_RANDOM = Vec<int>(2, 0);
  st.NPED = Vec<int>(2, 0);
  const std::string out = testsupport::capture_stdout([] { Morlaine::relationships(); });
  EXPECT_NE(out.find(" Unknown parent groups: "), std::string::npos) << out;
  const Mat<double> h = dense_of(st.AINV(2));
  for (int i = 1; i <= nt; ++i)
    for (int j = i; j <= nt; ++j)
      ASSERT_NEAR(h(i, j), hinv(i, j), 1e-15 * std::max(1.0, std::fabs(hinv(i, j)))) << i << " " << j;
  clear_all();
  genomic::state().reset();
#endif
}

// The single-step sampler on a simulated herd of 3,000 animals in six
// generations with 12 unknown parent groups and 600 genotyped animals
// (variances 0.4 and 0.6): with the H-inverse of the model with groups its
// chains stay away from 0 (an indefinite block drives G to 0 and R up
// within a hundred rounds) and both variances end within three posterior
// SDs of the simulation's values, as the same model without genotypes
// does. The posterior SD is that of the chain after the burn-in; each
// posterior mean is checked within three of its Monte Carlo standard
// errors (batch means) of that band's edge too, by taking the band as
// three SDs plus three of those errors.
//
// Seconds in the Release build, minutes under the sanitizers (227 s), where
// the single-step block itself is checked by the test above.
TEST(MorlaineRelationships, SingleStepChainWithUnknownParentGroupsRecoversTheVariances) {
#if !__has_include("genomic/genomic_inverse.h")
  GTEST_SKIP() << "the genomic inverses are not part of this build";
#elif defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a long chain: run in the Release build";
#else
  TempDir dir;
  const double va = 0.4, ve = 0.6;
  const GroupHerd herd = write_group_herd(6, 500, 600, 2000, va, ve, 2026);
  const std::string data = read_file("data.txt");
  const int rounds = 2500, burn = 500;
  for (const bool genomic : {true, false}) {
    const std::string par = group_herd_par(
        herd, 1.0, 1.0, std::string(genomic ? "OPTION SNP_file geno.txt\n" : "") + "OPTION seed 17 29\n");
    std::vector<double> g, r;
    testsupport::Driven d = testsupport::drive_sampler(
        Morlaine::variant(), par, data, std::to_string(rounds) + " " + std::to_string(burn) + "\n1\n", [&](int round) {
          if (round <= burn) return;
          g.push_back(model::state().g(2)(1, 1));
          r.push_back(model::state().r(1, 1));
        });
    ASSERT_FALSE(d.stopped) << d.out.substr(d.out.size() > 3000 ? d.out.size() - 3000 : 0);
    if (genomic) EXPECT_TRUE(testsupport::has_line(d.out, " Unknown parent groups: 12 of 12 in the genotyped animals' pedigree - genomic block of the model with groups")) << d.out.substr(0, 4000);
    for (const auto& [chain, truth, name] : {std::tuple{&g, va, "G"}, std::tuple{&r, ve, "R"}}) {
      const testsupport::McMean mc = testsupport::batch_mean(*chain);
      double ss = 0;
      for (double x : *chain) ss += (x - mc.mean) * (x - mc.mean);
      const double sd = std::sqrt(ss / static_cast<double>(chain->size() - 1));
      const double lowest = *std::min_element(chain->begin(), chain->end());
      std::printf("%s %s: mean %.4f sd %.4f mcse %.4f min %.4f (simulated %.2f)\n", genomic ? "single-step" : "pedigree",
                  name, mc.mean, sd, mc.se, lowest, truth);
      EXPECT_LT(std::fabs(mc.mean - truth), 3 * sd + 3 * mc.se) << name << (genomic ? " single step" : " pedigree");
      EXPECT_GT(lowest, truth / 4) << name << (genomic ? " single step" : " pedigree");
    }
  }
#endif
}

// A prior precision that is not positive semi-definite (a user's inverse
// relationship matrix of two blocks [1 3; 3 1], eigenvalues 4 and -2) gives a negative
// u' A-inverse u once the data pull the two levels apart: the sampler stops
// in that round naming the effect, the trait, the round and the file,
// rather than drawing a variance from a form made positive.
TEST(MorlaineRelationships, NegativeQuadraticFormStopsTheSampler) {
  TempDir dir;
  write_file("rel.txt", "1 1 1\n1 2 3\n2 2 1\n3 3 1\n3 4 3\n4 4 1\n");
  std::string data;
  for (int i = 0; i < 200; ++i) data += std::string(i % 2 ? "5" : "-5") + ".0 1 " + std::to_string(i % 4 + 1) + "\n";
  for (const Morlaine::Variant* v : {&Morlaine::variant(), &Morlaineb::variant()}) {
    const std::string par = testsupport::sampler_par(
        1, "1", {"2 1 cross", "3 4 cross"}, "1.0",
        "RANDOM_GROUP\n2\nRANDOM_TYPE\nuser_file\nFILE\nrel.txt\n(CO)VARIANCES\n1.0\n", {"seed 3 4"});
    testsupport::Driven d = testsupport::drive_sampler(*v, par, data, "20 0\n1\n");
    EXPECT_TRUE(d.stopped) << d.out;
    EXPECT_NE(d.out.find("Round 1 : effect 2 trait 1 : u' A-inverse u ="), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("the inverse relationship matrix of the random group of effect 2 (file rel.txt) is not "
                         "positive semi-definite"),
              std::string::npos)
        << d.out;
    EXPECT_EQ(d.out.find("GEN_TRUNC_NORMAL"), std::string::npos) << d.out;
  }
}
