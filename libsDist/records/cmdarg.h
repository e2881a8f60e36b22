// Registry of command-line options of the form --name value value ...
//
// A program registers the names it accepts (addcmdarg with state().myarg),
// has every argument that begins with "-" checked once (chkcmdarg), then
// asks for each option (getcmdarg): count -1 when absent, else the number of
// values that follow it up to the next argument beginning with "--".
// Names and arguments are compared exactly, ignoring leading and trailing
// blanks; arguments are taken whole, whatever their length (a file name
// cut short could name another file).
//
// The arguments are those given to set_command_line; when it was never
// called, those of the running process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cmdarg {

// What the registry keeps for the whole run.
struct State {
  std::vector<std::string> myarg;  // registered names
  // The arguments installed by set_command_line (adjusted); empty until
  // installed or first read from the process.
  std::optional<std::vector<std::string>> arguments;

  void reset();
};
State& state();

// Installs the program's arguments (argv[0], the program name, excluded).
void set_command_line(int argc, const char* const* argv);
void set_command_line(std::vector<std::string> args);

void addcmdarg(std::string_view name, std::vector<std::string>& list);
void chkcmdarg(const std::vector<std::string>& list);

// Values go to the caller's lists in order; a list shorter than the number
// of values is lengthened to hold them all, entries beyond the values are
// 0 / empty. Integer values: the text read as one integer, 0 when it is not
// one.
void getcmdarg(std::string_view name, int& count);
void getcmdarg(std::string_view name, int& count, std::vector<int>& ivals);
void getcmdarg(std::string_view name, int& count, std::vector<std::string>& cvals);
void getcmdarg(std::string_view name, int& count, std::vector<int>& ivals,
               std::vector<std::string>& cvals);

// "    name value value ..." on standard output (integer values unused).
void printcmdarg(std::string_view name, int count, const std::vector<int>& ivals,
                 const std::vector<std::string>& cvals);

// The integer of a value text as getcmdarg reads it (0 when it is none).
int read_int(std::string_view text);

}  // namespace cmdarg
