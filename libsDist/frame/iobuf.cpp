// Buffered binary unit files: pairs of a count record and a data record.
#include "frame/iobuf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/runtime.h"
#include "frame/units.h"

namespace iobuf {

namespace {

bool valid_op(int op) { return op >= iob_open && op <= iob_delete; }

// Words move as bytes, never as numbers (a float copy could change a NaN's
// bits); empty vectors may have no storage at all.
void copy_bytes(void* dst, const void* src, std::size_t n) {
  if (n > 0) std::memcpy(dst, src, n);
}

void set_status(std::int32_t* status, std::int32_t value) {
  if (status) *status = value;
}

[[noreturn]] void stop_bad_op() {
  runtime::stop_text(runtime::free_line("iobuf: parameter should be one of: iob_open, iob_write, iob_rewind, iob_read") +
                     "\n        iob_close or iob_delete");
}

// Writes the first k words of the buffer as one pair.
void write_pair(iobuf_unit& u, std::int32_t k) {
  if (!u.writer) {
    // The first pair since the unit was positioned: a new file that takes
    // the name when completed. Pairs already read ahead of this point are
    // copied first, so the file goes on after them.
    auto w = std::make_unique<framed::Writer>(u.name);
    if (u.pairs_kept > 0) {
      framed::Reader r;
      if (!r.open(u.name)) runtime::stop("cannot open file", u.name + ":", std::strerror(errno));
      std::string rec;
      for (std::int64_t p = 0; p < 2 * u.pairs_kept; ++p) {
        if (r.read(rec) != framed::Status::record)
          runtime::stop_text(" error reading file " + u.name + ": " + r.describe(framed::Status::truncated));
        w->write(rec);
      }
    }
    u.writer = std::move(w);
  }
  std::string count;
  framed::put_i4(count, k);
  u.writer->write(count);
  u.writer->write(std::string_view(reinterpret_cast<const char*>(u.buffer.data()),
                                   static_cast<std::size_t>(k) * 4));
}

// Completes the writer: the file takes its name with the pairs written.
void complete_writer(iobuf_unit& u) {
  if (!u.writer) return;
  std::unique_ptr<framed::Writer> w = std::move(u.writer);
  w->close();
}

// Back to the start of the file for reading or writing.
void reposition(iobuf_unit& u) {
  complete_writer(u);
  u.reader.reset();
  u.nread = u.npos = 0;
  u.pairs_read = u.pairs_kept = 0;
  u.failed = 0;
}

// Closes the unit keeping its file: full pairs stay, waiting words are lost.
void close_entry(int unit) {
  auto it = state().units.find(unit);
  if (it == state().units.end()) return;
  complete_writer(it->second);
  state().units.erase(it);
}

void do_open(int unit, std::int32_t* status, std::optional<std::int32_t> bufsize,
             const std::optional<std::string>& filename) {
  const std::int32_t size = bufsize.value_or(default_bufsize);
  if (size < 1 || size > max_bufsize) {
    runtime::say("iobuf: buffer size", size, "of unit", unit, "must be from 1 to", max_bufsize);
    set_status(status, status_bad_bufsize);
    return;
  }
  close_entry(unit);
  {
    auto& units = units::state().units;
    auto it = units.find(unit);
    if (unit != units::unit_stdout && it != units.end() && it->second && it->second->is_open())
      it->second->close();
  }
  const std::string name = filename ? *filename : default_name(unit);
  struct stat st {};
  if (::stat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) runtime::stop("cannot open file", name + ":", std::strerror(EISDIR));
  } else {
    // A missing file is created empty now, as opening it would.
    framed::Writer w(name);
    w.close();
  }
  iobuf_unit& u = state().units[unit];
  u.name = name;
  u.opened = 1;
  u.bufsize = size;
  u.buffer.assign(static_cast<std::size_t>(size), 0.0f);
  set_status(status, 0);
}

void do_write(iobuf_unit& u, std::span<float> data) {
  if (data.empty()) return;
  if (!u.writer && u.nfill == 0) {
    // The first words since the unit was positioned. After reads the file
    // goes on after the last pair read; what is left of that pair in the
    // buffer is dropped.
    u.pairs_kept = u.pairs_read;
    u.reader.reset();
    u.nread = u.npos = 0;
    u.failed = 0;
  }
  std::size_t done = 0;
  const std::size_t n = data.size();
  while (done < n) {
    const std::size_t room = static_cast<std::size_t>(u.bufsize - u.nfill);
    const std::size_t m = std::min(n - done, room);
    copy_bytes(u.buffer.data() + u.nfill, data.data() + done, m * 4);
    u.nfill += static_cast<std::int32_t>(m);
    done += m;
    if (u.nfill == u.bufsize) {
      write_pair(u, u.bufsize);
      u.nfill = 0;
    }
  }
}

// Reads the next pair into the buffer; 0 or the status of the failure.
int read_pair(iobuf_unit& u) {
  if (!u.reader) {
    auto r = std::make_unique<framed::Reader>();
    if (!r->open(u.name)) runtime::stop("cannot open file", u.name + ":", std::strerror(errno));
    u.reader = std::move(r);
  }
  u.nread = u.npos = 0;
  std::string rec;
  switch (u.reader->read(rec)) {
    case framed::Status::record:
      break;
    case framed::Status::end:
      return status_end;
    case framed::Status::truncated:
    case framed::Status::mismatch:
      return status_damaged;
  }
  if (rec.size() != 4) return status_bad_pair;
  const std::int32_t k = framed::get_i4(rec.data());
  if (k < 0) return status_bad_pair;
  if (k > u.bufsize) return status_count_too_large;
  switch (u.reader->read(rec)) {
    case framed::Status::record:
      break;
    case framed::Status::end:  // a count record without its data
    case framed::Status::truncated:
    case framed::Status::mismatch:
      return status_damaged;
  }
  if (rec.size() != static_cast<std::size_t>(k) * 4) return status_bad_pair;
  copy_bytes(u.buffer.data(), rec.data(), rec.size());
  u.nread = k;
  ++u.pairs_read;
  return 0;
}

int do_read(iobuf_unit& u, std::span<float> data) {
  if (u.failed) return u.failed;
  // After writes without a rewind the unit stands at the end of its file.
  if (u.writer || u.nfill > 0) return status_end;
  std::size_t done = 0;
  const std::size_t n = data.size();
  for (;;) {
    if (u.npos == u.nread) {
      const int st = read_pair(u);
      if (st != 0) {
        if (st > 0) u.failed = st;
        return st;
      }
    }
    const std::size_t m = std::min(n - done, static_cast<std::size_t>(u.nread - u.npos));
    copy_bytes(data.data() + done, u.buffer.data() + u.npos, m * 4);
    u.npos += static_cast<std::int32_t>(m);
    done += m;
    if (done == n) return 0;
  }
}

void do_rewind(iobuf_unit& u) {
  if (u.nfill >= 1) {
    write_pair(u, u.nfill);
    u.nfill = 0;
  }
  reposition(u);
}

void do_delete(int unit) {
  auto it = state().units.find(unit);
  const std::string name = it->second.name;
  // The writer is thrown away unfinished: its temporary file goes with it.
  state().units.erase(it);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT)
    runtime::stop("cannot delete file", name + ":", std::strerror(errno));
}

}  // namespace

