// Benchmark of a program's start in a folder of many live temporaries: the
// look at every temporary whose writer may be gone that each start makes
// (tempfile::remove_stale_temporaries on the working folder).
//
//   tempfile_bench [temporaries=10000] [runs=9] [path/to/old/build] [many_writers=1000]
//
// For each case the benchmark starts writer processes of its own that make
// the temporaries in a fresh folder under the system's temporary folder,
// named as the suite names a result's temporary (the writer's process id
// and start, this boot, this pid namespace and this host) and live for the
// whole case:
// - locked, of 4 writers and of many: each writer holds the lock of each
//   of its temporaries (an open file description lock, as a writer on a
//   local file system does);
// - not locked ("n"), of 4 writers and of many: the names a writer gives
//   where the file system keeps no such lock, judged by their process.
// In each folder it then runs Calistrom on a pedigree of ten animals, the
// one built next to this program and, when a build folder is given, the
// one of that build, alternately (old, new, old, new, ...), and the same
// runs in a folder with no temporary; the wall clock of each run is taken
// from its fork to its end. The figures are the medians (and the least) of
// the runs, and the start's cost among the temporaries: the median among
// them less the median without. The benchmark stops with status 1 when a
// run ends with any other status than 0, writes to its standard error, or
// removes a live writer's temporary. The folders are removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "frame/tempfile.h"

namespace {

namespace fs = std::filesystem;

// The folders the benchmark made, removed at its end, also when it stops.
std::vector<fs::path> made;

[[noreturn]] void fail(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "tempfile_bench: %s\n", what.c_str());
  std::error_code ec;
  for (const fs::path& f : made) fs::remove_all(f, ec);
  std::exit(1);
}

void write_text(const fs::path& name, const std::string& text) {
  std::FILE* f = std::fopen(name.c_str(), "wb");
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0)
    fail("cannot write " + name.string());
}

