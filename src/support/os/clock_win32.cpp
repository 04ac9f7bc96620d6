/*
 * Builds Unix time from Windows file-time ticks, and wraps the system's sleep and process id
 * calls.
 */
#include <windows.h>

#include "support/os/clock.hpp"

namespace veltane::os {

std::uint64_t unix_time_nanos() {
  FILETIME ft;
  // 100 ns ticks since 1601-01-01, with the precision of the system's time source.
  ::GetSystemTimePreciseAsFileTime(&ft);
  const std::uint64_t ticks = (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  constexpr std::uint64_t kEpochTicks = 116444736000000000ULL;
  if (ticks < kEpochTicks) return 0;
  // One tick is 100 ns: 10,000,000 ticks past the epoch give 1,000,000,000 ns.
  return (ticks - kEpochTicks) * 100ULL;
}

std::uint64_t unix_time_millis() { return unix_time_nanos() / 1000000ULL; }

void sleep_for(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  auto left = duration.count();
  while (left > 0) {
    // `Sleep` takes a 32-bit count whose largest value means forever, so 3,000,000,000 ms becomes
    // 2,147,483,647 and then 852,516,353.
    const auto step = left > 0x7FFFFFFF ? 0x7FFFFFFF : left;
    ::Sleep(static_cast<DWORD>(step));
    left -= step;
  }
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

}  // namespace veltane::os
