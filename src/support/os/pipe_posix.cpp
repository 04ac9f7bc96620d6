#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "support/os/pipe.hpp"

namespace veltane::os {

namespace {

// Pipe ends must not sit on descriptors 0-2: a child's file actions place its standard
// streams there, and a source descriptor among them could be overwritten before it is used.
// That only happens when the program itself runs with a standard stream closed.
std::expected<int, Error> above_standard_streams(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const Error error = Error::last();
  ::close(fd);
  if (moved < 0) return std::unexpected(error);
  return moved;
}

}  // namespace

std::expected<Handle, Error> duplicate_handle(const Handle& handle) {
  const int fd = ::fcntl(static_cast<int>(handle.native()), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return std::unexpected(Error::last());
  return Handle::adopt(fd);
}

std::expected<std::size_t, Error> ReadPipe::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_.native()), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

namespace {

// Waits for `events` on `fd`; false when the timeout passed first. An error or hang-up of the
// pipe counts as ready: the next read or write reports it.
std::expected<bool, Error> wait_for(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd entry{fd, events, 0};
  for (;;) {
    const int rc = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

}  // namespace

std::expected<bool, Error> ReadPipe::wait_readable(std::chrono::milliseconds timeout) {
  return wait_for(static_cast<int>(handle_.native()), POLLIN, timeout);
}

std::expected<std::size_t, Error> WritePipe::write_within(std::string_view bytes, std::chrono::milliseconds timeout) {
  auto ready = wait_for(static_cast<int>(handle_.native()), POLLOUT, timeout);
  if (!ready) return std::unexpected(ready.error());
  if (!*ready || bytes.empty()) return 0;
  // A pipe that polls writable has room for PIPE_BUF bytes at least: no more is written, so
  // the write never blocks.
  const std::size_t size = bytes.size() < PIPE_BUF ? bytes.size() : PIPE_BUF;
  for (;;) {
    const ssize_t n = ::write(static_cast<int>(handle_.native()), bytes.data(), size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

std::expected<void, Error> WritePipe::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_.native()), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<Pipe, Error> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last());
  auto read_end = above_standard_streams(fds[0]);
  if (!read_end) {
    ::close(fds[1]);
    return std::unexpected(read_end.error());
  }
  Handle reader = Handle::adopt(*read_end);
  auto write_end = above_standard_streams(fds[1]);
  if (!write_end) return std::unexpected(write_end.error());
  return Pipe{ReadPipe(std::move(reader)), WritePipe(Handle::adopt(*write_end))};
}

}  // namespace veltane::os
