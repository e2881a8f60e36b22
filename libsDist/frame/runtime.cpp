#include "frame/runtime.h"

#include <cstdio>

#include "frame/signals.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#include <pmmintrin.h>
#endif

namespace runtime {

void stop_text(std::string text) {
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  throw Stop(std::move(text));
}

void set_fp_mode() {
#if defined(__x86_64__) || defined(__i386__)
  _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
  _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

namespace {
// Whether standard output is left in the middle of a line (a prompt waiting
// for its answer), so that the line of a stopping signal starts a line of
// its own.
void note_stdout(std::string_view text) {
  if (!text.empty()) signals::state().line_open.store(text.back() != '\n', std::memory_order_relaxed);
}
}  // namespace

void out(std::string_view text) {
  const signals::Printing printing;
  std::fwrite(text.data(), 1, text.size(), stdout);
  note_stdout(text);
}

void out_line(std::string_view line) {
  const signals::Printing printing;
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  note_stdout("\n");
}

bool read_stdin_line(std::string& line) {
  {
    const signals::Printing printing;
    std::fflush(stdout);
  }
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  return any;
}

}  // namespace runtime