std::string read_text(const fs::path& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return "";
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// A fresh folder under the system's temporary folder.
fs::path fresh_folder(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "_XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) fail("cannot make a folder " + tmpl);
  made.push_back(tmpl);
  return tmpl;
}

// The writers of one case: child processes that each make `count`
// temporaries in `folder` and hold them (and their locks) until the
// benchmark ends the case.
struct Writers {
  std::vector<pid_t> pids;
  int go = -1;  // the write end of the pipe whose end lets the writers go

  Writers(const fs::path& folder, int writers, int count, bool locked) {
    int ready[2], wait[2];
    if (::pipe(ready) != 0 || ::pipe(wait) != 0) fail("cannot make a pipe");
    for (int w = 0; w < writers; ++w) {
      const pid_t pid = ::fork();
      if (pid < 0) fail("cannot start a writer");
      if (pid == 0) {
        ::close(ready[0]);
        ::close(wait[1]);
        const std::string tag = "." + std::to_string(tempfile::process_start(::getpid())) + "." +
                                tempfile::boot_tag() + "." + std::to_string(tempfile::pid_namespace()) +
                                (locked ? ".l." : ".n.") + tempfile::host_tag();
        std::vector<int> held;
        for (int k = 1; k <= count; ++k) {
          const std::string name = (folder / ("r" + std::to_string(k) + ".txt")).string() + ".tmp" +
                                   std::to_string(::getpid()) + "." + std::to_string(k) + tag;
          const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) ::_exit(2);
          if (locked) {
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) ::_exit(3);
            held.push_back(fd);
          } else {
            ::close(fd);
          }
        }
        const char c = 'r';
        if (::write(ready[1], &c, 1) != 1) ::_exit(4);
        char d;
        while (::read(wait[0], &d, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    ::close(ready[1]);
    ::close(wait[0]);
    go = wait[1];
    for (int w = 0; w < writers; ++w) {
      char c;
      ssize_t r;
      while ((r = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
      }
      if (r != 1) fail("a writer could not make its temporaries (file descriptors: ulimit -n)");
    }
    ::close(ready[0]);
  }

  ~Writers() {
    ::close(go);
    for (const pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
};

std::size_t temporaries_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().find(".tmp") != std::string::npos) ++n;
  return n;
}

// One run of Calistrom in `folder`: its wall seconds from the fork to its
// end. Stops the benchmark when it ends with another status than 0 or
// writes to its standard error.
double run_calistrom(const std::string& program, const fs::path& folder) {
  const fs::path out = folder / "calistrom.out", err = folder / "calistrom.err";
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) fail("cannot start " + program);
  if (pid == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) ::_exit(126);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close(o);
    ::close(e);
    const char* argv[] = {program.c_str(), "--pedfile", "pedigree.txt", nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const std::string errors = read_text(err);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    fail(program + " in " + folder.string() + " ended with status " +
         std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ":\n" +
         read_text(out) + errors);
  if (!errors.empty()) fail(program + " in " + folder.string() + " wrote to its standard error:\n" + errors);
  return seconds;
}

const char pedigree[] =
    "A 0 0 2000\nB 0 0 2000\nC A B 2003\nD A B 2003\nE C D 2006\n"
    "F C D 2006\nU 0 C 2006\nG E F 2009\nV U G 2009\nH 0 0 2009\n";

struct Series {
  std::vector<double> among, without;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 9;
  const std::string old_build = argc > 3 ? argv[3] : "";
  const int many = argc > 4 ? std::atoi(argv[4]) : 1000;
  if (total < 1 || runs < 1 || many < 1) fail("usage: tempfile_bench [temporaries [runs [old build [many_writers]]]]");

  struct Program {
    std::string name, path;
  };
  std::vector<Program> programs;
  if (!old_build.empty()) programs.push_back({"old", old_build + "/Calistrom/Calistrom"});
  programs.push_back({"new", (fs::canonical("/proc/self/exe").parent_path() / "Calistrom/Calistrom").string()});
  for (const Program& p : programs)
    if (::access(p.path.c_str(), X_OK) != 0) fail("no program " + p.path);

  // A writer of all of a case's temporaries holds a descriptor for each.
  struct rlimit nofile {};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }

  const fs::path empty = fresh_folder("tempfile_bench_empty");
  write_text(empty / "pedigree.txt", pedigree);

  struct Case {
    const char* what;
    int writers;
    bool locked;
  };
  const Case cases[] = {
      {"locked, 4 writers", 4, true},
      {"locked, many writers", many, true},
      {"not locked, 4 writers", 4, false},
      {"not locked, many writers", many, false},
  };
  std::printf("%d live temporaries a folder, %d runs of each program a series (old and new alternately)\n", total,
              runs);
  std::printf("Calistrom on ten animals; wall ms: median (least) among the temporaries, without any, and the start's "
              "cost (median among less median without)\n");
  for (const Case& c : cases) {
    const int writers = std::min(c.writers, total);
    const fs::path folder = fresh_folder("tempfile_bench");
    write_text(folder / "pedigree.txt", pedigree);
    {
      const int each = total / writers, more = total % writers;
      // Made as one set of writers whose counts add to the total.
      std::vector<std::unique_ptr<Writers>> sets;
      if (more > 0) sets.push_back(std::make_unique<Writers>(folder, more, each + 1, c.locked));
      if (writers > more) sets.push_back(std::make_unique<Writers>(folder, writers - more, each, c.locked));
      if (temporaries_in(folder) != static_cast<std::size_t>(total)) fail("the writers made no " + std::to_string(total) + " temporaries");
      std::vector<Series> series(programs.size());
      // One run of each first, unmeasured, so that every measured one finds
      // the folders' entries in memory.
      for (const Program& p : programs) {
        run_calistrom(p.path, folder);
        run_calistrom(p.path, empty);
      }
      for (int r = 0; r < runs; ++r)
        for (std::size_t i = 0; i < programs.size(); ++i) {
          series[i].among.push_back(run_calistrom(programs[i].path, folder));
          const std::size_t left = temporaries_in(folder);
          if (left != static_cast<std::size_t>(total))
            fail(programs[i].name + " (" + programs[i].path + ") removed " + std::to_string(total - static_cast<int>(left)) +
                 " live temporaries of " + std::to_string(total));
          series[i].without.push_back(run_calistrom(programs[i].path, empty));
        }
      std::printf("%s (%d writers)\n", c.what, writers);
      for (std::size_t i = 0; i < programs.size(); ++i) {
        const Series& s = series[i];
        std::printf("  %-3s  among %8.2f (%8.2f)   without %6.2f (%6.2f)   start's cost %8.2f\n",
                    programs[i].name.c_str(), 1e3 * median(s.among), 1e3 * least(s.among), 1e3 * median(s.without),
                    1e3 * least(s.without), 1e3 * (median(s.among) - median(s.without)));
      }
      std::fflush(stdout);
    }
    fs::remove_all(folder);
  }
  fs::remove_all(empty);
  return 0;
}
