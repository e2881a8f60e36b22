/*
 * Runs code or whole programs for a test and hands back what they wrote and how they ended, with
 * helpers for the files and folders they work on. Output is caught by pointing descriptors at
 * files, both for code called in this process and for programs started beside it. A program
 * started in the background is described by a Background, which start_background fills and
 * wait_background uses up. Standard output, the working directory and PATH belong to the whole
 * process, so helpers that change them put them back and must not overlap across threads.
 */
#include "capture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "frame/framed.h"
#include "frame/units.h"

namespace testsupport {

std::string capture_stdout(const std::function<void()>& f) {
  // Text buffered earlier has to reach the real standard output before the descriptor is switched,
  // or it would end up in the capture.
  std::fflush(stdout);
  std::FILE* tmp = std::tmpfile();
  int saved = dup(fileno(stdout));
  dup2(fileno(tmp), fileno(stdout));
  // The flush comes first, so that what f left in the buffer still goes to the temporary file.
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
  // The duplicated descriptor shares its file position with tmp, which therefore stands at the end
  // of what was written.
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
    // The stop is caught inside the captured function, so the output written before it is kept.
    // Other exceptions pass on through capture_stdout, which restores standard output and drops
    // the text.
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

std::vector<std::string> temporaries_here() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(".")) {
    std::string n = e.path().filename().string();
    if (n.find(".tmp") != std::string::npos) names.push_back(std::move(n));
  }
  // A directory is listed in no particular order; sorting lets tests compare against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

CommandResult run_command(const std::string& command, const std::string& output_file) {
  const int rc = std::system((command + " > \"" + output_file + "\" 2>&1").c_str());
  CommandResult r;
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  r.out = read_file(output_file);
  return r;
}

Background start_background(const std::vector<std::string>& argv, const std::string& output_file,
                            const std::vector<int>& ignored, int output_fd) {
  Background b;
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  // The pointers refer to the caller's strings. The array is built before the fork because the
  // child of a process with threads must not allocate.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only calls that are safe after fork in a process with threads.
    const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || ::dup2(fds[0], 0) < 0 || ::dup2(output_fd >= 0 ? output_fd : out, 1) < 0 || ::dup2(out, 2) < 0)
      ::_exit(127);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(out);
    // Ignored signals and the signal mask survive exec, so both are reset here. The mask is
    // cleared last, once the actions are in place.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    for (int sig : ignored) ::signal(sig, SIG_IGN);
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[0]);
  b.pid = pid;
  b.input = fds[1];
  return b;
}

int wait_background(Background& b, double seconds) {
  // Closing the pipe gives the program end of file; one that reads its input to the end would
  // otherwise never finish.
  if (b.input >= 0) ::close(b.input);
  b.input = -1;
  int status = 0;
  pid_t r = 0;
  if (seconds > 0) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while ((r = ::waitpid(b.pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (r == 0) {
      ADD_FAILURE() << "process " << b.pid << " still running after " << seconds << " s: killed";
      ::kill(b.pid, SIGKILL);
    }
  }
  // r is 0 when no time limit was given or the program was just killed; this blocking wait then
  // reaps it, starting again when a signal interrupts it.
  if (r <= 0)
    while ((r = ::waitpid(b.pid, &status, 0)) < 0 && errno == EINTR) {
    }
  b.pid = -1;
  b.signal = 0;
  if (r < 0) return -1;
  if (WIFSIGNALED(status)) {
    b.signal = WTERMSIG(status);
    // A program ended by SIGTERM (15) gives 143.
    return 128 + b.signal;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string stopped_line(const std::string& signal_name, int number, int removed) {
  return " stopped by signal " + signal_name + " (" + std::to_string(number) + "): " + std::to_string(removed) +
         (removed == 1 ? " temporary file removed" : " temporary files removed");
}

bool takes_direct_io(const std::string& folder) {
  const std::string probe = folder + "/direct_probe";
  // The file system may refuse O_DIRECT at the open or only at the write; either gives false.
  // Buffer address and length are both 4096-aligned, as direct writes need alignment.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_DIRECT, 0600);
  bool ok = false;
  if (fd >= 0) {
    void* b = std::aligned_alloc(4096, 4096);
    std::memset(b, 'p', 4096);
    ok = ::write(fd, b, 4096) == 4096;
    std::free(b);
    ::close(fd);
  }
  ::unlink(probe.c_str());
  return ok;
}

bool wait_until(const std::function<bool()>& cond, double seconds) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The condition is asked before the clock, so it is tried at least once even with 0 seconds.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

TempDir::TempDir() {
  namespace fs = std::filesystem;
  old_ = fs::current_path().string();
  std::string tmpl = (fs::temp_directory_path() / "sdist_test_XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real folder name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  fs::current_path(path_);
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  // Files a test left open are dropped; completing them could fail once
  // the folder is gone.
  units::discard_all_units();
  // With an error code these calls report failure without throwing, which a destructor must not
  // do. The old directory is entered before the folder is removed.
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

// Reading ends at the first status other than a record, so the records before that point are still
// returned.
std::vector<std::string> framed_records(const std::string& file) {
  framed::Reader r;
  EXPECT_TRUE(r.open(file)) << file;
  std::vector<std::string> v;
  std::string d;
  while (r.read(d) == framed::Status::record) v.push_back(d);
  return v;
}

}  // namespace testsupport
