// Sorting of tables of 32-bit words by key columns, and splitting of a text
// into its blank-separated words.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame/matrix.h"

namespace searchsubs {

// Key column types: 'i' signed integer, 'a' four characters compared byte by
// byte (unsigned, first character = low byte first), 'r' single-precision
// real. A column without a type letter compares as 'i'.
//
// Returns 1 when a sorts before b, 2 when equal, 3 when a sorts after b
// (mirrored for a descending sort).
int compint(std::span<const std::int32_t> a, std::span<const std::int32_t> b, bool descending,
            std::string_view types = "");

// Sorts records 1..n (n < 0: all) of a table of rows of `width` words held
// in `rows`, by the key columns (word positions within a row, from 1).
// order: "" or "a" ascending, "d" descending. Rows with equal keys end in no
// defined order.
void sortmat(std::span<std::int32_t> rows, std::int32_t width,
             std::span<const std::int32_t> key_columns, i64 n = -1, std::string_view order = "",
             std::string_view types = "");

// The maximal runs of non-blank characters of text, in order; with
// word_length > 0 each cut or blank-padded to that length.
void tokenize(std::string_view text, std::vector<std::string>& words, int& count,
              int word_length = 0);

}  // namespace searchsubs
