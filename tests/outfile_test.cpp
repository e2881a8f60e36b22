// Output files: complete or absent. In-process checks of the file object,
// and whole runs of a small program (tests/tools/outfile_tool.cpp) that end,
// stop or fail part-way, with what they leave in their folder.
#include "frame/outfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "result_sets.h"
#include "stale_temporaries.h"
#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/units.h"
#include "frame/signals.h"
#include "frame/tempfile.h"

namespace {

namespace fs = std::filesystem;

// A file-size limit of the given bytes on the process while the object
// lives (0: the limit left as it is), with SIGXFSZ ignored, so that a write
// past it fails with EFBIG and the run stops on its checked path.
struct FileSizeLimit {
  rlimit old{};
  void (*was)(int);
  explicit FileSizeLimit(rlim_t bytes) : was(::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    if (bytes == 0) return;
    rlimit lim = old;
    lim.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, was);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};
using testsupport::read_file;
using testsupport::run_capture;
using testsupport::takes_direct_io;
using testsupport::TempDir;
using testsupport::write_file;
using testsupport::Child;
using testsupport::ChildProcess;
using testsupport::HeldLock;
using testsupport::temporary_name;

// Standard output of a run of the tool.
const char* const tool_out = "tool_out.txt";

// Every file under the current folder (paths relative to it, the tool's
// standard output left out), with its contents.
std::map<std::string, std::string> files_here() {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(".")) {
    const std::string name = fs::relative(e.path(), ".").string();
    if (e.is_regular_file() && name != tool_out) m[name] = read_file(e.path().string());
  }
  return m;
}

// Every file under the current folder is one of the expected ones, with its
// contents, and none is missing.
void expect_files(const std::map<std::string, std::string>& expected, const std::string& what) {
  const auto after = files_here();
  EXPECT_EQ(after.size(), expected.size()) << what;
  for (const auto& [name, text] : after)
    EXPECT_TRUE(expected.count(name)) << what << ": left " << name << " (" << text.size() << " bytes)";
  for (const auto& [name, text] : expected) {
    auto it = after.find(name);
    ASSERT_NE(it, after.end()) << what << ": " << name;
    EXPECT_EQ(it->second.size(), text.size()) << what << ": " << name;
    EXPECT_TRUE(it->second == text) << what << ": " << name;
  }
}

// The lines the tool writes for "lines U COUNT LEN": "k:" filled with 'x'
// to LEN characters.
std::string tool_lines(int count, int len) {
  std::string s;
  for (int k = 1; k <= count; ++k) {
    std::string l = std::to_string(k) + ":";
    s += l + std::string(static_cast<std::size_t>(len) - l.size(), 'x') + "\n";
  }
  return s;
}

class OutFileTest : public ::testing::Test {
 protected:
  void SetUp() override { outfile::state().reset(); }
  void TearDown() override { outfile::state().reset(); }
  TempDir dir;
};

TEST_F(OutFileTest, WrittenUnderATemporaryNameThenRenamedWhole) {
  write_file("r.txt", "earlier\n");
  outfile::OutFile f("r.txt");
  const std::string temp = f.temp_name();
  EXPECT_NE(temp, "r.txt");
  EXPECT_EQ(temp.rfind("r.txt", 0), 0u) << temp;  // same folder, name first
  // Small pieces, a block larger than the buffer, and bytes filled in place.
  std::string expect;
  for (int k = 0; k < 50000; ++k) {
    f.write("ab");
    f.put('\n');
    expect += "ab\n";
  }
  const std::string big(3u << 20, 'q');
  f.write(big);
  expect += big;
  char* p = f.reserve(5);
  p[0] = 'x';
  p[1] = 'y';
  f.add(2);
  expect += "xy";
  f.flush();
  // Until closed, the earlier file is what the final name shows.
  EXPECT_EQ(read_file("r.txt"), "earlier\n");
  EXPECT_EQ(read_file(temp).size(), expect.size());
  EXPECT_EQ(outfile::state().open.size(), 1u);
  f.close();
  EXPECT_FALSE(f.is_open());
  EXPECT_TRUE(outfile::state().open.empty());
  EXPECT_EQ(files_here(), (std::map<std::string, std::string>{{"r.txt", expect}}));
}

// Whole lines and reserved room, across the flushes of the 1 MiB buffer and
// with a reservation larger than the buffer, of which only part is used.
TEST_F(OutFileTest, TemporariesOnTheListOfTheStoppingSignalsUntilRenamedOrDropped) {
  write_file("a.txt", "earlier\n");
  outfile::OutFile a("a.txt"), b("b.txt"), log("log", outfile::Mode::append);
  // Written in place, the log has no temporary to list.
  EXPECT_EQ(signals::listed_names(), (std::vector<std::string>{a.temp_name(), b.temp_name()}));
  a.write("new\n");
  a.finish();  // finished, not yet renamed: still listed
  EXPECT_EQ(signals::listed_names(), (std::vector<std::string>{a.temp_name(), b.temp_name()}));
  a.close();
  EXPECT_EQ(signals::listed_names(), std::vector<std::string>{b.temp_name()});
  b.discard();
  log.close();
  EXPECT_TRUE(signals::listed_names().empty());
  EXPECT_EQ(read_file("a.txt"), "new\n");
}

TEST_F(OutFileTest, LinesAndRoomLargerThanTheBuffer) {
  std::string expect;
  {
    outfile::OutFile f("o.txt");
    f.write("head");
    f.line(" freq");
    expect += "head freq\n";
    for (int k = 0; k < 200000; ++k) {  // about 1.4 MB
      const std::string l = std::to_string(k);
      f.line(l);
      expect += l + "\n";
    }
    const std::size_t big = (std::size_t{1} << 20) + 5;
    char* p = f.reserve(big + 8);
    for (std::size_t k = 0; k < big; ++k) p[k] = static_cast<char>('a' + k % 26);
    f.add(big);
    for (std::size_t k = 0; k < big; ++k) expect.push_back(static_cast<char>('a' + k % 26));
    f.line("end");
    expect += "end\n";
    f.close();
    f.close();  // a second close does nothing
  }
  EXPECT_EQ(files_here(), (std::map<std::string, std::string>{{"o.txt", expect}}));
}

// A write past the buffer's room takes the buffer to the size its doublings
// come to in one step, with what it held: writes that pass one, several
// and every doubling (and one longer than the full buffer, written
// straight) after a few bytes held, each before and inside work written
// behind (which takes the full buffer at its start), keep every byte in
// order.
TEST_F(OutFileTest, WritesPastSeveralDoublingsKeepWhatTheBufferHeld) {
  const std::size_t kib = 1024;
  for (const std::size_t len : {64 * kib - 3, 100 * kib, 200 * kib, 900 * kib, 1024 * kib + 1}) {
    for (const bool behind : {false, true}) {
      std::string body(len, ' ');
      for (std::size_t k = 0; k < len; ++k) body[k] = static_cast<char>('a' + (k * 7 + len) % 26);
      const std::string expect = "abc" + body + "tail\n" + body + "end\n";
      {
        outfile::OutFile f("d.txt");
        f.write("abc");
        f.write(body);
        auto rest = [&] {
          f.line("tail");
          f.write(body);
          f.line("end");
        };
        if (behind)
          f.write_behind(rest);
        else
          rest();
        f.close();
      }
      EXPECT_EQ(files_here(), (std::map<std::string, std::string>{{"d.txt", expect}}))
          << len << " bytes" << (behind ? ", behind" : "");
      fs::remove("d.txt");
    }
  }
}

// Finished files are whole on disk under their temporary names; the final
// names change only when they are closed, and a run that stops after
// finishing them (the error path discards every open file) leaves every
// earlier file as it was.
TEST_F(OutFileTest, FinishedFilesTakeTheirNamesOnlyWhenClosed) {
  enum class End { close_each, close_all, stop, destroyed };
  struct Case {
    const char* what;
    End end;
    bool renamed;
  };
  const Case cases[] = {
      {"each closed", End::close_each, true},
      {"completed at the end of the run", End::close_all, true},
      {"stopped after finishing", End::stop, false},
      {"destroyed without close", End::destroyed, false},
  };
  const std::string big(3u << 20, 'b');
  for (const Case& c : cases) {
    TempDir here;
    write_file("a.txt", "earlier a\n");
    write_file("b.txt", "earlier b\n");
    {
      outfile::OutFile a("a.txt"), b("b.txt");
      a.line("new a");
      b.write(big);
      a.finish();
      b.finish();
      a.finish();  // a second finish does nothing
      EXPECT_FALSE(a.is_open()) << c.what;
      EXPECT_TRUE(a.is_finished()) << c.what;
      EXPECT_EQ(read_file(a.temp_name()), "new a\n") << c.what;
      EXPECT_EQ(read_file(b.temp_name()).size(), big.size()) << c.what;
      EXPECT_EQ(read_file("a.txt"), "earlier a\n") << c.what;
      EXPECT_EQ(outfile::state().open.size(), 2u) << c.what;
      // Nothing more goes into a finished file.
      auto r = run_capture([&] { a.write("late"); });
      EXPECT_TRUE(r.stopped) << c.what;
      EXPECT_EQ(r.message, " error writing file a.txt: Bad file descriptor\n") << c.what;
      EXPECT_EQ(files_here().count("a.txt"), 1u) << c.what;
      // The refused write discarded a; b is carried on in a new one.
      a.create("a.txt");
      a.line("new a");
      a.finish();
      switch (c.end) {
        case End::close_each:
          a.close();
          b.close();
          break;
        case End::close_all:
          outfile::close_all();
          break;
        case End::stop:
          outfile::state().reset();
          break;
        case End::destroyed:
          break;
      }
    }
    EXPECT_TRUE(outfile::state().open.empty()) << c.what;
    expect_files(c.renamed ? std::map<std::string, std::string>{{"a.txt", "new a\n"}, {"b.txt", big}}
                           : std::map<std::string, std::string>{{"a.txt", "earlier a\n"}, {"b.txt", "earlier b\n"}},
                 c.what);
  }
}

TEST_F(OutFileTest, DroppedFilesLeaveTheEarlierFile) {
  write_file("a.txt", "earlier a\n");
  write_file("b.txt", "earlier b\n");
  {
    outfile::OutFile a("a.txt");
    a.write(std::string(2u << 20, 'a'));  // partly on disk already
    outfile::OutFile b("b.txt");
    b.write("new b\n");
    b.discard();
    EXPECT_FALSE(b.is_open());
    EXPECT_EQ(outfile::state().open.size(), 1u);
  }  // a is destroyed without being closed
  outfile::OutFile c("c.txt");
  c.write("new c\n");
  outfile::state().reset();  // the error path of a run
  EXPECT_FALSE(c.is_open());
  c.close();                 // nothing left to complete
  EXPECT_EQ(files_here(), (std::map<std::string, std::string>{{"a.txt", "earlier a\n"},
                                                              {"b.txt", "earlier b\n"}}));
}

