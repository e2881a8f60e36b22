// What the files of module outfile share, and no other module includes:
// the checked writes and the O_DIRECT switch of a descriptor, the folder of
// a path with its open for a sync, the checks of a final name's length and
// place, and the blocks of a file written with direct I/O
// (OutFile::direct_out, frame/outfile_direct.cpp).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>

#include "frame/memory.h"
#include "frame/outfile.h"

namespace outfile {

namespace detail {

// Largest single write call.
inline constexpr std::size_t max_write = std::size_t{1} << 30;

// Writes everything or returns the error number; never stops.
int write_all(int fd, const char* p, std::size_t n);
// Sets or clears O_DIRECT on fd; false when the file system refuses it.
bool set_direct(int fd, bool on);
// The folder of a path.
std::string folder_of(const std::string& path);
// A descriptor on a folder, for the sync of its entries (-1 with errno set
// when it cannot be opened; State::open_folder in its place when a test
// set one).
int open_folder(const std::string& folder);
// The longest entry the file system of `folder` takes (NAME_MAX where it
// does not say).
long name_max_of(const std::string& folder);
// ENAMETOOLONG when `path` is longer than a path may be, or its last entry
// longer than its folder takes; else 0.
int length_error(const std::string& path);
// Whether a rename can make `target` a final name now (0), or why not: its
// length, its folder (there, a folder, writable), the name a folder.
int target_error(const std::string& target);
// A failed sync of a folder's entries: its error number, or 0 when the
// file system cannot sync a folder (EINVAL: there is nothing more to be
// done for it).
inline int folder_sync_error(int err) { return err == EINVAL ? 0 : err; }

}  // namespace detail

// The tail of a large file, written with direct I/O. Bytes gather in one of
// two blocks; a full block goes to the file on a thread of its own while the
// other one fills. Every direct write starts at a file offset that is a
// multiple of `align`, from an address that is one, for a length that is
// one: bytes before the first such offset, and the part of a block left at
// the end, go out as ordinary writes with O_DIRECT cleared. Only one thread
// at a time writes to the file: the owner waits for the block thread before
// any write of its own. When no thread can be started, the owner writes the
// full block itself before it goes on.
struct OutFile::direct_out {
  static constexpr std::size_t align = 4096;
  int fd;
  std::size_t cap;  // a multiple of align
  std::unique_ptr<char, void (*)(void*)> block[2] = {{nullptr, memory::release}, {nullptr, memory::release}};
  int cur = 0;
  std::size_t used = 0;          // bytes in block[cur]
  unsigned long long offset;     // file offset where the next byte goes
  bool direct = false;           // O_DIRECT is set on fd
  bool refused = false;          // the file system would not take direct writes
  threads::Thread writer;         // the block thread (not joinable when the owner wrote the block)
  int err = 0;                   // first failure of a block write
  bool fell_back = false;        // set by the block thread: O_DIRECT was refused

  direct_out(int f, unsigned long long at, std::size_t block_bytes);
  ~direct_out() { (void)wait(); }

  // The block thread's writes, all of len bytes out or an error number. A
  // write refused as such (EINVAL), or one cut short off the alignment,
  // finishes without O_DIRECT.
  static int write_block(int fd, const char* p, std::size_t len, bool& fell_back);
  // Waits for the block thread: its error number (0: none).
  int wait();
  // Takes bytes from p (advancing p and n). 0, an error number, or -1 when
  // the file system refuses direct I/O: the rest of p is then the caller's
  // to write, after drain().
  int put(const char*& p, std::size_t& n);
  // Every byte taken so far in the file, O_DIRECT cleared (the next put
  // aligns the offset again): the whole pages of the last block with
  // direct I/O, its part page through the page cache.
  int drain();
};

}  // namespace outfile
