// A child memory control group for one run of a test (tests that run a
// program in a real group with a limit of its own).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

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

struct GroupRun {
  int status = -1;   // exit status; 200 + signal when killed; -1 not ended in time
  long peak_kb = 0;  // the peak resident size of the run (ru_maxrss)
  std::string out;   // its standard output and error (the file "out")
};

// The program (its path) with `args`, standard input from the file
// "answer", output to the file "out", in the group's folder ("" for none),
// on the first processor of this process (one_cpu) or on all of them, for
// at most 120 s.
inline GroupRun run_in_group(const std::string& group, const char* program, const std::vector<std::string>& args,
                             bool one_cpu = false) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!group.empty()) {
      std::ofstream procs(group + "/cgroup.procs");
      procs << ::getpid() << std::flush;
      if (!procs) ::_exit(122);
    }
    if (one_cpu) {
      cpu_set_t set;
      if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(123);
      int first = 0;
      while (!CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(123);
    }
    const int in = ::open("answer", O_RDONLY | O_CREAT, 0644), out = ::open("out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(125);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(126);
  }
  GroupRun r;
  if (pid < 0) return r;
  int status = 0;
  rusage use{};
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pid_t done = 0;
  while ((done = ::wait4(pid, &status, WNOHANG, &use)) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto read_out = [] {
    std::ifstream in("out", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    r.out = read_out();
    return r;
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
  r.peak_kb = use.ru_maxrss;
  r.out = read_out();
  return r;
}

}  // namespace testsupport
