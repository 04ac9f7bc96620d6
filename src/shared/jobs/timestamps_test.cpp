/*
 * Tests the calendar arithmetic, the text it is written as and the age read back from that text.
 * The day counts are pinned to literal numbers first, since the age tests use days_from_civil to
 * build their "now" and expected ages. A last test joins writer and reader, so that the two cannot
 * drift apart in format.
 */
#include "shared/jobs/timestamps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltane::jobs {
namespace {

constexpr std::uint64_t kMillisPerDay = 86'400'000;

TEST(DaysFromCivil, CountsFromTheEpochInTheProlepticCalendar) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // The rows sit on edges: either side of the epoch, and the leap day of 2000 with the day after
  // it. 1970-03-01 is 31 + 28 = 59. The two year 0 rows lie 60 days apart, 31 + 29, because that
  // year is a leap year; the January one also takes the negative-year branch.
  const Case cases[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},      {1970, 3, 1, 59},       {2000, 2, 29, 11016},
      {2000, 3, 1, 11017},     {1900, 3, 1, -25508},    {0, 1, 1, -719528},     {0, 3, 1, -719468},
      {9999, 12, 31, 2932896}, {2024, 2, 29, 19782},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(UtcTimestampText, FormatsEveryFieldZeroPadded) {
  struct Case {
    std::uint64_t unix_nanos;
    const char* text;
  };
  // The two readings in 2000 are one millisecond apart and carry over every field from
  // milliseconds to month.
  const Case cases[] = {
      // A clock before 1970 reads as 0: the first millisecond of 1970, all time fields zero.
      {0, "1970-01-01T00:00:00.000Z"},
      {999'999, "1970-01-01T00:00:00.000Z"},          // below a millisecond: truncated
      {1'999'999, "1970-01-01T00:00:00.001Z"},
      {951'868'799'999'000'000, "2000-02-29T23:59:59.999Z"},
      {951'868'800'000'000'000, "2000-03-01T00:00:00.000Z"},
      {1'709'164'800'123'000'000, "2024-02-29T00:00:00.123Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(utc_timestamp_text_at(c.unix_nanos), c.text);
  // The current time is not known here, so only the length can be checked.
  EXPECT_EQ(utc_timestamp_text().size(), 24U);
}

TEST(Rfc3339AgeMillis, AcceptsExactlyTheTimestampShapeWithARealDateAndTime) {
  // "Now" is 2024-03-01T00:00:00.000Z.
  const std::uint64_t now = static_cast<std::uint64_t>(days_from_civil(2024, 3, 1)) * kMillisPerDay;
  struct Case {
    const char* rule;
    const char* text;
    // nullopt means the text was refused, which is distinct from the age 0 of a present or future
    // instant.
    std::optional<std::uint64_t> age;
  };
  // Refused rows fail at different stages. "No milliseconds" has the wrong length; the lower-case
  // letters have the right length but a wrong separator; the sign passes both and fails the digit
  // check; month 13 and hour 24 fail only the ranges. In the noon row of 2000, 12 hours come off
  // because noon is half a day nearer to now.
  const Case cases[] = {
      {"one day old", "2024-02-29T00:00:00.000Z", kMillisPerDay},
      {"milliseconds count", "2024-02-29T23:59:59.999Z", 1},
      {"the current millisecond has age 0", "2024-03-01T00:00:00.000Z", 0},
      {"the future has age 0", "2024-03-01T00:00:00.001Z", 0},
      {"far future has age 0", "9999-12-31T23:59:59.999Z", 0},
      {"year 0000 is accepted and leap", "0000-02-29T00:00:00.000Z",
       (static_cast<std::uint64_t>(days_from_civil(2024, 3, 1) - days_from_civil(0, 2, 29))) * kMillisPerDay},
      {"29 February of a year divisible by 400", "2000-02-29T12:00:00.000Z",
       static_cast<std::uint64_t>(days_from_civil(2024, 3, 1) - days_from_civil(2000, 2, 29)) * kMillisPerDay -
           12 * 3'600'000},
      {"29 February of a common year", "2023-02-29T00:00:00.000Z", std::nullopt},
      {"29 February of a century year", "1900-02-29T00:00:00.000Z", std::nullopt},
      {"30 days in April", "2023-04-31T00:00:00.000Z", std::nullopt},
      {"month 13", "2023-13-01T00:00:00.000Z", std::nullopt},
      {"month 00", "2023-00-01T00:00:00.000Z", std::nullopt},
      {"day 00", "2023-01-00T00:00:00.000Z", std::nullopt},
      {"hour 24", "2023-01-01T24:00:00.000Z", std::nullopt},
      {"minute 60", "2023-01-01T00:60:00.000Z", std::nullopt},
      {"leap second", "2016-12-31T23:59:60.000Z", std::nullopt},
      {"no milliseconds", "2023-01-01T00:00:00Z", std::nullopt},
      {"two fraction digits", "2023-01-01T00:00:00.00Z", std::nullopt},
      {"four fraction digits", "2023-01-01T00:00:00.0000Z", std::nullopt},
      {"lower-case z", "2023-01-01T00:00:00.000z", std::nullopt},
      {"lower-case t", "2023-01-01t00:00:00.000Z", std::nullopt},
      {"numeric offset for Z", "2023-01-01T00:00:00.000+00:00", std::nullopt},
      {"space for T", "2023-01-01 00:00:00.000Z", std::nullopt},
      {"sign in a digit place", "+023-01-01T00:00:00.000Z", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_age_millis_at(c.text, now), c.age) << c.rule << ": " << c.text;
}

TEST(Rfc3339AgeMillis, ReadsBackWhatTheTimestampTextWrites) {
  // All four are whole milliseconds, from the epoch to 2100-01-01, so the text loses nothing of
  // them.
  for (std::uint64_t nanos : {0ULL, 1'000'000ULL, 951'868'799'999'000'000ULL, 4'102'444'800'000'000'000ULL}) {
    EXPECT_EQ(rfc3339_age_millis_at(utc_timestamp_text_at(nanos), nanos / 1'000'000), 0U) << nanos;
    // Age 0 alone would also pass if the text read back as too late, since the future counts as 0.
    // With 1234 ms added, an error of 5 ms would show as 1229.
    EXPECT_EQ(rfc3339_age_millis_at(utc_timestamp_text_at(nanos), nanos / 1'000'000 + 1234), 1234U) << nanos;
  }
  // The age depends on when the test runs, so only acceptance is checked.
  EXPECT_TRUE(rfc3339_age_millis(utc_timestamp_text()).has_value());
}

}  // namespace
}  // namespace veltane::jobs
