/*
 * Turns a requested timeout into whole seconds and nanoseconds, tests elapsed time against that
 * pair, and picks the status and message for a job's end, all without shared state.
 */
#include "pellick/supervision.hpp"

#include <chrono>
#include <cmath>

#include "shared/jobs/runner_state.hpp"

namespace veltane::pellick {

std::optional<Timeout> timeout_in_force(std::optional<double> timeout_seconds) {
  // Written as negated comparisons so that NaN, which fails both, is refused too; the upper bound
  // keeps the cast to 64 bits defined.
  if (!timeout_seconds || !(*timeout_seconds > 0.0) || !(*timeout_seconds < 18446744073709551616.0)) {
    return std::nullopt;
  }
  const double whole = std::floor(*timeout_seconds);
  auto nanos = static_cast<std::uint32_t>(std::llround((*timeout_seconds - whole) * 1e9));
  auto seconds = static_cast<std::uint64_t>(whole);
  // 0.9999999999 has a fraction that rounds to 1'000'000'000 nanoseconds, so it becomes {1, 0} and
  // nanos stays below one second.
  if (nanos >= 1'000'000'000U) {
    nanos -= 1'000'000'000U;
    ++seconds;
  }
  return Timeout{seconds, nanos};
}

bool expired(const Timeout& timeout, os::MonotonicClock::duration elapsed) {
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Cast to unsigned, a negative count would look like a huge elapsed time and expire at once.
  if (total < 0) return false;
  const auto seconds = static_cast<std::uint64_t>(total / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
  return seconds > timeout.seconds || (seconds == timeout.seconds && nanos >= timeout.nanos);
}

std::string_view finished_status(const JobEnd& end) {
  if (end.timeout_fired) return jobs::kStatusTimedOut;
  if (end.canceled) return jobs::kStatusCanceled;
  return end.exit_code == 0 ? jobs::kStatusSucceeded : jobs::kStatusFailed;
}

std::string stopped_message(std::string_view request) { return "runner was stopped by " + std::string(request); }

}  // namespace veltane::pellick
