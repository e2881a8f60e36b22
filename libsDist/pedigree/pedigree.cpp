// Parents-first numbering of a pedigree, with the animals in or below a
// pedigree loop found and left unnumbered, and the loops themselves.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

// Depth-first walk over the parents as above; the path is the stack. A
// parent met while it is on the path closes a cycle: the path from that
// parent to the top, where each animal is a parent of the one below it.
Loops find_loops(std::span<const int> sire, std::span<const int> dam, std::size_t most,
                 std::span<const char> roots) {
  if (sire.empty() || dam.size() != sire.size() || (!roots.empty() && roots.size() != sire.size()))
    runtime::stop_text("pedigree::find_loops: sire, dam and root arrays of different sizes");
  const int n = static_cast<int>(sire.size()) - 1;
  for (int a = 1; a <= n; ++a)
    if (sire[static_cast<std::size_t>(a)] > n || dam[static_cast<std::size_t>(a)] > n)
      runtime::stop_text("pedigree::find_loops: a parent of animal " + std::to_string(a) + " is outside 1 to " +
                         std::to_string(n));
  enum : char { fresh, on_stack, done };
  std::vector<char> mark(static_cast<std::size_t>(n) + 1, fresh);
  std::vector<int> depth(static_cast<std::size_t>(n) + 1, 0);  // place on the path
  struct Frame {
    int a;
    int stage;  // 0 visit sire, 1 visit dam, 2 finish
  };
  std::vector<Frame> stack;
  Loops found;
  for (int root = 1; root <= n; ++root) {
    if (mark[static_cast<std::size_t>(root)] != fresh) continue;
    if (!roots.empty() && roots[static_cast<std::size_t>(root)] == 0) continue;
    mark[static_cast<std::size_t>(root)] = on_stack;
    depth[static_cast<std::size_t>(root)] = 0;
    stack.push_back({root, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      const int a = top.a;
      if (top.stage == 2) {
        mark[static_cast<std::size_t>(a)] = done;
        stack.pop_back();
        continue;
      }
      const int p = top.stage == 0 ? sire[static_cast<std::size_t>(a)] : dam[static_cast<std::size_t>(a)];
      // A parent that is both sire and dam is visited once: it would close
      // the same loop twice.
      const bool again = top.stage == 1 && p == sire[static_cast<std::size_t>(a)];
      ++top.stage;
      if (p <= 0 || again) continue;
      const char m = mark[static_cast<std::size_t>(p)];
      if (m == fresh) {
        mark[static_cast<std::size_t>(p)] = on_stack;
        depth[static_cast<std::size_t>(p)] = static_cast<int>(stack.size());
        stack.push_back({p, 0});
      } else if (m == on_stack) {
        if (found.loops.size() == most) {
          found.more = true;
          continue;
        }
        // p is a parent of a: from the top of the path down to p each
        // animal is a parent of the one before it in this listing.
        std::vector<int> loop;
        for (std::size_t k = stack.size(); k-- > static_cast<std::size_t>(depth[static_cast<std::size_t>(p)]);)
          loop.push_back(stack[k].a);
        std::rotate(loop.begin(), std::min_element(loop.begin(), loop.end()), loop.end());
        found.loops.push_back(std::move(loop));
      }
    }
  }
  return found;
}

std::string loop_lines(const Loops& found, const std::function<std::string(int)>& name,
                       std::string_view relation) {
  constexpr std::size_t shown = 50;
  std::string t;
  for (const std::vector<int>& loop : found.loops) {
    const std::size_t k = loop.size();
    t += " pedigree loop of " + std::to_string(k) +
         (k == 1 ? " animal, its own " + std::string(relation) + ": "
                 : " animals, each a " + std::string(relation) + " of the next: ");
    for (std::size_t i = 0; i < std::min(k, shown); ++i) t += name(loop[i]) + " -> ";
    if (k > shown)
      t += "... (" + std::to_string(k - shown) + " more animals of the loop) -> ";
    t += name(loop[0]) + "\n";
  }
  if (found.more)
    t += " and more pedigree loops than the " + std::to_string(found.loops.size()) + " shown\n";
  return t;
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
