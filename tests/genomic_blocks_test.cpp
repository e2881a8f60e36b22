// The services around the genomic block: identity rows of removed animals,
// weighted sums, the block added to a hash matrix of all animals and to
// mixed-model equations, storage checks, the deregression of proofs
// (checked against the reliabilities that the information contents imply)
// and the products and solves of the iteration-on-data block (checked
// against a dense Kronecker product and dense inverses built in the test).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "capture.h"
#include "dense_reference.h"
#include "hash_compare.h"
#include "frame/model.h"
#include "genomic/genomic.h"
#include "genomic/genomic_inverse.h"
#include "genomic/genomic_steps.h"
#include "sparse/sparsem.h"

namespace {

using sparsem::densem;
using testsupport::run_capture;

densem filled(i64 n, double base) {
  densem d;
  sparsem::zero_densem(d, n);
  for (i64 j = 1; j <= n; ++j)
    for (i64 i = 1; i <= n; ++i) d.x(i, j) = base + 10 * i + j;
  return d;
}

void set_genid(std::vector<int> ids) {
  genomic::State& s = genomic::state();
  s.ngen = static_cast<int>(ids.size());
  s.genid = Vec<int>(static_cast<i64>(ids.size()));
  for (std::size_t k = 0; k < ids.size(); ++k) s.genid(static_cast<i64>(k) + 1) = ids[k];
  s.flaggen = Vec<int>(static_cast<i64>(ids.size()), 0);
}

// Model with neff effects, one trait, and the group at effect 1 with the
// given (co)variance matrix.
void set_model(int neff, const Mat<double>& g0) {
  model::State& m = model::state();
  m.reset();
  m.neff = neff;
  m.ntrait = 1;
  m.g = Vec<Mat<double>>(neff);
  m.g(1) = g0;
  m.pos_eff = Mat<int>(neff, 1, 1);
}

}  // namespace

// ---------------------------------------------------------------- removal

TEST(GenomicCombined, RemovedAnimalsGetIdentityRows) {
  genomic::state().reset();
  set_genid({7, 3, 9});
  densem a = filled(3, 0.5);
  const densem before = a;
  genomic::removefromgenotyped(a);
  EXPECT_EQ(a.x.std(), before.x.std());  // nothing flagged
  genomic::state().flaggen(2) = 3;
  genomic::removefromgenotyped(a);
  for (i64 i = 1; i <= 3; ++i)
    for (i64 j = 1; j <= 3; ++j) {
      const double want = (i == 2 || j == 2) ? (i == j ? 1.0 : 0.0) : before.x(i, j);
      EXPECT_EQ(a.x(i, j), want) << i << " " << j;
    }
  densem b = filled(2, 0);
  auto r = run_capture([&] { genomic::removefromgenotyped(b); });
  EXPECT_EQ(r.message, " RemoveFromGenotyped: Error matrices not match!!! 2 3\n");
}

TEST(GenomicCombined, WeightedSums) {
  genomic::state().reset();
  const densem x = filled(3, 1), y = filled(3, -4.25);
  struct Case {
    double w, wx, wy;
  };
  for (const Case& c : {Case{1, 1, -1}, Case{1, 2, 0}, Case{0.5, 1, -1}}) {
    densem r;
    genomic::creategma22_densem(x, y, r, c.w, c.wx, c.wy);
    for (i64 i = 1; i <= 3; ++i)
      for (i64 j = 1; j <= 3; ++j) {
        // X - Y is 5.25 everywhere; 2X; (X - Y) / 2.
        const double want = c.wx == 2 ? 2 * x.x(i, j) : 5.25 * c.w;
        EXPECT_EQ(r.x(i, j), want);
      }
  }
  genomic::state().msg = 1;
  densem r;
  const densem small = filled(2, 0);
  auto s = run_capture([&] { genomic::creategma22_densem(x, small, r); });
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(s.output, " Calculating GmA22/GimA22i Matrix Densem storage\n\n Dimension of G(i) and A22(i) not match !!!! \n"
                      "  G(i)   N= 3\n");
  EXPECT_EQ(s.message, "  A22(i) N= 2\n");
  // The packed form keeps the upper triangle.
  sparsem::dense_symm p;
  genomic::state().msg = 0;
  genomic::creategma22_dense_symm(x, y, p);
  EXPECT_EQ(sparsem::get_dense_symm(1, 3, p), 5.25);
}

