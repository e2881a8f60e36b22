// Helpers of the sampler tests: a fresh state of every module a sampler run
// touches, and the text of a sampler parameter file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "sampler/morlaine.h"

namespace testsupport {

// Every module state a run of Morlaine or Morlaineb touches, back to its
// start values.
void reset_sampler_modules();

// A parameter file reading data.txt: ntrait traits at the columns obs, the
// effect lines, the residual matrix, then the random-group lines, OPTION
// lines and the weight column (empty: none).
std::string sampler_par(int ntrait, const std::string& obs, const std::vector<std::string>& effects,
                        const std::string& residual, const std::string& groups = "",
                        const std::vector<std::string>& options = {}, const std::string& weight = "");

// Whether out holds line as one of its lines.
bool has_line(const std::string& out, const std::string& line);

// A run in process with the variant's procedures: par.txt, data.txt and the
// answers to the prompts are written, the run starts, each(round) is called
// after every round, and the run ends. out is standard output with the stop
// message added; stopped tells whether the run stopped.
struct Driven {
  bool stopped = false;
  std::string out;
};
Driven drive_sampler(const Morlaine::Variant& v, const std::string& parameters, const std::string& data,
                     const std::string& answers, const std::function<void(int)>& each = {});

// Records of a two-category trait with one fixed effect: record i has level
// i % levels + 1 and category 2 when b(level) plus a standard normal deviate
// (std::mt19937 with the seed) is above 0. data holds "category level"
// lines; ones and count the records of category 2 and all records of each
// level (0-based).
struct BinaryData {
  std::string data;
  std::vector<int> ones, count;
};
BinaryData simulate_binary(int n, const std::vector<double>& b, unsigned seed);

// Mean of a chain and its Monte Carlo standard error by batch means (nb
// batches of equal length; the values past the last whole batch are left
// out): the standard error of the mean of the batch means.
struct McMean {
  double mean = 0, se = 0;
};
McMean batch_mean(const std::vector<double>& x, int nb = 20);

}  // namespace testsupport
