// Test helpers of the stale temporaries: child processes that live, are
// zombies or are gone, the names the suite gives a result's temporary, and
// a writer's lock held on one.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "frame/tempfile.h"

namespace testsupport {

// A child of this test and its id and start (as /proc gave them while it
// ran): one that lives until the object goes (then it ends and is reaped);
// a zombie, ended and not reaped until then; or one gone, ended and reaped
// at once.
enum class Child { lives, zombie, gone };
struct ChildProcess {
  pid_t pid = -1;
  unsigned long long start = 0;
  int go = -1;  // the pipe's end whose close lets the child end
  bool reaped = false;
  explicit ChildProcess(Child kind) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      char c;
      ::close(fds[1]);
      while (::read(fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    go = fds[1];
    start = tempfile::process_start(pid);
    if (kind == Child::lives) return;
    ::close(go);
    go = -1;
    if (kind == Child::gone) {
      ::waitpid(pid, nullptr, 0);
      reaped = true;
    } else {
      siginfo_t info {};
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
  }
  ~ChildProcess() {
    if (go >= 0) ::close(go);
    if (pid > 0 && !reaped) ::waitpid(pid, nullptr, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
};

// A temporary name as the suite gives it:
// "<final>.tmp<pid>.<k>.<start>.<boot>.<pid namespace>.<lock>.<host>", of
// this boot and pid namespace unless others are given.
inline std::string temporary_name(const std::string& final_name, pid_t pid, int k, unsigned long long start,
                                  const std::string& host, const std::string& boot = tempfile::boot_tag(),
                                  unsigned long long pidns = tempfile::pid_namespace(), char lock = 'l') {
  return final_name + ".tmp" + std::to_string(pid) + "." + std::to_string(k) + "." + std::to_string(start) + "." +
         boot + "." + std::to_string(pidns) + "." + lock + "." + host;
}

// An open file description lock on file `name` (a write lock, as a writer
// holds), for the life of the object: its descriptor, -1 when not taken.
struct HeldLock {
  int fd = -1;
  explicit HeldLock(const std::string& name) {
    fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
};

}  // namespace testsupport