// ---------------------------------------------------------------- H-inverse block

TEST(GenomicCombined, BlockLandsAtTheAnimalNumbersInTheUpperTriangle) {
  genomic::state().reset();
  set_genid({7, 3});
  densem x;
  sparsem::zero_densem(x, 2);
  x.x(1, 1) = 1.5;
  x.x(1, 2) = 20;  // (7, 3): below the diagonal of H, dropped
  x.x(2, 1) = 0.25;  // (3, 7)
  x.x(2, 2) = 4;
  sparsem::sparse_hashm h;
  sparsem::zero_sparse_hashm(h, 10);
  sparsem::add_sparse_hashm(1.0, 3, 3, h);
  genomic::addgima22i_ainv_densem(x, 2.0, h);
  EXPECT_EQ(sparsem::get_sparse_hashm(3, 7, h), 0.5);
  EXPECT_EQ(sparsem::find_slot(7, 3, h), 0);
  EXPECT_EQ(sparsem::get_sparse_hashm(7, 7, h), 3.0);
  EXPECT_EQ(sparsem::get_sparse_hashm(3, 3, h), 9.0);
  EXPECT_EQ(h.filled(), 3);
}

// Rows are read in bands of the matrix; the additions must still come row
// by row, column by column (the slots of a growing table depend on the
// order): the same table as element-by-element additions in that order,
// for an unsymmetric block over several bands, in both storages.
TEST(GenomicCombined, BlockOfManyRowsFillsTheSlotsInRowOrder) {
  genomic::state().reset();
  const int n = 150;
  std::vector<int> ids;
  for (int i = 1; i <= n; ++i) ids.push_back(1 + (i * 37) % 211);  // distinct animals, not in order
  set_genid(ids);
  densem x;
  sparsem::zero_densem(x, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) x.x(i, j) = i + 1000.0 * j;
  for (const char* storage : {"u", "f"}) {
    sparsem::sparse_hashm got, want;
    sparsem::zero_sparse_hashm(got, 211, 0, storage);
    sparsem::zero_sparse_hashm(want, 211, 0, storage);
    run_capture([&] {
      genomic::addgima22i_ainv_densem(x, 0.5, got);
      for (int i = 1; i <= n; ++i)
        for (int j = 1; j <= n; ++j) sparsem::add_sparse_hashm(0.5 * x.x(i, j), ids[i - 1], ids[j - 1], want);
    });
    ASSERT_EQ(got.nel(), want.nel()) << storage;
    EXPECT_EQ(got.filled(), std::string(storage) == "f" ? n * n : n * (n + 1) / 2) << storage;
    for (i64 k = 1; k <= want.nel(); ++k) {
      EXPECT_EQ(got.slot(k).row, want.slot(k).row) << storage << k;
      EXPECT_EQ(got.slot(k).col, want.slot(k).col) << storage << k;
      EXPECT_EQ(got.slot(k).value, want.slot(k).value) << storage << k;
    }
  }
}

