#pragma once
// Clocks and process identity: the system time in UTC, a monotonic clock for deadlines, sleeping,
// and the current process id.

#include <chrono>
#include <cstdint>

namespace veltane::os {

// Nanoseconds since the Unix epoch from the system clock; 0 when the clock is before the epoch.
std::uint64_t unix_time_nanos();
// Milliseconds since the Unix epoch; 0 when the clock is before the epoch.
std::uint64_t unix_time_millis();

using MonotonicClock = std::chrono::steady_clock;
inline MonotonicClock::time_point monotonic_now() { return MonotonicClock::now(); }

void sleep_for(std::chrono::milliseconds duration);

std::uint32_t current_process_id();

}  // namespace veltane::os
