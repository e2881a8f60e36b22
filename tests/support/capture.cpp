#include "capture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "frame/framed.h"

namespace testsupport {

std::string capture_stdout(const std::function<void()>& f) {
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  int saved = dup(fileno(stdout));
  dup2(fileno(tmp), fileno(stdout));
  auto restore = [&] {
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
  };
  try {
    f();
  } catch (...) {
    restore();
    std::fclose(tmp);
    throw;
  }
  restore();
  std::rewind(tmp);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) s.append(buf, n);
  std::fclose(tmp);
  return s;
}

StopResult run_capture(const std::function<void()>& f) {
  StopResult r;
  r.output = capture_stdout([&] {
    try {
      f();
    } catch (const runtime::Stop& s) {
      r.stopped = true;
      r.message = s.text;
    }
  });
  return r;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream o(path, std::ios::binary);
  o << text;
  if (!o) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

void write_tree(const std::string& root, const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  fs::remove_all(root);
  fs::create_directories(root);
  for (const auto& [name, text] : files) {
    const fs::path p = fs::path(root) / name;
    fs::create_directories(p.parent_path());
    write_file(p.string(), text);
  }
}

std::string read_file(const std::string& path) {
  std::ifstream i(path, std::ios::binary);
  if (!i) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << i.rdbuf();
  return ss.str();
}

CommandResult run_command(const std::string& command, const std::string& output_file) {
  const int rc = std::system((command + " > \"" + output_file + "\" 2>&1").c_str());
  CommandResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(output_file);
  return r;
}

TempDir::TempDir() {
  namespace fs = std::filesystem;
  old_ = fs::current_path().string();
  std::string tmpl = (fs::temp_directory_path() / "sdist_test_XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  fs::current_path(path_);
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  // Files a test left open are dropped; completing them could fail once
  // the folder is gone.
  runtime::discard_all_units();
  std::error_code ec;
  fs::current_path(old_, ec);
  fs::remove_all(path_, ec);
}

PathFor::PathFor(const std::string& path) {
  const char* o = std::getenv("PATH");
  old = o ? o : "";
  setenv("PATH", path.c_str(), 1);
}

PathFor::~PathFor() { setenv("PATH", old.c_str(), 1); }

std::vector<std::string> framed_records(const std::string& file) {
  framed::Reader r;
  EXPECT_TRUE(r.open(file)) << file;
  std::vector<std::string> v;
  std::string d;
  while (r.read(d) == framed::Status::record) v.push_back(d);
  return v;
}

}  // namespace testsupport
