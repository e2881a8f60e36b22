// Temporary files: the one type that owns a temporary's descriptor, its
// name and its place on the list that a stopping signal removes, from its
// creation until its rename or removal, and the lock a result's temporary
// holds for its life.
#include "frame/tempfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "frame/machine.h"
#include "frame/signals.h"
#include "frame/threads.h"
#include "frame_state.h"
#include "stale_temporaries.h"

namespace {

using std::filesystem::exists;
using testsupport::Child;
using testsupport::ChildProcess;
using testsupport::HeldLock;
using testsupport::temporary_name;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

TEST(TempFile, ATemporaryIsListedFromItsCreationUntilItsRenameOrRemoval) {
  TempDir dir;
  ASSERT_TRUE(signals::listed_names().empty());

  // Created, written, renamed onto its final name.
  tempfile::TempFile a;
  const int fd = a.create("a.tmp", 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(signals::listed_names(), std::vector<std::string>{"a.tmp"});
  ASSERT_EQ(::write(fd, "x\n", 2), 2);
  ASSERT_EQ(a.close(), 0);
  write_file("a.txt", "earlier\n");
  ASSERT_EQ(a.rename_to("a.txt"), 0);
  EXPECT_FALSE(a.listed());
  EXPECT_TRUE(signals::listed_names().empty());
  EXPECT_EQ(read_file("a.txt"), "x\n");
  EXPECT_FALSE(exists("a.tmp"));

  // A rename that fails leaves the file on the list, under its name.
  tempfile::TempFile b;
  ASSERT_GE(b.create("b.tmp", 0644), 0);
  errno = 0;
  EXPECT_EQ(b.rename_to("no_folder/b.txt"), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(signals::listed_names(), std::vector<std::string>{"b.tmp"});
  EXPECT_TRUE(exists("b.tmp"));
  // Removed: off the list and gone.
  b.remove();
  EXPECT_TRUE(signals::listed_names().empty());
  EXPECT_FALSE(exists("b.tmp"));

  // One that goes out of scope listed is removed.
  {
    tempfile::TempFile c;
    ASSERT_GE(c.create("c.tmp", 0644), 0);
    EXPECT_TRUE(exists("c.tmp"));
  }
  EXPECT_FALSE(exists("c.tmp"));
  EXPECT_TRUE(signals::listed_names().empty());
}

TEST(TempFile, NeverListsAFileItDidNotCreate) {
  TempDir dir;
  // A file of that name already there: refused, and never listed (the
  // handler would remove it).
  write_file("d.tmp", "someone else's\n");
  tempfile::TempFile d;
  errno = 0;
  EXPECT_EQ(d.create("d.tmp", 0644), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(d.listed());
  EXPECT_TRUE(signals::listed_names().empty());
  EXPECT_EQ(read_file("d.tmp"), "someone else's\n");

  // A full list refuses a new file before it is created.
  signals::state().limit = 1;
  tempfile::TempFile e, f;
  ASSERT_GE(e.create("e.tmp", 0644), 0);
  errno = 0;
  EXPECT_EQ(f.create("f.tmp", 0644), -1);
  EXPECT_EQ(errno, signals::list_full);
  EXPECT_FALSE(exists("f.tmp"));
  signals::state().reset();
  e.remove();
}

// A result's temporary, made for its final name: named by the pattern of
// the suite (this process, its start, the boot, the pid namespace, "l" and
// the host), locked from its creation, and its lock kept when its bytes
// are written and its descriptor closed, so that a start in its folder
// leaves it (remove_stale_temporaries, which takes a temporary whose "l"
// lock is free for one of a gone writer); renamed, it is off the list, and
// its bytes have the final name. One removed is gone, and the earlier
// file under the final name is as it was.
TEST(TempFile, AResultsTemporaryHoldsItsLockUntilItsRenameOrRemoval) {
  TempDir dir;
  const std::string tags = std::to_string(tempfile::process_start(::getpid())) + "." + tempfile::boot_tag() + "." +
                           std::to_string(tempfile::pid_namespace()) + ".l." + tempfile::host_tag();
  const std::string head = "r.txt.tmp" + std::to_string(::getpid()) + ".";
  for (const bool renamed : {true, false}) {
    write_file("r.txt", "earlier\n");
    tempfile::TempFile t;
    const int fd = t.create_for("r.txt");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(t.fd(), fd);
    const std::string name = t.name();
    ASSERT_EQ(name.rfind(head, 0), 0u) << name;
    // After the head: the number of the temporary, then the tags.
    const std::size_t dot = name.find('.', head.size());
    ASSERT_NE(dot, std::string::npos) << name;
    EXPECT_GT(std::stoul(name.substr(head.size(), dot - head.size())), 0u) << name;
    EXPECT_EQ(name.substr(dot + 1), tags);
    EXPECT_TRUE(t.locked());
    EXPECT_EQ(signals::listed_names(), std::vector<std::string>{name});
    ASSERT_EQ(::write(fd, "new\n", 4), 4);
    EXPECT_EQ(tempfile::remove_stale_temporaries("."), 0);
    ASSERT_EQ(t.close(), 0);
    EXPECT_EQ(t.fd(), -1);
    // Closed: the lock is still held, and a start leaves the file.
    EXPECT_EQ(tempfile::remove_stale_temporaries("."), 0);
    EXPECT_TRUE(exists(name));
    if (renamed) {
      ASSERT_EQ(t.rename_to("r.txt"), 0);
      EXPECT_EQ(read_file("r.txt"), "new\n");
    } else {
      t.remove();
      EXPECT_EQ(read_file("r.txt"), "earlier\n");
    }
    EXPECT_FALSE(t.listed());
    EXPECT_STREQ(t.name(), "");
    EXPECT_FALSE(exists(name));
    EXPECT_TRUE(signals::listed_names().empty());
  }
}

// A temporary moved to another owner (a group takes its members') stays
// on the list under its one name, with its lock; the owner it left holds
// nothing, and the file goes with its new owner. One moved onto an owner
// of another temporary removes that other first.
TEST(TempFile, AMovedTemporaryStaysListedAndGoesWithItsNewOwner) {
  TempDir dir;
  tempfile::TempFile a;
  ASSERT_GE(a.create_for("m.txt"), 0);
  ASSERT_EQ(a.close(), 0);
  const std::string name = a.name();
  {
    tempfile::TempFile b(std::move(a));
    EXPECT_FALSE(a.listed());
    EXPECT_STREQ(a.name(), "");
    EXPECT_EQ(b.name(), name);
    EXPECT_EQ(signals::listed_names(), std::vector<std::string>{name});
    EXPECT_EQ(tempfile::remove_stale_temporaries("."), 0);
    a.remove();  // holds nothing: the file stays
    EXPECT_TRUE(exists(name));
    tempfile::TempFile c;
    ASSERT_GE(c.create("c.tmp", 0644), 0);
    c = std::move(b);
    EXPECT_FALSE(exists("c.tmp"));
    EXPECT_EQ(c.name(), name);
    EXPECT_EQ(signals::listed_names(), std::vector<std::string>{name});
    EXPECT_TRUE(exists(name));
  }
  EXPECT_FALSE(exists(name));
  EXPECT_TRUE(signals::listed_names().empty());
}

// A start judges each temporary on its own, whatever number of threads it
// takes: the same files go and stay on one thread, on a thread for each
// name or each three, on one processor, and with every thread but the
// calling one refused or all but one. Of the writers (two live runs, one
// id given again to another start, a zombie, two gone, this process), an
// "l" name goes when its lock is free and stays while it is held; an "n"
// name stays while its writer lives or its lock is held, and goes once the
// writer is gone. A locked name of another pid namespace or host goes
// with its lock free; one not locked there stays, and so do a locked name
// of another boot, a pipe with a gone writer's name and the other files. A folder of a few names takes
// no thread; lowered, the share starts threads where they may start.
TEST(TempFileStale, TheSameTemporariesGoOnAnyNumberOfThreads) {
  const ChildProcess live(Child::lives), other_live(Child::lives), zombie(Child::zombie);
  const ChildProcess gone(Child::gone), other_gone(Child::gone);
  for (const ChildProcess* c : {&live, &other_live, &zombie, &gone, &other_gone}) {
    ASSERT_GT(c->pid, 0);
    ASSERT_GT(c->start, 0u);
  }
  const unsigned long long my_start = tempfile::process_start(::getpid());
  ASSERT_GT(my_start, 0u);
  struct Writer {
    pid_t pid;
    unsigned long long start;
    bool gone;
  };
  const std::vector<Writer> writers = {
      {live.pid, live.start, false},
      {other_live.pid, other_live.start, false},
      {live.pid, live.start + 1, true},  // the id given again
      {zombie.pid, zombie.start, true},
      {gone.pid, gone.start, true},
      {other_gone.pid, other_gone.start, true},
      {::getpid(), my_start, false},
  };
  struct Variant {
    char lock;
    bool held;
    bool removed_while_it_lives, removed_once_gone;
  };
  const Variant variants[] = {
      {'l', true, false, false},
      {'l', false, true, true},
      {'n', true, false, false},
      {'n', false, false, true},
  };
  const std::string host = tempfile::host_tag(), boot = tempfile::boot_tag();
  const unsigned long long ns = tempfile::pid_namespace();
  struct Name {
    std::string name;
    bool held, removed;
  };
  std::vector<Name> names;
  int k = 0;
  for (const Writer& w : writers)
    for (const Variant& v : variants)
      for (int copy = 0; copy < 3; ++copy)
        names.push_back({temporary_name("r" + std::to_string(copy) + ".txt", w.pid, ++k, w.start, host, boot, ns,
                                        v.lock),
                         v.held, w.gone ? v.removed_once_gone : v.removed_while_it_lives});
  names.push_back({temporary_name("r.txt", 1, ++k, 1, host, boot, ns + 1, 'l'), false, true});
  names.push_back({temporary_name("r.txt", 1, ++k, 1, host, boot, ns + 1, 'l'), true, false});
  names.push_back({temporary_name("r.txt", 1, ++k, 1, host, boot, ns + 1, 'n'), false, false});
  names.push_back({temporary_name("r.txt", gone.pid, ++k, gone.start, "other-host", boot, ns, 'l'), false, true});
  names.push_back({temporary_name("r.txt", gone.pid, ++k, gone.start, "other-host", boot, ns, 'n'), false, false});
  std::string other_boot = boot;
  other_boot[0] = boot[0] == 'a' ? 'b' : 'a';
  names.push_back({temporary_name("r.txt", gone.pid, ++k, gone.start, host, other_boot, ns, 'l'), false, false});
  names.push_back({"r.txt.l." + host, false, false});
  names.push_back({"r.txt", false, false});
  const std::string pipe = temporary_name("r.txt", gone.pid, ++k, gone.start, host, boot, ns, 'l');

  struct Setting {
    const char* what;
    std::size_t share;  // 0: as a start has it
    int processors;
    int starts;  // threads that may start
    bool threads_started;
  };
  const Setting settings[] = {
      {"a small folder", 0, 4, 100, false},
      {"a thread a name", 1, 4, 100, true},
      {"a thread for three names", 3, 8, 100, true},
      {"one processor", 1, 1, 100, false},
      {"every thread refused", 1, 4, 0, false},
      {"one thread, the rest refused", 1, 4, 1, true},
  };
  const int removed = static_cast<int>(std::count_if(names.begin(), names.end(), [](const Name& n) { return n.removed; }));
  for (const Setting& s : settings) {
    TempDir dir;
    std::vector<std::unique_ptr<HeldLock>> held;
    for (const Name& n : names) {
      write_file(n.name, n.name + "\n");
      if (n.held) {
        held.push_back(std::make_unique<HeldLock>(n.name));
        ASSERT_GE(held.back()->fd, 0) << n.name;
      }
    }
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    if (s.share > 0) tempfile::state().scan_share = s.share;
    machine::state().threads = s.processors;
    threads::state().thread_starts = s.starts;
    const int got = tempfile::remove_stale_temporaries(".");
    const int starts_left = threads::state().thread_starts;
    tempfile::state().scan_share = tempfile::State{}.scan_share;
    testsupport::reset_frame();
    EXPECT_EQ(got, removed) << s.what;
    for (const Name& n : names) EXPECT_EQ(exists(n.name), !n.removed) << s.what << ": " << n.name;
    EXPECT_TRUE(std::filesystem::is_fifo(pipe)) << s.what;
    if (s.threads_started)
      EXPECT_LT(starts_left, s.starts) << s.what;
    else
      EXPECT_EQ(starts_left, s.starts) << s.what;
  }
}

}  // namespace