TEST_F(OutFileTest, ReplacedFileKeepsPermissionsAndLinks) {
  fs::create_directory("elsewhere");
  write_file("elsewhere/target.txt", "earlier\n");
  ASSERT_EQ(chmod("elsewhere/target.txt", 0640), 0);
  fs::create_symlink("elsewhere/target.txt", "link.txt");
  outfile::OutFile f("link.txt");
  f.write("new\n");
  f.close();
  EXPECT_TRUE(fs::is_symlink("link.txt"));
  EXPECT_EQ(read_file("elsewhere/target.txt"), "new\n");
  struct stat st {};
  ASSERT_EQ(stat("elsewhere/target.txt", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(files_here().size(), 1u);  // no temporary file beside the target
}

TEST_F(OutFileTest, DeviceAndAppendWrittenInPlace) {
  outfile::OutFile dev("/dev/null");
  EXPECT_EQ(dev.temp_name(), "/dev/null");
  dev.write("gone\n");
  dev.close();
  write_file("log.txt", "one\n");
  outfile::OutFile log("log.txt", outfile::Mode::append);
  log.write("two\n");
  log.close();
  outfile::OutFile fresh("fresh.txt", outfile::Mode::append);
  fresh.write("first\n");
  fresh.close();
  EXPECT_EQ(files_here(), (std::map<std::string, std::string>{{"fresh.txt", "first\n"},
                                                              {"log.txt", "one\ntwo\n"}}));
}

// Whether the descriptor of this process open on `path` has O_DIRECT set.
bool open_with_direct_io(const std::string& path) {
  const std::string want = fs::absolute(path).lexically_normal().string();
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(e.path(), ec);
    if (ec || target.string() != want) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    std::string key;
    while (info >> key)
      if (key == "flags:") {
        std::string octal;
        info >> octal;
        return (std::strtol(octal.c_str(), nullptr, 8) & O_DIRECT) != 0;
      }
  }
  return false;
}

// A file past the direct-I/O size: pieces of every length, some longer than
// the 1 MiB buffer, flushes at unaligned offsets (after each, the file holds
// every byte so far), and a restart; the file is the bytes written, on a
// file system that takes direct I/O (which the file then uses) and on one
// that may not (/dev/shm).
TEST_F(OutFileTest, LargeFilesPastThePageCacheKeepEveryByte) {
  std::vector<std::string> folders = {"."};
  if (fs::is_directory("/dev/shm")) {
    const std::string shm = "/dev/shm/outfile_test_" + std::to_string(::getpid());
    fs::create_directory(shm);
    folders.push_back(shm);
  }
  for (const std::string& folder : folders) {
    outfile::state().direct_from = 10000;
    outfile::state().direct_block = 8192;
    const std::string name = folder + "/big.txt";
    std::mt19937 rng(7);
    std::string expect;
    bool seen_direct = false;
    {
      outfile::OutFile f(name);
      for (int step = 0; step < 3000; ++step) {
        const unsigned r = rng();
        std::string piece;
        if (r % 400 == 0)
          piece.assign((std::size_t{1} << 20) + r % 5000, static_cast<char>('A' + r % 26));
        else
          piece = std::to_string(step) + ":" + std::string(r % 3000, static_cast<char>('a' + r % 26)) + "\n";
        f.write(piece);
        expect += piece;
        if (r % 97 == 0) {
          f.flush();
          ASSERT_EQ(read_file(f.temp_name()), expect) << folder << " step " << step;
        }
        if (step == 1500) {  // everything so far dropped
          f.restart();
          expect.clear();
        }
        if (step % 100 == 0) seen_direct = seen_direct || open_with_direct_io(f.temp_name());
      }
      f.close();
    }
    EXPECT_EQ(read_file(name), expect) << folder;
    EXPECT_GT(expect.size(), std::size_t{3} << 20);
    if (takes_direct_io(folder)) {
      EXPECT_TRUE(seen_direct) << folder;
    }
    if (folder != ".") fs::remove_all(folder);
  }
}

// A block that the file system will not take (the file size limit reached
// in the block thread) stops the run at the next write or at the close,
// with the reason, and leaves neither the temporary file nor the final
// name.
TEST_F(OutFileTest, AFailedDirectBlockStopsAndLeavesNothing) {
  outfile::state().direct_from = 10000;
  outfile::state().direct_block = 8192;
  const auto r = [] {
    FileSizeLimit limit(100000);
    return run_capture([] {
      outfile::OutFile f("cut.txt");
      const std::string line(999, 'z');
      for (int k = 0; k < 400; ++k) f.line(line);
      f.close();
    });
  }();
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(r.message, " error writing file cut.txt: File too large\n");
  EXPECT_TRUE(outfile::state().open.empty());
  EXPECT_EQ(files_here(), (std::map<std::string, std::string>{}));
}

// Work handed to a thread of its own: its bytes make the file, past the
// direct-I/O size too; a failure to write on that thread stops the run at
// the close, on the owner's thread, and leaves nothing; a stop raised by the
// work itself comes out at the close as well. The same when no thread can
// be started (the work then done on the owner's thread, and the direct
// blocks written by whichever thread makes them).
TEST_F(OutFileTest, WorkWrittenBehindEndsAtTheClose) {
  struct Case {
    const char* what;
    unsigned long long direct_from;
    rlim_t size_limit;  // 0: none
    bool work_stops;
    const char* message;  // empty: the file is whole
    int thread_starts;    // threads that may start (-1: any number)
  };
  const char* const too_large = " error writing file w.txt: File too large\n";
  const bool direct_here = takes_direct_io(".");
  const Case cases[] = {
      {"buffered", 0, 0, false, "", -1},
      {"direct", 10000, 0, false, "", -1},
      {"size limit", 10000, 100000, false, too_large, -1},
      {"work stops", 0, 0, true, " the work stopped\n", -1},
      {"buffered, no thread", 0, 0, false, "", 0},
      {"direct, no thread", 10000, 0, false, "", 0},
      {"direct, the work's thread only", 10000, 0, false, "", 1},
      {"direct, a few block threads", 10000, 0, false, "", 4},
      {"size limit, no thread", 10000, 100000, false, too_large, 0},
      {"work stops, no thread", 0, 0, true, " the work stopped\n", 0},
  };
  for (const Case& c : cases) {
    outfile::state().direct_from = c.direct_from;
    outfile::state().direct_block = 8192;
    std::string expect;
    for (int k = 0; k < 3000; ++k) expect += std::to_string(k) + std::string(k % 700, 'w') + "\n";
    auto limit = std::make_unique<FileSizeLimit>(static_cast<rlim_t>(c.size_limit));
    threads::state().thread_starts = c.thread_starts;
    auto r = run_capture([&] {
      outfile::OutFile f("w.txt");
      f.write_behind([&] {
        for (int k = 0; k < 3000; ++k) {
          f.line(std::to_string(k) + std::string(k % 700, 'w'));
          if (c.work_stops && k == 1000) runtime::stop("the work stopped");
        }
      });
      f.close();
    });
    const int starts_left = threads::state().thread_starts;
    threads::state().thread_starts = -1;
    limit.reset();
    // Every thread was asked for through the one starter: a limit above
    // zero is spent (past one, by direct blocks where the folder takes them).
    if (c.thread_starts == 1 || (c.thread_starts > 1 && direct_here)) {
      EXPECT_EQ(starts_left, 0) << c.what;
    }
    EXPECT_EQ(r.stopped, *c.message != 0) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_TRUE(outfile::state().open.empty()) << c.what;
    if (*c.message == 0)
      EXPECT_EQ(files_here(), (std::map<std::string, std::string>{{"w.txt", expect}})) << c.what;
    else
      EXPECT_EQ(files_here(), (std::map<std::string, std::string>{})) << c.what;
    for (const auto& e : files_here()) fs::remove(e.first);
  }
}

// Two files past a file-size limit, one written behind, one by the owner:
// the stop names the one that passed the limit first, whichever of the
// two, and leaves neither file. The work's file first: its work is done
// before write_behind returns (no thread may start). The owner's first: the
// work, on a thread of its own, writes only once the owner's failure has
// removed the owner's temporary.
TEST_F(OutFileTest, FileSizeLimitNamesTheFileThatPassedItFirst) {
  struct Case {
    bool behind_first;
    const char* message;
  };
  const Case cases[] = {
      {true, " error writing file behind.txt: File too large\n"},
      {false, " error writing file owner.txt: File too large\n"},
  };
  const std::string past(200000, 'p');  // past the limit of 100,000 bytes
  for (const Case& c : cases) {
    auto limit = std::make_unique<FileSizeLimit>(100000);
    threads::state().thread_starts = c.behind_first ? 0 : -1;
    auto r = run_capture([&] {
      outfile::OutFile behind("behind.txt"), owner("owner.txt");
      const std::string owners = owner.temp_name();
      // The owner's stop unwinds this body while the work behind may still
      // be waiting: it keeps its own copy of the name.
      behind.write_behind([&, owners] {
        if (!c.behind_first)
          while (fs::exists(owners)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        behind.write(past);
      });
      owner.write(past);
      owner.flush();
      owner.close();
      behind.close();
    });
    threads::state().thread_starts = -1;
    limit.reset();
    EXPECT_TRUE(r.stopped) << c.behind_first;
    EXPECT_EQ(r.message, c.message) << c.behind_first;
    EXPECT_TRUE(outfile::state().open.empty()) << c.behind_first;
    EXPECT_EQ(files_here(), (std::map<std::string, std::string>{})) << c.behind_first;
  }
}

// What the stand-ins for the sync calls saw, and what they answer.
struct SyncLog {
  int file_syncs = 0, folder_syncs = 0;
  long long size_at_file_sync = -1;  // bytes in the synced file then
  std::string final_at_file_sync;    // the final name's contents then
  std::string final_at_folder_sync;
  bool folder_is_here = false;       // the folder synced is the file's
  bool folder_sync_held = false;     // the stopping signals held off then
  int file_error = 0, folder_error = 0;  // errno to fail with (0: succeed)
};
SyncLog sync_log;
const char* const synced_name = "s.txt";

std::string contents_or_none(const char* name) { return fs::exists(name) ? read_file(name) : "(none)"; }

int count_file_sync(int fd) {
  ++sync_log.file_syncs;
  struct stat st {};
  if (::fstat(fd, &st) == 0) sync_log.size_at_file_sync = st.st_size;
  sync_log.final_at_file_sync = contents_or_none(synced_name);
  if (sync_log.file_error == 0) return 0;
  errno = sync_log.file_error;
  return -1;
}

int count_folder_sync(int fd) {
  ++sync_log.folder_syncs;
  struct stat st {}, here {};
  sync_log.folder_is_here = ::fstat(fd, &st) == 0 && ::stat(".", &here) == 0 && S_ISDIR(st.st_mode) &&
                            st.st_ino == here.st_ino && st.st_dev == here.st_dev;
  sync_log.final_at_folder_sync = contents_or_none(synced_name);
  sync_log.folder_sync_held = signals::state().holds.load() > 0;
  if (sync_log.folder_error == 0) return 0;
  errno = sync_log.folder_error;
  return -1;
}

// Every replaced file is put on disk whole before its rename (buffered,
// past the direct-I/O size, written behind), and its folder after the
// rename, with the stopping signals still held off (a signal that comes
// during the rename is taken once the folder is synced); a failing sync
// stops the run naming the file: before the rename the earlier file stays,
// after it the new one has its name. A folder that cannot be synced
// (EINVAL) is no failure.
TEST_F(OutFileTest, FilesAndTheirFolderSyncedAroundTheRename) {
  struct Case {
    const char* what;
    unsigned long long direct_from;  // 0: buffered
    bool behind;
    int file_error, folder_error;
    bool stops;
    bool renamed;
  };
  const Case cases[] = {
      {"buffered", 0, false, 0, 0, false, true},
      {"direct", 10000, false, 0, 0, false, true},
      {"behind", 0, true, 0, 0, false, true},
      {"behind, direct", 10000, true, 0, 0, false, true},
      {"file sync fails", 0, false, EIO, 0, true, false},
      {"file sync fails, direct and behind", 10000, true, ENOSPC, 0, true, false},
      {"folder sync fails", 0, false, 0, EIO, true, true},
      {"folder cannot be synced", 10000, false, 0, EINVAL, false, true},
  };
  std::string expect;
  for (int k = 0; k < 3000; ++k) expect += std::to_string(k) + std::string(k % 700, 's') + "\n";
  for (const Case& c : cases) {
    write_file(synced_name, "earlier\n");
    outfile::state().direct_from = c.direct_from;
    outfile::state().direct_block = 8192;
    outfile::state().sync_file = count_file_sync;
    outfile::state().sync_folder = count_folder_sync;
    sync_log = SyncLog{};
    sync_log.file_error = c.file_error;
    sync_log.folder_error = c.folder_error;
    auto r = run_capture([&] {
      outfile::OutFile f(synced_name);
      auto write = [&] {
        for (int k = 0; k < 3000; ++k) f.line(std::to_string(k) + std::string(k % 700, 's'));
      };
      if (c.behind)
        f.write_behind(write);
      else
        write();
      f.close();
    });
    EXPECT_EQ(r.stopped, c.stops) << c.what;
    if (c.stops) {
      const int err = c.file_error != 0 ? c.file_error : c.folder_error;
      EXPECT_EQ(r.message, std::string(" error writing file s.txt: ") + std::strerror(err) + "\n") << c.what;
    }
    EXPECT_EQ(sync_log.file_syncs, 1) << c.what;
    EXPECT_EQ(sync_log.size_at_file_sync, static_cast<long long>(expect.size())) << c.what;
    EXPECT_EQ(sync_log.final_at_file_sync, "earlier\n") << c.what;
    EXPECT_EQ(sync_log.folder_syncs, c.file_error == 0 ? 1 : 0) << c.what;
    if (c.file_error == 0) {
      EXPECT_TRUE(sync_log.folder_is_here) << c.what;
      EXPECT_TRUE(sync_log.folder_sync_held) << c.what;
      EXPECT_TRUE(sync_log.final_at_folder_sync == expect) << c.what;
    }
    EXPECT_TRUE(outfile::state().open.empty()) << c.what;
    const auto after = files_here();
    EXPECT_EQ(after.size(), 1u) << c.what;
    EXPECT_TRUE(after.count(synced_name) == 1 &&
                after.at(synced_name) == (c.renamed ? expect : std::string("earlier\n")))
        << c.what;
  }
}

// A plain file written in place is synced when finished, with no folder
// sync (its name never changes); a device is not synced. The system's own
// calls are back after a reset.
TEST_F(OutFileTest, InPlaceFilesSyncedWhenPlain) {
  outfile::state().sync_file = count_file_sync;
  outfile::state().sync_folder = count_folder_sync;
  sync_log = SyncLog{};
  write_file(synced_name, "one\n");
  outfile::OutFile log(synced_name, outfile::Mode::append);
  log.write("two\n");
  log.close();
  EXPECT_EQ(sync_log.file_syncs, 1);
  EXPECT_EQ(sync_log.size_at_file_sync, 8);
  outfile::OutFile dev("/dev/null");
  dev.write("gone\n");
  dev.close();
  EXPECT_EQ(sync_log.file_syncs, 1);
  EXPECT_EQ(sync_log.folder_syncs, 0);
  outfile::state().reset();
  EXPECT_TRUE(outfile::state().sync_file == ::fsync);
  EXPECT_TRUE(outfile::state().sync_folder == ::fsync);
}

TEST_F(OutFileTest, OpenFailuresNameTheFileAndTheReason) {
  fs::create_directory("d");
  write_file("plain", "x\n");
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"none/r.txt", " cannot create file none/r.txt: No such file or directory\n"},
      {"plain/r.txt", " cannot create file plain/r.txt: Not a directory\n"},
      {"d", " cannot create file d: Is a directory\n"},
      {"", " cannot create file : No such file or directory\n"},
  };
  for (const Case& c : cases) {
    auto r = run_capture([&] { outfile::OutFile f(c.name); });
    EXPECT_TRUE(r.stopped) << c.name;
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(outfile::state().open.empty());
  EXPECT_EQ(files_here(), (std::map<std::string, std::string>{{"plain", "x\n"}}));
}

TEST_F(OutFileTest, UnitsWriteThroughTheFacilityAndReadBackAfterClosing) {
  write_file("u.txt", "earlier\n");
  units::Unit& u = units::open_unit(30, "u.txt", "w");
  EXPECT_TRUE(u.is_open());
  EXPECT_EQ(u.file(), nullptr);
  // Rewound, an output file starts again: nothing of the first text stays.
  u.write_line(std::string(3u << 20, 'z'));
  u.write_line("a longer first line");
  u.rewind();
  u.write("12 ");
  u.write_line("0");
  u.write_line(std::string(200000, '7'));
  EXPECT_EQ(read_file("u.txt"), "earlier\n");
  units::close_unit(30);
  units::open_unit(30, "u.txt", "r");
  std::string line;
  ASSERT_TRUE(u.read_line(line));
  EXPECT_EQ(line, "12 0");
  ASSERT_TRUE(u.read_line(line));
  EXPECT_EQ(line, std::string(200000, '7'));
  EXPECT_FALSE(u.read_line(line));
  units::close_unit(30);
  auto r = run_capture([] { units::open_unit(31, "none/v.txt", "w"); });
  EXPECT_EQ(r.message, " cannot create file none/v.txt: No such file or directory\n");
  EXPECT_EQ(files_here().size(), 1u);
}

// ---------------------------------------------------------------- groups

// The final names the commits rename onto, in order, and the rename that
// fails with EIO (counted from 1; 0: none).
std::vector<std::string> renames_seen;
std::size_t failing_rename = 0;
int logged_rename(const char* from, const char* to) {
  renames_seen.push_back(fs::path(to).filename().string());
  if (renames_seen.size() == failing_rename) {
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}

// Three files closed under a group ("b.txt" by an object that is gone
// before the end, "a.txt" through a unit, then "c.txt", which had no
// earlier file) keep every final name as it was until the commit, which
// renames them in the order they were closed. A group that ends without a
// commit, the error path (discard_all) and a stop after the closes leave
// every earlier file and no temporary; a rename that fails in the middle
// leaves the ones before it renamed, and the message says which are which.
TEST_F(OutFileTest, GroupMembersTakeTheirNamesTogetherAtTheCommit) {
  enum class End { commit, destroyed, discard_all, stop };
  struct Case {
    const char* what;
    End end;
    std::size_t failing;  // the rename that fails (0: none)
    std::map<std::string, std::string> after;
    std::vector<std::string> renames;  // the renames tried, in order
    std::string message;               // of the stop ("": none)
  };
  const std::map<std::string, std::string> earlier = {{"a.txt", "a0\n"}, {"b.txt", "b0\n"}};
  const std::map<std::string, std::string> all_new = {{"a.txt", "A\n"}, {"b.txt", "B\n"}, {"c.txt", "C\n"}};
  const std::vector<std::string> order = {"b.txt", "a.txt", "c.txt"};
  const Case cases[] = {
      {"committed", End::commit, 0, all_new, order, ""},
      {"ended without a commit", End::destroyed, 0, earlier, {}, ""},
      {"the error path", End::discard_all, 0, earlier, {}, ""},
      {"a stop after the closes", End::stop, 0, earlier, {}, " halted\n"},
      {"the first rename fails", End::commit, 1, earlier, {"b.txt"},
       " error writing file b.txt: " + std::string(std::strerror(EIO)) +
           "; no file completed with it was renamed: \"b.txt\", \"a.txt\" and \"c.txt\" are as they were\n"},
      {"the second rename fails", End::commit, 2, {{"a.txt", "a0\n"}, {"b.txt", "B\n"}}, {"b.txt", "a.txt"},
       " error writing file a.txt: " + std::string(std::strerror(EIO)) +
           "; of the files completed together, \"b.txt\" has its new content, \"a.txt\" and \"c.txt\" are as "
           "they were\n"},
      {"the last rename fails", End::commit, 3, {{"a.txt", "A\n"}, {"b.txt", "B\n"}}, order,
       " error writing file c.txt: " + std::string(std::strerror(EIO)) +
           "; of the files completed together, \"b.txt\" and \"a.txt\" have their new content, \"c.txt\" is as "
           "it was\n"},
  };
  for (const Case& c : cases) {
    for (const auto& f : files_here()) fs::remove(f.first);
    for (const auto& [name, text] : earlier) write_file(name, text);
    outfile::state().rename_file = logged_rename;
    renames_seen.clear();
    failing_rename = c.failing;
    std::vector<std::string> pending;
    std::size_t listed = 0;
    std::map<std::string, std::string> before_end;
    auto r = run_capture([&] {
      outfile::Group g;
      units::Unit& u = units::open_unit(30, "a.txt", "w");
      u.write_line("A");
      {
        outfile::OutFile b("b.txt");
        b.line("B");
        b.close();
      }
      units::close_unit(30);
      outfile::OutFile cf("c.txt");
      cf.line("C");
      cf.close();
      pending = g.pending();
      listed = signals::listed_names().size();
      for (const auto& [name, text] : files_here())
        if (name.find(".tmp") == std::string::npos) before_end[name] = text;
      switch (c.end) {
        case End::commit: g.commit(); break;
        case End::destroyed: break;
        case End::discard_all: outfile::discard_all(); break;
        case End::stop: runtime::stop("halted");
      }
    });
    EXPECT_EQ(pending, order) << c.what;
    EXPECT_EQ(listed, 3u) << c.what;
    EXPECT_EQ(before_end, earlier) << c.what;
    EXPECT_EQ(r.stopped, !c.message.empty()) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(renames_seen, c.renames) << c.what;
    EXPECT_EQ(files_here(), c.after) << c.what;
    EXPECT_TRUE(signals::listed_names().empty()) << c.what;
    EXPECT_TRUE(outfile::state().open.empty()) << c.what;
    EXPECT_EQ(outfile::state().group, nullptr) << c.what;
  }
}

// What a commit does, in order: "rename NAME" (its final name) and
// "sync FOLDER", the folder told by its inode among those here, marked
// "unheld" when the stopping signals were not held off then. The rename
// counted fails_at (from 1; 0: none) fails with EIO.
std::vector<std::string> commit_events;
std::size_t commit_fails_at = 0;
std::size_t commit_renames = 0;
int rename_recorded(const char* from, const char* to) {
  commit_events.push_back(std::string("rename ") + to);
  if (++commit_renames == commit_fails_at) {
    errno = EIO;
    return -1;
  }
  return std::rename(from, to);
}
int sync_folder_recorded(int fd) {
  struct stat st {};
  std::string name = "?";
  if (::fstat(fd, &st) == 0)
    for (const char* f : {".", "d1", "d2"}) {
      struct stat here {};
      if (::stat(f, &here) == 0 && here.st_ino == st.st_ino && here.st_dev == st.st_dev) name = f;
    }
  commit_events.push_back("sync " + name + (signals::state().holds.load() > 0 ? "" : " unheld"));
  return ::fsync(fd);
}

// The folders of a commit are synced before a stopping signal held off
// meanwhile can be taken (under the Hold): after the last rename, and in a
// kept order also after the first and before the last, each folder that
// had a rename since its last sync, so that the first rename is on disk
// before any other and the last only after every other.
TEST_F(OutFileTest, CommitSyncsTheFoldersUnderItsHoldInTheOrderAsked) {
  using Order = outfile::Group::Order;
  struct Case {
    const char* what;
    Order order;
    std::vector<std::string> members;  // closed in this order
    std::size_t fails_at;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"any order", Order::any, {"a", "b", "c"}, 0,
       {"rename a", "rename b", "rename c", "sync ."}},
      {"any order, two folders", Order::any, {"d1/a", "d2/b", "d1/c"}, 0,
       {"rename d1/a", "rename d2/b", "rename d1/c", "sync d1", "sync d2"}},
      {"kept, one file", Order::kept, {"a"}, 0, {"rename a", "sync ."}},
      {"kept, two files", Order::kept, {"a", "b"}, 0, {"rename a", "sync .", "rename b", "sync ."}},
      {"kept, four files", Order::kept, {"a", "b", "c", "d"}, 0,
       {"rename a", "sync .", "rename b", "rename c", "sync .", "rename d", "sync ."}},
      {"kept, two folders", Order::kept, {"d1/a", "d2/b", "d2/c", "d1/d"}, 0,
       {"rename d1/a", "sync d1", "rename d2/b", "rename d2/c", "sync d2", "rename d1/d", "sync d1"}},
      {"kept, the second rename fails", Order::kept, {"a", "b", "c"}, 2, {"rename a", "sync .", "rename b"}},
  };
  for (const Case& c : cases) {
    TempDir here;
    fs::create_directory("d1");
    fs::create_directory("d2");
    outfile::state().rename_file = rename_recorded;
    outfile::state().sync_folder = sync_folder_recorded;
    commit_events.clear();
    commit_renames = 0;
    commit_fails_at = c.fails_at;
    auto r = run_capture([&] {
      outfile::Group g(c.order);
      for (const std::string& name : c.members) {
        outfile::OutFile f(name);
        f.line("new " + name);
        f.close();
      }
      g.commit();
    });
    EXPECT_EQ(r.stopped, c.fails_at != 0) << c.what;
    EXPECT_EQ(commit_events, c.events) << c.what;
    std::map<std::string, std::string> expect;
    for (std::size_t k = 0; k < c.members.size() && (c.fails_at == 0 || k + 1 < c.fails_at); ++k)
      expect[c.members[k]] = "new " + c.members[k] + "\n";
    expect_files(expect, c.what);
  }
}

// Under a group, a file written in place is complete at its close, a file
// closed while an Ungrouped lives takes its name at once (a plot read by
// another program while the run goes on), and an inner group commits only
// its own members.
TEST_F(OutFileTest, GroupsLeaveInPlaceAndUngroupedFilesAndNest) {
  write_file("log", "x\n");
  outfile::Group outer;
  {
    outfile::OutFile log("log", outfile::Mode::append);
    log.line("y");
    log.close();
  }
  EXPECT_EQ(read_file("log"), "x\ny\n");
  {
    const outfile::Ungrouped now;
    outfile::OutFile plot("plot");
    plot.line("p");
    plot.close();
  }
  EXPECT_EQ(read_file("plot"), "p\n");
  outfile::OutFile o("o.txt");
  o.line("o");
  o.close();
  {
    outfile::Group inner;
    outfile::OutFile i("i.txt");
    i.line("i");
    i.close();
    EXPECT_EQ(inner.pending(), std::vector<std::string>{"i.txt"});
    inner.commit();
    EXPECT_EQ(read_file("i.txt"), "i\n");
  }
  EXPECT_FALSE(fs::exists("o.txt"));
  EXPECT_EQ(outer.pending(), std::vector<std::string>{"o.txt"});
  outer.commit();
  EXPECT_EQ(files_here(), (std::map<std::string, std::string>{
                              {"log", "x\ny\n"}, {"plot", "p\n"}, {"o.txt", "o\n"}, {"i.txt", "i\n"}}));
  // Closed after the commit, a file takes its name at once.
  outfile::OutFile late("late.txt");
  late.line("l");
  late.close();
  EXPECT_EQ(read_file("late.txt"), "l\n");
}

// ---------------------------------------------------------------- the edges of a set

// A final name one character past the longest a folder entry may have (255
// here) is refused at its open, with the reason, before anything of a
// group is renamed; one of the longest is written (its temporary under a
// short name of its own) and renamed; so is a path longer than the longest
// a path may have, whatever its entries. Under a group, the stop leaves
// the earlier file of the member closed before it as it was, and no
// temporary.
TEST_F(OutFileTest, AFinalNamePastTheLongestIsRefusedAtItsOpen) {
  const long longest = ::pathconf(".", _PC_NAME_MAX);
  ASSERT_GT(longest, 16);
  std::string deep;
  while (deep.size() < PATH_MAX) deep += "d/";
  struct Case {
    std::string name;
    int err;  // of the open (0: opened)
  };
  const Case cases[] = {
      {std::string(static_cast<std::size_t>(longest), 'n'), 0},
      {std::string(static_cast<std::size_t>(longest) - 4, 'n') + ".txt", 0},
      {std::string(static_cast<std::size_t>(longest) + 1, 'n'), ENAMETOOLONG},
      {std::string(static_cast<std::size_t>(longest) - 3, 'n') + ".txt", ENAMETOOLONG},
      {deep + "r.txt", ENAMETOOLONG},
  };
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.name.size()) + " characters";
    for (const auto& f : files_here()) fs::remove(f.first);
    outfile::OutFile f;
    errno = 0;
    EXPECT_EQ(f.open(c.name), c.err == 0) << what;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << what;
      EXPECT_TRUE(signals::listed_names().empty()) << what;
      expect_files({}, what);
      continue;
    }
    f.line("new");
    f.close();
    expect_files({{c.name, "new\n"}}, what);
  }
  // In a group, after a member that has an earlier file.
  write_file("a.txt", "a0\n");
  const std::string too_long(static_cast<std::size_t>(longest) + 1, 'n');
  const auto r = run_capture([&] {
    outfile::Group g;
    outfile::OutFile a("a.txt");
    a.line("A");
    a.close();
    outfile::OutFile b(too_long);
    b.line("B");
    b.close();
    g.commit();
  });
  EXPECT_EQ(r.message, " cannot create file " + too_long + ": " + std::strerror(ENAMETOOLONG) + "\n");
  expect_files({{"a.txt", "a0\n"}}, "a group");
  EXPECT_TRUE(signals::listed_names().empty());
}

