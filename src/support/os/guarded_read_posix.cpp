#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "support/os/guarded_read_platform.hpp"

namespace veltane::os::platform {

namespace {

// O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer (and a device that
// honours the flag does not wait either). A regular file's handed-out handle is made blocking
// again; one read here keeps the flag until a read would block (see read_bounded).
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

int open_flags(FinalLink link) { return kOpenFlags | (link == FinalLink::Refuse ? O_NOFOLLOW : 0); }

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::expected<GuardedOpen, OpenFailure> inspect(int fd, Use use) {
  if (fd < 0) return std::unexpected(OpenFailure{Error::last(), false});
  GuardedOpen opened{Handle::adopt(fd), false, 0};
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure{Error::last(), true});
  // A directory opens for reading on POSIX; its read would fail with EISDIR, and that is the
  // error a loader has always reported for one.
  if (S_ISDIR(st.st_mode)) return std::unexpected(OpenFailure{Error::from_code(EISDIR), false});
  if (!S_ISREG(st.st_mode)) return opened;
  if (use == Use::HandOut) {
    if (auto blocking = make_blocking(opened.handle); !blocking) {
      return std::unexpected(OpenFailure{std::move(blocking.error()), true});
    }
  }
  opened.regular = true;
  opened.size = static_cast<std::uint64_t>(st.st_size);
  return opened;
}

}  // namespace

std::expected<GuardedOpen, OpenFailure> open_guarded_path(const std::string& path, FinalLink link, Use use) {
  if (path.find('\0') != std::string::npos) return std::unexpected(OpenFailure{Error::from_code(EINVAL), false});
  int fd;
  do {
    fd = ::open(path.c_str(), open_flags(link));
  } while (fd < 0 && errno == EINTR);
  return inspect(fd, use);
}

std::expected<GuardedOpen, OpenFailure> open_guarded_at(const Handle& dir, const std::string& name, FinalLink link,
                                                        Use use) {
  // One entry of the directory itself: a separator, "." or ".." would walk elsewhere.
  if (!is_plain_name(name)) return std::unexpected(OpenFailure{Error::from_code(EINVAL), false});
  int fd;
  do {
    fd = ::openat(static_cast<int>(dir.native()), name.c_str(), open_flags(link));
  } while (fd < 0 && errno == EINTR);
  return inspect(fd, use);
}

std::optional<std::expected<GuardedOpen, OpenFailure>> open_guarded_beneath(const Handle& dir,
                                                                            const std::string& subdir,
                                                                            const std::string& name, Use use) {
#if defined(__linux__) && defined(SYS_openat2)
  if (!is_plain_name(subdir) || !is_plain_name(name)) return std::nullopt;
  // The path is made on the stack: a visit opens two files a job.
  char relative[PATH_MAX];
  if (subdir.size() + 1 + name.size() >= sizeof relative) return std::nullopt;
  std::memcpy(relative, subdir.data(), subdir.size());
  relative[subdir.size()] = '/';
  std::memcpy(relative + subdir.size() + 1, name.c_str(), name.size() + 1);
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = static_cast<std::uint64_t>(kOpenFlags);
  // No link anywhere on the way, the final entry's included: a link met is left to the open in
  // two steps, which follows or refuses the final one as its caller asks. Two plain names cannot
  // leave `dir` otherwise.
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, static_cast<int>(dir.native()), relative, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // ELOOP: a link on the way. ENOSYS, EPERM (a filter that forbids the call), EINVAL and
    // E2BIG: a kernel that cannot do this open as asked.
    const int error = errno;
    if (error == ELOOP || error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG) {
      return std::nullopt;
    }
  }
  return inspect(static_cast<int>(fd), use);
#else
  (void)dir, (void)subdir, (void)name, (void)use;
  return std::nullopt;
#endif
}

bool would_block(const Error& error) { return error.code == EAGAIN || error.code == EWOULDBLOCK; }

std::expected<void, Error> make_blocking(const Handle& file) {
  const int fd = static_cast<int>(file.native());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(Error::last());
  return {};
}

}  // namespace veltane::os::platform
