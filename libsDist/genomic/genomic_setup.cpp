// The genomic setup driver: the order of the steps, the gate of each, the
// banner, progress lines and boxes, the adjustments of G by the blending
// weights, the duplicate-sample and large-diagonal checks, and the file of
// the diagonal of G with original identifiers.
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "dense/denseop.h"
#include "frame/layout.h"
#include "genomic/genomic.h"
#include "genomic/genomic_format.h"
#include "genomic/genomic_passes.h"
#include "genomic/genomic_steps.h"
#include "frame/units.h"

namespace genomic {

namespace {

using fmt::fixed;
using fmt::ifield;
using fmt::line;

using sparsem::densem;


void banner(int effect, const State& s) {
  const std::string dash = " *" + std::string(62, '-') + "*";
  line(dash);
  line(" *                 Genomic Library: Version " + s.version + "               *");
  line(" *" + std::string(62, ' ') + "*");
  line(" *  Modified relationship matrix (H) created for effect: " + ifield(effect, 3) + "    *");
  line(dash);
  line("");
}

// An empty line, then the title between two dash lines as long as the title
// less one character.
void box(const std::string& title) {
  std::string dash = " " + std::string(title.size() - 1, '-');
  line("");
  line(dash);
  line(title);
  line(dash);
}

void print_matrix(const densem& a, std::string_view title, std::string_view fmt = "(100(f7.2,x))") {
  denseop::printm8(a.x, title, fmt);
}

// Saving of one of the intermediate forms of G.
void save_intermediate_g(const densem& g, const std::string& file, const State& s) {
  if (s.opg.save && s.lsaveallg) save_matrix(g, " Saving G in file: ", file, s.lbin);
}

// Blend, step 8.6: G = alpha G + beta A22 element by element. Matrices of
// different order are reported and G is left as it is.
void blend(densem& g, const densem& a22, const State& s) {
  if (s.walpha == 1.0 && s.wbeta == 0.0) return;
  line("");
  line(" Blend G as alpha*G + beta*A22: (alpha,beta)" + fixed(s.walpha, 10, 3) + fixed(s.wbeta, 10, 3));
  if (g.n != a22.n) {
    say("Blend G and A22, Matrices with different dimesions");
  } else {
    const double alpha = s.walpha, beta = s.wbeta;
    const double* a = a22.x.data();
    for_dense_elements(g.x, [alpha, beta, a](double v, i64 k) { return alpha * v + beta * a[k]; });
  }
  if (s.msg > 0) statmat(g, s.opg);
  save_intermediate_g(g, "G_Alpha_Beta", s);
  if (s.msg > 100) print_matrix(g, "Blend  alpha*G + beta*A22 ");
}

void add_gamma(densem& g, const State& s) {
  if (s.wgamma == 0.0) return;
  line("");
  line("Adjust G as G + I gamma " + fixed(s.wgamma, 10, 3));
  for (i64 i = 1; i <= g.n; ++i) g.x(i, i) += s.wgamma;
  if (s.msg > 0) statmat(g, s.opg);
  save_intermediate_g(g, "G_gamma", s);
  if (s.msg > 100) print_matrix(g, "Adjust G as G + I gamma ");
}

void add_delta(densem& g, const State& s) {
  if (s.wdelta == 0.0) return;
  line("");
  line("Adjust G as G + delta " + fixed(s.wdelta, 10, 3));
  const double delta = s.wdelta;
  for_dense_elements(g.x, [delta](double v, i64) { return v + delta; });
  if (s.msg > 0) statmat(g, s.opg);
  save_intermediate_g(g, "G_delta", s);
  if (s.msg > 100) print_matrix(g, "Adjust G as G + delta  ");
}

int genid_of(const State& s, i64 row) { return row <= s.genid.size() ? s.genid(row) : 0; }

// The diagonal of G by original identifier, step 8.15.
void write_diag_orig(const densem& g, const State& s) {
  say("Diagonals of G printed in file ", "\"DiagGOrig.txt\"");
  units::Unit& u = units::open_unit(units::unit_diag_g, "DiagGOrig.txt", "w");
  const layout::Fields fields(*u.output());
  for (i64 i = 1; i <= g.n; ++i) {
    int a = genid_of(s, i);
    std::string id = a >= 1 && a <= s.origid.size() ? s.origid(a) : std::string();
    id.erase(id.find_last_not_of(' ') + 1);
    id += ' ';
    fields.put_f(id, g.x(i, i), 8, 3, [&] { return "the diagonal of G at row " + std::to_string(i); });
    u.write_line(id);
  }
  units::close_unit(units::unit_diag_g);
}

Vec<double> diagonal(const densem& a) { return denseop::diag_mat_vec8(a.x); }

}  // namespace

void adjust_g(densem& g, State& s) {
  const bool save = s.opg.save;
  removefromgenotyped(g);
  removefromgenotyped(s.a22);
  chkduplsamples(g);
#if SDIST_GENOMIC_RELEASE != 105
  if (s.lplotpca) plotpca(g);
#endif
  if (s.msg > 0) {
    if (s.opa22.make) correlationinb(diagonal(g), diagonal(s.a22));
    reggona(g, s.a22, false);
    cor_offdiag(g, s.a22);
  }
  if (s.lreggona) {
    line("");
    say("Adjusting G on A");
    reggona(g, s.a22, true);
    if (s.msg > 0) statmat(g, s.opg);
    save_intermediate_g(g, "Gadj", s);
    if (s.msg > 100) print_matrix(g, "G RegOn A", "(100(f8.3,x))");
  }
  blend(g, s.a22, s);
  add_gamma(g, s);
  add_delta(g, s);
  {
    Vec<double> kept;
    std::vector<double> d;
    for (i64 i = 1; i <= g.n; ++i)
      if (i > s.flaggen.size() || s.flaggen(i) == 0) d.push_back(g.x(i, i));
    kept.resize(static_cast<i64>(d.size()));
    for (std::size_t k = 0; k < d.size(); ++k) kept(static_cast<i64>(k) + 1) = d[k];
    histogram(kept, "Diagonal of G", s.lgraph);
  }
  chkbigdiagonal(g);
  if (s.lsuggest) {
    suggestvalues(g, s.a22, s.whichtunedg);
    if (save && s.lsaveallg) save_matrix(g, " Saving G suggested in file: ", "G_sugest", s.lbin);
  }
  removefromgenotyped(g);
  removefromgenotyped(s.a22);
  if (s.opa22.make) {
    box("  Final Pedrigree-Based Matrix ");
    statmat(s.a22, s.opa22);
    if (s.opa22.save) save_matrix(s.a22, " Saving A22 in file: ", s.opa22.file, s.lbin);
    if (s.savea22orig) save_matrix(s.a22, " Saving A22 with OriginalID in file: ", "A22_Orig.txt", false, true);
  }
  box("  Final Genomic Matrix ");
  statmat(g, s.opg);
  if (s.opg.make && s.opa22.make) correlationinb(diagonal(g), diagonal(s.a22));
  reggona(g, s.a22, false);
  cor_offdiag(g, s.a22);
  if (s.savegdiagorig) write_diag_orig(g, s);
  if (s.savegorig) save_matrix(g, " Saving G with OriginalID in file: ", "G_Orig.txt", false, true);
  if (save) save_matrix(g, " Saving G in file: ", s.opg.file, s.lbin);
}

namespace {

// An inverse times its weight (omega for the A22-inverse, tau for the
// G-inverse); the rows of removed animals are set back to the identity.
void weight_inverse(densem& inv, double w, const std::string& title, const matrix_option& op) {
  line("");
  line(title + fixed(w, 10, 3));
  for_dense_elements(inv.x, [w](double v, i64) { return v * w; });
  removefromgenotyped(inv);
  if (state().msg > 0) statmat(inv, op);
}

}  // namespace

void chkduplsamples(const densem& g) {
  const State& s = state();
  const i64 n = g.n;
  auto r = [&](i64 i, i64 j) { return g.x(i, j) / std::sqrt(g.x(i, i) * g.x(j, j)); };
  // The search runs down the columns (the matrix is stored by columns, and
  // a walk along rows misses the cache at every element); it visits the
  // same pairs with the same quotient, so it finds a pair exactly when the
  // listing below has one.
  // Blocks of columns are searched apart; a block stops at its first
  // pair, and the others as soon as one block has found one.
  std::atomic<bool> any{false};
  std::vector<double> d(static_cast<std::size_t>(n) + 1);
  for (i64 i = 1; i <= n; ++i) d[static_cast<std::size_t>(i)] = g.x(i, i);
  const double thr = s.thrchkdupl;
  for_dense_blocks(n, [&](i64, i64 j0, i64 j1) {
    for (i64 j = j0; j <= j1 && !any.load(std::memory_order_relaxed); ++j) {
      const double dj = d[static_cast<std::size_t>(j)];
      const double* col = g.x.col(j) - 1;
      for (i64 i = 1; i <= n; ++i)
        if (i != j && col[i] / std::sqrt(d[static_cast<std::size_t>(i)] * dj) > thr) {
          any.store(true, std::memory_order_relaxed);
          break;
        }
    }
  });
  if (!any.load()) return;
  const std::string stars = " " + std::string(41, '*');
  line("");
  line(stars);
  line(" *  Possible genotype samples duplicates *");
  line(stars);
  line("");
  for (i64 i = 1; i < n; ++i)
    for (i64 j = i + 1; j <= n; ++j) {
      double rij = r(i, j);
      if (!(rij > s.thrchkdupl)) continue;
      line(" ** i-j sample #, i-j Id, G coeff " + ifield(j, 8) + ifield(i, 8) + ifield(genid_of(s, j), 8) +
           ifield(genid_of(s, i), 8) + fixed(g.x(i, j), 8, 4) + fixed(g.x(j, j), 8, 4) +
           fixed(g.x(i, i), 8, 4) + fixed(rij, 8, 4));
    }
}

// Large diagonals, step 8.10: rows above the threshold are listed, and
// flagged (code 3) when the option asks for it.
void chkbigdiagonal(const densem& g) {
  State& s = state();
  line("");
  line(" Check for diagonal of genomic relationship matrix");
  line("");
  int removed = 0;
  for (i64 i = 1; i <= g.n; ++i) {
    double d = g.x(i, i);
    if (!(d > s.thrchkdiag)) continue;
    std::string t = " ** Diagonal of genotype " + std::to_string(i) + " " + fixed(d, 5, 2);
    if (s.lchkdiag) {
      if (i <= s.flaggen.size()) s.flaggen(i) = 3;
      ++removed;
      line(t + " Removed");
    } else {
      line(t + " Not Removed");
    }
  }
  line("");
  line(" Check for diagonal of genomic relationship matrix, genotypes removed: " + std::to_string(removed));
}

// Steps 9 to 12: GmA22, the A22-inverse, the G-inverse and GimA22i.
void derived_matrices(densem& g) {
  State& s = state();
  // 9: GmA22.
  if (s.opgma22.make) {
    line(" Creating GmA22");
    creategma22_densem(g, s.a22, s.gma22, 1.0);
    if (s.opgma22.save) save_matrix(s.gma22, " Saving GmA22 in file: ", s.opgma22.file, s.lbin);
  } else if (s.opgma22.read) {
    load_matrix(s.gma22, " Reading GmA22 from file: ", s.opgma22);
  }

  // 10: A22-inverse.
  if (s.opa22i.make) {
    line(" Creating A22-inverse ");
    create_inverse(s.a22, s.a22i, s.opa22i.which);
    if (s.msg > 0) statmat(s.a22i, s.opa22i);
    if (s.womega != 1.0) weight_inverse(s.a22i, s.womega, " Adjusting A22-inverse : Omega * A22-inverse ", s.opa22i);
    box("  Final A22 Inv Matrix ");
    statmat(s.a22i, s.opa22i);
    if (s.opa22i.save) save_matrix(s.a22i, " Saving A22-inverse in file: ", s.opa22i.file, s.lbin);
    if (s.msg > 100) print_matrix(s.a22i, "A22 Inverse");
    if (s.opa22i.test) testinverse(s.a22, s.a22i, s.opa22i);
  } else if (s.opa22i.read) {
    load_matrix(s.a22i, " Reading A22-inverse from file: ", s.opa22i);
  }

  // 11: G-inverse.
  if (s.opgi.make) {
    line("");
    line(" Creating G-inverse ");
    // G is read again only to test its inverse or as the matrix of the
    // iteration on data; otherwise it is inverted where it stands, and the
    // inverse takes its storage instead of a fresh matrix of the same size.
    if (!s.opgi.test && s.whichh != 4) {
      s.gi = std::move(g);
      sparsem::deall_densem(g);
      create_inverse(s.gi, s.gi, s.opgi.which);
    } else {
      create_inverse(g, s.gi, s.opgi.which);
    }
    if (s.msg > 0) statmat(s.gi, s.opgi);
    if (s.wtau != 1.0) weight_inverse(s.gi, s.wtau, " Adjusting G-inverse : Tau * G-inverse ", s.opgi);
    box("  Final Genomic Inv Matrix ");
    statmat(s.gi, s.opgi);
    if (s.opgi.save) {
      line("");
      save_matrix(s.gi, " Saving G-inverse in file: ", s.opgi.file, s.lbin);
    }
    if (s.msg > 100) print_matrix(s.gi, "G Inverse");
    if (s.opgi.test) testinverse(g, s.gi, s.opgi);
  } else if (s.opgi.read) {
    load_matrix(s.gi, " Reading G-inverse from file: ", s.opgi);
  }

  // 12: GimA22i.
  if (s.opgima22i.make || s.opgima22i.read) {
    if (s.opgima22i.make) {
      if (s.msg > 0) {
        line("");
        line(" Creating GimA22i ");
      }
      creategma22_densem(s.gi, s.a22i, s.gima22i);
      if (s.opgima22i.save)
        save_matrix(s.gima22i, " Saving GimA22i in file: ", s.opgima22i.file, s.lbin, false, s.gima22i_behind);
    } else {
      load_matrix(s.gima22i, " Reading GimA22i from file: ", s.opgima22i);
    }
    box("  Final G Inv - A22 Inv Matrix ");
    statmat(s.gima22i, s.opgima22i);
  }
}

void setup_genomic(int effect, int unit) {
  State& s = state();
  setup_work w;
  densem g;

  // 1-3: banner, pedigree, options in force.
  banner(effect, s);
  units::unit(unit).rewind();
  get_ped(unit);
  if (s.msg > 0) current_options();

  // 4: genotyped animals.
  identify_genotyped();

  // 5: A22.
  if (s.opa22.make) {
    line("");
    line(" Creating A22 ");
    createa22(s.opa22.which);
    if (s.msg > 0) statmat(s.a22, s.opa22);
    if (s.msg > 100) print_matrix(s.a22, "A22 matrix");
  } else if (s.opa22.read) {
    load_matrix(s.a22, " Reading A22 from file: ", s.opa22);
  }

  // 6: genotypes, frequencies, quality control and centring.
  if (s.lreadsnp) {
    read_genotypes(w);
    precreateg(w, s.opg.which, s.whichfreq);
  }

  // 7: G.
  if (s.opg.make) {
    sparsem::zero_densem(g, s.ngen);
    if (s.msg > 0) {
      line("");
      line(" Creating G Matrix");
    }
    createg(g, w, s.opg.which, s.whichfreq);
    if (s.msg > 0) statmat(g, s.opg);
    save_intermediate_g(g, "Gini", s);
    if (s.msg > 100) print_matrix(g, "Gmatrix");
  } else if (s.opg.read) {
    load_matrix(g, " Reading G from file: ", s.opg);
  }
  // Nothing reads the genotypes after G: real values (8 bytes each) are
  // released here rather than held through the inverses.
  if (!s.keepm) s.m.clear();

  // 8: diagnostics and adjustment, only for a G that was made.
  if (s.opg.make) adjust_g(g, s);

  // 9-12: GmA22, the inverses and GimA22i.
  derived_matrices(g);

  // 13: release.
  w = setup_work{};
  if (!s.keepm) s.m.clear();
  if (s.whichh == 4) sparsem::copy_dense(s.gpcg, g);
  sparsem::deall_densem(g);

  // 14: closing box.
  line("");
  line("*------------------------*");
  line("* Setup Genomic Done !!! *");
  line("*------------------------*");
  line("");
}

}  // namespace genomic