// Final names checked before a run's work: each refused as its open would
// refuse it (the longest name taken, one character more not; a folder that
// is not there, or is a plain file; a name that is a folder; no name), a
// pipe under the name written in place and so taken, a link checked as the
// file it points to; check_final_names stops at the first refused name
// with the words of a failed open.
TEST_F(OutFileTest, FinalNamesAreCheckedBeforeTheWork) {
  const long longest = ::pathconf(".", _PC_NAME_MAX);
  ASSERT_GT(longest, 16);
  write_file("plain", "p\n");
  fs::create_directory("d");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  fs::create_symlink("d/r.txt", "to_d");
  fs::create_symlink("none/r.txt", "dangling");
  struct Case {
    std::string name;
    int err;
  };
  const Case cases[] = {
      {"r.txt", 0},
      {std::string(static_cast<std::size_t>(longest), 'n'), 0},
      {std::string(static_cast<std::size_t>(longest) + 1, 'n'), ENAMETOOLONG},
      {"d/" + std::string(static_cast<std::size_t>(longest) + 1, 'n'), ENAMETOOLONG},
      {"none/r.txt", ENOENT},
      {"plain/r.txt", ENOTDIR},
      {"d", EISDIR},
      {"", ENOENT},
      {"fifo", 0},
      {"to_d", 0},
      {"dangling", 0},  // replaced, as a link to nothing is
  };
  for (const Case& c : cases) EXPECT_EQ(outfile::final_name_error(c.name), c.err) << c.name;
  EXPECT_FALSE(run_capture([] { outfile::check_final_names({"r.txt", "d/r.txt", "fifo"}); }).stopped);
  const std::string too_long(static_cast<std::size_t>(longest) + 1, 'n');
  const auto r = run_capture([&] { outfile::check_final_names({"r.txt", too_long, "none/r.txt"}); });
  EXPECT_EQ(r.message, " cannot create file " + too_long + ": " + std::strerror(ENAMETOOLONG) + "\n");
  expect_files({{"plain", "p\n"}}, "checks");
}

