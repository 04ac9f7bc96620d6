#include "support/os/guarded_read.hpp"

#include <algorithm>
#include <limits>

#include "support/os/file.hpp"
#include "support/os/guarded_read_platform.hpp"
#include "support/text/text.hpp"

namespace veltane::os {

namespace {

// Growth step while reading past a reported size (a file that grew, or one whose size the system
// does not report, as /proc files report 0).
constexpr std::size_t kReadStep = 64 * 1024;

// The first read of a file that comes without its size asks for this much (or the buffer's whole
// room, when it is larger): more than a small file holds, so that one read takes it whole.
constexpr std::size_t kUnsizedFirstRead = 16 * 1024;

// `buffer` at `size` bytes; bytes beyond what it held are left for a read to fill, not cleared.
void set_size(std::string& buffer, std::size_t size) {
#if defined(__cpp_lib_string_resize_and_overwrite)
  buffer.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
#else
  buffer.resize(size);
#endif
}

// Reads the opened file into `buffer`: at most `max_bytes`, failing as too large at the first
// byte beyond them, whatever the size reported when it was opened. A file opened without its size
// (`sized` false) is a regular file read until a read gives less than it asked for.
std::expected<void, GuardedReadError> read_bounded(const Handle& file, std::uint64_t reported_size, bool sized,
                                                   std::uint64_t max_bytes, const std::string& subject,
                                                   std::string& buffer) {
  // One byte beyond the bound tells a file of exactly `max_bytes` from a longer one.
  const std::uint64_t cap = std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max() - 1) + 1;
  // The reported size plus one: a read that gives no more than the reported size fell short of
  // what it asked for, so the file ended there when it was read. A file that reports no size (as
  // /proc files report 0) is read until a read gives nothing.
  const std::uint64_t first =
      sized ? reported_size + 1 : std::max<std::uint64_t>(kUnsizedFirstRead, buffer.capacity());
  set_size(buffer, static_cast<std::size_t>(std::min(first, cap)));
  std::size_t used = 0;
  for (;;) {
    if (used == buffer.size()) {
      if (used >= cap) {
        buffer.clear();
        return std::unexpected(GuardedReadError::too_large(subject, max_bytes));
      }
      const std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t{used} * 2, std::uint64_t{used} + kReadStep);
      set_size(buffer, static_cast<std::size_t>(std::min(grown, cap)));
    }
    const std::size_t asked = buffer.size() - used;
    auto n = read_some(file, buffer.data() + used, asked);
    if (!n && platform::would_block(n.error())) {
      // A regular file on a file system that honours not blocking: read it as a blocking one.
      if (auto blocking = platform::make_blocking(file); !blocking) n = std::unexpected(std::move(blocking.error()));
      else continue;
    }
    if (!n) {
      buffer.clear();
      return std::unexpected(GuardedReadError::system(std::move(n.error()), subject));
    }
    if (*n == 0) break;
    used += *n;
    if (used > max_bytes) {
      buffer.clear();
      return std::unexpected(GuardedReadError::too_large(subject, max_bytes));
    }
    if (sized ? reported_size != 0 && used == reported_size : *n < asked) break;
  }
  buffer.resize(used);
  return {};
}

std::expected<platform::GuardedOpen, GuardedReadError> checked(std::expected<platform::GuardedOpen, OpenFailure> opened,
                                                               std::uint64_t max_bytes, const std::string& subject) {
  if (!opened) {
    return std::unexpected(GuardedReadError::system(std::move(opened.error().error), subject, opened.error().inspecting));
  }
  if (!opened->regular) return std::unexpected(GuardedReadError::not_regular(subject));
  if (opened->size > max_bytes) return std::unexpected(GuardedReadError::too_large(subject, max_bytes));
  return std::move(*opened);
}

// The whole of a file opened for reading here, into `buffer`.
std::expected<void, GuardedReadError> read_into(std::expected<platform::GuardedOpen, OpenFailure> opened,
                                                std::uint64_t max_bytes, const std::string& subject,
                                                std::string& buffer) {
  auto file = checked(std::move(opened), max_bytes, subject);
  if (!file) {
    buffer.clear();
    return std::unexpected(std::move(file.error()));
  }
  return read_bounded(file->handle, file->size, file->sized, max_bytes, subject, buffer);
}

}  // namespace

std::string GuardedReadError::display() const {
  switch (kind) {
    case Kind::System:
      return error.display();
    case Kind::NotRegular:
      return text::decode_lossy(subject) + " is not a regular file";
    case Kind::TooLarge:
      return text::decode_lossy(subject) + " is larger than the limit of " + std::to_string(limit) + " bytes";
  }
  return error.display();
}

GuardedReadError GuardedReadError::system(Error error, std::string subject, bool inspecting) {
  return GuardedReadError{Kind::System, std::move(error), inspecting, std::move(subject), 0};
}

GuardedReadError GuardedReadError::not_regular(std::string subject) {
  return GuardedReadError{Kind::NotRegular, Error{}, false, std::move(subject), 0};
}

GuardedReadError GuardedReadError::too_large(std::string subject, std::uint64_t limit) {
  return GuardedReadError{Kind::TooLarge, Error{}, false, std::move(subject), limit};
}

std::expected<std::string, GuardedReadError> read_guarded(const std::string& path, std::uint64_t max_bytes,
                                                          FinalLink link) {
  auto opened = checked(platform::open_guarded_path(path, link, platform::Use::ReadHere), max_bytes, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  std::string bytes;
  if (auto read = read_bounded(opened->handle, opened->size, opened->sized, max_bytes, path, bytes); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return bytes;
}

std::expected<void, GuardedReadError> read_guarded_at(const Handle& dir, const std::string& name,
                                                      std::uint64_t max_bytes, FinalLink link, std::string& buffer) {
  return read_into(platform::open_guarded_at(dir, name, link, platform::Use::ReadHere), max_bytes, name, buffer);
}

std::expected<void, GuardedReadError> read_guarded_in(const Handle& dir, const std::string& subdir,
                                                      const std::string& name, std::uint64_t max_bytes,
                                                      FinalLink link, std::string& buffer) {
  if (auto opened = platform::open_guarded_beneath(dir, subdir, name, platform::Use::ReadHere)) {
    return read_into(std::move(*opened), max_bytes, name, buffer);
  }
  auto sub = open_directory_at(dir, subdir);
  if (!sub) {
    buffer.clear();
    return std::unexpected(GuardedReadError::system(std::move(sub.error()), name));
  }
  return read_into(platform::open_guarded_at(*sub, name, link, platform::Use::ReadHere), max_bytes, name, buffer);
}

std::expected<GuardedFile, GuardedReadError> open_guarded(const std::string& path, std::uint64_t max_bytes,
                                                          FinalLink link) {
  auto opened = checked(platform::open_guarded_path(path, link, platform::Use::HandOut), max_bytes, path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return GuardedFile{std::move(opened->handle), opened->size};
}

std::expected<GuardedFile, GuardedReadError> open_guarded_at(const Handle& dir, const std::string& name,
                                                             std::uint64_t max_bytes, FinalLink link) {
  auto opened = checked(platform::open_guarded_at(dir, name, link, platform::Use::HandOut), max_bytes, name);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return GuardedFile{std::move(opened->handle), opened->size};
}

std::expected<std::string, GuardedReadError> read_opened(const GuardedFile& file, std::uint64_t max_bytes,
                                                         const std::string& subject) {
  std::string bytes;
  if (auto read = read_bounded(file.handle, file.size, true, max_bytes, subject, bytes); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return bytes;
}

}  // namespace veltane::os
