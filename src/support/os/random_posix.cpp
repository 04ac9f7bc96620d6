/*
 * Fills a string of the requested size from the kernel's random source through getrandom.
 */
#include <sys/random.h>

#include <cerrno>

#include "support/os/random.hpp"

namespace veltane::os {

std::expected<std::string, Error> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  // A count of zero skips the loop and yields an empty string.
  while (filled < count) {
    const ssize_t n = ::getrandom(out.data() + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace veltane::os
