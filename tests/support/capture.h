// Test helpers: capture what code writes to standard output, and run code
// that must stop with a given message.
#pragma once

#include <functional>
#include <string>

#include "frame/runtime.h"

namespace testsupport {

// Runs f and returns everything it wrote to standard output (C stdio).
std::string capture_stdout(const std::function<void()>& f);

struct StopResult {
  bool stopped = false;
  std::string output;  // standard output written before the stop
  std::string message; // the stop's text
};

// Runs f, capturing standard output; records whether it stopped and with
// which text.
StopResult run_capture(const std::function<void()>& f);

// Writes text to a file (binary, as given).
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// A fresh empty folder under the system's temporary folder; the test's
// working directory is changed into it while the object lives.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
 private:
  std::string path_, old_;
};

}  // namespace testsupport
