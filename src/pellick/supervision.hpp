#pragma once
// The runner's arithmetic of a job's end, apart from its processes: the timeout in force and
// when it has expired, and the status recorded for a job whose process exited.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/os/clock.hpp"

namespace veltane::pellick {

// A timeout as whole seconds and nanoseconds (rounded to the nearest nanosecond).
struct Timeout {
  std::uint64_t seconds;
  std::uint32_t nanos;
  friend bool operator==(const Timeout&, const Timeout&) = default;
};

// None for no timeout, zero, a negative one or NaN; timeouts of 2^64 seconds or more (and
// infinity) have no such form and mean no timeout too.
std::optional<Timeout> timeout_in_force(std::optional<double> timeout_seconds);

// Whether `elapsed` has reached the timeout; compared field by field, so that no timeout,
// however large, overflows the clock's range. A negative elapsed time never expires.
bool expired(const Timeout& timeout, os::MonotonicClock::duration elapsed);

// How the job's process ended, as the supervision saw it.
struct JobEnd {
  int exit_code = 0;
  bool timeout_fired = false;
  bool canceled = false;
};

// "timed_out" over "canceled" over "succeeded" (exit code 0) over "failed".
std::string_view finished_status(const JobEnd& end);

// The `signal` text of a runner that a termination request stopped: "runner was stopped by {}".
std::string stopped_message(std::string_view request);

}  // namespace veltane::pellick
