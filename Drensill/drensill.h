// Drensill: the MAF filter's run, which its main program and its
// in-process tests (tests/drensill_test.cpp) call.
#pragma once

#include <string>
#include <vector>

namespace Drensill {

// The whole run: the prompts answered on standard input, the genotype
// file's passes and the three result files. args: the command line after
// the program's name (it takes nothing there).
void run(const std::vector<std::string>& args);

}  // namespace Drensill
