// Framed binary records: 4-byte little-endian length, data, the same length.
#include "frame/framed.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>

#include "frame/runtime.h"

namespace framed {

namespace {

void put_u4(std::string& rec, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) rec.push_back(static_cast<char>((v >> (8 * k)) & 0xffu));
}
std::uint32_t get_u4(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

void put_i4(std::string& rec, std::int32_t v) { put_u4(rec, static_cast<std::uint32_t>(v)); }

void put_f8(std::string& rec, double v) {
  const auto u = std::bit_cast<std::uint64_t>(v);
  for (int k = 0; k < 8; ++k) rec.push_back(static_cast<char>((u >> (8 * k)) & 0xffu));
}

std::int32_t get_i4(const char* p) {
  return static_cast<std::int32_t>(get_u4(reinterpret_cast<const unsigned char*>(p)));
}

double get_f8(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  std::uint64_t u = 0;
  for (int k = 7; k >= 0; --k) u = (u << 8) | b[k];
  return std::bit_cast<double>(u);
}

void Writer::create(const std::string& name) {
  out_.create(name);
  records_ = 0;
}

void Writer::write(std::string_view data) {
  if (data.size() > 0xffffffffu)
    runtime::stop_text(" error writing file " + out_.name() + ": a record of " + std::to_string(data.size()) +
                       " bytes is longer than a length word can tell");
  std::string len;
  put_u4(len, static_cast<std::uint32_t>(data.size()));
  out_.write(len);
  out_.write(data);
  out_.write(len);
  ++records_;
}

Reader::~Reader() { close(); }

bool Reader::open(const std::string& name) {
  close();
  name_ = name;
  number_ = 0;
  pos_ = 0;
  f_ = std::fopen(name.c_str(), "rb");
  if (!f_) return false;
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

Status Reader::read(std::string& data) {
  data.clear();
  ++number_;
  leading_ = trailing_ = 0;
  unsigned char w[4];
  const std::size_t got = f_ ? std::fread(w, 1, 4, f_) : 0;
  if (got == 0) {
    if (std::ferror(f_)) runtime::stop_text(" error reading file " + name_ + ": " + std::strerror(errno));
    --number_;
    return Status::end;
  }
  pos_ += static_cast<std::int64_t>(got);
  if (got < 4) return Status::truncated;
  leading_ = get_u4(w);
  if (size_ >= 0 && static_cast<std::int64_t>(leading_) + 4 > size_ - pos_) return Status::truncated;
  data.resize(leading_);
  const std::size_t body = std::fread(data.data(), 1, leading_, f_);
  pos_ += static_cast<std::int64_t>(body);
  if (body < leading_) return Status::truncated;
  const std::size_t tail = std::fread(w, 1, 4, f_);
  pos_ += static_cast<std::int64_t>(tail);
  if (tail < 4) return Status::truncated;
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
