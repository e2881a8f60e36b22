#include "frame/outfile.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "frame/runtime.h"

namespace outfile {

namespace {

// Size of the write buffer of each open file.
constexpr std::size_t buffer_size = std::size_t{1} << 20;
// Largest single write call.
constexpr std::size_t max_write = std::size_t{1} << 30;

// Creates a new file next to target, under a name no other file has, and
// returns its descriptor (-1 with errno set on failure).
int create_temp(const std::string& target, std::string& temp) {
  const std::size_t slash = target.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  for (int tries = 0; tries < 1000; ++tries) {
    const std::string suffix =
        ".tmp" + std::to_string(::getpid()) + "." + std::to_string(++state().counter);
    // A final name near the longest a folder entry may have gets a short
    // temporary name of its own in the same folder.
    std::string t = target.size() - base + suffix.size() <= NAME_MAX
                        ? target + suffix
                        : target.substr(0, base) + "sdist" + suffix;
    const int fd = ::open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp = std::move(t);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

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

}  // namespace

State& state() {
  // Never destroyed: files still open at exit unregister themselves from it.
  static State* s = new State;
  return *s;
}

void close_all() {
  while (!state().open.empty()) state().open.front()->close();
}

void discard_all() {
  std::vector<OutFile*> files = state().open;
  for (auto it = files.rbegin(); it != files.rend(); ++it) (*it)->discard();
  state().open.clear();
}

void State::reset() {
  discard_all();
  counter = 0;
}

OutFile::OutFile(const std::string& name, Mode mode) { create(name, mode); }

OutFile::~OutFile() { discard(); }

bool OutFile::open(const std::string& name, Mode mode) {
  close();
  name_ = name;
  temp_.clear();
  target_.clear();
  in_place_ = false;
  finished_ = false;
  used_ = 0;
  if (name.empty()) {
    errno = ENOENT;
    return false;
  }
  int fd = -1;
  if (mode == Mode::append) {
    fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    in_place_ = true;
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
      fd = create_temp(target_, temp_);
      // The new file keeps the permissions of the one it replaces.
      if (fd >= 0 && exists) (void)::fchmod(fd, st.st_mode & 07777);
    }
  }
  if (fd < 0) return false;
  if (in_place_) temp_ = name;
  fd_ = fd;
  size_ = buffer_size;
  buf_.reset(new char[size_]);
  state().open.push_back(this);
  return true;
}

void OutFile::create(const std::string& name, Mode mode) {
  if (!open(name, mode)) runtime::stop("cannot create file", name + ":", std::strerror(errno));
}

void OutFile::fail(int err) {
  discard();
  runtime::stop("error writing file", name_ + ":", std::strerror(err));
}

void OutFile::write_out(const char* p, std::size_t n) {
  if (fd_ < 0) fail(EBADF);
  if (const int err = write_all(fd_, p, n)) fail(err);
}

void OutFile::write(std::string_view text) {
  if (fd_ < 0) fail(EBADF);
  if (text.size() <= size_ - used_) {
    std::memcpy(buf_.get() + used_, text.data(), text.size());
    used_ += text.size();
    return;
  }
  flush();
  if (text.size() >= size_) {
    write_out(text.data(), text.size());
  } else {
    std::memcpy(buf_.get(), text.data(), text.size());
    used_ = text.size();
  }
}

void OutFile::put(char c) {
  if (used_ == size_) flush();
  if (fd_ < 0) fail(EBADF);
  buf_[used_++] = c;
}

char* OutFile::reserve(std::size_t n) {
  if (fd_ < 0) fail(EBADF);
  if (n > size_ - used_) {
    flush();
    if (n > size_) {
      buf_.reset(new char[n]);
      size_ = n;
    }
  }
  return buf_.get() + used_;
}

void OutFile::add(std::size_t k) { used_ += std::min(k, size_ - used_); }

void OutFile::flush() {
  if (used_ == 0) return;
  write_out(buf_.get(), used_);
  used_ = 0;
}

void OutFile::restart() {
  if (fd_ < 0) return;
  if (in_place_) {
    flush();
    return;
  }
  used_ = 0;
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail(errno);
}

void OutFile::finish() {
  if (fd_ < 0) return;
  flush();
  const int fd = fd_;
  fd_ = -1;
  finished_ = true;
  buf_.reset();
  size_ = used_ = 0;
  if (::close(fd) != 0) fail(errno);
}

void OutFile::close() {
  finish();
  if (!finished_) return;
  finished_ = false;
  if (!in_place_ && ::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
  temp_.clear();
  forget();
}

void OutFile::discard() {
  const int err = errno;
  if (fd_ >= 0) {
    // What was meant for a file written in place goes out as far as it can.
    if (in_place_ && used_ > 0) (void)write_all(fd_, buf_.get(), used_);
    ::close(fd_);
    fd_ = -1;
  }
  if (!in_place_ && !temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
  finished_ = false;
  buf_.reset();
  size_ = used_ = 0;
  forget();
  errno = err;
}

void OutFile::forget() {
  auto& v = state().open;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

}  // namespace outfile