// Forced onto the batch path (every size, several threads), the block gives
// the same table, bit for bit, and the same growth lines as the additions
// one by one in row order, onto a matrix that already holds some of the
// positions; with an animal number given twice (the same position added
// twice) the block is added one by one, with the same result.
TEST(GenomicCombined, BlockInOneBatchEqualsTheAdditionsInRowOrder) {
  genomic::state().reset();
  const int n = 120;
  densem x;
  sparsem::zero_densem(x, n);
  for (int j = 1; j <= n; ++j)
    for (int i = 1; i <= n; ++i) x.x(i, j) = (i % 7 == 0 && j % 5 == 0) ? -0.0 : (i - 0.37 * j) / (i + j);
  std::vector<int> distinct, twice;
  for (int i = 1; i <= n; ++i) distinct.push_back(1 + (i * 97) % 401);
  twice = distinct;
  twice[80] = twice[3];
  for (const auto& ids : {distinct, twice})
    for (const char* storage : {"u", "f"}) {
      const std::string what = std::string(storage) + (ids == twice ? ", one animal twice" : "");
      set_genid(ids);
      sparsem::state().reset();
      sparsem::sparse_hashm got, want;
      for (sparsem::sparse_hashm* m : {&got, &want}) {
        sparsem::zero_sparse_hashm(*m, 401, 0, storage);
        for (int a = 1; a <= 401; ++a) sparsem::add_sparse_hashm(2.0 + a, a, a, *m);
        for (int a = 1; a + 3 <= 401; a += 2) sparsem::add_sparse_hashm(-0.5, a, a + 3, *m);
      }
      const std::string want_out = testsupport::capture_stdout([&] {
        for (int i = 1; i <= n; ++i)
          for (int j = 1; j <= n; ++j) sparsem::add_sparse_hashm(0.75 * x.x(i, j), ids[i - 1], ids[j - 1], want);
        want.settle();
      });
      ASSERT_NE(want_out.find("hash matrix increased"), std::string::npos) << what;
      sparsem::state().batch_min = 0;
      sparsem::state().batch_threads = 3;
      const std::string got_out = testsupport::capture_stdout([&] { genomic::addgima22i_ainv_densem(x, 0.75, got); });
      sparsem::state().reset();
      testsupport::expect_same_table(got, got_out, want, want_out, what);
    }
}

TEST(GenomicCombined, SeparateWeightsEqualTheDifference) {
  genomic::state().reset();
  set_genid({5, 2, 4, 6});
  const densem g = testsupport::fixture_tuned_g(), a = testsupport::fixture_a22();
  densem gi, ai, d;
  run_capture([&] {
    genomic::create_inverse(g, gi, 9);
    genomic::create_inverse(a, ai, 9);
  });
  genomic::creategma22_densem(gi, ai, d);
  sparsem::sparse_hashm one, two;
  sparsem::zero_sparse_hashm(one, 6);
  sparsem::zero_sparse_hashm(two, 6);
  genomic::addgima22i_ainv_densem(d, 1.0, one);
  genomic::addgima22i_ainv_densem(gi, 1.0, two);
  genomic::addgima22i_ainv_densem(ai, -1.0, two);
  ASSERT_EQ(one.filled(), two.filled());
  for (int i = 1; i <= 6; ++i)
    for (int j = i; j <= 6; ++j)
      EXPECT_NEAR(sparsem::get_sparse_hashm(i, j, one), sparsem::get_sparse_hashm(i, j, two), 1e-12);
}

TEST(GenomicCombined, BlockTimesCovariancesInTheEquations) {
  genomic::state().reset();
  set_genid({2, 1});
  Mat<double> g0(2, 2);
  g0(1, 1) = 2;
  g0(1, 2) = g0(2, 1) = 0.5;
  g0(2, 2) = 3;
  set_model(2, g0);
  densem x;
  sparsem::zero_densem(x, 2);
  x.x(1, 1) = 1;
  x.x(1, 2) = x.x(2, 1) = -0.25;
  x.x(2, 2) = 2;
  const Vec<int> offset{0, 3};  // effect 1: equations 1-3, effect 2: 4-6
  densem c;
  sparsem::zero_densem(c, 6);
  genomic::add_g_usr_gs_densem_densem(c, 1, offset, 2, 1, x, 0.5);
  // The block of all levels: P X P' with P placing row i at level genid(i).
  Mat<double> lev(3, 3);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) lev(genomic::state().genid(i), genomic::state().genid(j)) = x.x(i, j);
  for (int e1 = 0; e1 < 2; ++e1)
    for (int e2 = 0; e2 < 2; ++e2)
      for (int a = 1; a <= 3; ++a)
        for (int b = 1; b <= 3; ++b)
          EXPECT_EQ(c.x(3 * e1 + a, 3 * e2 + b), 0.5 * g0(e1 + 1, e2 + 1) * lev(a, b)) << e1 << e2 << a << b;
  // An effect absent for the trait adds nothing.
  model::state().pos_eff(2, 1) = 0;
  densem c2;
  sparsem::zero_densem(c2, 6);
  genomic::add_g_usr_gs_densem_densem(c2, 1, offset, 2, 1, x, 0.5);
  for (int i = 1; i <= 6; ++i)
    for (int j = 1; j <= 6; ++j) EXPECT_EQ(c2.x(i, j), (i <= 3 && j <= 3) ? c.x(i, j) : 0.0);
  model::state().reset();
}