// A folder that cannot be opened for its sync (a run out of descriptors:
// the open fails with EMFILE) stops the run before the rename: the earlier
// file stays as it was, alone or in a group (no member is renamed), the
// temporaries are removed, and the message says so. Opened, it is synced
// after the renames as before.
int folder_opens_refused(const char*) {
  errno = EMFILE;
  return -1;
}
TEST_F(OutFileTest, AFolderThatCannotBeOpenedForItsSyncKeepsTheEarlierFiles) {
  const std::string emfile = std::strerror(EMFILE);
  struct Case {
    const char* what;
    bool grouped;
    std::string message;
  };
  const Case cases[] = {
      {"one file", false,
       " error writing file b.txt: " + emfile +
           " (its folder could not be opened to put its entry on disk; the final name is as it was)\n"},
      {"a group", true,
       " error writing file b.txt: " + emfile +
           " (its folder could not be opened to put the renames on disk); no file completed with it was "
           "renamed: \"b.txt\", \"a.txt\" and \"c.txt\" are as they were\n"},
  };
  const std::map<std::string, std::string> earlier = {{"a.txt", "a0\n"}, {"b.txt", "b0\n"}};
  for (const Case& c : cases) {
    for (const auto& f : files_here()) fs::remove(f.first);
    for (const auto& [name, text] : earlier) write_file(name, text);
    outfile::state().rename_file = logged_rename;
    renames_seen.clear();
    failing_rename = 0;
    outfile::state().open_folder = folder_opens_refused;
    const auto r = run_capture([&] {
      std::unique_ptr<outfile::Group> g;
      if (c.grouped) g = std::make_unique<outfile::Group>();
      for (const char* name : {"b.txt", "a.txt", "c.txt"}) {
        outfile::OutFile f(name);
        f.line(std::string("new ") + name);
        f.close();
      }
      if (g) g->commit();
    });
    EXPECT_EQ(r.message, c.message) << c.what;
    EXPECT_EQ(renames_seen, std::vector<std::string>{}) << c.what;
    expect_files(earlier, c.what);
    EXPECT_TRUE(signals::listed_names().empty()) << c.what;
    outfile::state().open_folder = nullptr;
  }
}

// A commit checks every member's final name before its first rename: a
// final name that became a folder after its file was closed stops the run
// with the whole earlier set (the rename over it would have failed after
// the members before it were renamed).
TEST_F(OutFileTest, ACommitChecksEveryFinalNameBeforeItsFirstRename) {
  write_file("a.txt", "a0\n");
  outfile::state().rename_file = logged_rename;
  renames_seen.clear();
  failing_rename = 0;
  const auto r = run_capture([] {
    outfile::Group g;
    for (const char* name : {"a.txt", "b.txt"}) {
      outfile::OutFile f(name);
      f.line(std::string("new ") + name);
      f.close();
    }
    fs::create_directory("b.txt");
    g.commit();
  });
  EXPECT_EQ(r.message, " error writing file b.txt: " + std::string(std::strerror(EISDIR)) +
                           "; no file completed with it was renamed: \"a.txt\" and \"b.txt\" are as they were\n");
  EXPECT_EQ(renames_seen, std::vector<std::string>{});
  expect_files({{"a.txt", "a0\n"}}, "a member's name made a folder");
  EXPECT_TRUE(fs::is_directory("b.txt"));
  EXPECT_TRUE(signals::listed_names().empty());
}

// What a commit removes of an earlier run's files (names given to
// remove_earlier): a plain file and a link (not what it points to) go,
// after the last rename and before the folder's sync after it, under the
// commit's Hold; a pipe, a folder and a name that is not there are left as
// they are. A commit that fails at a rename removes nothing.
bool old_there_at_last_rename = false, old_there_at_sync = true, held_at_sync = false;
int rename_looking(const char* from, const char* to) {
  old_there_at_last_rename = fs::exists("old.txt");
  return std::rename(from, to);
}
int sync_looking(int fd) {
  old_there_at_sync = fs::exists("old.txt");
  held_at_sync = signals::state().holds.load() > 0;
  return ::fsync(fd);
}
TEST_F(OutFileTest, ACommitRemovesTheEarlierFilesItIsGivenAfterItsRenames) {
  write_file("kept.txt", "pointed to\n");
  write_file("old.txt", "old\n");
  fs::create_symlink("kept.txt", "link.txt");
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  fs::create_directory("dir");
  outfile::state().rename_file = rename_looking;
  outfile::state().sync_folder = sync_looking;
  const auto r = run_capture([] {
    outfile::Group g;
    for (const char* name : {"old.txt", "link.txt", "fifo", "dir", "none"}) g.remove_earlier(name);
    outfile::OutFile a("a.txt");
    a.line("A");
    a.close();
    g.commit();
  });
  EXPECT_FALSE(r.stopped) << r.message;
  EXPECT_TRUE(old_there_at_last_rename);
  EXPECT_FALSE(old_there_at_sync);
  EXPECT_TRUE(held_at_sync);
  EXPECT_FALSE(fs::exists("old.txt"));
  EXPECT_FALSE(fs::is_symlink("link.txt"));
  EXPECT_EQ(read_file("kept.txt"), "pointed to\n");
  EXPECT_TRUE(fs::is_fifo("fifo"));
  EXPECT_TRUE(fs::is_directory("dir"));
  EXPECT_EQ(read_file("a.txt"), "A\n");

  // A rename that fails: the earlier file stays.
  write_file("old.txt", "old\n");
  outfile::state().rename_file = logged_rename;
  renames_seen.clear();
  failing_rename = 1;
  const auto failed = run_capture([] {
    outfile::Group g;
    g.remove_earlier("old.txt");
    outfile::OutFile a("a.txt");
    a.line("A2");
    a.close();
    g.commit();
  });
  EXPECT_TRUE(failed.stopped);
  EXPECT_EQ(read_file("old.txt"), "old\n");
  EXPECT_EQ(read_file("a.txt"), "A\n");
}

// A list of temporaries that is full refuses the next file with words of
// its own, through an output file and through a unit, not those of a run
// out of descriptors.
TEST_F(OutFileTest, AFullListOfTemporariesHasItsOwnMessage) {
  signals::state().limit = 2;
  const std::string full = "more than " + std::to_string(signals::list_capacity) +
                           " result files written at once (the most a run may write at a time)";
  const auto r = run_capture([] {
    outfile::OutFile a("a.txt"), b("b.txt");
    outfile::OutFile c("c.txt");
  });
  EXPECT_EQ(r.message, " cannot create file c.txt: " + full + "\n");
  const auto u = run_capture([] {
    outfile::OutFile a("a.txt"), b("b.txt");
    units::open_unit(30, "u.txt", "w");
  });
  EXPECT_EQ(u.message, " cannot create file u.txt: " + full + "\n");
  signals::state().reset();
  units::state().reset();
  expect_files({}, "a full list");
}

