// Record table against std::unordered_map: insert and then look up N
// distinct 20-character keys, each with two integer fields. Every run is
// made in a child process of its own, so that its peak memory is its own.
//
//   hash_db_bench [N]     (default 5000000)
//
// Prints, per structure and start size, the seconds of the insert pass and
// of the lookup pass and the growth of the peak resident memory in MB.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_map>

#include "records/hash_db.h"
#include "frame/runtime.h"

namespace {

// Peak resident memory of this process in kB.
long peak_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Key i: a 7-character herd-book prefix and a 13-digit number; the numbers
// are a permutation of 0..10^13-1 restricted to i < N, so keys are distinct.
void make_key(long i, char* key) {
  static const char* prefixes[] = {"HOLUSAM", "HOLDEUF", "JERNZLM", "SIMFRAF"};
  std::memcpy(key, prefixes[i % 4], 7);
  unsigned long long v = (static_cast<unsigned long long>(i) * 7919ULL + 12345ULL) % 10000000000000ULL;
  for (int k = 19; k >= 7; --k) {
    key[k] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

struct Result {
  double insert_s = 0, lookup_s = 0;
  long peak_mb = 0;
  long found = 0;
};

Result run_table(long n, long start_rows) {
  Result r;
  const long base = peak_kb();
  hash_db::db_hash t;
  hash_db::init(t);
  hash_db::add_field(t, "animID", "char", 20);
  hash_db::add_field(t, "n1", "int");
  hash_db::add_field(t, "n2", "int");
  hash_db::set_index(t, "animID");
  hash_db::zero(t, start_rows);
  char key[20];
  double t0 = now();
  for (long i = 0; i < n; ++i) {
    make_key(i, key);
    hash_db::insert_el_char(t, "animID", std::string_view(key, 20));
    hash_db::insert_el_int(t, "n1", static_cast<std::int32_t>(i));
    hash_db::insert_el_int(t, "n2", static_cast<std::int32_t>(-i));
  }
  double t1 = now();
  long sum = 0;
  for (long i = 0; i < n; ++i) {
    make_key(i, key);
    if (!hash_db::find_index_char(t, std::string_view(key, 20))) continue;
    std::int32_t a, b;
    hash_db::get_el_int(t, "n1", a);
    hash_db::get_el_int(t, "n2", b);
    r.found += (a == i && b == -i);
    sum += a;
  }
  double t2 = now();
  r.insert_s = t1 - t0;
  r.lookup_s = t2 - t1;
  r.peak_mb = (peak_kb() - base) / 1024;
  if (sum == -1) std::puts("");
  return r;
}

Result run_map(long n, bool reserve) {
  Result r;
  const long base = peak_kb();
  std::unordered_map<std::string, std::pair<std::int32_t, std::int32_t>> m;
  if (reserve) m.reserve(static_cast<std::size_t>(n));
  char key[20];
  double t0 = now();
  for (long i = 0; i < n; ++i) {
    make_key(i, key);
    m.emplace(std::string(key, 20), std::make_pair(static_cast<std::int32_t>(i), static_cast<std::int32_t>(-i)));
  }
  double t1 = now();
  for (long i = 0; i < n; ++i) {
    make_key(i, key);
    auto it = m.find(std::string(key, 20));
    if (it == m.end()) continue;
    r.found += (it->second.first == i && it->second.second == -i);
  }
  double t2 = now();
  r.insert_s = t1 - t0;
  r.lookup_s = t2 - t1;
  r.peak_mb = (peak_kb() - base) / 1024;
  return r;
}

// Runs f in a child process and returns its result.
template <class F>
Result in_child(F f) {
  int fd[2];
  if (pipe(fd) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fd[0]);
    Result r = f();
    if (write(fd[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(1);
    _exit(0);
  }
  close(fd[1]);
  Result r;
  if (read(fd[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) std::fprintf(stderr, "child failed\n");
  close(fd[0]);
  int status;
  waitpid(pid, &status, 0);
  return r;
}

void report(const char* what, const Result& r, long n) {
  std::printf("%-44s insert %7.2f s  lookup %7.2f s  total %7.2f s  peak +%6ld MB  found %ld/%ld\n",
              what, r.insert_s, r.lookup_s, r.insert_s + r.lookup_s, r.peak_mb, r.found, n);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 5000000;
  std::printf("%ld distinct 20-character keys, two integer fields each\n", n);
  std::fflush(stdout);
  auto quiet = [](auto f) {
    return [f] {
      // The growth lines of the table go to /dev/null.
      if (!std::freopen("/dev/null", "w", stdout)) std::abort();
      return f();
    };
  };
  report("db_hash, from 1000 rows (grows by doubling)", in_child(quiet([n] { return run_table(n, 1000); })), n);
  report("unordered_map, no reserve", in_child([n] { return run_map(n, false); }), n);
  report("db_hash, presized to 1.7 N rows", in_child(quiet([n] { return run_table(n, n * 17 / 10); })), n);
  report("unordered_map, reserve(N)", in_child([n] { return run_map(n, true); }), n);
  return 0;
}
