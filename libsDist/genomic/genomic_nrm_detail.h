// Helpers shared by the relationship units of the genomic part.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/matrix.h"

namespace genomic::detail {

// Sire and dam of animals 1..n of a pedigree array (columns 2 and 3), as
// arrays 0..n with element 0 for the unknown parent.
struct Parents {
  std::vector<int> sire, dam;
};
Parents parents_of(const Mat<int>& ped);

// lead, the percentage in 5 columns, "% - ", the count in 10 columns and
// " animals".
std::string progress_line(const char* lead, i64 percent, i64 count);

// A progress reporter for a loop over total items that prints the line of
// each tenth (total / 10 items) reached; none when total <= 10.
std::function<void(i64)> tenths(i64 total, const char* lead);

}  // namespace genomic::detail
