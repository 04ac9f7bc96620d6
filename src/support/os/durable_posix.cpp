#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/os/durable.hpp"

namespace veltane::os {

std::expected<Handle, Error> create_private_exclusive(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(Error::from_code(EINVAL));
  int fd;
  do {
    // O_EXCL with O_CREAT already refuses a final link; O_NOFOLLOW says so once more.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::last());
  Handle file = Handle::adopt(fd);
  // The umask may only have taken bits away; the mode is owner-only read and write either way.
  if (::fchmod(fd, 0600) != 0) {
    const Error error = Error::last();
    (void)::unlink(path.c_str());
    return std::unexpected(error);
  }
  return file;
}

}  // namespace veltane::os