const iobuf_unit* State::find(int unit) const {
  auto it = units.find(unit);
  return it == units.end() ? nullptr : &it->second;
}

void State::reset() { units.clear(); }

State& state() { return runtime::instance<State>(); }

std::string default_name(int unit) { return "fort." + std::to_string(unit); }

void iobuf_core(int op, int unit, std::optional<std::span<float>> data, std::int32_t* status,
                std::optional<std::int32_t> bufsize, const std::optional<std::string>& filename) {
  if (unit < min_unit || unit > max_unit) {
    runtime::say("iobuf: un= ", unit, " must be > 0 and < ", max_unit + 1);
    if (!valid_op(op)) stop_bad_op();
    set_status(status, status_bad_unit);
    return;
  }
  const bool open = state().find(unit) != nullptr;
  if (op != iob_open && !open) {
    runtime::say("iobuf: unit ", unit, " not opened");
    if (!valid_op(op)) stop_bad_op();
    if (op != iob_write) {
      set_status(status, status_not_opened);
      return;
    }
  }
  if ((op == iob_write || op == iob_read) && !data) {
    runtime::say("iobuff: data variable missing");
    set_status(status, status_no_data);
    return;
  }
  switch (op) {
    case iob_open:
      do_open(unit, status, bufsize, filename);
      return;
    case iob_write:
      if (!open) runtime::stop("iobuf: unit not opened:", unit);
      do_write(state().units.at(unit), *data);
      set_status(status, 0);
      return;
    case iob_read:
      set_status(status, do_read(state().units.at(unit), *data));
      return;
    case iob_rewind:
      do_rewind(state().units.at(unit));
      set_status(status, 0);
      return;
    case iob_close:
      close_entry(unit);
      set_status(status, 0);
      return;
    case iob_delete:
      do_delete(unit);
      set_status(status, 0);
      return;
    default:
      stop_bad_op();
  }
}

void iobuf_int(int op, int unit, std::span<std::int32_t> ivec, std::int32_t* status) {
  if (op != iob_write && op != iob_read) {
    runtime::say("IOBUF with present integer vector limited to iob_write and iob_read operations");
    return;
  }
  std::vector<float> words(ivec.size());
  if (op == iob_write) copy_bytes(words.data(), ivec.data(), ivec.size() * 4);
  iobuf_core(op, unit, std::span<float>(words), status);
  if (op == iob_read) copy_bytes(ivec.data(), words.data(), ivec.size() * 4);
}

void iobuf_real8(int op, int unit, std::span<double> dvec, std::int32_t* status) {
  if (op != iob_write && op != iob_read) {
    runtime::say("IOBUF with present real8 vector limited to iob_write and iob_read operations");
    return;
  }
  std::vector<float> words(2 * dvec.size());
  if (op == iob_write) copy_bytes(words.data(), dvec.data(), dvec.size() * 8);
  iobuf_core(op, unit, std::span<float>(words), status);
  if (op == iob_read) copy_bytes(dvec.data(), words.data(), dvec.size() * 8);
}

}  // namespace iobuf
