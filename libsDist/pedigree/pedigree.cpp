// Parents-first numbering of a pedigree, with the animals in or below a
// pedigree loop found and left unnumbered.
#include <cstddef>
#include <string>
#include <vector>

#include "frame/runtime.h"
#include "pedigree/pedigree.h"

namespace pedigree {

namespace {

constexpr int on_path = -2;  // being numbered: its ancestors are being visited
constexpr int in_loop = -3;  // its ancestry holds a cycle

}  // namespace

// Depth-first walk over the parents with an explicit stack, so that no depth
// of ancestry is too deep and no call budget is needed: an animal is
// numbered after its sire's ancestry and then its dam's, the order in which
// a recursive numbering of sire and dam would number them. Meeting an
// animal that is still on the path closes a cycle; every animal whose
// ancestry reaches a cycle stays unnumbered.
int number_parents_first(std::span<const int> sire, std::span<const int> dam, std::vector<int>& position,
                         std::span<const char> roots) {
  if (sire.empty() || dam.size() != sire.size() || (!roots.empty() && roots.size() != sire.size()))
    runtime::stop_text("pedigree::number_parents_first: sire, dam and root arrays of different sizes");
  const int n = static_cast<int>(sire.size()) - 1;
  for (int a = 1; a <= n; ++a)
    if (sire[static_cast<std::size_t>(a)] > n || dam[static_cast<std::size_t>(a)] > n)
      runtime::stop_text("pedigree::number_parents_first: a parent of animal " + std::to_string(a) +
                         " is outside 1 to " + std::to_string(n));
  std::vector<int>& ord = position;
  ord.assign(static_cast<std::size_t>(n) + 1, unnumbered);
  struct Frame {
    int a;
    int stage;  // 0 visit sire, 1 visit dam, 2 finish
  };
  std::vector<Frame> stack;
  std::vector<char> bad(static_cast<std::size_t>(n) + 1, 0);
  int counter = 0;
  for (int root = 1; root <= n; ++root) {
    if (ord[root] != unnumbered) continue;
    if (!roots.empty() && roots[static_cast<std::size_t>(root)] == 0) continue;
    ord[root] = on_path;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      int a = top.a;
      if (top.stage < 2) {
        int p = top.stage == 0 ? sire[static_cast<std::size_t>(a)] : dam[static_cast<std::size_t>(a)];
        ++top.stage;
        if (p <= 0) continue;
        int o = ord[p];
        if (o == unnumbered) {
          ord[p] = on_path;
          stack.push_back({p, 0});
        } else if (o == on_path || o == in_loop) {
          bad[a] = 1;
        }
        continue;
      }
      stack.pop_back();
      if (bad[a]) {
        ord[a] = in_loop;
        if (!stack.empty()) bad[stack.back().a] = 1;
      } else {
        ord[a] = ++counter;
      }
    }
  }
  for (int a = 1; a <= n; ++a)
    if (ord[a] == in_loop) ord[a] = unnumbered;
  return counter;
}

}  // namespace pedigree

namespace pedigree {

std::vector<char> mark_ancestors(std::span<const int> sire, std::span<const int> dam,
                                 std::span<const int> animals) {
  if (sire.empty() || dam.size() != sire.size())
    runtime::stop_text("pedigree::mark_ancestors: sire and dam arrays of different sizes");
  const int n = static_cast<int>(sire.size()) - 1;
  std::vector<char> mark(static_cast<std::size_t>(n) + 1, 0);
  std::vector<int> todo;
  auto visit = [&](int a) {
    if (a < 1 || a > n || mark[static_cast<std::size_t>(a)]) return;
    mark[static_cast<std::size_t>(a)] = 1;
    todo.push_back(a);
  };
  for (int a : animals) visit(a);
  while (!todo.empty()) {
    const auto a = static_cast<std::size_t>(todo.back());
    todo.pop_back();
    const int s = sire[a], d = dam[a];
    if (s > n || d > n)
      runtime::stop_text("pedigree::mark_ancestors: a parent of animal " + std::to_string(a) + " is outside 1 to " +
                         std::to_string(n));
    visit(s);
    visit(d);
  }
  return mark;
}

void require_parents_first(std::span<const int> sire, std::span<const int> dam, const char* where) {
  if (sire.empty() || dam.size() != sire.size())
    runtime::stop_text(std::string(where) + ": sire and dam arrays of different sizes");
  const int n = static_cast<int>(sire.size()) - 1;
  for (int a = 1; a <= n; ++a) {
    const int s = sire[static_cast<std::size_t>(a)], d = dam[static_cast<std::size_t>(a)];
    if (s < 0 || s >= a || d < 0 || d >= a)
      runtime::stop_text(std::string(where) + ": a parent of animal " + std::to_string(a) +
                         " is not numbered before it (sire " + std::to_string(s) + ", dam " + std::to_string(d) +
                         "); the pedigree must be numbered parents first");
  }
}

}  // namespace pedigree
