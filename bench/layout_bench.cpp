// Writes a 10,000 x 10,000 matrix under "(10000f12.4)" to a file through the
// layout interpreter, and the same values with a plain std::to_chars loop
// into a buffer, and reports MB/s of each. Then formats lines of the
// H-inverse file ("%8d%8d%30.18f") in memory on one thread, with the
// unchecked fields (put_i, put_f), with the checked fields of result files
// (fit_i, fit_f), as the H-inverse writer makes them (widen_i for the
// numbers, fit_f for the value), and as the old-layout text records of the
// genomic matrix files ("(4i10,f20.12)") through the writer of checked
// fields (layout::Fields), and reports ns a line of each.
//   layout_bench [order] [file] [H-inverse lines]
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frame/layout.h"
#include "frame/outfile.h"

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

  // H-inverse lines: rows and columns up to 300,000, values as the elements
  // of an H-inverse run (diagonals of 1 to 20, the rest small, of either
  // sign). The text is dropped every megabyte, as the writer hands it on.
  const long lines = argc > 3 ? std::atol(argv[3]) : 20000000;
  struct Slot {
    int row, col;
    double value;
  };
  std::vector<Slot> slots(1 << 20);
  std::uniform_int_distribution<int> animal(1, 300000);
  std::uniform_real_distribution<double> diag(1.0, 20.0), off(-0.7, 0.7);
  for (std::size_t k = 0; k < slots.size(); ++k) {
    const int a = animal(gen), b = animal(gen);
    slots[k] = k % 8 == 0 ? Slot{a, a, diag(gen)} : Slot{std::min(a, b), std::max(a, b), off(gen) * off(gen)};
  }
  enum Form { unchecked, checked, hinv, records };
  const char* const form_name[] = {"unchecked fields    ", "checked fields      ", "H-inverse writer    ",
                                   "matrix records (4i10,f20.12)"};
  // The lines are only formatted: the writer's file is the null device.
  const outfile::OutFile sink("/dev/null");
  const layout::Fields fields(sink);
  auto time_lines = [&](Form form) {
    std::string out;
    out.reserve(std::size_t{1} << 21);
    std::size_t total = 0, refused = 0;
    const double start = now();
    for (long k = 0; k < lines; ++k) {
      const Slot& sl = slots[static_cast<std::size_t>(k) & (slots.size() - 1)];
      switch (form) {
        case unchecked:
          layout::put_i(out, sl.row, 8);
          layout::put_i(out, sl.col, 8);
          layout::put_f(out, sl.value, 30, 18);
          break;
        case checked:
          if (!layout::fit_i(out, sl.row, 8) || !layout::fit_i(out, sl.col, 8) ||
              !layout::fit_f(out, sl.value, 30, 18))
            ++refused;
          break;
        case hinv:
          layout::widen_i(out, sl.row, 8);
          layout::widen_i(out, sl.col, 8);
          if (!layout::fit_f(out, sl.value, 30, 18)) ++refused;
          break;
        case records: {
          const auto name = [&] { return "row " + std::to_string(sl.row) + ", column " + std::to_string(sl.col); };
          for (std::int64_t v : {sl.row, sl.col, sl.row, sl.col}) fields.put_i(out, v, 10, name);
          fields.put_f(out, sl.value, 20, 12, name);
          break;
        }
      }
      out += '\n';
      if (out.size() > (std::size_t{1} << 20)) {
        total += out.size();
        out.clear();
      }
    }
    const double t = now() - start;
    total += out.size();
    std::printf("H-inverse lines, %s: %.1f ns a line, %.1f MB/s (%ld lines, %.2f s, %zu bytes%s)\n",
                form_name[form], t / static_cast<double>(lines) * 1e9, static_cast<double>(total) / 1e6 / t, lines, t,
                total, refused ? ", some refused" : "");
  };
  for (int rep = 0; rep < 3; ++rep)
    for (Form form : {unchecked, checked, hinv, records}) time_lines(form);
  return 0;
}
