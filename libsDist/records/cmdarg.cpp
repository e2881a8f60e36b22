/*
 * Answers option lookups from one argument list kept in the shared State. The list is either
 * installed by set_command_line or filled from the running process on first need, and later
 * lookups reuse it. Both routes trim the arguments, so names trimmed the same way can be compared
 * directly. The getcmdarg overloads all go through find_values, and chkcmdarg walks the same list.
 */
#include "records/cmdarg.h"

#include <fstream>
#include <iterator>
#include <optional>

#include "frame/runtime.h"
#include "frame/numtext.h"
#include "frame/textutil.h"

namespace cmdarg {

State& state() { return runtime::instance<State>(); }

// Drops the installed arguments too, so the next lookup reads the process's own again.
void State::reset() { *this = State{}; }

namespace {

// An argument or name as compared: leading and trailing blanks removed.
std::string adjust(std::string_view s) { return std::string(textutil::trim(s)); }

// The process's own arguments, read from the kernel's copy of its command
// line.
std::vector<std::string> process_arguments() {
  std::vector<std::string> v;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t p = 0;
  while (p < all.size()) {
    std::size_t e = all.find('\0', p);
    if (e == std::string::npos) e = all.size();
    // Two adjacent NULs give an empty argument, which keeps its place; the NUL after the last
    // argument adds none.
    v.emplace_back(all.substr(p, e - p));
    p = e + 1;
  }
  if (!v.empty()) v.erase(v.begin());  // program name
  return v;
}

const std::vector<std::string>& arguments() {
  // The returned reference points into the shared state: set_command_line and reset invalidate it.
  auto& a = state().arguments;
  if (!a) {
    std::vector<std::string> raw = process_arguments();
    std::vector<std::string> v;
    for (const auto& s : raw) v.push_back(adjust(s));
    a = std::move(v);
  }
  return *a;
}

void find_values(std::string_view name, int& count, std::vector<int>* ivals,
                 std::vector<std::string>* cvals) {
  if (cvals)
    for (auto& s : *cvals) s.clear();
  if (ivals)
    for (auto& i : *ivals) i = 0;
  // -1 stays only when the name is not found; an option without values gives 0. The lists were
  // blanked before the search, so an absent option leaves no old values.
  count = -1;
  const std::string key = adjust(name);
  const auto& args = arguments();
  std::size_t k = 0;
  while (k < args.size() && args[k] != key) ++k;
  if (k == args.size()) return;
  count = 0;
  // Only the first occurrence of the name is used. With "--n 3 -5 --v", n gets count 2 and texts
  // "3" and "-5", as a single dash does not end the values. An empty argument counts as a value
  // too.
  for (std::size_t j = k + 1; j < args.size() && args[j].compare(0, 2, "--") != 0; ++j) {
    std::size_t at = static_cast<std::size_t>(count++);
    if (cvals) {
      if (cvals->size() <= at) cvals->resize(at + 1);
      (*cvals)[at] = args[j];
    }
    if (ivals) {
      if (ivals->size() <= at) ivals->resize(at + 1, 0);
      (*ivals)[at] = read_int(args[j]);
    }
  }
}

}  // namespace

void set_command_line(int argc, const char* const* argv) {
  std::vector<std::string> v;
  for (int k = 1; k < argc; ++k) v.emplace_back(argv[k]);
  set_command_line(std::move(v));
}

void set_command_line(std::vector<std::string> args) {
  for (auto& s : args) s = adjust(s);
  // An empty list also counts as installed, so the process's arguments are then not read.
  state().arguments = std::move(args);
}

void addcmdarg(std::string_view name, std::vector<std::string>& list) {
  list.push_back(adjust(name));
}

void chkcmdarg(const std::vector<std::string>& list) {
  for (const std::string& a : arguments()) {
    if (a.empty() || a.front() != '-') continue;
    bool known = false;
    for (const std::string& n : list)
      if (adjust(n) == a) known = true;
    if (!known) runtime::stop_text(" Command argument NOT valid: " + a);
  }
}

void getcmdarg(std::string_view name, int& count) { find_values(name, count, nullptr, nullptr); }
void getcmdarg(std::string_view name, int& count, std::vector<int>& ivals) {
  find_values(name, count, &ivals, nullptr);
}
void getcmdarg(std::string_view name, int& count, std::vector<std::string>& cvals) {
  find_values(name, count, nullptr, &cvals);
}
void getcmdarg(std::string_view name, int& count, std::vector<int>& ivals,
               std::vector<std::string>& cvals) {
  find_values(name, count, &ivals, &cvals);
}

void printcmdarg(std::string_view name, int count, const std::vector<int>& /*ivals*/,
                 const std::vector<std::string>& cvals) {
  std::string line = "    " + adjust(name);
  // A count of -1 or 0 prints the name alone; the size test guards against a count larger than the
  // list.
  for (int k = 0; k < count && static_cast<std::size_t>(k) < cvals.size(); ++k)
    line += " " + adjust(cvals[static_cast<std::size_t>(k)]);
  runtime::out_line(line);
}

int read_int(std::string_view s) {
  // One integer in free form: leading blanks skipped, the value ends at a
  // blank, a comma or a slash.
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  // Without a separator e is npos and substr takes the whole rest; "12,7" passes on just "12".
  std::size_t e = s.find_first_of(" ,/");
  std::string_view tok = s.substr(0, e);
  int v = 0;
  return numtext::read_int_as(tok, v) ? v : 0;
}

}  // namespace cmdarg
