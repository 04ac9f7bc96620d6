/*
 * Fills a string with system random bytes, piece by piece because BCryptGenRandom takes a 32-bit
 * length.
 */
#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include "support/os/random.hpp"

namespace veltane::os {

std::expected<std::string, Error> random_bytes(std::size_t count) {
  std::string out(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    // A piece is at most 1 GiB: a count of 0x50000000 takes one call for 0x40000000 bytes and
    // another for 0x10000000.
    const std::size_t n = count - filled > 0x40000000 ? 0x40000000 : count - filled;
    const NTSTATUS status = ::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + filled),
                                              static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) return std::unexpected(Error::from_code(static_cast<int>(::RtlNtStatusToDosError(status))));
    filled += n;
  }
  return out;
}

}  // namespace veltane::os
