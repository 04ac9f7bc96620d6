#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/os/stdio.hpp"

namespace veltane::os {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

StdinReader::StdinReader() : buffer_(kReadChunk, '\0') {}

std::expected<bool, Error> StdinReader::read_until_newline(std::string& line) {
  bool appended = false;
  for (;;) {
    if (start_ < end_) {
      const char* begin = buffer_.data() + start_;
      const void* nl = std::memchr(begin, '\n', end_ - start_);
      if (nl) {
        const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - begin) + 1;
        line.append(begin, n);
        start_ += n;
        return true;
      }
      line.append(begin, end_ - start_);
      appended = true;
      start_ = end_ = 0;
    }
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(Error::last());
    if (n == 0) return appended;
    start_ = 0;
    end_ = static_cast<std::size_t>(n);
  }
}

std::expected<void, Error> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    if (n == 0) return std::unexpected(Error{0, ErrorKind::WriteZero, "failed to write whole buffer"});
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void write_stderr(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ignore_broken_pipe_signal() { ::signal(SIGPIPE, SIG_IGN); }

void exit_immediately(int status) { ::_exit(status); }

}  // namespace veltane::os
