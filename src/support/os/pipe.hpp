#pragma once
// The two ends of an anonymous pipe, and handle duplication. Every handle made here is
// close-on-exec, so a child process gets only the handles its spawn options name.

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>
#include <utility>

#include "support/os/error.hpp"
#include "support/os/file.hpp"

namespace veltane::os {

// A second, independent handle to the same open file (a job log given to a child as both of
// its output streams, say), itself close-on-exec.
std::expected<Handle, Error> duplicate_handle(const Handle& handle);

// The reading end of a pipe.
class ReadPipe {
 public:
  ReadPipe() = default;
  explicit ReadPipe(Handle handle) : handle_(std::move(handle)) {}

  // Reads at most `buffer.size()` bytes; 0 means every writing end is closed. Interrupted
  // reads are retried.
  std::expected<std::size_t, Error> read(std::span<char> buffer);
  // Waits at most `timeout` for bytes or the end of the pipe; false when neither came. Where
  // the platform cannot wait on a pipe (Windows' anonymous pipes), true at once, and the next
  // read blocks.
  std::expected<bool, Error> wait_readable(std::chrono::milliseconds timeout);
  void close() { handle_ = Handle(); }
  bool is_open() const { return handle_.valid(); }
  const Handle& handle() const { return handle_; }
  Handle take_handle() { return std::move(handle_); }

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
  // Writes the start of `bytes`, waiting at most `timeout` for room; the count written (0 when
  // no room came in time). Where the platform cannot wait on a pipe (Windows), writes all of
  // it, blocking.
  std::expected<std::size_t, Error> write_within(std::string_view bytes, std::chrono::milliseconds timeout);
  void close() { handle_ = Handle(); }
  bool is_open() const { return handle_.valid(); }
  const Handle& handle() const { return handle_; }
  Handle take_handle() { return std::move(handle_); }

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