// ---------------------------------------------------------------- whole runs

struct RunCase {
  const char* what;
  std::vector<std::pair<std::string, std::string>> before;  // files present at the start
  std::string steps;                                        // the tool's arguments
  int status;
  std::string out;                                   // standard output of the run
  std::map<std::string, std::string> after;          // every file afterwards
};

TEST(OutFileRuns, WhatARunLeavesBehind) {
  const std::string lines3000 = tool_lines(3000, 40);
  const std::string too_large = " error writing file r.txt: File too large\n";
  const std::vector<RunCase> runs = {
      {"complete, closed", {}, "open 30 r.txt w lines 30 3000 40 close 30", 0, "",
       {{"r.txt", lines3000}}},
      {"complete, left open at the end", {{"r.txt", "earlier\n"}},
       "open 30 r.txt w lines 30 3000 40", 0, "", {{"r.txt", lines3000}}},
      {"stopped while writing", {{"r.txt", "earlier\n"}}, "open 30 r.txt w lines 30 3000 40 stop",
       1, " halted\n", {{"r.txt", "earlier\n"}}},
      {"stopped, no earlier file", {}, "open 30 r.txt w lines 30 3000 40 stop", 1, " halted\n",
       {}},
      {"one file complete, the other not", {{"b.txt", "earlier\n"}},
       "open 30 a.txt w open 31 b.txt w text 30 A text 31 B close 30 stop", 1, " halted\n",
       {{"a.txt", "A\n"}, {"b.txt", "earlier\n"}}},
      // 205,000 bytes against a limit of 100,000: the failure comes when the
      // buffer goes out at the close.
      {"full at the close", {{"r.txt", "earlier\n"}},
       "limit 100000 open 30 r.txt w lines 30 5000 40 close 30", 1, too_large,
       {{"r.txt", "earlier\n"}}},
      // Also with the unit left open for the end of the run to complete.
      {"full at the end of the run", {{"r.txt", "earlier\n"}},
       "limit 100000 open 30 r.txt w lines 30 5000 40", 1, too_large, {{"r.txt", "earlier\n"}}},
      // 3,000,000 bytes in one write against 1,500,000: cut part-way.
      {"full in a large write", {{"r.txt", "earlier\n"}},
       "limit 1500000 open 30 r.txt w block 30 3000000 text 30 never", 1, too_large,
       {{"r.txt", "earlier\n"}}},
      {"missing folder", {}, "open 30 none/r.txt w", 1,
       " cannot create file none/r.txt: No such file or directory\n", {}},
      {"folder not writable", {{"ro/keep.txt", "kept\n"}}, "nobody open 30 ro/r.txt w", 1,
       " cannot create file ro/r.txt: Permission denied\n", {{"ro/keep.txt", "kept\n"}}},
      {"write-protected file", {{"rw/p.txt", "kept\n"}}, "nobody open 30 rw/p.txt w text 30 new",
       1, " cannot create file rw/p.txt: Permission denied\n", {{"rw/p.txt", "kept\n"}}},
      {"file outside the units, left open at the end", {{"c.txt", "earlier\n"}}, "bare c.txt C",
       0, "", {{"c.txt", "C\n"}}},
      {"file outside the units, stopped", {{"c.txt", "earlier\n"}}, "bare c.txt C stop", 1,
       " halted\n", {{"c.txt", "earlier\n"}}},
      {"appended, then stopped", {{"log", "x\n"}}, "open 30 log a text 30 y stop", 1,
       " halted\n", {{"log", "x\ny\n"}}},
  };
  const std::string tool = SDIST_BINARY_DIR "/outfile_tool";
  for (const RunCase& run : runs) {
    TempDir dir;
    // Reachable by user nobody; "ro" read-only, "rw" open to all with a
    // read-only file in it.
    ASSERT_EQ(chmod(".", 0755), 0);
    for (const auto& [name, text] : run.before) {
      const fs::path p(name);
      if (p.has_parent_path()) fs::create_directories(p.parent_path());
      write_file(name, text);
    }
    if (fs::exists("ro")) {
      ASSERT_EQ(chmod("ro", 0555), 0);
    }
    if (fs::exists("rw")) {
      ASSERT_EQ(chmod("rw", 0777), 0);
      ASSERT_EQ(chmod("rw/p.txt", 0444), 0);
    }
    const auto [status, out] = testsupport::run_command(tool + " " + run.steps, tool_out);
    if (fs::exists("ro")) chmod("ro", 0755);  // so that the folder can be removed
    ASSERT_NE(status, -1) << run.what;
    if (out == " cannot run as user nobody\n") {
      // Permissions do not bind the superuser, and this system does not let
      // the run give them up: the case cannot be shown here.
      std::printf("[ SKIPPED CASE ] %s: cannot run as user nobody\n", run.what);
      continue;
    }
    EXPECT_EQ(status, run.status) << run.what;
    EXPECT_EQ(out, run.out) << run.what;
    expect_files(run.after, run.what);
  }
}

// ---------------------------------------------------------------- stopping signals

struct StopSignal {
  const char* name;  // as the tool's steps and the shell's trap name it
  int number;
};
// Every signal that ends a process by default and can be held off, as
// terminals, shells, batch systems, limits and pipes send them.
const StopSignal stop_signals[] = {
    {"HUP", SIGHUP},   {"INT", SIGINT},   {"TERM", SIGTERM}, {"QUIT", SIGQUIT}, {"PIPE", SIGPIPE},
    {"ALRM", SIGALRM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},
    {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF}, {"IO", SIGIO}, {"PWR", SIGPWR}};
// The three a terminal or a shell sends most: tried in every case below,
// the others in a few.
constexpr int common_signals = 3;
// The signals of a program's own failures that kill sends as well (the
// sanitizer takes SIGSEGV, SIGBUS and SIGFPE itself: not tried under it).
const StopSignal sent_faults[] = {
#ifndef __SANITIZE_ADDRESS__
    {"SEGV", SIGSEGV}, {"BUS", SIGBUS}, {"FPE", SIGFPE},
#endif
    {"ABRT", SIGABRT}, {"ILL", SIGILL}};

// The output of a run stopped by the signal: its line alone.
std::string stopped_line(const StopSignal& s, int removed) {
  return testsupport::stopped_line(std::string("SIG") + s.name, s.number, removed) + "\n";
}

// The steps with every "SIG" replaced by the signal's name.
std::string with_signal(std::string steps, const StopSignal& s) {
  for (std::size_t at; (at = steps.find("SIG")) != std::string::npos;) steps.replace(at, 3, s.name);
  return steps;
}

// A run of the tool with the given steps, started with every signal at its
// default action but the ignored ones: its exit status and standard output.
struct ToolRun {
  int status;       // as a shell shows it
  int signal;       // the signal that ended it (0: it exited)
  std::string out;  // its standard output
};
ToolRun run_tool(const std::string& steps, const std::vector<int>& ignored = {}) {
  std::vector<std::string> argv{SDIST_BINARY_DIR "/outfile_tool"};
  std::istringstream in(steps);
  for (std::string w; in >> w;) argv.push_back(w);
  testsupport::Background run = testsupport::start_background(argv, tool_out, ignored);
  ToolRun r;
  r.status = testsupport::wait_background(run, 60);  // a run that hangs is killed
  r.signal = run.signal;
  r.out = read_file(tool_out);
  return r;
}

// The same, its standard output to a file of its own (tool_out may be a
// background run's).
ToolRun run_tool_out(const std::string& steps) {
  std::vector<std::string> argv{SDIST_BINARY_DIR "/outfile_tool"};
  std::istringstream in(steps);
  for (std::string w; in >> w;) argv.push_back(w);
  testsupport::Background run = testsupport::start_background(argv, "second_out.txt");
  ToolRun r;
  r.status = testsupport::wait_background(run, 60);
  r.signal = run.signal;
  r.out = read_file("second_out.txt");
  fs::remove("second_out.txt");
  return r;
}

struct SignalCase {
  const char* what;
  std::map<std::string, std::string> before;  // files present at the start
  std::string steps;                          // the tool's arguments ("SIG": the signal)
  int removed;                                // temporary files the handler removes
  std::map<std::string, std::string> after;   // every file afterwards
  std::string printed = "";                   // the tool's lines before the handler's
};

// The tool run as the case says, with the signal: it ends by the signal,
// after the lines the case prints and the handler's line, and leaves the
// case's files.
void expect_stopped_run(const SignalCase& c, const StopSignal& sig) {
  const std::string what = std::string(c.what) + ", SIG" + sig.name;
  TempDir dir;
  for (const auto& [name, text] : c.before) write_file(name, text);
  const auto [status, signal, out] = run_tool(with_signal(c.steps, sig));
  EXPECT_EQ(signal, sig.number) << what;
  EXPECT_EQ(status, 128 + sig.number) << what;
  EXPECT_EQ(out, c.printed + stopped_line(sig, c.removed)) << what;
  expect_files(c.after, what);
}

TEST(OutFileRuns, StoppedBySignalLeavesNoTemporaryAndTheEarlierFiles) {
  const std::string lines = "lines 30 3000 40 flush 30";
  const std::vector<SignalCase> cases = {
      {"mid-write over an earlier file", {{"r.txt", "earlier\n"}}, "open 30 r.txt w " + lines + " raise SIG", 1,
       {{"r.txt", "earlier\n"}}},
      {"mid-write, no earlier file", {}, "open 30 r.txt w " + lines + " raise SIG", 1, {}},
      {"one file complete, the other not", {{"b.txt", "earlier\n"}},
       "open 30 a.txt w open 31 b.txt w text 30 A text 31 B close 30 raise SIG", 1,
       {{"a.txt", "A\n"}, {"b.txt", "earlier\n"}}},
      {"three files, one outside the units", {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}},
       "open 30 a.txt w open 31 b.txt w bare c.txt C text 30 A " + lines + " raise SIG", 3,
       {{"a.txt", "a\n"}, {"b.txt", "b\n"}, {"c.txt", "c\n"}}},
      {"signal taken on another thread", {{"r.txt", "earlier\n"}},
       "open 30 r.txt w " + lines + " raise_on_thread SIG", 1, {{"r.txt", "earlier\n"}}},
      // Past 4,096 bytes the file goes on in direct blocks of 64 KiB, each
      // written by a thread of its own while the next one fills.
      {"while direct blocks are written", {{"r.txt", "earlier\n"}},
       "direct 4096 65536 open 30 r.txt w block 30 3000000 raise SIG", 1, {{"r.txt", "earlier\n"}}},
      {"appended in place", {{"log", "x\n"}}, "open 30 log a text 30 y flush 30 raise SIG", 0,
       {{"log", "x\ny\n"}}},
      {"nothing open", {{"r.txt", "earlier\n"}}, "raise SIG", 0, {{"r.txt", "earlier\n"}}},
  };
  for (const StopSignal& sig : stop_signals) {
    const bool common = &sig < stop_signals + common_signals;
    for (const SignalCase& c : cases)
      if (common || &c == &cases[0] || &c == &cases[4]) expect_stopped_run(c, sig);
    // A signal ignored when the program starts (nohup, a background job)
    // stays ignored, and one with a handler of its own then (a profiler's
    // SIGPROF) keeps it: the run goes through.
    struct Start {
      const char* what;
      std::vector<int> ignored;
      std::string handle;  // the tool's first steps
      std::string out;
    };
    const Start starts[] = {
        {"ignored at the start", {sig.number}, "", ""},
        {"handled at the start", {}, std::string("handle ") + sig.name + " ",
         std::string(" own handler: SIG") + sig.name + "\n"},
    };
    for (const Start& start : starts) {
      TempDir dir;
      write_file("r.txt", "earlier\n");
      const std::string what = std::string(start.what) + ", SIG" + sig.name;
      const auto [status, signal, out] =
          run_tool(start.handle + "open 30 r.txt w text 30 new raise " + sig.name + " close 30", start.ignored);
      EXPECT_EQ(status, 0) << what;
      EXPECT_EQ(signal, 0) << what;
      EXPECT_EQ(out, start.out) << what;
      expect_files({{"r.txt", "new\n"}}, what);
    }
  }
}

