// Helpers of the sampler tests: a fresh state of every module a sampler run
// touches, and the text of a sampler parameter file.
#pragma once

#include <string>
#include <vector>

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

}  // namespace testsupport
