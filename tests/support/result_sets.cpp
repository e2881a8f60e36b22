// The result files of one run as a set, and runs in a child process with
// outfile's calls hooked (result_sets.h).
#include "result_sets.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "capture.h"
#include "frame/outfile.h"

namespace testsupport {

// A file that does not exist gets no entry, so comparing two sets also finds a missing file.
FileSet files_here(const std::vector<std::string>& names, const Sameness& same) {
  FileSet s;
  for (const std::string& f : names)
    if (std::filesystem::exists(f)) s[f] = same ? same(f, read_file(f)) : read_file(f);
  return s;
}

// The earlier set is tried first, so when both sets are equal the answer is "earlier". In a mix, a
// file whose bytes match neither set, or that neither set names, is "other".
std::string which_set(const std::vector<std::string>& names, const FileSet& earlier, const FileSet& now,
                      const Sameness& same) {
  const FileSet here = files_here(names, same);
  if (here == earlier) return "earlier";
  if (here == now) return "new";
  std::string mix = "mixed:";
  for (const std::string& f : names) {
    const auto h = here.find(f);
    const auto e = earlier.find(f), n = now.find(f);
    const std::string was = h == here.end()                              ? "missing"
                            : e != earlier.end() && h->second == e->second ? "earlier"
                            : n != now.end() && h->second == n->second     ? "new"
                                                                           : "other";
    mix += " " + f + " " + was;
  }
  return mix;
}

// Forks with one pipe for both output streams. Statuses 125 (input not opened) and 127 (in_child
// returned) mark ends that the run itself did not choose.
ChildRunning start_child(const std::function<void()>& in_child, const std::string& input) {
  // Text still buffered at the fork would be copied into the child and could appear a second time,
  // in its output.
  std::fflush(stdout);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    const int in = ::open(input.c_str(), O_RDONLY);
    if (in < 0) ::_exit(125);
    ::dup2(in, 0);
    ::close(in);
    // A forked child inherits ignored signals, and the mask cleared below; either could keep a
    // raised signal from ending it. SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A core file could otherwise turn up in the folder whose files are being compared.
    const struct rlimit no_core {0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    in_child();
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, end_child's read meets the end of the pipe once the
  // child's copies are gone.
  return {pid, fds[0]};
}

// Reads to the end before waiting: a child with more output than the pipe holds would block in its
// write and never exit if the wait came first.
ChildRun end_child(ChildRunning& c) {
  ChildRun r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(c.out);
  int ws = 0;
  while (::waitpid(c.pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Only one of the two applies, so status stays -1 for a child ended by a signal and signal stays
  // 0 for one that exited.
  if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) r.signal = WTERMSIG(ws);
  // Forgets the process id and descriptor, both now used up; a caller that still needs the id must
  // copy it beforehand.
  c = {};
  return r;
}

ChildRun run_child(const std::function<void()>& in_child, const std::string& input) {
  ChildRunning c = start_child(in_child, input);
  return end_child(c);
}

namespace {

// A line of the child's own on its standard output (written at once).
void say(const char* text) {
  // Writes straight to the descriptor, carrying on after a short write, so the line is not lost in
  // a buffer when a signal or _exit ends the process.
  for (std::size_t n = std::strlen(text); n > 0;) {
    const ssize_t w = ::write(1, text, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

// The plan and counter for one kind of call. The count goes on after the hook has fired, so it
// acts once; with at = 0 it only counts, since seen is at least 1 when compared.
struct Hooked {
  FileHook hook;
  FileWait wait;
  int seen = 0;
  // The hook's turn: makes its mark, waits for its file, raises its signal
  // and tells whether the call fails.
  bool turn() {
    if (++seen != hook.at) return false;
    if (!wait.mark.empty()) write_file(wait.mark, "");
    if (!wait.until.empty()) {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!std::filesystem::exists(wait.until) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Comes before the error, so a signal that ends the process leaves the call neither made nor
    // failed.
    if (hook.sig) ::raise(hook.sig);
    if (hook.err) {
      errno = hook.err;
      return true;
    }
    return false;
  }
};
// Plain globals: after a fork the child has its own copies, so hooks set inside a child leave the
// test process untouched.
Hooked completion, renames, folder_syncs;
bool telling = false;

int hooked_sync_file(int fd) { return completion.turn() ? -1 : ::fsync(fd); }
// The turn is taken before the real rename, so a signal at rename k arrives with only k - 1
// renames made through this hook.
int hooked_rename(const char* from, const char* to) {
  if (renames.turn()) return -1;
  const int r = ::rename(from, to);
  // Told only after a rename that succeeded.
  if (r == 0 && telling) say(" renamed\n");
  return r;
}
int hooked_sync_folder(int fd) {
  if (folder_syncs.turn()) return -1;
  const int r = ::fsync(fd);
  if (telling) say(" folder synced\n");
  return r;
}

}  // namespace

// Installing a hook restarts its count at 0, so at is counted from this call on.
void hook_completion(FileHook h, FileWait wait) {
  completion = {h, std::move(wait), 0};
  outfile::state().sync_file = hooked_sync_file;
}

void hook_rename(FileHook h, FileWait wait) {
  renames = {h, std::move(wait), 0};
  outfile::state().rename_file = hooked_rename;
}

void hook_folder_sync(FileHook h, FileWait wait) {
  folder_syncs = {h, std::move(wait), 0};
  outfile::state().sync_folder = hooked_sync_folder;
}

// Counts calls of the current process only, and only from the time hook_completion has put its
// function in place.
int completions_seen() { return completion.seen; }

// Leaves the plans in renames and folder_syncs as they are, so it can be combined with the other
// hooks.
void tell_renames_and_syncs() {
  telling = true;
  outfile::state().rename_file = hooked_rename;
  outfile::state().sync_folder = hooked_sync_folder;
}

void expect_every_stop_leaves_one_set(const std::vector<std::string>& names, const FileSet& earlier,
                                      const FileSet& now, int files, const std::function<void()>& run,
                                      const std::string& input, const Sameness& same) {
  struct Case {
    std::string what;
    std::function<void()> hook;
    int signal;        // that ends the run (0: a stop with status 1)
    std::string left;  // the set it leaves
  };
  // Two cases for each file and one for the folder: three files make seven runs.
  std::vector<Case> cases;
  for (int k = 1; k <= files; ++k) {
    // k is captured by value because the hook is called only after this loop has ended.
    cases.push_back({"SIGTERM at rename " + std::to_string(k), [k] { hook_rename({k, SIGTERM, 0}); }, SIGTERM, "new"});
    cases.push_back({"a full disk at the completion of file " + std::to_string(k),
                     [k] { hook_completion({k, 0, ENOSPC}); }, 0, "earlier"});
  }
  cases.push_back({"SIGTERM at the folder's sync", [] { hook_folder_sync({1, SIGTERM, 0}); }, SIGTERM, "new"});
  for (const Case& c : cases) {
    // Each case may leave the new set behind, so the earlier bytes are written back first.
    for (const auto& [name, bytes] : earlier) write_file(name, bytes);
    const ChildRun r = run_child(
        [&] {
          c.hook();
          run();
        },
        input);
    if (c.signal) {
      EXPECT_EQ(r.signal, c.signal) << c.what << "\n" << r.out;
    } else {
      EXPECT_EQ(r.status, 1) << c.what << "\n" << r.out;
      // The run must also report the cause, not merely stop: this is the system's text for ENOSPC.
      EXPECT_NE(r.out.find(": No space left on device"), std::string::npos) << c.what << "\n" << r.out;
    }
    EXPECT_EQ(which_set(names, earlier, now, same), c.left) << c.what << "\n" << r.out;
    EXPECT_EQ(temporaries_here(), std::vector<std::string>{}) << c.what;
  }
}

int expect_descriptor_limits_leave_one_set(const std::vector<std::string>& names, const FileSet& earlier,
                                           const FileSet& now, const std::function<void()>& run,
                                           const std::string& input, const Sameness& same) {
  // Starts at 4 because the standard streams take numbers 0 to 2, which leaves the run a single
  // descriptor, number 3.
  for (int limit = 4; limit <= 64; ++limit) {
    const std::string what = "ulimit -n " + std::to_string(limit);
    for (const auto& [name, bytes] : earlier) write_file(name, bytes);
    const ChildRun r = run_child(
        [&] {
          tell_renames_and_syncs();
          // The standard three alone, then the limit (numbers from 0 up).
          for (int fd = 3; fd < 4096; ++fd) ::close(fd);
          const struct rlimit most {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
          // The child sets the limit on itself, so the test process keeps its own.
          if (::setrlimit(RLIMIT_NOFILE, &most) != 0) ::_exit(126);
          run();
        },
        input);
    EXPECT_EQ(r.signal, 0) << what << "\n" << r.out;
    EXPECT_EQ(temporaries_here(), std::vector<std::string>{}) << what;
    const std::string set = which_set(names, earlier, now, same);
    if (r.status == 0) {
      EXPECT_EQ(set, "new") << what << "\n" << r.out;
      // Searching from the end finds the last line of each kind; the sync must stand after the
      // final rename, not merely after some rename.
      const std::size_t last_rename = r.out.rfind(" renamed\n"), last_sync = r.out.rfind(" folder synced\n");
      EXPECT_TRUE(last_rename != std::string::npos && last_sync != std::string::npos && last_sync > last_rename)
          << what << ": exit status 0 without the folder synced after the last rename\n" << r.out;
      // Returns at the first success, so larger limits are not tried.
      return limit;
    }
    EXPECT_EQ(set, "earlier") << what << ": exit status " << r.status << "\n" << r.out;
  }
  ADD_FAILURE() << "no run ended with status 0 under 64 descriptors";
  return 0;
}

void expect_one_run_at_a_time(const std::vector<std::string>& names, const FileSet& first_set,
                              const std::function<void()>& inputs_b, const std::function<void()>& run_a,
                              const std::function<void()>& run_b, const std::string& input, const std::string& lock,
                              const Sameness& same) {
  // A mark left from an earlier test would end the waits below at once.
  for (const char* f : {"first_at_rename", "first_goes_on"}) std::filesystem::remove(f);
  ChildRunning first = start_child(
      [&] {
        // With neither signal nor error the hook only waits: the first run stands with one file
        // renamed and the second still to come.
        hook_rename({2, 0, 0}, {"first_at_rename", "first_goes_on"});
        run_a();
      },
      input);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists("first_at_rename") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(std::filesystem::exists("first_at_rename")) << "the first run never came to its second rename";
  inputs_b();
  // Runs to its end while the first is still held, so the two are sure to overlap; only then is
  // the first released.
  const ChildRun second = run_child(run_b, input);
  write_file("first_goes_on", "");
  // Copied now, because end_child clears it and the second run's message is checked against it.
  const int first_pid = first.pid;
  const ChildRun r = end_child(first);
  EXPECT_EQ(r.status, 0) << r.out;
  // Zero-filled and passed one byte short, so the name ends in a null even if it is cut off.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_NE(second.out.find(" another run is writing these results in this folder: "), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find("(process " + std::to_string(first_pid) + " on host " + host + ") holds their lock \"" +
                            lock + "\""),
            std::string::npos)
      << second.out;
  // "earlier": the first's set, the first of the two sets compared.
  EXPECT_EQ(which_set(names, first_set, {}, same), "earlier");
  EXPECT_EQ(temporaries_here(), std::vector<std::string>{});
  // Checked after both runs have ended, since the first holds the lock until then.
  EXPECT_FALSE(std::filesystem::exists(lock));
  for (const char* f : {"first_at_rename", "first_goes_on"}) std::filesystem::remove(f);
}

}  // namespace testsupport