TEST(GenomicCombined, StorageChecksAndMembersNotBuilt) {
  genomic::state().reset();
  genomic::matrix_option op{"Gi", "densem", "Inv. Genomic Matrix", 9};
  densem d;
  sparsem::dense_symm p;
  sparsem::sparse_hashm h;
  EXPECT_FALSE(run_capture([&] { genomic::check_type_densem(d, op); }).stopped);
  auto r = run_capture([&] { genomic::check_type_dense_symm(p, op); });
  EXPECT_EQ(r.message, " Wrong Type: Inv. Genomic Matrix Gi densem\n");
  EXPECT_TRUE(run_capture([&] { genomic::check_type_sparse_hashm(h, op); }).stopped);
  EXPECT_EQ(run_capture([&] { genomic::addgima22i_ainv_dense_symm(p, 1, h); }).message,
            " AddGimA22i_ainv_dense_symm: not implemented\n");
  const Vec<int> off{0};
  EXPECT_EQ(run_capture([&] { genomic::add_g_usr_gs_densem_dense_symm(d, 1, off, 1, 1, p, 1); }).message,
            " add_g_usr_gs_densem_dense_symm: not implemented\n");
  Vec<double> y, x;
  EXPECT_EQ(run_capture([&] { genomic::ax_g_usr_add_mt_dense_symm(p, y, x, 1, off, 1, 1, 1); }).message,
            " Ax_g_usr_add_mt_dense_symm  NOT implemeted\n");
  // Single elements: the packed form ignores the lower triangle.
  sparsem::zero_dense_symm(p, 2);
  genomic::addgma22_dense_symm(5, 2, 1, p);
  genomic::addgma22_dense_symm(4, 1, 2, p);
  EXPECT_EQ(sparsem::get_dense_symm(1, 2, p), 4);
}

// ---------------------------------------------------------------- deregression

namespace {
// The information contents that the deregression finds must reproduce the
// reliabilities it was given: with L = [Zpa + 4 lambda, -2 lambda;
// -2 lambda, Zi + 2 lambda] and C = L^-1, the parent average has
// reliability 0.5 - lambda C11 and the animal 1 - lambda C22. Zi comes from
// the reliability of the deregressed proof, Zpa from the parent average's
// reliability; the animal's reliability is then the check.
void check_deregression(double r1, double r2, double r3, double e1, double e2, double e3, double h2) {
  const Vec<double> ebv{e1, e2, e3}, rel{r1, r2, r3};
  double dp = 0, reldp = 0, w = 0;
  genomic::state().dpdg_c = 0;
  genomic::dpdg(ebv, rel, h2, dp, &reldp, &w);
  const double lambda = (1 - h2) / h2, relpa = (r2 + r3) / 4, pa = (e2 + e3) / 2;
  const double zi = lambda / (1 - reldp) - lambda;
  const double det = lambda * (zi + 2 * lambda) / (0.5 - relpa);
  const double zpa = (det + 4 * lambda * lambda) / (zi + 2 * lambda) - 4 * lambda;
  EXPECT_NEAR(1 - lambda * (zpa + 4 * lambda) / det, r1, 1e-9) << r1 << " " << r2 << " " << r3;
  // The deregressed proof is the animal's own information per unit.
  EXPECT_NEAR(dp * zi, (zi + 2 * lambda) * e1 - 2 * lambda * pa, 1e-9);
  EXPECT_NEAR(w, (1 - h2) / ((1 - reldp) / reldp * h2), 1e-12);
}
}  // namespace

