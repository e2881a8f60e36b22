/*
 * Checks how command arguments are registered, validated, looked up by name and printed, and how a
 * text is read as an integer. The argument tests go through one shared parser state, which
 * command_line rebuilds before each use. Lookups and printing are then compared with expected
 * values, while rejected arguments are run under run_capture so that the stop and its message can
 * be examined.
 */
#include "records/cmdarg.h"

#include <gtest/gtest.h>

#include "capture.h"

using testsupport::run_capture;

namespace {

// From the start state: registers the inbreeding program's names and
// installs arguments.
void command_line(std::vector<std::string> args) {
  // The state outlives a single case, so names and arguments from the previous one must go first.
  cmdarg::state().reset();
  // InvalidArguments relies on --bogus being absent from this list.
  for (const char* n : {"--pedfile", "--yob", "--help", "--method", "--sfile", "--dfile",
                        "--allped", "--fmt", "--ngen", "--mngen", "--niter", "--noallped"})
    cmdarg::addcmdarg(n, cmdarg::state().myarg);
  cmdarg::set_command_line(std::move(args));
}

}  // namespace

TEST(Cmdarg, CountsAndValues) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
    // -1 means the name was not given, 0 that it was given without values.
    int count;
    std::vector<int> ivals;
    std::vector<std::string> cvals;
  };
  const std::vector<Case> cases = {
      {{}, "--sfile", -1, {0, 0}, {"", ""}},
      {{"--sfile", "a", "b", "--dfile", "c"}, "--sfile", 2, {0, 0}, {"a", "b"}},
      {{"--sfile", "a", "b", "--dfile", "c"}, "--dfile", 1, {0, 0}, {"c", ""}},
      {{"--niter", "5", "--yob", "4"}, "--niter", 1, {5, 0}, {"5", ""}},
      {{"--niter", "5", "--yob", "4"}, "--yob", 1, {4, 0}, {"4", ""}},
      {{"--yob", "--help"}, "--help", 0, {0, 0}, {"", ""}},
      {{"--fmt", "x3", " 12", "7,8"}, "--fmt", 3, {0, 12, 7}, {"x3", "12", "7,8"}},
      {{"--yob", "1", "--yob", "2"}, "--yob", 1, {1, 0}, {"1", ""}},
      {{"value", "--pedfile", "p.txt"}, "--pedfile", 1, {0, 0}, {"p.txt", ""}},
      // Taken whole: a name cut short could be another file's.
      {{"--pedfile", std::string(150, 'p') + "q"}, "--pedfile", 1, {0, 0}, {std::string(150, 'p') + "q", ""}},
  };
  for (const Case& c : cases) {
    command_line(c.args);
    cmdarg::chkcmdarg(cmdarg::state().myarg);
    // Stale values on purpose: unused slots must come back as 0 and blank, and three --fmt values
    // must grow both vectors from two to three.
    int count = 99;
    std::vector<int> iv(2, 7);
    std::vector<std::string> cv(2, "old");
    cmdarg::getcmdarg(c.name, count, iv, cv);
    EXPECT_EQ(count, c.count) << c.name;
    EXPECT_EQ(iv, c.ivals) << c.name;
    EXPECT_EQ(cv, c.cvals) << c.name;
    // Integers without texts.
    std::vector<int> only;
    cmdarg::getcmdarg(c.name, count, only);
    // An empty vector grows to exactly the count; an absent name's -1 leaves it empty.
    EXPECT_EQ(static_cast<int>(only.size()), std::max(count, 0));
    for (std::size_t k = 0; k < only.size(); ++k) EXPECT_EQ(only[k], c.ivals[k]);
  }
}

TEST(Cmdarg, InvalidArguments) {
  // A leading hyphen marks a name even before digits, so -2 is refused as a value of --ngen.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--ngen", "-2"}, " Command argument NOT valid: -2\n"},
      {{"--pedfile", "p", "--bogus"}, " Command argument NOT valid: --bogus\n"},
      {{"-"}, " Command argument NOT valid: -\n"},
      {{"-5"}, " Command argument NOT valid: -5\n"},
  };
  for (auto& [args, message] : cases) {
    command_line(args);
    auto r = run_capture([] { cmdarg::chkcmdarg(cmdarg::state().myarg); });
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.message, message);
  }
}

TEST(Cmdarg, PrintOption) {
  command_line({"--sfile", "  a", "b  ", "--yob"});
  int count;
  std::vector<int> iv;
  std::vector<std::string> cv;
  cmdarg::getcmdarg("--sfile", count, iv, cv);
  auto r = run_capture([&] { cmdarg::printcmdarg("--sfile", count, iv, cv); });
  EXPECT_EQ(r.output, "    --sfile a b\n");
  // Both vectors still hold the --sfile values here, and none may reach the --yob line.
  cmdarg::getcmdarg("--yob", count, iv, cv);
  r = run_capture([&] { cmdarg::printcmdarg(" --yob ", count, iv, cv); });
  EXPECT_EQ(r.output, "    --yob\n");
}

TEST(Cmdarg, ReadInteger) {
  EXPECT_EQ(cmdarg::read_int("42"), 42);
  EXPECT_EQ(cmdarg::read_int("  -7"), -7);
  EXPECT_EQ(cmdarg::read_int("+3"), 3);
  // A decimal point voids the whole number, unlike the comma in 7,8, which ends it at 7.
  EXPECT_EQ(cmdarg::read_int("1.5"), 0);
  // Too large for a 32-bit int: the result is 0, not a wrapped or clamped value.
  EXPECT_EQ(cmdarg::read_int("99999999999"), 0);
  EXPECT_EQ(cmdarg::read_int(""), 0);
}