// A group of files stopped by a signal: after its members are closed and
// before the commit, every final name is as it was and their temporaries
// are removed; a signal that comes during the commit, on the committing
// thread (raised, or sent to itself with a fault's code), on another one
// or from another process, waits until every member is renamed and the
// folder synced (the Hold), so the whole new set has its names and no
// temporary is left; an earlier file the commit is to remove is gone too.
// From another thread or process the handler starts while the commit goes
// on, and waits for it. So do the fault signals that kill sends.
TEST(OutFileRuns, SignalLeavesTheWholeEarlierGroupOrTheWholeNewOne) {
  const std::map<std::string, std::string> earlier = {{"a.txt", "a0\n"}, {"b.txt", "b0\n"}};
  const std::map<std::string, std::string> all_new = {{"a.txt", "A\n"}, {"b.txt", "B\n"}};
  const std::string members = "group open 30 a.txt w text 30 A open 31 b.txt w text 31 B close 31 close 30 ";
  const std::string started = " handler started during the commit\n";
  std::map<std::string, std::string> with_old = earlier;
  with_old["old.txt"] = "old\n";
  const std::vector<SignalCase> cases = {
      {"members closed, no commit yet", earlier, members + "raise SIG", 2, earlier},
      {"during the commit, on its thread", earlier, members + "commit_signalled SIG main", 0, all_new,
       " folder synced\n"},
      {"during the commit, on its thread with a fault's code", earlier, members + "commit_signalled SIG coded", 0,
       all_new, " folder synced\n"},
      {"during the commit, from another thread", earlier, members + "commit_signalled SIG thread", 0, all_new,
       started + " folder synced\n"},
      {"during the commit, from another process", earlier, members + "commit_signalled SIG process", 0, all_new,
       started + " folder synced\n"},
      // The removal of an earlier file the run does not write is the
      // commit's too: made under its Hold, before the stop.
      {"during a commit that removes an earlier file", with_old, members + "drop old.txt commit_signalled SIG main", 0,
       all_new, " folder synced\n"},
  };
  for (const StopSignal& sig : stop_signals)
    for (const SignalCase& c : cases) expect_stopped_run(c, sig);
  for (const StopSignal& sig : sent_faults)
    for (const SignalCase& c : cases) expect_stopped_run(c, sig);
}

// The tag of a temporary name after its start: ".<boot>.<pid namespace>"
// of this process (a child's are the same).
std::string boot_and_namespace() {
  return "." + tempfile::boot_tag() + "." + std::to_string(tempfile::pid_namespace());
}

// The temporary file of the tool's first output file (numbered 1, locked).
std::string first_temporary(const testsupport::Background& run, const std::string& name) {
  return name + ".tmp" + std::to_string(run.pid) + ".1." + std::to_string(tempfile::process_start(run.pid)) +
         boot_and_namespace() + ".l." + tempfile::host_tag();
}

TEST(OutFileRuns, KilledFromOutsideWhileWriting) {
  const std::string tool = SDIST_BINARY_DIR "/outfile_tool";
  const std::size_t written = 3000 * 41;  // "lines 30 3000 40": 3,000 lines of 40 and their ends
  for (const StopSignal& sig : stop_signals) {
    const std::string what = std::string("SIG") + sig.name;
    TempDir dir;
    write_file("r.txt", "earlier\n");
    testsupport::Background run = testsupport::start_background(
        {tool, "open", "30", "r.txt", "w", "lines", "30", "3000", "40", "flush", "30", "wait"}, tool_out);
    // The run is mid-write once its temporary holds the lines.
    const std::string temp = first_temporary(run, "r.txt");
    const bool mid_write = testsupport::wait_until([&] {
      struct stat st {};
      return ::stat(temp.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == written;
    });
    EXPECT_TRUE(mid_write) << what;
    ASSERT_EQ(::kill(run.pid, sig.number), 0);
    EXPECT_EQ(testsupport::wait_background(run), 128 + sig.number) << what;
    EXPECT_EQ(run.signal, sig.number) << what;
    EXPECT_EQ(read_file(tool_out), stopped_line(sig, 1)) << what;
    expect_files({{"r.txt", "earlier\n"}}, what);
  }
}

// Of the names in a folder, only the temporaries whose writers are known
// to be gone go: of this boot, one whose name says it was locked ("l") and
// whose lock is free, whatever its host tag, pid namespace and process id
// (a live writer holds its lock; the test's own id with a free lock goes
// too); one not locked ("n") of this pid namespace and host whose process
// has ended, or whose id another process has now (another start). A live
// process's "n" stays (this test's own, its parent's, one whose start
// cannot be told), and so do those whose lock is held (whatever their
// process), those of another boot (another machine, or before a restart)
// or of a boot not known, those not locked of another pid namespace or of
// another host tag (its process id tells nothing here), and every name
// that is not exactly of the pattern (the earlier forms without the host
// or without the boot, an ending more, a host tag with a character no tag
// has, no final name, a number that is not one, a lock neither "l" nor
// "n"), a folder or a link with such a name, and the final names.
TEST(OutFileStale, OnlyTemporariesOfGoneWritersAreRemoved) {
  TempDir dir;
  const ChildProcess gone(Child::gone);
  ASSERT_GT(gone.pid, 0);
  ASSERT_GT(gone.start, 0u) << "/proc shows no start of a process";
  const std::string host = tempfile::host_tag();
  ASSERT_FALSE(host.empty());
  EXPECT_EQ(host.find('.'), std::string::npos) << host;
  const pid_t me = ::getpid(), parent = ::getppid();
  const unsigned long long my_start = tempfile::process_start(me), parent_start = tempfile::process_start(parent);
  ASSERT_GT(my_start, 0u);
  ASSERT_GT(parent_start, 0u);
  ASSERT_NE(::kill(gone.pid, 0), 0);
  struct Name {
    std::string name;
    bool removed;
  };
  const std::string g = std::to_string(gone.pid), gs = std::to_string(gone.start);
  const std::string boot = tempfile::boot_tag();
  ASSERT_EQ(boot.size(), 32u) << boot;
  const unsigned long long ns = tempfile::pid_namespace();
  ASSERT_GT(ns, 0u);
  std::string other_boot = boot;
  other_boot[0] = boot[0] == 'a' ? 'b' : 'a';
  const unsigned long long other_ns = ns + 1;
  const std::vector<Name> plain = {
      {temporary_name("r.txt", gone.pid, 1, gone.start, host), true},
      {temporary_name("sdist", gone.pid, 2, gone.start, host), true},
      {temporary_name("Hinv.txt", gone.pid, 3, 0, host), true},             // its start not read
      {temporary_name("r.txt.tmp5.5.5", gone.pid, 4, gone.start, host), true},  // ".tmp" in the final name
      {temporary_name("r.txt", parent, 1, parent_start + 1, host, boot, ns, 'n'), true},  // the id given again
      {temporary_name("r.txt", me, 2, my_start + 1, host, boot, ns, 'n'), true},
      {temporary_name("r.txt", me, 1, my_start, host, boot, ns, 'n'), false},
      {temporary_name("r.txt", parent, 2, parent_start, host, boot, ns, 'n'), false},
      {temporary_name("r.txt", parent, 3, 0, host, boot, ns, 'n'), false},
      {temporary_name("r.txt", me, 24, my_start, host), true},  // "l" and free: no writer holds it
      {temporary_name("r.txt", gone.pid, 15, gone.start, host, boot, ns, 'n'), true},  // its process tells
      {temporary_name("r.txt", gone.pid, 16, gone.start, host, other_boot), false},
      {temporary_name("r.txt", gone.pid, 17, gone.start, host, "0"), false},
      {temporary_name("r.txt", 1, 18, 1, host, boot, other_ns), true},  // its lock free
      {temporary_name("r.txt", 1, 19, 1, host, boot, other_ns, 'n'), false},
      {temporary_name("r.txt", gone.pid, 20, gone.start, host), false},      // locked below
      {temporary_name("r.txt", 1, 21, 1, host, boot, other_ns), false},      // locked below
      {temporary_name("r.txt", gone.pid, 25, gone.start, "other-host"), false},  // locked below
      {temporary_name("r.txt", gone.pid, 22, gone.start, host, boot, ns, 'x'), false},
      {"r.txt.tmp" + g + ".23." + gs + "." + host, false},  // the form without the boot
      {temporary_name("r.txt", gone.pid, 5, gone.start, "other-host"), true},  // a container's own host name
      {temporary_name("r.txt", gone.pid, 6, gone.start, host + "x"), true},
      {temporary_name("r.txt", gone.pid, 7, gone.start, "x" + host), true},
      {temporary_name("r.txt", gone.pid, 26, gone.start, "other_host", boot, ns, 'n'), false},  // its id tells nothing
      {temporary_name("r.txt", gone.pid, 27, gone.start, "other+host"), false},
      {temporary_name("r.txt", gone.pid, 8, gone.start, host) + ".gz", false},
      {temporary_name("", gone.pid, 9, gone.start, host), false},
      {"r.txt.tmp" + g + ".10", false},
      {"r.txt.tmp" + g + ".x." + gs + "." + host, false},
      {"r.txt.tmp" + g + ".11.." + host, false},
      {"r.txt.tmp" + g + "." + gs + "." + host, false},
      {"r.txt.tmp-" + g + ".12." + gs + "." + host, false},
      {"r.txt", false},
  };
  for (const Name& n : plain) write_file(n.name, n.name + "\n");
  const std::string folder = temporary_name("f", gone.pid, 13, gone.start, host);
  const std::string link = temporary_name("l", gone.pid, 14, gone.start, host);
  fs::create_directory(folder);
  fs::create_symlink("r.txt", link);
  const HeldLock held(temporary_name("r.txt", gone.pid, 20, gone.start, host)),
      held_elsewhere(temporary_name("r.txt", 1, 21, 1, host, boot, other_ns)),
      held_by_another_host(temporary_name("r.txt", gone.pid, 25, gone.start, "other-host"));
  ASSERT_GE(held.fd, 0);
  ASSERT_GE(held_elsewhere.fd, 0);
  ASSERT_GE(held_by_another_host.fd, 0);

  const int removed = static_cast<int>(std::count_if(plain.begin(), plain.end(), [](const Name& n) { return n.removed; }));
  EXPECT_EQ(tempfile::remove_stale_temporaries("."), removed);
  for (const Name& n : plain) EXPECT_EQ(fs::exists(n.name), !n.removed) << n.name;
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(fs::is_symlink(link));
  // Another folder, named.
  fs::create_directory("sub");
  write_file("sub/" + temporary_name("r.txt", gone.pid, 1, gone.start, host), "left\n");
  write_file("sub/" + temporary_name("r.txt", me, 3, my_start, host, boot, ns, 'n'), "live\n");
  EXPECT_EQ(tempfile::remove_stale_temporaries(dir.path() + "/sub"), 1);
  EXPECT_EQ(files_here().count("sub/" + temporary_name("r.txt", me, 3, my_start, host, boot, ns, 'n')), 1u);
}


// Each temporary is judged on its own, however many its writer left: of
// one writer's names, those whose lock is held stay and those whose "l"
// lock is free go, whether the writer's process lives (a live run, its
// process, holds the lock of every temporary it writes: one free is none
// of its own) or is gone; a name not locked ("n") goes when its process
// is gone (ended, a zombie, or another start under its id) unless its lock
// is held, and stays while it lives. The names of one process id with
// two starts are of two writers. A pipe with a temporary's name of a gone
// writer is left alone, and the start does not wait on it.
TEST(OutFileStale, EachTemporaryOfAWriterIsJudgedOnItsOwn) {
  TempDir dir;
  const ChildProcess live(Child::lives), zombie(Child::zombie);
  const ChildProcess gone(Child::gone);
  ASSERT_GT(live.pid, 0);
  ASSERT_GT(live.start, 0u);
  ASSERT_GT(zombie.start, 0u);
  ASSERT_GT(gone.start, 0u);
  ASSERT_NE(read_file("/proc/" + std::to_string(zombie.pid) + "/stat").find(") Z "), std::string::npos);
  const std::string host = tempfile::host_tag(), boot = tempfile::boot_tag();
  const unsigned long long ns = tempfile::pid_namespace();
  struct Name {
    std::string name;
    bool held;     // its lock held by this test
    bool removed;  // what the start does
  };
  auto l = [&](pid_t pid, int k, unsigned long long start) { return temporary_name("r.txt", pid, k, start, host); };
  auto n = [&](pid_t pid, int k, unsigned long long start) {
    return temporary_name("r.txt", pid, k, start, host, boot, ns, 'n');
  };
  const std::vector<Name> names = {
      {l(live.pid, 1, live.start), true, false},
      {l(live.pid, 2, live.start), false, true},
      {l(live.pid, 3, live.start), true, false},
      {n(live.pid, 4, live.start), false, false},
      {n(live.pid, 5, live.start), true, false},
      {n(live.pid, 6, live.start + 1), false, true},  // the id given again
      {n(live.pid, 7, 0), false, false},              // its start not read: the live process may be it
      {n(live.pid, 8, live.start + 1), true, false},
      {l(gone.pid, 1, gone.start), false, true},
      {l(gone.pid, 2, gone.start), true, false},
      {n(gone.pid, 3, gone.start), false, true},
      {n(gone.pid, 4, gone.start), true, false},
      {n(gone.pid, 5, gone.start), false, true},
      {n(zombie.pid, 1, zombie.start), false, true},
      {n(zombie.pid, 2, zombie.start), true, false},
      {l(zombie.pid, 3, zombie.start), false, true},
      {n(zombie.pid, 4, zombie.start), false, true},
  };
  std::vector<std::unique_ptr<HeldLock>> held;
  for (const Name& x : names) {
    write_file(x.name, x.name + "\n");
    if (x.held) {
      held.push_back(std::make_unique<HeldLock>(x.name));
      ASSERT_GE(held.back()->fd, 0) << x.name;
    }
  }
  const std::string pipe_l = l(gone.pid, 6, gone.start), pipe_n = n(gone.pid, 7, gone.start);
  ASSERT_EQ(::mkfifo(pipe_l.c_str(), 0666), 0);
  ASSERT_EQ(::mkfifo(pipe_n.c_str(), 0666), 0);

  const int removed = static_cast<int>(std::count_if(names.begin(), names.end(), [](const Name& x) { return x.removed; }));
  EXPECT_EQ(tempfile::remove_stale_temporaries("."), removed);
  for (const Name& x : names) EXPECT_EQ(fs::exists(x.name), !x.removed) << x.name;
  EXPECT_TRUE(fs::is_fifo(pipe_l));
  EXPECT_TRUE(fs::is_fifo(pipe_n));
}

// A run killed beyond any handler (SIGKILL) mid-write leaves its
// temporary; the next run of a program in that folder removes it at its
// start, and leaves the temporary of a run that still goes on.
TEST(OutFileStale, TheNextRunRemovesWhatAKilledRunLeft) {
  const std::string tool = SDIST_BINARY_DIR "/outfile_tool";
  TempDir dir;
  write_file("r.txt", "earlier\n");
  std::vector<std::string> writing = {tool, "open", "30", "r.txt", "w", "lines", "30", "3000", "40", "flush", "30",
                                      "wait"};
  testsupport::Background killed = testsupport::start_background(writing, tool_out);
  const std::string left = first_temporary(killed, "r.txt");
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(left); }));
  ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
  EXPECT_EQ(testsupport::wait_background(killed, 60), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(left));
  writing[3] = "s.txt";
  testsupport::Background live = testsupport::start_background(writing, "live_out.txt");
  const std::string live_temp = first_temporary(live, "s.txt");
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(live_temp); }));

  const ToolRun next = run_tool("open 31 t.txt w text 31 next close 31");
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(live_temp));
  EXPECT_EQ(read_file("r.txt"), "earlier\n");
  EXPECT_EQ(read_file("t.txt"), "next\n");
  ASSERT_EQ(::kill(live.pid, SIGTERM), 0);
  EXPECT_EQ(testsupport::wait_background(live, 60), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(live_temp));
}

