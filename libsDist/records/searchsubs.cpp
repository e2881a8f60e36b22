#include "records/searchsubs.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "records/hash_db_msg.h"
#include "frame/runtime.h"

namespace searchsubs {

using hash_db::detail::msg;

namespace {

// Four characters held in one word, low byte first, as an unsigned number
// whose order is the byte-by-byte order of the characters.
inline std::uint32_t char_order(std::int32_t w) {
  return __builtin_bswap32(static_cast<std::uint32_t>(w));
}

// 1 before, 2 equal, 3 after, for one word pair of the given type.
inline int compare_word(std::int32_t a, std::int32_t b, char type) {
  switch (type) {
    case 'a': {
      std::uint32_t x = char_order(a), y = char_order(b);
      return x < y ? 1 : (x > y ? 3 : 2);
    }
    case 'r': {
      float x = std::bit_cast<float>(a), y = std::bit_cast<float>(b);
      return x < y ? 1 : (x > y ? 3 : 2);
    }
    default:
      return a < b ? 1 : (a > b ? 3 : 2);
  }
}

// Checks the order text; true for descending.
bool descending_order(std::string_view order) {
  while (!order.empty() && order.back() == ' ') order.remove_suffix(1);
  if (order.empty() || order == "a") return false;
  if (order == "d") return true;
  runtime::stop_text(msg("sortmat: sort order is either 'a' for ascending or 'd' for ", "descending"));
}

// Type letter of every key column: the given letters, 'i' where none.
std::string column_types(std::string_view types, std::size_t ncols, bool warn) {
  std::string t(ncols, 'i');
  if (!types.empty() && types.size() < ncols && warn)
    runtime::out_line(msg("sortmat: ordering types of wrong length:'\\", static_cast<long>(types.size()),
                          "<", static_cast<long>(ncols)));
  for (std::size_t c = 0; c < ncols && c < types.size(); ++c) {
    char x = types[c];
    if (x != 'i' && x != 'a' && x != 'r')
      runtime::stop_text(msg("sortmat: types should contain only characters 'iar'"));
    t[c] = x;
  }
  return t;
}

}  // namespace

int compint(std::span<const std::int32_t> a, std::span<const std::int32_t> b, bool descending,
            std::string_view types) {
  std::size_t n = std::min(a.size(), b.size());
  int r = 2;
  for (std::size_t c = 0; c < n; ++c) {
    char type = c < types.size() ? types[c] : 'i';
    r = compare_word(a[c], b[c], type);
    if (r != 2) break;
  }
  return descending ? 4 - r : r;
}

void sortmat(std::span<std::int32_t> rows, std::int32_t width,
             std::span<const std::int32_t> key_columns, i64 n, std::string_view order,
             std::string_view types) {
  const bool desc = descending_order(order);
  const std::size_t ncols = key_columns.size();
  const std::string type = column_types(types, ncols, true);
  if (width <= 0) return;
  const i64 total = static_cast<i64>(rows.size()) / width;
  if (n < 0 || n > total) n = total;
  if (n < 2 || ncols == 0) return;

  std::vector<int> pos(ncols);  // 0-based word positions
  for (std::size_t c = 0; c < ncols; ++c) {
    if (key_columns[c] < 1 || key_columns[c] > width)
      runtime::stop_text(msg("sortmat: key column", key_columns[c], "outside a row of", width, "words"));
    pos[c] = key_columns[c] - 1;
  }
  std::int32_t* base = rows.data();
  auto row = [&](i64 r) { return base + (r - 1) * width; };
  std::vector<std::int32_t> pivot(ncols);
  // Result of comparing row r with the pivot: 1 before, 2 equal, 3 after.
  auto cmp = [&](const std::int32_t* r) {
    int res = 2;
    for (std::size_t c = 0; c < ncols; ++c) {
      res = compare_word(r[pos[c]], pivot[c], type[c]);
      if (res != 2) break;
    }
    return desc ? 4 - res : res;
  };

  // Row comparison on the key columns: 1 before, 2 equal, 3 after.
  auto cmp_rows = [&](const std::int32_t* x, const std::int32_t* y) {
    int res = 2;
    for (std::size_t c = 0; c < ncols; ++c) {
      res = compare_word(x[pos[c]], y[pos[c]], type[c]);
      if (res != 2) break;
    }
    return desc ? 4 - res : res;
  };
  auto swap_rows = [&](i64 a, i64 b) { std::swap_ranges(row(a), row(a) + width, row(b)); };

  // Heapsort of rows lo..hi, for ranges that quicksort splits badly.
  auto heap_sort = [&](i64 lo, i64 hi) {
    const i64 len = hi - lo + 1;
    auto sift = [&](i64 k, i64 end) {  // k, end: 0-based within the range
      for (;;) {
        i64 c = 2 * k + 1;
        if (c >= end) return;
        if (c + 1 < end && cmp_rows(row(lo + c), row(lo + c + 1)) == 1) ++c;
        if (cmp_rows(row(lo + k), row(lo + c)) != 1) return;
        swap_rows(lo + k, lo + c);
        k = c;
      }
    };
    for (i64 k = len / 2 - 1; k >= 0; --k) sift(k, len);
    for (i64 end = len - 1; end > 0; --end) {
      swap_rows(lo, lo + end);
      sift(0, end);
    }
  };

  // Quicksort with the middle row as pivot. Each partition splits a range
  // into two disjoint ranges; the larger one waits on the stack and the
  // smaller one is sorted first, so at most log2(n) ranges ever wait. A
  // range that has been split more than 2 log2(n) times is finished by
  // heapsort, so no input costs more than n log n comparisons.
  int depth_limit = 2;
  for (i64 m = n; m > 1; m /= 2) depth_limit += 2;
  struct Range { i64 lo, hi; int depth; };
  std::vector<Range> stack;
  stack.push_back({1, n, 0});
  while (!stack.empty()) {
    auto [lo, hi, depth] = stack.back();
    stack.pop_back();
    while (lo < hi) {
      if (depth > depth_limit) {
        heap_sort(lo, hi);
        break;
      }
      ++depth;
      const std::int32_t* m = row((lo + hi) / 2);
      for (std::size_t c = 0; c < ncols; ++c) pivot[c] = m[pos[c]];
      i64 i = lo, j = hi;
      do {
        while (cmp(row(i)) == 1) ++i;
        while (cmp(row(j)) == 3) --j;
        if (i <= j) {
          if (i != j) swap_rows(i, j);
          ++i;
          --j;
        }
      } while (i <= j);
      // Ranges (lo, j) and (i, hi) remain.
      if (j - lo < hi - i) {
        if (i < hi) stack.push_back({i, hi, depth});
        hi = j;
      } else {
        if (lo < j) stack.push_back({lo, j, depth});
        lo = i;
      }
    }
  }
}

void tokenize(std::string_view text, std::vector<std::string>& words, int& count,
              int word_length) {
  words.clear();
  std::size_t k = 0;
  while (k < text.size()) {
    while (k < text.size() && text[k] == ' ') ++k;
    if (k >= text.size()) break;
    std::size_t e = k;
    while (e < text.size() && text[e] != ' ') ++e;
    std::string w(text.substr(k, e - k));
    if (word_length > 0) w.resize(static_cast<std::size_t>(word_length), ' ');
    words.push_back(std::move(w));
    k = e;
  }
  count = static_cast<int>(words.size());
}

}  // namespace searchsubs
