// Message lines of the record tables and the sorter: a leading blank, then
// the items joined in order. Texts join directly, so that
// "db_hash: field ", name, " does not exist" reads as one phrase; a number
// is set off by one blank from a neighbour that brings none of its own.
// Numbers take as few characters as they need.
#pragma once

#include <charconv>
#include <string>
#include <string_view>
#include <type_traits>

namespace hash_db::detail {

struct Joined {
  std::string s = " ";
  bool last_number = false;
};

inline void join_item(Joined& j, std::string_view t, bool number) {
  if (j.s.size() > 1 && !t.empty() && (number || j.last_number) && j.s.back() != ' ' &&
      t.front() != ' ')
    j.s.push_back(' ');
  j.s.append(t);
  j.last_number = number;
}

template <class T>
void join_any(Joined& s, const T& v) {
  if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    join_item(s, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), true);
  } else {
    join_item(s, std::string_view(v), false);
  }
}

template <class... A>
std::string msg(const A&... items) {
  Joined j;
  (join_any(j, items), ...);
  return j.s;
}

}  // namespace hash_db::detail
