// The model description read from the parameter file: data file, traits
// and their columns, effects with their columns, levels and types, random
// groups with their relationship files and (co)variance matrices, and the
// residual (co)variance matrix. Filled by parfile::read_parameters; every
// later stage reads it. All arrays are indexed from 1. Texts are held
// without trailing blanks; a printout pads them to their 40 characters.
#pragma once

#include <string>

#include "frame/matrix.h"

namespace model {

constexpr int maxcorr = 50;  // largest order of a random group's matrix

// The description itself, one per process.
struct State {
  std::string parfile;       // parameter file name as typed (40 characters)
  std::string datafile;      // data file name
  int ntrait = 0;            // number of traits
  int neff = 0;              // number of effects
  Vec<int> pos_y;            // (ntrait) data column of each trait
  int pos_weight = 0;        // data column of the weight; 0 = none
  Mat<int> pos_eff;          // (neff, ntrait) column of effect k for trait t; 0 = absent
  Vec<int> nlev;             // (neff) number of levels
  Vec<int> effecttype;       // (neff) 0 cross-classified, 1 covariable
  Mat<int> nestedcov;        // (neff, ntrait) nesting column of a covariable; 0 = none
  Vec<int> randomtype;       // (neff) random type code 1..10; 1 = not random
  Vec<int> randomnumb;       // (neff) effects in the group starting at k; 0 elsewhere
  Vec<std::string> randomfile;  // (neff) relationship file of the group starting at k
  Mat<double> r;             // (ntrait, ntrait) residual (co)variances
  Mat<double> rinv;          // (ntrait, ntrait) room for the inverse of r
  Vec<Mat<double>> g;        // (neff) g(k) is maxcorr x maxcorr; the group's matrix at k
  int miss = 0;              // missing-value code (always 0)

  // Clears the description (tests start clean).
  void reset();
};
State& state();

// Output layouts of the samplers' files.
inline const std::string fmt_gibbs_samples = "(1000(7g12.4/))";
inline const std::string fmt_sol_se = "(2i4,i10,2f16.8)";
inline const std::string fmt_sol_acc = "(2i4,i10,2(f16.8,f8.4))";
inline const std::string fmt_sol_acc_pavg = "(2i4,i10,f16.8,f8.4,f16.8,i3,2i10,f8.4)";

}  // namespace model
