// Outside programs started without a shell (posix_spawnp), standard input
// from /dev/null, and the wait for their end.
#include "frame/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

// start builds an argv and spawns a child with this process's environment; wait reaps that child
// by its pid, and run chains the two.
extern char** environ;

namespace process {

Started start(const std::string& program, const std::vector<std::string>& args) {
  std::fflush(stdout);
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so they are taken once words is complete, and
  // words must outlive the spawn.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  Started s;
  if (const int rc = posix_spawn_file_actions_init(&fa); rc != 0) {
    s.error = rc;
    return s;
  }
  int rc = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // The spawn calls return the error number itself, so rc is kept, not errno.
  if (rc == 0) rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    s.error = rc;
    return s;
  }
  s.pid = pid;
  return s;
}

int wait(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  pid_t r;
  // A wait broken by a signal handler is made again.
  while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  // A child that calls exit(3) gives 3.
  if (r != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int run(const std::string& program, const std::vector<std::string>& args) {
  const Started s = start(program, args);
  return s.pid < 0 ? -1 : wait(s.pid);
}

}  // namespace process
