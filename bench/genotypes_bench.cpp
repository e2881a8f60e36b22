// Benchmark of the code counts of genotype records given as text, as
// Drensill's loading pass counts them record by record
// (genotypes::CodeCounter::add), without the file reading around them, next
// to a plain loop that checks and counts one code at a time, on the same
// records in the same run.
//
//   genotypes_bench [records nsnp [rounds [plain]]]
//
// Defaults: 20000 records of 50000 SNPs (1e9 codes), 5 rounds; "plain" as
// the fourth argument runs the plain build of the vector kernels also on a
// processor that has the wide one (machine::wide_vectors()). The records
// are taken from a ring of 16 generated ones (800 KB by default), as a
// reader hands over records that a read has just brought into the cache.
// Each round counts every record once with the counter and once with the
// loop, each timed on the wall clock; the best and the median rounds are
// reported, with the ratio of the best ones, and the totals of the two must
// agree.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/runtime.h"
#include "frame/machine.h"
#include "genotypes/genotypes.h"

int main(int argc, char** argv) {
  const std::int64_t records = argc > 2 ? std::atoll(argv[1]) : 20000;
  const std::int64_t nsnp = argc > 2 ? std::atoll(argv[2]) : 50000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const bool plain = argc > 4 && std::strcmp(argv[4], "plain") == 0;
  if (records < 1 || nsnp < 1 || rounds < 1 || (argc > 4 && !plain)) {
    std::fprintf(stderr, "usage: genotypes_bench [records nsnp [rounds [plain]]]\n");
    return 2;
  }
  if (plain) machine::state().wide_vectors = 0;
  std::printf("vector kernels: %s\n", machine::wide_vectors() ? "wide" : "plain");
  constexpr std::int64_t ring = 16;
  std::string text(static_cast<std::size_t>(ring * nsnp), '0');
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = "0125"[x % 4];
  }
  // The plain loop: each code checked and counted where it stands.
  auto plain_count = [&](std::vector<std::int64_t>& n1, std::vector<std::int64_t>& n2, std::vector<std::int64_t>& n5) {
    for (std::int64_t r = 0; r < records; ++r) {
      const char* m = text.data() + (r % ring) * nsnp;
      for (std::int64_t j = 0; j < nsnp; ++j) {
        const char c = m[j];
        if (c != '0' && c != '1' && c != '2' && c != '5') return false;
        n1[static_cast<std::size_t>(j)] += c == '1';
        n2[static_cast<std::size_t>(j)] += c == '2';
        n5[static_cast<std::size_t>(j)] += c == '5';
      }
    }
    return true;
  };
  auto total_of = [](const std::vector<std::int64_t>& n1, const std::vector<std::int64_t>& n2,
                     const std::vector<std::int64_t>& n5) {
    std::uint64_t total = 0;
    for (std::size_t j = 0; j < n1.size(); ++j) total += static_cast<std::uint64_t>(n1[j] + 2 * n2[j] + 5 * n5[j]);
    return total;
  };
  std::vector<double> ours, loop;
  std::uint64_t check = 0;
  for (int round = 1; round <= rounds; ++round) {
    std::vector<std::int64_t> n1(static_cast<std::size_t>(nsnp)), n2(n1.size()), n5(n1.size());
    auto t0 = std::chrono::steady_clock::now();
    genotypes::CodeCounter counter(nsnp, {n1.data(), n2.data(), n5.data()});
    for (std::int64_t r = 0; r < records; ++r)
      if (counter.add(text.data() + (r % ring) * nsnp) >= 0) return 1;
    counter.finish();
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    const std::uint64_t total = total_of(n1, n2, n5);
    std::vector<std::int64_t> p1(n1.size()), p2(n1.size()), p5(n1.size());
    t0 = std::chrono::steady_clock::now();
    if (!plain_count(p1, p2, p5)) return 1;
    loop.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (total_of(p1, p2, p5) != total || (round > 1 && total != check)) {
      std::fprintf(stderr, "round %d: the counts disagree\n", round);
      return 1;
    }
    check = total;
    std::printf("round %d: counter %.3f s, plain loop %.3f s\n", round, ours.back(), loop.back());
  }
  std::sort(ours.begin(), ours.end());
  std::sort(loop.begin(), loop.end());
  const double codes = static_cast<double>(records) * static_cast<double>(nsnp);
  std::printf("%lld records x %lld SNPs: counter best %.3f s (%.2f Gcodes/s), median %.3f s; plain loop best %.3f s, "
              "median %.3f s; ratio %.2f; check %llu\n",
              static_cast<long long>(records), static_cast<long long>(nsnp), ours.front(), codes / ours.front() / 1e9,
              ours[ours.size() / 2], loop.front(), loop[loop.size() / 2], ours.front() / loop.front(),
              static_cast<unsigned long long>(check));
  return 0;
}
