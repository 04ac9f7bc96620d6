#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/os/guarded_read_platform.hpp"

namespace veltane::os::platform {

namespace {

// O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer (and a device that
// honours the flag does not wait either); it is cleared again before a regular file is read.
int open_flags(FinalLink link) {
  return O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (link == FinalLink::Refuse ? O_NOFOLLOW : 0);
}

std::expected<GuardedOpen, OpenFailure> inspect(int fd) {
  if (fd < 0) return std::unexpected(OpenFailure{Error::last(), false});
  GuardedOpen opened{Handle::adopt(fd), false, 0};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure{Error::last(), true});
  // A directory opens for reading on POSIX; its read would fail with EISDIR, and that is the
  // error a loader has always reported for one.
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenFailure{Error::from_code(EISDIR), false});
  if (!S_ISREG(st.st_mode)) return opened;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(OpenFailure{Error::last(), true});
  }
  opened.regular = true;
  opened.size = static_cast<std::uint64_t>(st.st_size);
  return opened;
}

}  // namespace

std::expected<GuardedOpen, OpenFailure> open_guarded_path(const std::string& path, FinalLink link) {
  if (path.find('\0') != std::string::npos) return std::unexpected(OpenFailure{Error::from_code(EINVAL), false});
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(link));
  } while (fd < 0 && errno == EINTR);
  return inspect(fd);
}

std::expected<GuardedOpen, OpenFailure> open_guarded_at(const Handle& dir, const std::string& name, FinalLink link) {
  // One entry of the directory itself: a separator, "." or ".." would walk elsewhere.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return std::unexpected(OpenFailure{Error::from_code(EINVAL), false});
  }
  int fd;
  do {
    fd = ::openat(static_cast<int>(dir.native()), name.c_str(), open_flags(link));
  } while (fd < 0 && errno == EINTR);
  return inspect(fd);
}

}  // namespace veltane::os::platform
