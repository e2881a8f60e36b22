#include "frame/units.h"

#include <string.h>

#include <cerrno>
#include <cstring>

#include "frame/outfile.h"
#include "frame/runtime.h"
#include "frame/signals.h"

namespace units {

Unit::Unit() = default;
Unit::~Unit() { discard(); }

bool Unit::open(const std::string& name, const char* mode) {
  close();
  if (mode[0] == 'w' || mode[0] == 'a') {
    auto o = std::make_unique<outfile::OutFile>();
    if (!o->open(name, mode[0] == 'a' ? outfile::Mode::append : outfile::Mode::replace))
      return false;
    out_ = std::move(o);
  } else {
    f_ = std::fopen(name.c_str(), mode);
    if (!f_) return false;
    owned_ = true;
  }
  line_no_ = 0;
  name_ = name;
  return true;
}

void Unit::close() {
  if (out_) {
    // When completing the file fails, the file is discarded as the stop
    // goes through.
    std::unique_ptr<outfile::OutFile> o = std::move(out_);
    o->close();
  }
  if (f_ && owned_) std::fclose(f_);
  if (owned_) f_ = nullptr;
  owned_ = false;
}

void Unit::discard() {
  if (out_) {
    out_->discard();
    out_.reset();
  }
  close();
}

bool Unit::is_open() const { return f_ != nullptr || (out_ && out_->is_open()); }

void Unit::rewind() {
  if (out_) out_->restart();
  if (f_) std::rewind(f_);
  line_no_ = 0;
}

bool Unit::read_line(std::string& line) {
  line.clear();
  if (!f_) return false;
  if (!chunk_) {
    chunk_ = std::make_unique<char[]>(chunk_size);
    std::memset(chunk_.get(), '\n', chunk_size);
  }
  char* const buf = chunk_.get();
  bool any = false;
  while (std::fgets(buf, static_cast<int>(chunk_size), f_)) {
    any = true;
    // fgets ends the bytes it read with a NUL byte and writes nothing past
    // it, and no byte of the chunk past those is a NUL byte (each is one of
    // an earlier read, or the '\n' the chunk was filled with): the bytes
    // read end at the last NUL byte of the chunk. strlen finds it at once
    // where they end in '\n' or fill the chunk; a shorter run means a NUL
    // byte in the line, or its end at the end of the file.
    std::size_t len = std::strlen(buf);
    const bool plain = len + 1 == chunk_size || (len > 0 && buf[len - 1] == '\n');
    if (!plain) len = static_cast<std::size_t>(static_cast<const char*>(::memrchr(buf, '\0', chunk_size)) - buf);
    const bool ended = len > 0 && buf[len - 1] == '\n';
    line.append(buf, ended ? len - 1 : len);
    // The NUL bytes of these bytes gone for the next read: the one that
    // ends them, or every one.
    if (plain)
      buf[len] = '\n';
    else
      std::memset(buf, '\n', len + 1);
    if (ended) {
      ++line_no_;
      return true;
    }
  }
  if (std::ferror(f_)) {
    // What a failed read left in the chunk is not known.
    std::memset(buf, '\n', chunk_size);
    return false;
  }
  if (any) ++line_no_;
  return any;
}

void Unit::write(std::string_view text) {
  if (out_) {
    out_->write(text);
  } else if (f_ == stdout) {
    runtime::out(text);
  } else if (f_) {
    std::fwrite(text.data(), 1, text.size(), f_);
  }
}

void Unit::write_line(std::string_view line) {
  if (out_) {
    out_->write(line);
    out_->put('\n');
  } else if (f_ == stdout) {
    runtime::out_line(line);
  } else if (f_) {
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
  }
}

void Unit::flush() {
  if (out_) {
    out_->flush();
  } else if (f_ == stdout) {
    const signals::Printing printing;
    std::fflush(f_);
  } else if (f_) {
    std::fflush(f_);
  }
}

State& state() { return runtime::instance<State>(); }

// Units still open are thrown away, not completed: a reset never renames a
// half-written file over a result.
void State::reset() {
  for (auto& [n, u] : units)
    if (u) u->discard();
  units.clear();
}

Unit& unit(int number) {
  auto& u = state().units[number];
  if (!u) {
    u = std::make_unique<Unit>();
    if (number == unit_stdout) {
      u->f_ = stdout;
      u->name_ = "stdout";
    }
  }
  return *u;
}

Unit& open_unit(int number, const std::string& name, const char* mode) {
  Unit& u = unit(number);
  if (!u.open(name, mode)) {
    if (mode[0] == 'w' || mode[0] == 'a') runtime::stop("cannot create file", name + ":", outfile::open_error(errno));
    runtime::stop("cannot open file", name + ":", std::strerror(errno));
  }
  return u;
}

void close_unit(int number) { unit(number).close(); }

void close_all_units() {
  for (auto& [n, u] : state().units)
    if (u) u->close();
}

void discard_all_units() {
  for (auto& [n, u] : state().units)
    if (u) u->discard();
  outfile::discard_all();
}

}  // namespace units
