#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

#if defined(__linux__) && defined(SYS_openat2)
namespace {

// openat2's own flag (Linux 7.2) that opens only a regular file, failing otherwise with EFTYPE,
// whose number here is the generic one (no architecture this builds for has its own).
#if defined(__x86_64__) || defined(__aarch64__)
constexpr std::uint64_t kRegularOnly = std::uint64_t{1} << 32;
#if defined(EFTYPE)
constexpr int kWrongFileType = EFTYPE;
#else
constexpr int kWrongFileType = 134;
#endif
#else
constexpr std::uint64_t kRegularOnly = 0;
constexpr int kWrongFileType = -1;
#endif

// Whether the kernel knows kRegularOnly: assumed until an open with it fails as invalid and the
// same open without it does not.
std::atomic<bool> regular_only_known{kRegularOnly != 0};

long open_beneath(int dir, const char* relative, std::uint64_t flags) {
  struct open_how how;
  std::memset(&how, 0, sizeof how);
  how.flags = flags;
  // No link anywhere on the way, the final entry's included, and no mount: a link met is left to
  // the open in two steps, which follows or refuses the final one as its caller asks. Two plain
  // names cannot leave `dir` otherwise.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, relative, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A failed open beneath a directory: left to the two opens when a link or a mount was met (ELOOP,
// EXDEV) or the system cannot do such an open as asked (ENOSYS, EPERM from a filter that forbids
// the call, EINVAL, E2BIG); the failure itself otherwise.
std::optional<std::expected<GuardedOpen, OpenFailure>> fallback_or_failure(int error) {
  if (error == ELOOP || error == EXDEV || error == ENOSYS || error == EPERM || error == EINVAL || error == E2BIG) {
    return std::nullopt;
  }
  return std::unexpected(OpenFailure{Error::from_code(error), false});
}

}  // namespace
#endif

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
  const int at = static_cast<int>(dir.native());
  // A file read here needs no query once the open has refused all but a regular file: the open
  // and its reads are all that a small file costs.
  if (use == Use::ReadHere && regular_only_known.load(std::memory_order_relaxed)) {
    const long fd = open_beneath(at, relative, kOpenFlags | kRegularOnly);
    if (fd >= 0) return GuardedOpen{Handle::adopt(static_cast<int>(fd)), true, 0, false};
    const int error = errno;
    // Not a regular file: the two opens tell a directory (EISDIR, as reading one has always
    // failed) from the rest.
    if (error == kWrongFileType) return std::nullopt;
    if (error != EINVAL) return fallback_or_failure(error);
    // Invalid: a kernel that does not know the flag, if the open without it gets further.
    const long plain = open_beneath(at, relative, kOpenFlags);
    if (plain < 0 && errno == EINVAL) return std::nullopt;
    regular_only_known.store(false, std::memory_order_relaxed);
    if (plain < 0) return fallback_or_failure(errno);
    return inspect(static_cast<int>(plain), use);
  }
  const long fd = open_beneath(at, relative, kOpenFlags);
  if (fd < 0) return fallback_or_failure(errno);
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