// Why a pid namespace of its own cannot be made here ("" when it can):
// `unshare -p -f --mount-proc` takes the superuser and a kernel that
// allows it.
// The unshare program on the PATH ("" when there is none).
std::string unshare_program() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string d; std::getline(dirs, d, ':');)
    if (!d.empty() && ::access((d + "/unshare").c_str(), X_OK) == 0) return d + "/unshare";
  return "";
}

std::string no_pid_namespace() {
  if (::geteuid() != 0) return "a pid namespace of its own takes the superuser";
  if (unshare_program().empty()) return "no unshare program on the PATH";
  if (std::system((unshare_program() + " -p -f --mount-proc true >/dev/null 2>&1").c_str()) != 0)
    return "the system refuses a pid namespace (unshare -p -f --mount-proc true fails)";
  return "";
}

// The names in the current folder that begin with `prefix`.
std::vector<std::string> names_from(const std::string& prefix) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator("."))
    if (e.path().filename().string().rfind(prefix, 0) == 0) v.push_back(e.path().filename().string());
  return v;
}

// Whether a start could take the lock of file `name` now.
bool lock_free(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  const bool free = ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
  ::close(fd);
  return free;
}

// A run in another pid namespace than the program that starts in its
// folder (a container of the same host name, `unshare -p`), either way
// round, where process ids tell nothing across: the live run's temporary
// stays (its lock is held) and the run ends with its file; a run killed
// beyond any handler (SIGKILL) has its temporary removed by that start (its
// lock is free: its writer is gone).
TEST(OutFileStale, ARunInAnotherPidNamespaceKeepsItsTemporariesWhileItLives) {
  const std::string refused = no_pid_namespace();
  if (!refused.empty()) GTEST_SKIP() << refused;
  const std::string tool = SDIST_BINARY_DIR "/outfile_tool";
  const std::vector<std::string> apart = {unshare_program(), "-p", "-f", "--mount-proc", "--kill-child"};
  const std::size_t written = 3000 * 41;  // "lines 30 3000 40"
  struct Case {
    const char* what;
    bool writer_apart, starter_apart, killed;
  };
  const Case cases[] = {
      {"live writer in a namespace of its own", true, false, false},
      {"live writer here, the start in a namespace of its own", false, true, false},
      {"killed writer in a namespace of its own", true, false, true},
      {"killed writer here, the start in a namespace of its own", false, true, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file("r.txt", "earlier\n");
    std::vector<std::string> writer = {tool, "open", "30", "r.txt", "w", "lines", "30", "3000", "40", "flush", "30",
                                       "until", "go", "close", "30"};
    if (c.writer_apart) writer.insert(writer.begin(), apart.begin(), apart.end());
    testsupport::Background run = testsupport::start_background(writer, "writer_out.txt");
    std::string temp;
    ASSERT_TRUE(testsupport::wait_until([&] {
      const auto names = names_from("r.txt.tmp");
      struct stat st {};
      if (names.size() != 1 || ::stat(names[0].c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != written)
        return false;
      temp = names[0];
      return true;
    })) << c.what;
    if (c.killed) {
      ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
      EXPECT_EQ(testsupport::wait_background(run, 60), 128 + SIGKILL) << c.what;
      // The namespace's processes end as its first one does.
      ASSERT_TRUE(testsupport::wait_until([&] { return lock_free(temp); })) << c.what;
    }
    std::vector<std::string> starter = {tool, "open", "31", "t.txt", "w", "text", "31", "next", "close", "31"};
    if (c.starter_apart) starter.insert(starter.begin(), apart.begin(), apart.end());
    testsupport::Background next = testsupport::start_background(starter, "starter_out.txt");
    EXPECT_EQ(testsupport::wait_background(next, 60), 0) << c.what << ": " << read_file("starter_out.txt");
    EXPECT_EQ(read_file("t.txt"), "next\n") << c.what;
    EXPECT_EQ(fs::exists(temp), !c.killed) << c.what << ": " << temp;
    if (!c.killed) {
      write_file("go", "");
      EXPECT_EQ(testsupport::wait_background(run, 60), 0) << c.what << ": " << read_file("writer_out.txt");
      const std::string r = read_file("r.txt");
      EXPECT_EQ(r.size(), written) << c.what;
      EXPECT_EQ(r.substr(0, 2), "1:") << c.what;
    } else {
      EXPECT_EQ(read_file("r.txt"), "earlier\n") << c.what;
    }
    EXPECT_TRUE(names_from("r.txt.tmp").empty()) << c.what;
  }
}

// A run killed beyond any handler whose parent has not reaped it yet (a
// zombie: its id still taken, its start still shown) holds no descriptor,
// so its lock is free: the next start removes its temporary.
TEST(OutFileStale, AKilledWriterNotYetReapedHasItsTemporaryRemoved) {
  const std::string tool = SDIST_BINARY_DIR "/outfile_tool";
  TempDir dir;
  write_file("r.txt", "earlier\n");
  testsupport::Background killed = testsupport::start_background(
      {tool, "open", "30", "r.txt", "w", "lines", "30", "3000", "40", "flush", "30", "wait"}, tool_out);
  const std::string left = first_temporary(killed, "r.txt");
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(left); }));
  ASSERT_EQ(::kill(killed.pid, SIGKILL), 0);
  siginfo_t info {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(killed.pid), &info, WEXITED | WNOWAIT), 0);
  const std::string stat = read_file("/proc/" + std::to_string(killed.pid) + "/stat");
  ASSERT_NE(stat.find(") Z "), std::string::npos) << stat;
  const ToolRun next = run_tool("open 31 t.txt w text 31 next close 31");
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(testsupport::wait_background(killed, 60), 128 + SIGKILL);
  expect_files({{"r.txt", "earlier\n"}, {"t.txt", "next\n"}}, "after the zombie");
}

// Why a host name of its own cannot be given to a program here ("" when it
// can): `unshare --uts` takes the superuser and a kernel that allows it.
std::string no_uts_namespace() {
  if (::geteuid() != 0) return "a host name of its own takes the superuser";
  if (unshare_program().empty()) return "no unshare program on the PATH";
  if (std::system((unshare_program() + " --uts sh -c 'hostname sdist-other' >/dev/null 2>&1").c_str()) != 0)
    return "the system refuses a host name of its own (unshare --uts fails)";
  return "";
}

// The tool's arguments run under the host name "sdist-other" (a container's
// own, on this kernel), in this pid namespace.
std::vector<std::string> under_another_host(const std::vector<std::string>& tool_args) {
  std::vector<std::string> argv = {unshare_program(), "--uts", "sh", "-c", "hostname sdist-other && exec \"$0\" \"$@\"",
                                   SDIST_BINARY_DIR "/outfile_tool"};
  argv.insert(argv.end(), tool_args.begin(), tool_args.end());
  return argv;
}

// A run under another host name on this kernel (`unshare --uts`), killed
// beyond any handler, has its temporary removed by the next start here:
// its lock is free, whatever its host tag. A live one's stays (its lock is
// held), and the run ends with its file.
TEST(OutFileStale, ARunWithAnotherHostNameOnThisKernelKeepsItsTemporariesOnlyWhileItLives) {
  const std::string refused = no_uts_namespace();
  if (!refused.empty()) GTEST_SKIP() << refused;
  const std::size_t written = 3000 * 41;  // "lines 30 3000 40"
  for (const bool killed : {false, true}) {
    const std::string what = killed ? "killed" : "live";
    TempDir dir;
    write_file("r.txt", "earlier\n");
    testsupport::Background run = testsupport::start_background(
        under_another_host({"open", "30", "r.txt", "w", "lines", "30", "3000", "40", "flush", "30", "until", "go",
                            "close", "30"}),
        "writer_out.txt");
    std::string temp;
    ASSERT_TRUE(testsupport::wait_until([&] {
      const auto names = names_from("r.txt.tmp");
      struct stat st {};
      if (names.size() != 1 || ::stat(names[0].c_str(), &st) != 0 || static_cast<std::size_t>(st.st_size) != written)
        return false;
      temp = names[0];
      return true;
    })) << what;
    EXPECT_TRUE(temp.ends_with(".l.sdist-other")) << temp;
    if (killed) {
      ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
      EXPECT_EQ(testsupport::wait_background(run, 60), 128 + SIGKILL) << what;
    }
    const ToolRun next = run_tool("open 31 t.txt w text 31 next close 31");
    EXPECT_EQ(next.status, 0) << what << ": " << next.out;
    EXPECT_EQ(fs::exists(temp), !killed) << what << ": " << temp;
    if (!killed) {
      write_file("go", "");
      EXPECT_EQ(testsupport::wait_background(run, 60), 0) << what << ": " << read_file("writer_out.txt");
      EXPECT_EQ(read_file("r.txt").size(), written) << what;
    } else {
      EXPECT_EQ(read_file("r.txt"), "earlier\n") << what;
    }
    EXPECT_TRUE(names_from("r.txt.tmp").empty()) << what;
  }
}

