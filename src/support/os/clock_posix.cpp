/*
 * Reads the realtime clock, sleeps and reports the process id through POSIX calls. The millisecond
 * time is the nanosecond time divided down, so both share the same fallback to 0.
 */
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "support/os/clock.hpp"

namespace veltane::os {

std::uint64_t unix_time_nanos() {
  struct timespec ts;
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t unix_time_millis() { return unix_time_nanos() / 1000000ULL; }

void sleep_for(std::chrono::milliseconds duration) {
  if (duration.count() <= 0) return;
  struct timespec request;
  request.tv_sec = static_cast<time_t>(duration.count() / 1000);
  request.tv_nsec = static_cast<long>((duration.count() % 1000) * 1000000);
  // `nanosleep` writes the unslept remainder back into `request`, so after a signal the loop
  // sleeps only what is left.
  while (::nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

std::uint32_t current_process_id() {
  // The id never changes while the process runs (the programs never fork without exec).
  static const auto pid = static_cast<std::uint32_t>(::getpid());
  return pid;
}

}  // namespace veltane::os
