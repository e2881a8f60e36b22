// What the benchmarks share: a scratch folder, a generated genotype file,
// and the timing of whole programs as child processes (wall clock, CPU
// seconds of user + system, and the child's peak resident size, read back
// through wait4).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace benchsupport {

struct Timing {
  double seconds = 0;  // wall clock
  double cpu = 0;      // user + system
  double peak_mb = 0;
  int status = -1;
};

// Runs args (args[0] the program's path) with standard input from in_file,
// standard output to out_file and standard error to err_file; an empty name
// keeps the benchmark's own.
inline Timing run_child(const std::vector<std::string>& args, const std::string& in_file,
                        const std::string& out_file, const std::string& err_file = "") {
  sync();
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!in_file.empty()) {
      int fd = open(in_file.c_str(), O_RDONLY);
      if (fd < 0) _exit(126);
      dup2(fd, 0);
      close(fd);
    }
    if (!out_file.empty()) {
      int fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 1);
      close(fd);
    }
    if (!err_file.empty()) {
      int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) _exit(126);
      dup2(fd, 2);
      close(fd);
    }
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Timing t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  t.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  t.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

// The folder named on the command line (created when missing), or a fresh
// one under the system's temporary folder named after the benchmark.
inline std::filesystem::path scratch_folder(const char* given, const std::string& prefix) {
  namespace fs = std::filesystem;
  if (given) {
    fs::create_directories(given);
    return given;
  }
  std::string tmpl = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) {
    std::perror(tmpl.c_str());
    std::exit(1);
  }
  return tmpl;
}

// The benchmarks' generator: xorshift64 from a fixed start, so that every
// run writes the same data.
struct xorshift {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint64_t operator()() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// Keeps the process on the first processor it may use; false when the
// affinity cannot be read or set.
inline bool pin_to_first_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return false;
  int first = 0;
  while (!CPU_ISSET(first, &set)) ++first;
  CPU_ZERO(&set);
  CPU_SET(first, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// A genotype file of nanim records: a 10-column identifier, a blank, then
// nsnp codes drawn with a frequency of their own per SNP, about 1 in 128
// missing (5). With xref, the cross-reference file naming animals 1 to
// nanim in order is written beside it.
inline void write_genotypes(const std::string& name, std::int64_t nanim, std::int64_t nsnp,
                            const std::string& xref = "") {
  xorshift next;
  std::vector<std::uint32_t> p16(static_cast<std::size_t>(nsnp));
  for (auto& p : p16) p = static_cast<std::uint32_t>(next() >> 48);
  std::FILE* f = std::fopen(name.c_str(), "wb");
  std::FILE* x = xref.empty() ? nullptr : std::fopen(xref.c_str(), "wb");
  if (!f || (!xref.empty() && !x)) {
    std::perror(name.c_str());
    std::exit(1);
  }
  std::vector<char> line(static_cast<std::size_t>(nsnp + 12));
  for (std::int64_t i = 1; i <= nanim; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%10lld ", static_cast<long long>(i));
    std::copy(id, id + 11, line.data());
    char* m = line.data() + 11;
    for (std::int64_t j = 0; j < nsnp; ++j) {
      std::uint64_t r = next();
      std::uint32_t p = p16[static_cast<std::size_t>(j)];
      char c = static_cast<char>('0' + ((r & 0xFFFF) < p) + (((r >> 16) & 0xFFFF) < p));
      if (((r >> 32) & 0x7F) == 0) c = '5';
      m[j] = c;
    }
    m[nsnp] = '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    if (x) std::fprintf(x, "%lld %lld\n", static_cast<long long>(i), static_cast<long long>(i));
  }
  if (std::fclose(f) != 0 || (x && std::fclose(x) != 0)) {
    std::perror(name.c_str());
    std::exit(1);
  }
}

}  // namespace benchsupport
