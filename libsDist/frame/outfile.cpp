// A result file: its checks of a final name, its open under a temporary
// name, its buffered writes and the work written behind it, its finish and
// its rename over the final name.
#include "frame/outfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "frame/runtime.h"
#include "frame/threads.h"
#include "frame/signals.h"
#include "frame/tempfile.h"
#include "frame/outfile_inner.h"

namespace outfile {

namespace {

// Size of the write buffer of each open file, and the size it starts at:
// it doubles as the file grows (OutFile::widen), so that a small file
// takes no more.
constexpr std::size_t buffer_size = std::size_t{1} << 20;
constexpr std::size_t first_buffer_size = std::size_t{64} << 10;

}  // namespace

namespace detail {

// Writes everything or returns the error number; never stops.
int write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min(n, max_write));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return ENOSPC;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

// Sets or clears O_DIRECT on fd; false when the file system refuses it.
bool set_direct(int fd, bool on) {
#ifdef O_DIRECT
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
#else
  (void)fd;
  return !on;
#endif
}

// The folder of a path.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A descriptor on a folder, for the sync of its entries (-1 with errno set
// when it cannot be opened; State::open_folder in its place when a test
// set one).
int open_folder(const std::string& folder) {
  if (int (*const own)(const char*) = state().open_folder) return own(folder.c_str());
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The longest entry the file system of `folder` takes (NAME_MAX where it
// does not say).
long name_max_of(const std::string& folder) {
  errno = 0;
  const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return n > 0 ? n : NAME_MAX;
}

// ENAMETOOLONG when `path` is longer than a path may be, or its last entry
// longer than its folder takes; else 0.
int length_error(const std::string& path) {
  if (path.size() >= PATH_MAX) return ENAMETOOLONG;
  const std::size_t slash = path.rfind('/');
  const std::size_t entry = slash == std::string::npos ? path.size() : path.size() - slash - 1;
  return static_cast<long>(entry) > name_max_of(folder_of(path)) ? ENAMETOOLONG : 0;
}

// Whether a rename can make `target` a final name now (0), or why not: its
// length, its folder (there, a folder, writable), the name a folder.
int target_error(const std::string& target) {
  if (target.empty()) return ENOENT;
  if (const int e = length_error(target)) return e;
  const std::string folder = folder_of(target);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
  return 0;
}

}  // namespace detail

using detail::folder_of;
using detail::folder_sync_error;
using detail::length_error;
using detail::open_folder;
using detail::set_direct;
using detail::target_error;
using detail::write_all;

State& state() { return runtime::instance<State>(); }

void close_all() {
  while (!state().open.empty()) state().open.front()->close();
}

void remove_earlier(const std::string& name) {
  struct stat sb {};
  if (::lstat(name.c_str(), &sb) != 0 || !(S_ISREG(sb.st_mode) || S_ISLNK(sb.st_mode))) return;
  if (::unlink(name.c_str()) != 0 && errno != ENOENT)
    runtime::stop("cannot remove the earlier file", name + ":", std::strerror(errno));
}

// ---------------------------------------------------------------- final names

int final_name_error(const std::string& name) {
  if (name.empty()) return ENOENT;
  if (name.size() >= PATH_MAX) return ENAMETOOLONG;
  struct stat st {};
  const bool exists = ::stat(name.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  // A device or a pipe is written in place: its name is never taken.
  if (exists && !S_ISREG(st.st_mode)) return 0;
  if (exists && ::access(name.c_str(), W_OK) != 0) return errno;
  // Through a symbolic link, the file it points to is what is replaced.
  std::string target = name;
  struct stat lst {};
  if (exists && ::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* real = ::realpath(name.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  return target_error(target);
}

void check_final_names(const std::vector<std::string>& names) {
  for (const std::string& name : names)
    if (const int e = final_name_error(name)) runtime::stop("cannot create file", name + ":", open_error(e));
}

std::string open_error(int err) {
  if (err == signals::list_full)
    return "more than " + std::to_string(signals::list_capacity) +
           " result files written at once (the most a run may write at a time)";
  return std::strerror(err);
}

void discard_all() {
  std::vector<OutFile*> files = state().open;
  for (auto it = files.rbegin(); it != files.rend(); ++it) (*it)->discard();
  state().open.clear();
  while (Group* g = state().group) g->discard();
}

void State::reset() {
  discard_all();
  release_set();
  ungrouped = 0;
  tempfile::state().reset();
  failures = 0;
  direct_from = State{}.direct_from;
  direct_block = State{}.direct_block;
  sync_file = State{}.sync_file;
  sync_folder = State{}.sync_folder;
  rename_file = State{}.rename_file;
  open_folder = State{}.open_folder;
}

OutFile::OutFile() = default;
OutFile::OutFile(const std::string& name, Mode mode) { create(name, mode); }

OutFile::~OutFile() { discard(); }

bool OutFile::open(const std::string& name, Mode mode) {
  close();
  name_ = name;
  temp_.remove();
  target_.clear();
  in_place_ = false;
  appended_ = false;
  sync_when_finished_ = false;
  finished_ = false;
  used_ = 0;
  out_ = 0;
  pages_.restart();
  direct_tried_ = false;
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  int fd = -1;
  if (mode == Mode::append) {
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    in_place_ = appended_ = true;
  } else {
    struct stat st {};
    const bool exists = ::stat(name.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return false;
    }
    if (exists && !S_ISREG(st.st_mode)) {
      // A device or a pipe cannot be replaced: it is written as it is.
      fd = ::open(name.c_str(), O_WRONLY | O_CLOEXEC);
      in_place_ = true;
    } else {
      // A file the user made read-only stays protected, as it would be
      // when written in place.
      if (exists && ::access(name.c_str(), W_OK) != 0) return false;
      target_ = name;
      // Through a symbolic link the file it points to is replaced, not the
      // link.
      struct stat lst {};
      if (exists && ::lstat(name.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        if (char* real = ::realpath(name.c_str(), nullptr)) {
          target_ = real;
          std::free(real);
        }
      }
      // A final name that no rename could take stops the run now, before
      // any file of it is renamed (the temporary itself would fit under a
      // short name of its own).
      if (const int e = length_error(target_)) {
        errno = e;
        return false;
      }
      fd = temp_.create_for(target_);
      // The new file keeps the permissions of the one it replaces.
      if (fd >= 0 && exists) (void)::fchmod(fd, st.st_mode & 07777);
    }
  }
  if (fd < 0) return false;
  if (in_place_) {
    struct stat st {};
    sync_when_finished_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  } else {
    sync_when_finished_ = true;
  }
  fd_ = fd;
  size_ = first_buffer_size;
  buf_.reset(new char[size_]);
  state().open.push_back(this);
  return true;
}

void OutFile::create(const std::string& name, Mode mode) {
  if (!open(name, mode)) runtime::stop("cannot create file", name + ":", open_error(errno));
}

namespace {
// A failure to write met by the work of write_behind, carried to the wait.
struct behind_failure {
  int err;
};
}  // namespace

void OutFile::fail(int err) { fail(err, ""); }

void OutFile::fail(int err, const std::string& tail) {
  State& s = state();
  // On the work's own thread the file is left as it is for the wait.
  if (behind_id_ == std::this_thread::get_id()) {
    behind_failed_.store(++s.failures);
    throw behind_failure{err};
  }
  // The number of this failure: that of the work's, when the wait met it.
  unsigned long mine = behind_failed_.exchange(0);
  if (mine == 0) mine = ++s.failures;
  discard();
  // A work on another file that failed before (a file-size limit passed
  // first by a file written behind, then by this one): the stop names that
  // file, through its wait.
  OutFile* first = nullptr;
  for (OutFile* f : s.open) {
    const unsigned long at = f->behind_failed_.load();
    if (at != 0 && at < mine && (!first || at < first->behind_failed_.load())) first = f;
  }
  if (first) first->wait_behind();
  runtime::stop_text(" error writing file " + name_ + ": " + std::strerror(err) + tail + "\n");
}

void OutFile::write_behind(std::function<void()> work) {
  wait_behind();
  if (fd_ < 0) fail(EBADF);
  behind_stop_ = nullptr;
  behind_failed_.store(0);
  // Work written behind is a large file's: the buffer is taken at its full
  // size here, on the calling thread, rather than doubled on the work's
  // thread, where each of its sizes in turn would be a fresh mapping with
  // its pages faulted in, wherever the C library maps such blocks alone;
  // one block of a known size, so what the run holds does not depend on
  // when the work's thread runs.
  widen(buffer_size - std::min(used_, buffer_size));
  // Without a thread of its own the work is done here and now, its end kept
  // for the wait as on a thread.
  behind_ = threads::start_or_run([this, work = std::move(work)] {
    behind_id_ = std::this_thread::get_id();
    try {
      work();
      spill();
    } catch (...) {
      behind_stop_ = std::current_exception();
    }
    behind_id_ = std::thread::id();
  });
}

void OutFile::wait_behind() {
  if (behind_.joinable()) behind_.join();
  if (!behind_stop_) return;
  std::exception_ptr e = std::move(behind_stop_);
  behind_stop_ = nullptr;
  try {
    std::rethrow_exception(e);
  } catch (const behind_failure& f) {
    fail(f.err);
  } catch (...) {
    discard();
    throw;
  }
}

void OutFile::write_out(const char* p, std::size_t n) {
  if (fd_ < 0) fail(EBADF);
  const State& s = state();
  if (!direct_ && !direct_tried_ && !in_place_ && s.direct_from > 0 && out_ + n >= s.direct_from) {
    direct_tried_ = true;
    direct_ = std::make_unique<direct_out>(fd_, out_, s.direct_block);
#ifdef SYNC_FILE_RANGE_WRITE
    // What went through the page cache so far starts for the disk now,
    // beside the direct writes, rather than all at the sync that completes
    // the file. A hint: nothing depends on it taking effect.
    (void)::sync_file_range(fd_, 0, static_cast<off_t>(out_), SYNC_FILE_RANGE_WRITE);
#endif
  }
  out_ += n;
  if (direct_) {
    const int e = direct_->put(p, n);
    if (e == 0) return;
    if (e > 0) fail(e);
    // Refused: what the blocks hold goes out, and the file stays buffered.
    if (const int d = direct_->drain()) fail(d);
    direct_.reset();
  }
  if (const int err = write_all(fd_, p, n)) fail(err);
  pages_.written(fd_, static_cast<std::int64_t>(out_));
}

bool OutFile::widen(std::size_t n) {
  // The size the doublings come to, taken in one step: each size between
  // would be a block of its own, with its pages touched by the copy.
  std::size_t bigger = size_;
  while (n > bigger - used_ && bigger < buffer_size) bigger = std::min(2 * bigger, buffer_size);
  if (bigger == size_) return false;
  std::unique_ptr<char[]> b(new char[bigger]);
  std::memcpy(b.get(), buf_.get(), used_);
  buf_ = std::move(b);
  size_ = bigger;
  return true;
}

void OutFile::spill() {
  if (used_ == 0) return;
  write_out(buf_.get(), used_);
  used_ = 0;
}

void OutFile::settle() {
  spill();
  if (direct_)
    if (const int e = direct_->drain()) fail(e);
}

void OutFile::stop_direct() noexcept {
  if (!direct_) return;
  (void)direct_->wait();
  if (direct_->direct && fd_ >= 0) (void)set_direct(fd_, false);
  direct_.reset();
}

void OutFile::write(std::string_view text) {
  if (fd_ < 0) fail(EBADF);
  if (text.size() > size_ - used_) widen(text.size());
  if (text.size() <= size_ - used_) {
    std::memcpy(buf_.get() + used_, text.data(), text.size());
    used_ += text.size();
    return;
  }
  spill();
  if (text.size() >= size_) {
    write_out(text.data(), text.size());
  } else {
    std::memcpy(buf_.get(), text.data(), text.size());
    used_ = text.size();
  }
}

void OutFile::put(char c) {
  if (used_ == size_ && !widen(1)) spill();
  if (fd_ < 0) fail(EBADF);
  buf_[used_++] = c;
}

char* OutFile::reserve(std::size_t n) {
  if (fd_ < 0) fail(EBADF);
  if (n > size_ - used_) widen(n);
  if (n > size_ - used_) {
    spill();
    if (n > size_) {
      buf_.reset(new char[n]);
      size_ = n;
    }
  }
  return buf_.get() + used_;
}

void OutFile::add(std::size_t k) { used_ += std::min(k, size_ - used_); }

void OutFile::flush() { settle(); }

void OutFile::restart() {
  wait_behind();
  if (fd_ < 0) return;
  if (in_place_) {
    flush();
    return;
  }
  used_ = 0;
  stop_direct();
  out_ = 0;
  pages_.restart();
  direct_tried_ = false;
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail(errno);
}

void OutFile::finish() {
  wait_behind();
  if (fd_ < 0) return;
  settle();
  stop_direct();
  // Every byte on disk, those of the direct blocks too (a direct write
  // leaves the file's size and its place on the disk to the journal, and
  // the bytes may still be in the disk's cache).
  if (sync_when_finished_ && state().sync_file(fd_) != 0) fail(errno);
  const int fd = fd_;
  fd_ = -1;
  finished_ = true;
  buf_.reset();
  size_ = used_ = 0;
  // A temporary keeps its lock until its rename or removal (a group's
  // commit may come much later).
  if ((in_place_ ? ::close(fd) : temp_.close()) != 0) fail(errno);
}

void OutFile::close() {
  finish();
  if (!finished_) return;
  if (!in_place_ && state().group && state().ungrouped == 0) {
    // The group renames it at its commit; its temporary stays listed.
    state().group->take({name_, target_, std::move(temp_)});
    finished_ = false;
    forget();
    return;
  }
  finished_ = false;
  if (!in_place_) {
    // The folder is opened first: one that cannot be (no descriptor left)
    // leaves the earlier file as it was, rather than a new one whose entry
    // is not on disk. Its entries go on disk under the rename's Hold: a
    // stopping signal that comes meanwhile is taken once they are.
    tempfile::TempFile::Then sync;
    sync.fd = open_folder(folder_of(target_));
    if (sync.fd < 0) fail(errno, " (its folder could not be opened to put its entry on disk; the final name is as it was)");
    sync.call = state().sync_folder;
    if (temp_.rename_to(target_, &sync) != 0) {
      const int e = errno;
      ::close(sync.fd);
      fail(e);
    }
    // The file has its name: a failure below leaves it there.
    int e = folder_sync_error(sync.err);
    if (::close(sync.fd) != 0 && e == 0) e = errno;
    if (e != 0) fail(e);
  }
  forget();
}

void OutFile::discard() {
  const int err = errno;
  if (behind_.joinable()) behind_.join();
  behind_stop_ = nullptr;  // the work's outcome no longer matters
  behind_failed_.store(0);
  stop_direct();
  if (fd_ >= 0) {
    // What was meant for a file written in place goes out as far as it can.
    if (in_place_) {
      if (used_ > 0) (void)write_all(fd_, buf_.get(), used_);
      ::close(fd_);
    }
    fd_ = -1;
  }
  temp_.remove();
  finished_ = false;
  buf_.reset();
  size_ = used_ = 0;
  forget();
  errno = err;
}

std::string OutFile::temp_name() const {
  if (in_place_) return fd_ >= 0 || finished_ ? name_ : std::string();
  return temp_.name();
}

void OutFile::forget() {
  auto& v = state().open;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

}  // namespace outfile