TEST(GenomicDeregression, ReliabilitiesReproducedByTheInformation) {
  check_deregression(0.9, 0.8, 0.6, 1.5, 0.8, -0.2, 0.3);
  check_deregression(0.7, 0.0, 0.0, -0.4, 0.0, 0.0, 0.25);
  check_deregression(0.95, 0.99, 0.99, 2.0, 1.0, 1.0, 0.5);
}

TEST(GenomicDeregression, UnknownParentsReportAndSavedC) {
  genomic::state().dpdg_c = 0;
  // Unknown parents: relpa 0, alpha 2, pa 0. With r1 = 0 the animal has no
  // information of its own: Zi'Zi is exactly 0 and the proof is 0.
  const Vec<double> ebv{1.0, 0.0, 0.0}, rel{0.0, 0.0, 0.0};
  double dp = 7;
  const std::string out =
      testsupport::capture_stdout([&] { genomic::dpdg(ebv, rel, 0.5, dp, nullptr, nullptr, std::nullopt, true); });
  EXPECT_EQ(dp, 0.0);
  EXPECT_EQ(out,
            "Deregression Garrick et al 2009 GSE\n"
            "lambda (1-h2)/h2     1.000\npa     0.000\nrelpa     0.000\nalpha     2.000\ndelta     0.500\n"
            "Z'paZpa     0.000\nZi'Zi     0.000\nystar     2.000\nDeregress proof     0.000\n");
  // c = 0.5 given once serves the later calls too.
  const Vec<double> rel2{0.8, 0.4, 0.4};
  double reldp = 0, w1 = 0, w2 = 0;
  EXPECT_EQ(testsupport::capture_stdout([&] { genomic::dpdg(ebv, rel2, 0.4, dp, &reldp, &w1, 0.5); }), "");
  genomic::dpdg(ebv, rel2, 0.4, dp, nullptr, &w2);
  EXPECT_NEAR(w1, 0.6 / ((0.5 + (1 - reldp) / reldp) * 0.4), 1e-12);
  EXPECT_EQ(w1, w2);
  // A reset state starts again from c = 0.
  genomic::state().reset();
  double w3 = 0;
  genomic::dpdg(ebv, rel2, 0.4, dp, nullptr, &w3);
  EXPECT_NEAR(w3, 0.6 / ((1 - reldp) / reldp * 0.4), 1e-12);
}

// ---------------------------------------------------------------- iteration on data

namespace {
// Genotyped levels 4, 1, 3 of effects 1 and 2 (5 levels each), two traits:
// 20 equations.
struct IodFixture {
  Vec<int> offsets{0, 5};
  Mat<double> g0{4, 4};
  densem m;
  IodFixture() {
    genomic::state().reset();
    set_genid({4, 1, 3});
    const double v[4][4] = {{2, 0.5, 0.3, 0}, {0.5, 1.5, 0.2, 0.1}, {0.3, 0.2, 1, 0.4}, {0, 0.1, 0.4, 3}};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) g0(i + 1, j + 1) = v[i][j];
    set_model(2, g0);
    m = testsupport::dense_of(Mat<double>(3, 3));
    const densem g = testsupport::fixture_tuned_g();
    for (int i = 1; i <= 3; ++i)
      for (int j = 1; j <= 3; ++j) m.x(i, j) = g.x(i, j);
  }
  ~IodFixture() {
    model::state().reset();
    sparsem::state().reset();
  }
  // Equation of trait t of level a of effect f.
  i64 eq(int f, int a, int t) const { return 2 * (offsets(f) + a - 1) + t; }
  // y := s (G0 kron B) x on the genotyped equations, written out in full.
  Vec<double> reference(const Mat<double>& b, const Vec<double>& x, double s) const {
    Vec<double> y(20, 0.0);
    const Vec<int>& id = genomic::state().genid;
    for (int l = 0; l < 2; ++l)
      for (int mm = 0; mm < 2; ++mm)
        for (int k = 1; k <= 2; ++k)
          for (int j = 1; j <= 2; ++j)
            for (int i = 1; i <= 3; ++i)
              for (int i2 = 1; i2 <= 3; ++i2)
                y(eq(1 + mm, id(i), j)) += s * g0(2 * l + k, 2 * mm + j) * b(i, i2) * x(eq(1 + l, id(i2), k));
    return y;
  }
};

