/*
 * Cuts standard input into lines through one buffer, whose unread bytes lie between start_ and
 * end_. A new chunk is read only once those are used up, so a line longer than the buffer builds
 * up in the caller's string.
 */
#include "support/os/stdio.hpp"

#include <cstring>

#include "support/os/stdio_platform.hpp"

namespace veltane::os {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
}

StdinReader::StdinReader() : buffer_(kReadChunk, '\0') {}

std::expected<bool, Error> StdinReader::read_until_newline(std::string& line) {
  bool appended = false;
  for (;;) {
    // Checked before the buffer is used, so lines already buffered are not delivered after a
    // termination request.
    if (platform::termination_requested()) {
      line.clear();
      return false;
    }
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
    auto chunk = platform::read_stdin_chunk(buffer_.data(), buffer_.size());
    if (!chunk) return std::unexpected(chunk.error());
    // No value: a termination signal arrived while waiting; the check above ends the input.
    if (!*chunk) continue;
    // A last line without a line feed still returns true.
    if (**chunk == 0) return appended;
    start_ = 0;
    end_ = **chunk;
  }
}

bool StdinReader::has_complete_line() const {
  return start_ < end_ && std::memchr(buffer_.data() + start_, '\n', end_ - start_) != nullptr;
}

}  // namespace veltane::os
