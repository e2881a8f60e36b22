// Temporary files: the one type that owns a temporary's descriptor, its
// name and its place on the list that a stopping signal removes, from its
// creation until its rename or removal, and the lock a result's temporary
// holds for its life.
#include "frame/tempfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "frame/signals.h"

namespace {

using std::filesystem::exists;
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

}  // namespace
