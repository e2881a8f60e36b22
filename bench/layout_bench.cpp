// Writes a 10,000 x 10,000 matrix under "(10000f12.4)" to a file through the
// layout interpreter, and the same values with a plain std::to_chars loop
// into a buffer, and reports MB/s of each.
//   layout_bench [order] [file]
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frame/layout.h"

namespace {

double now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 10000;
  std::string file = argc > 2 ? argv[2] : "layout_bench.out";
  std::vector<double> row(static_cast<std::size_t>(n));
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  for (double& x : row) x = u(gen);

  layout::Layout lay("(" + std::to_string(n) + "f12.4)");
  std::string buf;
  double t0 = now();
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::size_t bytes = 0;
  for (long i = 0; i < n; ++i) {
    buf.clear();
    row[static_cast<std::size_t>(i)] += 1e-3;  // rows differ
    lay.format_reals(row, buf);
    bytes += buf.size();
    std::fwrite(buf.data(), 1, buf.size(), f);
  }
  std::fclose(f);
  double t_layout = now() - t0;

  t0 = now();
  f = std::fopen(file.c_str(), "wb");
  std::vector<char> cbuf(static_cast<std::size_t>(n) * 40 + 2);
  std::size_t bytes2 = 0;
  for (long i = 0; i < n; ++i) {
    char* p = cbuf.data();
    row[static_cast<std::size_t>(i)] += 1e-3;
    for (double x : row) {
      char tmp[64];
      auto r = std::to_chars(tmp, tmp + sizeof tmp, x, std::chars_format::fixed, 4);
      long len = r.ptr - tmp;
      for (long k = len; k < 12; ++k) *p++ = ' ';
      for (long k = 0; k < len; ++k) *p++ = tmp[k];
    }
    *p++ = '\n';
    bytes2 += static_cast<std::size_t>(p - cbuf.data());
    std::fwrite(cbuf.data(), 1, static_cast<std::size_t>(p - cbuf.data()), f);
  }
  std::fclose(f);
  double t_plain = now() - t0;
  std::remove(file.c_str());

  std::printf("order %ld: layout %.1f MB/s (%.2f s), to_chars loop %.1f MB/s (%.2f s), ratio %.2f\n", n,
              static_cast<double>(bytes) / 1e6 / t_layout, t_layout,
              static_cast<double>(bytes2) / 1e6 / t_plain, t_plain, t_layout / t_plain);
  return 0;
}
