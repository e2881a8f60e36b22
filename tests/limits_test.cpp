// The one rule by which a refused request names its limit, and the one
// wording of that limit's line, against cases worked by hand; the room a
// control group's memory limit leaves, from a tree of its files.
#include "frame/limits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "capture.h"

namespace {

constexpr std::int64_t MiB = std::int64_t{1} << 20;

// Of the address-space and data limits in force, the one the request does
// not fit in; of two (or of none seen too small), the one with less room.
TEST(Limits, TheRefusedRequestNamesTheLimitItDidNotFitIn) {
  using limits::Held;
  using limits::Which;
  struct Case {
    const char* what;
    Held address_space, data;
    std::int64_t asked;
    Which named;
  };
  const Case cases[] = {
      {"no limit", {}, {}, 10 * MiB, Which::none},
      {"the data limit alone, over it", {}, {100 * MiB, 95 * MiB}, 10 * MiB, Which::data},
      {"the address-space limit alone, within it", {100 * MiB, 10 * MiB}, {}, 10 * MiB, Which::address_space},
      {"over the address space only", {110 * MiB, 100 * MiB},
       {150 * MiB, 100 * MiB}, 20 * MiB, Which::address_space},
      {"over the data only", {130 * MiB, 100 * MiB}, {110 * MiB, 100 * MiB},
       20 * MiB, Which::data},
      {"over both: the one with less room", {110 * MiB, 100 * MiB}, {105 * MiB, 100 * MiB}, 20 * MiB, Which::data},
      {"over neither: the one with less room", {300 * MiB, 100 * MiB}, {150 * MiB, 100 * MiB}, 10 * MiB,
       Which::data},
      {"over neither, the address space tighter", {120 * MiB, 100 * MiB}, {150 * MiB, 100 * MiB}, 10 * MiB,
       Which::address_space},
  };
  for (const Case& c : cases) EXPECT_EQ(limits::refusing_limit(c.address_space, c.data, c.asked), c.named) << c.what;
}

// Whole kB, rounded up, to the largest number of bytes (2^63 - 1 bytes is
// 2^53 kB rounded up; 2^63 - 1024 bytes exactly 2^53 - 1 kB).
TEST(Limits, WholeKilobytesRoundedUpWithoutOverflow) {
  const struct {
    std::int64_t bytes;
    long long kb;
  } cases[] = {{0, 0},
               {1, 1},
               {1024, 1},
               {1025, 2},
               {INT64_MAX - 1023, (1ll << 53) - 1},
               {INT64_MAX - 1022, 1ll << 53},
               {INT64_MAX, 1ll << 53}};
  for (const auto& c : cases) EXPECT_EQ(limits::kib(c.bytes), c.kb) << c.bytes;
}

// The line: the limit in kB, what was held and that plus the request, both
// rounded up to whole kB (figures of the and the docs' examples).
TEST(Limits, TheLineOfEachLimit) {
  using limits::Which;
  struct Case {
    Which which;
    limits::Held held;
    std::int64_t asked;
    const char* line;
  };
  const Case cases[] = {
      {Which::data, {180000 * 1024, 164920 * 1024}, 18432 * 1024,
       " the data limit (ulimit -d 180000 kB) was reached: the run holds 164920 kB and needs more than 183352 kB\n"},
      {Which::address_space, {60000 * 1024, 33476 * 1024 - 100}, 128 * MiB,
       " the address-space limit (ulimit -v 60000 kB) was reached: the run holds 33476 kB and needs more than "
       "164548 kB\n"},
      {Which::group, {761856 * 1024, 537416 * 1024}, 262144 * 1024,
       " the memory limit of the control group (761856 kB) was reached: the group holds 537416 kB and the run "
       "needs more than 799560 kB\n"},
      {Which::none, {100, 50}, 10, ""},
      // A request of the largest size (operator new of SIZE_MAX): the sum
      // saturates at the largest number, which reads 2^53 kB, never a
      // negative figure.
      {Which::address_space, {60000 * 1024, 33476 * 1024}, INT64_MAX,
       " the address-space limit (ulimit -v 60000 kB) was reached: the run holds 33476 kB and needs more than "
       "9007199254740992 kB\n"},
  };
  for (const Case& c : cases) {
    char buf[512];
    const std::size_t n = limits::limit_line(buf, sizeof buf, c.which, c.held, c.asked);
    EXPECT_EQ(std::string(buf), c.line);
    EXPECT_EQ(n, std::string(c.line).size());
  }
  // Cut to a buffer too small, ended within it.
  char small[16];
  const std::size_t n = limits::limit_line(small, sizeof small, Which::data, cases[0].held, cases[0].asked);
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(std::string(small), std::string(cases[0].line).substr(0, 15));
}

// The room a group's limit leaves: the limit less its use, of which the
// page cache of files counts as room but for its pages not yet on disk
// (dirty or under writeback), which the kernel must write before it can
// take them back; with all of the cache (Cache::all) or its inactive half
// (Cache::inactive); v1 and v2 files, in a tree made here. The figures are
// worked by hand (MiB): limit 512, use 400, cache 100 (inactive 60, active
// 40).
TEST(Limits, TheRoomOfAGroupCountsThePagesOfFilesNotOnDiskAsHeld) {
  testsupport::TempDir dir;
  struct Case {
    const char* what;
    std::int64_t dirty, writeback;
    std::int64_t all, inactive;  // the room with each part of the cache
  };
  const Case cases[] = {
      {"all written", 0, 0, 212 * MiB, 172 * MiB},
      {"30 MiB dirty", 30 * MiB, 0, 182 * MiB, 142 * MiB},
      {"10 dirty, 20 under writeback", 10 * MiB, 20 * MiB, 182 * MiB, 142 * MiB},
      {"more unwritten than the inactive part", 50 * MiB, 20 * MiB, 142 * MiB, 112 * MiB},
      {"every page unwritten", 70 * MiB, 30 * MiB, 112 * MiB, 112 * MiB},
  };
  const std::int64_t limit = 512 * MiB, use = 400 * MiB, inactive = 60 * MiB, active = 40 * MiB;
  for (const bool v2 : {false, true})
    for (const Case& c : cases) {
      const std::string what = std::string(v2 ? "v2, " : "v1, ") + c.what;
      const std::string root = dir.path() + (v2 ? "/v2" : "/v1");
      auto n = [](std::int64_t x) { return std::to_string(x); };
      if (v2) {
        testsupport::write_tree(root, {{"g/memory.max", n(limit) + "\n"},
                                       {"g/memory.current", n(use) + "\n"},
                                       {"g/memory.stat", "anon 1\ninactive_file " + n(inactive) + "\nactive_file " +
                                                             n(active) + "\nfile_dirty " + n(c.dirty) +
                                                             "\nfile_writeback " + n(c.writeback) + "\n"}});
        testsupport::write_file(dir.path() + "/cgroup", "0::/g\n");
      } else {
        testsupport::write_tree(root, {{"memory/g/memory.limit_in_bytes", n(limit) + "\n"},
                                       {"memory/g/memory.usage_in_bytes", n(use) + "\n"},
                                       {"memory/g/memory.stat", "total_rss 1\ntotal_inactive_file " + n(inactive) +
                                                                    "\ntotal_active_file " + n(active) +
                                                                    "\ntotal_dirty " + n(c.dirty) +
                                                                    "\ntotal_writeback " + n(c.writeback) + "\n"}});
        testsupport::write_file(dir.path() + "/cgroup", "4:memory:/g\n");
      }
      const limits::Groups g{dir.path() + "/cgroup", root};
      EXPECT_EQ(limits::memory_room(g, limits::Cache::all), limits::Limit{c.all}) << what;
      EXPECT_EQ(limits::memory_room(g, limits::Cache::inactive), limits::Limit{c.inactive}) << what;
    }
}

}  // namespace
