// Test program: writes output files step by step as the arguments say, so
// that tests can see what a run leaves behind when it ends, stops or fails
// part-way. Steps:
//   limit N             files may grow to N bytes at most (a write beyond
//                       fails with "File too large": the run passes over
//                       the SIGXFSZ it causes)
//   nobody              goes on as user nobody when run as the superuser
//                       (stops with " cannot run as user nobody" where the
//                       system does not allow it)
//   open U NAME MODE    opens unit U on NAME ("w" or "a")
//   text U TEXT         writes TEXT and a line end to unit U
//   lines U COUNT LEN   writes COUNT lines "k:xxx..." of LEN characters
//   block U N           writes N bytes (a line of 'g's and a line end) at once
//   close U             closes unit U
//   bare NAME TEXT      opens an output file outside the units and writes
//                       TEXT and a line end to it, leaving it open
//   group               opens a group of files completed together
//   commit              renames the members of the group
//   commit_raising SIG  the same, raising SIG (as for raise) on the main
//                       thread before the first rename
//   flush U             hands the buffered bytes of unit U to its file
//   cycle U NAME COUNT  COUNT times: opens unit U on NAME ("w"), writes the
//                       round's number and a line end, closes it
//   direct FROM BLOCK   files past FROM bytes go on in direct blocks of
//                       BLOCK bytes
//   raise SIG           raises SIG (HUP, INT, TERM, ... as the shell names it) on the
//                       main thread
//   raise_on_thread SIG a thread of its own raises SIG while the main
//                       thread waits for it
//   chatter             a thread of its own prints numbered lines on
//                       standard output without end
//   abort               aborts (SIGABRT, as a failed check or an uncaught
//                       exception ends a program)
//   fault               writes through a null pointer (SIGSEGV)
//   wait                waits for signals until the process ends
//   stop                stops the run with " halted"
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/signals.h"

namespace {
// The signal the next rename of a commit raises first (0: none).
int raise_at_rename = 0;
}  // namespace

// The stopping signal the shell names so ("TERM", "QUIT"); stops for any other.
int signal_named(const std::string& name) {
  for (int n : signals::stop_signal_numbers())
    if (std::string(signals::stop_signal_name(n)) == "SIG" + name) return n;
  runtime::stop("unknown signal", name);
}

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  // Never deleted: only the end of the run completes or removes them.
  static std::vector<outfile::OutFile*> bare;
  static std::vector<outfile::Group*> groups;
  return runtime::run_program([&] {
    auto arg = [&](std::size_t i) -> const std::string& {
      if (i >= a.size()) runtime::stop("missing argument");
      return a[i];
    };
    auto num = [&](std::size_t i) { return std::stoll(arg(i)); };
    for (std::size_t i = 0; i < a.size();) {
      const std::string& step = a[i];
      if (step == "limit") {
        rlimit r{static_cast<rlim_t>(num(i + 1)), static_cast<rlim_t>(num(i + 1))};
        if (setrlimit(RLIMIT_FSIZE, &r) != 0) runtime::stop("setrlimit failed");
        i += 2;
      } else if (step == "nobody") {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
          runtime::stop("cannot run as user nobody");
        i += 1;
      } else if (step == "open") {
        runtime::open_unit(static_cast<int>(num(i + 1)), arg(i + 2), arg(i + 3).c_str());
        i += 4;
      } else if (step == "text") {
        runtime::unit(static_cast<int>(num(i + 1))).write_line(arg(i + 2));
        i += 3;
      } else if (step == "lines") {
        runtime::Unit& u = runtime::unit(static_cast<int>(num(i + 1)));
        const long long count = num(i + 2), len = num(i + 3);
        for (long long k = 1; k <= count; ++k) {
          std::string l = std::to_string(k) + ":";
          l.resize(static_cast<std::size_t>(len), 'x');
          u.write_line(l);
        }
        i += 4;
      } else if (step == "block") {
        std::string b(static_cast<std::size_t>(num(i + 2)) - 1, 'g');
        b.push_back('\n');
        runtime::unit(static_cast<int>(num(i + 1))).write(b);
        i += 3;
      } else if (step == "close") {
        runtime::close_unit(static_cast<int>(num(i + 1)));
        i += 2;
      } else if (step == "bare") {
        bare.push_back(new outfile::OutFile(arg(i + 1)));
        bare.back()->write(arg(i + 2) + "\n");
        i += 3;
      } else if (step == "group") {
        groups.push_back(new outfile::Group());
        i += 1;
      } else if (step == "commit" || step == "commit_raising") {
        if (groups.empty()) runtime::stop("no group");
        if (step == "commit_raising") {
          const std::string& name = arg(i + 1);
          raise_at_rename = signal_named(name);
          outfile::state().rename_file = [](const char* from, const char* to) {
            if (raise_at_rename != 0) std::raise(raise_at_rename);
            raise_at_rename = 0;
            return std::rename(from, to);
          };
          i += 1;
        }
        groups.back()->commit();
        i += 1;
      } else if (step == "cycle") {
        const int u = static_cast<int>(num(i + 1));
        for (long long k = 1, count = num(i + 3); k <= count; ++k) {
          runtime::open_unit(u, arg(i + 2), "w").write_line(std::to_string(k));
          runtime::close_unit(u);
        }
        i += 4;
      } else if (step == "flush") {
        runtime::unit(static_cast<int>(num(i + 1))).flush();
        i += 2;
      } else if (step == "direct") {
        outfile::state().direct_from = static_cast<unsigned long long>(num(i + 1));
        outfile::state().direct_block = static_cast<std::size_t>(num(i + 2));
        i += 3;
      } else if (step == "raise" || step == "raise_on_thread") {
        const std::string& name = arg(i + 1);
        const int sig = signal_named(name);
        if (step == "raise") {
          std::raise(sig);
        } else {
          std::thread th = runtime::try_thread([sig] { std::raise(sig); });
          if (!th.joinable()) runtime::stop("cannot start a thread");
          th.join();
        }
        i += 2;
      } else if (step == "chatter") {
        std::thread th = runtime::try_thread([] {
          for (long k = 1;; ++k) runtime::out_line("chatter line " + std::to_string(k));
        });
        if (!th.joinable()) runtime::stop("cannot start a thread");
        th.detach();
        i += 1;
      } else if (step == "abort") {
        std::abort();
      } else if (step == "fault") {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
        i += 1;
      } else if (step == "wait") {
        for (;;) pause();
      } else if (step == "stop") {
        runtime::stop("halted");
      } else {
        runtime::stop("unknown step", step);
      }
    }
  });
}
