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

#include "capture.h"
#include "frame/model.h"
#include "frame/runtime.h"
#include "frame/textop.h"
#include "frame/textutil.h"
#include "genomic/genomic.h"
#include "sampler/morlaine.h"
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
  runtime::state().reset();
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
      ASSERT_TRUE(runtime::unit(runtime::unit_relationship(e)).open(f.file, "r"));
    }
  }
}

void clear_all() {
  runtime::state().reset();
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
  textutil::creatres(r);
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
      {"field not an integer", "add_animal", "1 0 x\n", " field \"x\" is not an integer\n in file rel.txt, line 1\n"},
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
  runtime::state().reset();
  model::state().reset();
  genomic::state().reset();
  Morlaine::state().reset();
  ASSERT_NE(std::freopen("answer2", "r", stdin), nullptr);
  testsupport::capture_stdout([] {
    textop::read_parameters();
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
