/*
 * Checks the timeout conversion, the expiry test and the choice of status as pure functions, with
 * fixed values and no process or real clock. Conversions and statuses run through tables of cases,
 * while expiry is probed on both sides of its instant.
 */
#include "pellick/supervision.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>

namespace veltane::pellick {
namespace {

using namespace std::chrono_literals;

TEST(PellickTimeout, WhichTimeoutsAreInForceAndTheirWholeAndFractionalParts) {
  struct Case {
    std::optional<double> seconds;
    std::optional<Timeout> expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {0.0, std::nullopt},
      {-1.0, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {inf, std::nullopt},
      {18446744073709551616.0, std::nullopt},  // 2^64 seconds
      {1.5, Timeout{1, 500'000'000}},
      {0.25, Timeout{0, 250'000'000}},
      {2.0, Timeout{2, 0}},
      // A fraction that rounds up to a whole second carries into the seconds.
      {0.9999999999, Timeout{1, 0}},
      {1e-9, Timeout{0, 1}},
      // The largest double below 2^64 keeps its seconds exactly.
      {18446744073709549568.0, Timeout{18446744073709549568ULL, 0}},
  };
  for (const Case& c : cases) {
    // The optionals compare as wholes, so an absent timeout matches only an absent expectation;
    // -0.0 merely marks the absent input in the failure text.
    EXPECT_EQ(timeout_in_force(c.seconds), c.expected) << (c.seconds ? *c.seconds : -0.0);
  }
}

TEST(PellickTimeout, ExpiresExactlyAtItsInstantAndNeverOverflows) {
  const Timeout one_and_a_half{1, 500'000'000};
  EXPECT_FALSE(expired(one_and_a_half, 1499ms));
  // One nanosecond short: the seconds are equal, so the nanos decide, 499'999'999 against
  // 500'000'000.
  EXPECT_FALSE(expired(one_and_a_half, 1'499'999'999ns));
  EXPECT_TRUE(expired(one_and_a_half, 1'500'000'000ns));
  EXPECT_TRUE(expired(one_and_a_half, 2s));
  EXPECT_FALSE(expired(one_and_a_half, -5s));
  // A timeout beyond the clock's range is never reached, however long the job runs.
  const Timeout huge{std::numeric_limits<std::uint64_t>::max() / 2, 0};
  // The elapsed time is counted in 64-bit nanoseconds, about 9.2e9 seconds at most, while this
  // timeout is about 9.2e18 seconds.
  EXPECT_FALSE(expired(huge, os::MonotonicClock::duration::max()));
  // A zero pair expires at once, since reaching the timeout is enough.
  EXPECT_TRUE(expired(Timeout{0, 0}, 0ns));
}

TEST(PellickFinishedStatus, TimeoutOverCancelOverTheExitCode) {
  struct Case {
    JobEnd end;
    std::string_view status;
  };
  // Fields left out keep JobEnd's defaults, so each row sets just what it tests; exit code 0 with
  // a cancel shows that success does not hide the cancel.
  const Case cases[] = {
      {{.exit_code = 0}, "succeeded"},
      {{.exit_code = 3}, "failed"},
      {{.exit_code = -1}, "failed"},
      {{.exit_code = 0, .canceled = true}, "canceled"},
      {{.exit_code = 9, .canceled = true}, "canceled"},
      {{.exit_code = 0, .timeout_fired = true}, "timed_out"},
      {{.exit_code = 1, .timeout_fired = true, .canceled = true}, "timed_out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(finished_status(c.end), c.status) << c.end.exit_code << c.end.timeout_fired << c.end.canceled;
  }
  EXPECT_EQ(stopped_message("SIGTERM"), "runner was stopped by SIGTERM");
}

}  // namespace
}  // namespace veltane::pellick
