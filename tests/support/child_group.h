// A child memory control group for one run of a test (tests that run a
// program in a real group with a limit of its own).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace testsupport {

// A child of this process's own memory control group (v1), made for one
// run and removed again, also when a test fails: skipped (the folder empty)
// where /proc/self/cgroup names no v1 memory group or the child cannot be
// made (not root, a v2 system, a container without its group mounted).
struct ChildGroup {
  std::string dir;
  ChildGroup(const std::string& name, std::int64_t limit) {
    std::ifstream in("/proc/self/cgroup");
    std::string line, own;
    while (std::getline(in, line)) {
      const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
      if (b != std::string::npos && line.substr(a + 1, b - a - 1) == "memory") own = line.substr(b + 1);
    }
    if (own.empty()) return;
    const std::string d = "/sys/fs/cgroup/memory" + (own == "/" ? "" : own) + "/" + name + std::to_string(::getpid());
    if (::mkdir(d.c_str(), 0755) != 0) return;
    dir = d;
    if (limit > 0 && !(put("memory.limit_in_bytes", limit) &&
                       (!std::filesystem::exists(dir + "/memory.memsw.limit_in_bytes") ||
                        put("memory.memsw.limit_in_bytes", limit)))) {
      ::rmdir(dir.c_str());
      dir.clear();
    }
  }
  ~ChildGroup() {
    if (dir.empty()) return;
    // The runs have ended (waited for); the group may take a moment to let
    // its last task go.
    for (int i = 0; i < 100 && ::rmdir(dir.c_str()) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  bool put(const char* file, std::int64_t value) const {
    std::ofstream out(dir + "/" + file);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  std::int64_t counter(const std::string& file, const std::string& key = "") const {
    std::ifstream in(dir + "/" + file);
    std::string k;
    std::int64_t v = -1;
    if (key.empty()) return in >> v ? v : -1;
    while (in >> k >> v)
      if (k == key) return v;
    return -1;
  }
};

}  // namespace testsupport
