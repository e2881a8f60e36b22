// Framed binary records: 4-byte little-endian length, data, the same length.
#include "frame/framed.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "frame/runtime.h"

namespace framed {

namespace {

// The bytes of v, lowest first.
template <class U>
void put_le(std::string& rec, U v) {
  char b[sizeof(U)];
  set_le(b, v);
  rec.append(b, sizeof(U));
}

void put_u4(std::string& rec, std::uint32_t v) { put_le(rec, v); }
// Taken as unsigned char because a plain char above 0x7f could widen to a negative number and set
// the high bits. Bytes 10 27 00 00 (hex) give 10000.
std::uint32_t get_u4(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

// The cast keeps the two's complement bits, so -1 is stored as four ff bytes and get_i4 casts it
// back.
void put_i4(std::string& rec, std::int32_t v) { put_u4(rec, static_cast<std::uint32_t>(v)); }

void put_f8(std::string& rec, double v) { put_le(rec, std::bit_cast<std::uint64_t>(v)); }

std::int32_t get_i4(const char* p) {
  return static_cast<std::int32_t>(get_u4(reinterpret_cast<const unsigned char*>(p)));
}

double get_f8(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  std::uint64_t u = 0;
  // Starts at the highest byte: each shift makes room for the next lower one and b[0] ends lowest,
  // the reverse of set_le on any machine.
  for (int k = 7; k >= 0; --k) u = (u << 8) | b[k];
  return std::bit_cast<double>(u);
}

void Writer::create(const std::string& name) {
  out_.create(name);
  records_ = 0;
}

void Writer::write(std::string_view data) {
  // Checked before the first put, so a refused record leaves no stray length word behind.
  if (data.size() > 0xffffffffu)
    runtime::stop_text(" error writing file " + out_.name() + ": a record of " + std::to_string(data.size()) +
                       " bytes is longer than a length word can tell");
  std::string len;
  put_u4(len, static_cast<std::uint32_t>(data.size()));
  put(len);
  put(data);
  put(len);
  ++records_;
}

void Writer::put(std::string_view bytes) {
  out_.write(bytes);
  if (seen_) seen_(bytes);
}

void Writer::write_records(std::string_view data, std::size_t size) {
  // The test for 0 comes first because a remainder by 0 is undefined. Empty data with a nonzero
  // size passes as 0 records.
  if (size == 0 || data.size() % size != 0)
    runtime::stop_text(" error writing file " + out_.name() + ": " + std::to_string(data.size()) +
                       " bytes are not whole records of " + std::to_string(size));
  if (size > 0xffffffffu)
    runtime::stop_text(" error writing file " + out_.name() + ": a record of " + std::to_string(size) +
                       " bytes is longer than a length word can tell");
  // Framed in one buffer by plain copies: tens of millions of records go
  // through here.
  const std::size_t count = data.size() / size, bytes = count * (size + 8);
  // Grown here but not shrunk, so the buffer may be longer than this call needs and the view given
  // to put is cut to bytes. Three records of 8 bytes take 3 * 16 = 48.
  if (frames_.size() < bytes) frames_.resize(bytes);
  char* p = frames_.data();
  const char* d = data.data();
  const auto len = static_cast<std::uint32_t>(size);
  for (std::size_t r = 0; r < count; ++r, d += size) {
    set_le(p, len);
    std::memcpy(p + 4, d, size);
    set_le(p + 4 + size, len);
    p += size + 8;
  }
  put(std::string_view(frames_.data(), bytes));
  records_ += static_cast<std::int64_t>(count);
}

Reader::~Reader() { close(); }

bool Reader::open(const std::string& name) {
  close();
  name_ = name;
  number_ = 0;
  pos_ = 0;
  // Drops bytes read ahead from an earlier file, which take would otherwise hand out first.
  at_ = end_ = 0;
  f_ = std::fopen(name.c_str(), "rb");
  if (!f_) return false;
  // -1 means the size is unknown, as when the file cannot seek; read then skips its check against
  // the bytes left.
  size_ = -1;
  if (std::fseek(f_, 0, SEEK_END) == 0) {
    size_ = std::ftell(f_);
    std::rewind(f_);
  }
  return true;
}

void Reader::close() {
  if (f_) std::fclose(f_);
  f_ = nullptr;
}

std::size_t Reader::take(char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (at_ == end_) {
      if (!f_) break;
      if (buf_.empty()) buf_.resize(std::size_t(1) << 20);
      at_ = 0;
      end_ = std::fread(buf_.data(), 1, buf_.size(), f_);
      if (end_ == 0) {
        if (std::ferror(f_)) runtime::stop_text(" error reading file " + name_ + ": " + std::strerror(errno));
        break;
      }
    }
    const std::size_t k = std::min(n - got, end_ - at_);
    std::memcpy(dst + got, buf_.data() + at_, k);
    at_ += k;
    got += k;
  }
  // Counts bytes handed out, not bytes read ahead, so that size_ - pos_ in read is what is still
  // to come.
  pos_ += static_cast<std::int64_t>(got);
  return got;
}

Status Reader::read(std::string& data) {
  ++number_;
  leading_ = trailing_ = 0;
  unsigned char w[4];
  const std::size_t got = take(reinterpret_cast<char*>(w), 4);
  if (got == 0) {
    --number_;
    data.clear();
    return Status::end;
  }
  if (got < 4) return Status::truncated;
  leading_ = get_u4(w);
  // The 4 is the trailing length word. With 20 bytes in the file and the first word read, 16 are
  // left: a length of 12 passes, 13 is truncated. The sum is made in 64 bits so that a length near
  // the top of 32 bits cannot wrap.
  if (size_ >= 0 && static_cast<std::int64_t>(leading_) + 4 > size_ - pos_) return Status::truncated;
  data.resize(leading_);
  if (take(data.data(), leading_) < leading_) return Status::truncated;
  if (take(reinterpret_cast<char*>(w), 4) < 4) return Status::truncated;
  trailing_ = get_u4(w);
  if (trailing_ != leading_) return Status::mismatch;
  return Status::record;
}

std::string Reader::describe(Status st) const {
  switch (st) {
    case Status::truncated:
      return "the file ends inside the record (a partial frame)";
    case Status::mismatch:
      return "its length words differ (" + std::to_string(leading_) + " before the data, " +
             std::to_string(trailing_) + " after)";
    case Status::record:
    case Status::end:
      break;
  }
  return {};
}

}  // namespace framed