Vec<double> sample_vector(i64 n) {
  Vec<double> x(n);
  for (i64 i = 1; i <= n; ++i) x(i) = std::cos(static_cast<double>(3 * i)) + 0.1 * static_cast<double>(i);
  return x;
}
}  // namespace

TEST(GenomicIod, IdentityBlockAddsTheVectorAtGenotypedEquations) {
  genomic::state().reset();
  set_genid({2, 4});
  Mat<double> g0(1, 1);
  g0(1, 1) = 0.5;
  set_model(1, g0);
  densem id;
  sparsem::zero_densem(id, 2);
  id.x(1, 1) = id.x(2, 2) = 1;
  const Vec<int> offsets{0};
  const Vec<double> x{1, 2, 3, 4, 5};
  for (int k : {1, 2, 3, 4, 5, 6}) {
    genomic::state().whichmatvec = k;
    Vec<double> y{10, 10, 10, 10, 10};
    genomic::ax_g_usr_add_mt_densem(id, y, x, 1, offsets, 1, 1, 2.0);
    EXPECT_EQ(y.std(), (std::vector<double>{10, 12, 10, 14, 10})) << k;
  }
  model::state().reset();
}

TEST(GenomicIod, ProductsAndSolvesEqualTheKroneckerProduct) {
  IodFixture f;
  const Vec<double> x = sample_vector(20);
  const Vec<double> want = f.reference(f.m.x, x, 1.5);
  for (int k = 1; k <= 6; ++k) {
    genomic::state().whichmatvec = k;
    Vec<double> y(20, 0.0);
    genomic::ax_g_usr_add_mt_densem(f.m, y, x, 1, f.offsets, 2, 2, 1.5);
    for (i64 i = 1; i <= 20; ++i) EXPECT_NEAR(y(i), want(i), 1e-12) << k << " " << i;
  }
  // Solve mode: M^-1 in place of M.
  const Vec<double> wsolve = f.reference(testsupport::gauss_jordan_inverse(f.m.x), x, 1.5);
  Vec<double> y(20, 0.0);
  genomic::ax_g_usr_add_mt_densem(f.m, y, x, 1, f.offsets, 2, 2, 1.5, true);
  for (i64 i = 1; i <= 20; ++i) EXPECT_NEAR(y(i), wsolve(i), 1e-7) << i;
}

