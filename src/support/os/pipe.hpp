#pragma once
// Owned operating-system handles and the two ends of an anonymous pipe. Every handle made here
// is close-on-exec, so a child process gets only the handles its spawn options name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "support/os/error.hpp"

namespace veltane::os {

// One owned handle (a file descriptor on POSIX), closed when the object goes away.
class Handle {
 public:
  using Native = std::intptr_t;
  static constexpr Native kInvalid = -1;

  Handle() = default;
  explicit Handle(Native native) : native_(native) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : native_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      close();
      native_ = other.release();
    }
    return *this;
  }
  ~Handle() { close(); }

  bool valid() const { return native_ != kInvalid; }
  Native native() const { return native_; }
  // Gives up ownership without closing.
  Native release() {
    Native n = native_;
    native_ = kInvalid;
    return n;
  }
  void close();
  // A second, independent handle to the same open file, itself close-on-exec.
  std::expected<Handle, Error> duplicate() const;

 private:
  Native native_ = kInvalid;
};

// The reading end of a pipe.
class ReadPipe {
 public:
  ReadPipe() = default;
  explicit ReadPipe(Handle handle) : handle_(std::move(handle)) {}

  // Reads at most `buffer.size()` bytes; 0 means every writing end is closed. Interrupted
  // reads are retried.
  std::expected<std::size_t, Error> read(std::span<char> buffer);
  void close() { handle_.close(); }
  bool is_open() const { return handle_.valid(); }
  const Handle& handle() const { return handle_; }

 private:
  Handle handle_;
};

// The writing end of a pipe.
class WritePipe {
 public:
  WritePipe() = default;
  explicit WritePipe(Handle handle) : handle_(std::move(handle)) {}

  // Writes all of `bytes`; a reader that went away gives a BrokenPipe error (never a signal,
  // once the program ignores SIGPIPE).
  std::expected<void, Error> write_all(std::string_view bytes);
  void close() { handle_.close(); }
  bool is_open() const { return handle_.valid(); }
  const Handle& handle() const { return handle_; }

 private:
  Handle handle_;
};

struct Pipe {
  ReadPipe read;
  WritePipe write;
};

// A new anonymous pipe, both ends close-on-exec.
std::expected<Pipe, Error> make_pipe();

}  // namespace veltane::os