// ---------------------------------------------------------------- the set's lock

// The host's name as the lock file's line gives it.
std::string host_name() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  return host;
}

// What a second run that holds `stem` of `folder` in a child of the test
// meets: " " when it holds it (and gives it back), else its stop's text.
std::string second_hold(const std::string& folder, const std::string& stem) {
  write_file("no_input", "");
  const testsupport::ChildRun r = testsupport::run_child(
      [&] {
        const auto h = run_capture([&] { outfile::hold_set(folder, stem); });
        if (!h.stopped) outfile::release_set();
        std::fputs(h.stopped ? h.message.c_str() : " ", stdout);
        std::fflush(stdout);
        ::_exit(0);
      },
      "no_input");
  return r.out;
}

// One run at a time holds a set of a folder: while this process holds set
// "s" of the working folder, a second run that would hold it stops, naming
// this one (its program, process id and host) and the lock file; the same
// set of another folder and another set of this one are not held. The
// second run, a child made by fork that shares the lock, does not take
// the first's file away. Given back, the lock file is gone, and the next
// run holds the set. A stem too long for an entry of its own gives a lock
// file under a name that fits.
TEST(OutFileSet, OneRunAtATimeHoldsASetOfAFolder) {
  TempDir dir;
  outfile::state().reset();
  fs::create_directory("sub");
  outfile::hold_set(".", "s");
  const std::string line = "outfile_test " + std::to_string(::getpid()) + " " + host_name() + "\n";
  EXPECT_EQ(read_file(".s.lock"), line);
  EXPECT_EQ(second_hold(".", "s"),
            " another run is writing these results in this folder: outfile_test (process " +
                std::to_string(::getpid()) + " on host " + host_name() +
                ") holds their lock \".s.lock\" (one run at a time writes a set of results in a folder)\n");
  EXPECT_EQ(second_hold("sub", "s"), " ");
  EXPECT_EQ(second_hold(".", "t"), " ");
  EXPECT_EQ(read_file(".s.lock"), line);
  EXPECT_FALSE(fs::exists("sub/.s.lock"));
  EXPECT_FALSE(fs::exists(".t.lock"));
  outfile::release_set();
  EXPECT_FALSE(fs::exists(".s.lock"));
  EXPECT_EQ(second_hold(".", "s"), " ");
  EXPECT_FALSE(fs::exists(".s.lock"));

  const long longest = ::pathconf(".", _PC_NAME_MAX);
  outfile::hold_set(".", std::string(static_cast<std::size_t>(longest), 'x'));
  const std::vector<std::string> hidden = names_from(".x");
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_LE(static_cast<long>(hidden[0].size()), longest);
  EXPECT_TRUE(hidden[0].ends_with(".lock")) << hidden[0];
  EXPECT_NE(second_hold(".", std::string(static_cast<std::size_t>(longest), 'x')), " ");
  outfile::state().reset();
  EXPECT_TRUE(names_from(".x").empty());
}

// The lock decides, not its file: while a run holds its set, a second run
// of the set stops at its start, naming it; killed beyond any handler, the
// run leaves its lock file, with its line, and the next run takes the set
// over (and removes the file at its end). A run stopped by a signal removes
// the file (the stop's line counts only temporaries), as a run that ends
// does. A holder under another host name on this kernel (`unshare --uts`,
// where the system allows it) is named with that host.
TEST(OutFileSet, TheLockNotItsFileDecides) {
  const std::string tool = SDIST_BINARY_DIR "/outfile_tool";
  TempDir dir;
  // The lock file's text ("" while there is none).
  auto lock_text = [] { return fs::exists(".s.lock") ? read_file(".s.lock") : std::string(); };
  auto holder_line = [](pid_t pid, const std::string& host) {
    return "outfile_tool " + std::to_string(pid) + " " + host + "\n";
  };
  auto refusal = [](pid_t pid, const std::string& host) {
    return " another run is writing these results in this folder: outfile_tool (process " + std::to_string(pid) +
           " on host " + host + ") holds their lock \".s.lock\" (one run at a time writes a set of results in a folder)\n";
  };
  testsupport::Background held = testsupport::start_background({tool, "hold", ".", "s", "wait"}, tool_out);
  const pid_t held_pid = held.pid;
  ASSERT_TRUE(testsupport::wait_until([&] { return lock_text() == holder_line(held_pid, host_name()); }));
  const ToolRun second = run_tool_out("hold . s open 30 r.txt w text 30 second close 30");
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, refusal(held_pid, host_name()));
  EXPECT_FALSE(fs::exists("r.txt"));
  ASSERT_EQ(::kill(held.pid, SIGKILL), 0);
  EXPECT_EQ(testsupport::wait_background(held, 60), 128 + SIGKILL);
  EXPECT_EQ(read_file(".s.lock"), holder_line(held_pid, host_name()));
  const ToolRun next = run_tool_out("hold . s open 30 r.txt w text 30 next close 30");
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(read_file("r.txt"), "next\n");
  EXPECT_FALSE(fs::exists(".s.lock"));

  const ToolRun stopped = run_tool_out("hold . s open 30 r.txt w text 30 third raise TERM");
  EXPECT_EQ(stopped.signal, SIGTERM);
  EXPECT_EQ(stopped.out, testsupport::stopped_line("SIGTERM", SIGTERM, 1) + "\n");
  EXPECT_FALSE(fs::exists(".s.lock"));
  EXPECT_EQ(read_file("r.txt"), "next\n");

  if (!no_uts_namespace().empty()) return;
  testsupport::Background elsewhere = testsupport::start_background(under_another_host({"hold", ".", "s", "wait"}), tool_out);
  const pid_t elsewhere_pid = elsewhere.pid;
  ASSERT_TRUE(testsupport::wait_until([&] { return lock_text() == holder_line(elsewhere_pid, "sdist-other"); }));
  EXPECT_EQ(run_tool_out("hold . s").out, refusal(elsewhere_pid, "sdist-other"));
  ASSERT_EQ(::kill(elsewhere.pid, SIGTERM), 0);
  EXPECT_EQ(testsupport::wait_background(elsewhere, 60), 128 + SIGTERM);
  EXPECT_FALSE(fs::exists(".s.lock"));
}

// A file written and renamed over and over, stopped at moments spread
// over a few milliseconds: whatever it was doing (creating the temporary,
// writing, renaming, syncing the folder), no temporary is left and the
// final name holds a whole file, the earlier one or a round's.
TEST(OutFileRuns, StoppedAtAnyMomentOfOpenWriteRename) {
  for (int k = 0; k < 30; ++k) {
    const StopSignal& sig = stop_signals[k % std::size(stop_signals)];
    const std::string what = std::string("SIG") + sig.name + " after " + std::to_string(k * 200) + " us";
    TempDir dir;
    write_file("r.txt", "earlier\n");
    testsupport::Background run = testsupport::start_background(
        {SDIST_BINARY_DIR "/outfile_tool", "cycle", "30", "r.txt", "100000000"}, tool_out);
    // From its first round on, the run has its handlers.
    ASSERT_TRUE(testsupport::wait_until([] { return read_file("r.txt") != "earlier\n"; })) << what;
    std::this_thread::sleep_for(std::chrono::microseconds(k * 200));
    ASSERT_EQ(::kill(run.pid, sig.number), 0);
    EXPECT_EQ(testsupport::wait_background(run), 128 + sig.number) << what;
    EXPECT_EQ(run.signal, sig.number) << what;
    const std::string out = read_file(tool_out);
    EXPECT_TRUE(out == stopped_line(sig, 0) || out == stopped_line(sig, 1)) << what << ": " << out;
    const auto after = files_here();
    ASSERT_EQ(after.size(), 1u) << what << ": " << after.rbegin()->first;
    const std::string& text = after.begin()->second;
    const bool whole = text == "earlier\n" ||
                       (text.size() >= 2 && text.back() == '\n' &&
                        text.find_first_not_of("0123456789") == text.size() - 1);
    EXPECT_TRUE(whole) << what << ": \"" << text << "\"";
  }
}

// A program that fails on its own (a failed check aborts it, a fault)
// while it writes removes its temporaries as a stopping signal does and
// ends by the signal of its failure. Under the address sanitizer, which
// takes the faults itself, only the abort is tried.
TEST(OutFileRuns, AFailureOfTheProgramItselfLeavesNoTemporary) {
  struct Failure {
    const char* step;
    StopSignal sig;
  };
  std::vector<Failure> failures = {{"abort", {"ABRT", SIGABRT}}};
#ifndef __SANITIZE_ADDRESS__
  failures.push_back({"fault", {"SEGV", SIGSEGV}});
#endif
  for (const Failure& f : failures) {
    TempDir dir;
    write_file("r.txt", "earlier\n");
    const auto [status, signal, out] = run_tool(std::string("open 30 r.txt w lines 30 3000 40 flush 30 ") + f.step);
    EXPECT_EQ(signal, f.sig.number) << f.step;
    EXPECT_EQ(status, 128 + f.sig.number) << f.step;
    EXPECT_EQ(out, stopped_line(f.sig, 1)) << f.step;
    expect_files({{"r.txt", "earlier\n"}}, f.step);
  }
}

// A thread printing without end when the signal comes: every line before
// the handler's is whole, and the handler's is the last.
TEST(OutFileRuns, TheStopLineIsTheLastLine) {
  for (const StopSignal& sig : {stop_signals[0], stop_signals[2]}) {
    const std::string what = std::string("SIG") + sig.name;
    TempDir dir;
    testsupport::Background run = testsupport::start_background(
        {SDIST_BINARY_DIR "/outfile_tool", "open", "30", "r.txt", "w", "text", "30", "x", "flush", "30", "chatter",
         "wait"},
        tool_out);
    ASSERT_TRUE(testsupport::wait_until([] {
      struct stat st {};
      return ::stat(tool_out, &st) == 0 && st.st_size > 100000;
    })) << what;
    ASSERT_EQ(::kill(run.pid, sig.number), 0);
    EXPECT_EQ(testsupport::wait_background(run), 128 + sig.number) << what;
    const std::vector<std::string> lines = testsupport::lines_of(read_file(tool_out));
    ASSERT_GE(lines.size(), 2u) << what;
    EXPECT_EQ(lines.back(), testsupport::stopped_line(std::string("SIG") + sig.name, sig.number, 1)) << what;
    for (std::size_t k = 0; k + 1 < lines.size(); ++k)
      ASSERT_EQ(lines[k], "chatter line " + std::to_string(k + 1)) << what;
    expect_files({}, what);
  }
}

TEST(OutFileRuns, ASecondSignalChangesNothing) {
  const std::string tool = SDIST_BINARY_DIR "/outfile_tool";
  TempDir dir;
  write_file("r.txt", "earlier\n");
  testsupport::Background run = testsupport::start_background(
      {tool, "open", "30", "r.txt", "w", "text", "30", "new", "flush", "30", "wait"}, tool_out);
  const std::string temp = first_temporary(run, "r.txt");
  ASSERT_TRUE(testsupport::wait_until([&] {
    struct stat st {};
    return ::stat(temp.c_str(), &st) == 0 && st.st_size == 4;
  }));
  // Both at once: whichever is taken first ends the run, alone.
  ASSERT_EQ(::kill(run.pid, SIGTERM), 0);
  ASSERT_EQ(::kill(run.pid, SIGINT), 0);
  const int status = testsupport::wait_background(run);
  const std::string out = read_file(tool_out);
  if (status == 128 + SIGTERM) {
    EXPECT_EQ(out, stopped_line(stop_signals[2], 1));
  } else {
    EXPECT_EQ(status, 128 + SIGINT);
    EXPECT_EQ(out, stopped_line(stop_signals[1], 1));
  }
  expect_files({{"r.txt", "earlier\n"}}, "two signals");
}

}  // namespace