TEST(GenomicIod, ZeroGroupElementsAndRefusals) {
  IodFixture f;
  f.g0.fill(0.0);
  model::state().g(1) = f.g0;
  const Vec<double> x = sample_vector(20);
  Vec<double> y(20, 1.0);
  genomic::state().whichmatvec = 7;  // never reached: every block is skipped
  genomic::ax_g_usr_add_mt_densem(f.m, y, x, 1, f.offsets, 2, 2, 1.0);
  EXPECT_EQ(y.std(), std::vector<double>(20, 1.0));
  model::state().g(1)(2, 2) = 1.0;
  auto r = run_capture([&] { genomic::ax_g_usr_add_mt_densem(f.m, y, x, 1, f.offsets, 2, 2, 1.0); });
  EXPECT_EQ(r.message, " Matrix- Vector multiplication option not available (1-5) 7\n");
  densem empty;
  auto e = run_capture([&] { genomic::ax_g_usr_add_mt_densem(empty, y, x, 1, f.offsets, 2, 2, 1.0, false, 3); });
  EXPECT_EQ(e.output, " Ax_g_usr_add_densem_mt 0\n");
  EXPECT_EQ(e.message, " Ax_g_usr_add_densem_mt: n=0\n");
  EXPECT_EQ(genomic::state().msg, 3);
  // Solve mode with a block of zeros: the count line and a quick return.
  genomic::state().whichmatvec = 1;
  Vec<double> zeros(20, 0.0), y2(20, 0.0);
  auto z = run_capture([&] { genomic::ax_g_usr_add_mt_densem(f.m, y2, zeros, 1, f.offsets, 2, 2, 1.0, true, 0); });
  EXPECT_EQ(z.output, "  3 3\n");
  EXPECT_EQ(y2.std(), std::vector<double>(20, 0.0));
}

TEST(GenomicIod, RightHandSideCorrection) {
  IodFixture f;
  const Vec<double> sol = sample_vector(20);
  const densem b = testsupport::fixture_a22();
  densem a22;
  sparsem::zero_densem(a22, 3);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) a22.x(i, j) = b.x(i, j);
  const Mat<double> gi = testsupport::gauss_jordan_inverse(f.m.x), ai = testsupport::gauss_jordan_inverse(a22.x);
  // q = -g(t,t) (G^-1 - A22^-1) x per trait and effect, diagonal of G0 only.
  Vec<double> want(20, 0.0);
  const Vec<int>& id = genomic::state().genid;
  for (int l = 0; l < 2; ++l)
    for (int k = 1; k <= 2; ++k)
      for (int i = 1; i <= 3; ++i)
        for (int i2 = 1; i2 <= 3; ++i2)
          want(f.eq(1 + l, id(i), k)) -=
              f.g0(2 * l + k, 2 * l + k) * (gi(i, i2) - ai(i, i2)) * sol(f.eq(1 + l, id(i2), k));
  Vec<double> rhs(20, 1.0), q(20, 9.0);
  genomic::solverhsld(rhs, sol, 1, f.offsets, 2, 2, f.m, a22, q);
  for (i64 i = 1; i <= 20; ++i) {
    EXPECT_NEAR(q(i), want(i), 1e-8) << i;
    EXPECT_NEAR(rhs(i), 1.0 + want(i), 1e-8) << i;
  }
  EXPECT_EQ(sparsem::state().default_conv, 1e-20f);
  // With D = G^-1 - A22^-1 given, the same by one product.
  densem d = testsupport::dense_of(gi);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) d.x(i, j) -= ai(i, j);
  Vec<double> rhs2(20, 0.0), q2(20);
  auto r = run_capture([&] { genomic::solverhsld(rhs2, sol, 1, f.offsets, 2, 2, f.m, a22, q2, &d); });
  EXPECT_EQ(r.output.find(" doing update rhs by GimA22i\n"), 0u);
  for (i64 i = 1; i <= 20; ++i) EXPECT_NEAR(rhs2(i), want(i), 1e-12) << i;
  // A = B: nothing moves.
  Vec<double> rhs3(20, 2.0), q3(20);
  genomic::solverhsld(rhs3, sol, 1, f.offsets, 2, 2, f.m, f.m, q3);
  for (i64 i = 1; i <= 20; ++i) EXPECT_NEAR(q3(i), 0.0, 1e-9);
  // Solutions all zero: the quick return.
  Vec<double> rhs4(20, 2.0), q4(20, 5.0), zero(20, 0.0);
  auto z = run_capture([&] { genomic::solverhsld(rhs4, zero, 1, f.offsets, 2, 2, f.m, a22, q4); });
  EXPECT_EQ(z.output, " all solutions zero, quick return\n");
  EXPECT_EQ(q4.std(), std::vector<double>(20, 0.0));
  EXPECT_EQ(rhs4.std(), std::vector<double>(20, 2.0));
}
