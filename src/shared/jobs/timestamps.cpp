/*
 * Converts between clock readings and 24-character UTC text with integer arithmetic alone. Writing
 * splits nanoseconds into a day number and a time of day, and civil_from_days turns the former
 * into a date. Reading checks the shape, then the digits, then the ranges, and only then uses
 * days_from_civil to get an instant to subtract from now. Both calendar functions start the year
 * on 1 March, which puts the leap day last, where it shifts no other date.
 */
#include "shared/jobs/timestamps.hpp"

#include <cstdio>

#include "support/os/clock.hpp"

namespace veltane::jobs {

namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// The inverse of days_from_civil, for the non-negative day numbers a clock reading gives.
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. Day 0 gives z 719468, era 4 and doe 135080, then
  // yoe 369, doy 306 and mp 10: 1 January of 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  // 400 years have 146097 days. Division truncates toward zero, so a negative z is shifted first
  // to round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days so that dividing by 365 gives the year, 0 to 399. The last term
  // matters on day 146096 alone: without it, 146000 / 365 would give year 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Five months from March or August have 153 days, which lets one
  // linear formula stand in for a table.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the year that began the March before, hence the 1.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A month outside 1 to 12 would get 31, so callers check the month first.
unsigned days_in_month(std::int64_t year, unsigned month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return is_leap_year(year) ? 29 : 28;
    default: return 31;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects digits at all the places read; the caller has checked them, and four at most cannot
// overflow.
unsigned digits_at(std::string_view text, std::size_t at, std::size_t count) {
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + static_cast<unsigned>(text[i] - '0');
  return value;
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Rounds down for negative years: January of year 0 has y -1, which gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t m = month;
  // Days since 1 March: 0 for that day itself, 306 for 1 January.
  const std::int64_t doy = (153 * (month <= 2 ? m + 9 : m - 3) + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string utc_timestamp_text_at(std::uint64_t unix_nanos) {
  const std::uint64_t seconds = unix_nanos / 1'000'000'000;
  // Cuts off what is below a millisecond, so 1'999'999 ns reads as 1 ms.
  const std::uint64_t millis = (unix_nanos % 1'000'000'000) / 1'000'000;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(seconds / 86400));
  const std::uint64_t of_day = seconds % 86400;
  // A day count from a 64-bit nanosecond clock stays below year 2600: four digits always.
  char text[32];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ", static_cast<long long>(date.year),
                date.month, date.day, static_cast<unsigned>(of_day / 3600), static_cast<unsigned>(of_day / 60 % 60),
                static_cast<unsigned>(of_day % 60), static_cast<unsigned>(millis));
  return text;
}

std::string utc_timestamp_text() { return utc_timestamp_text_at(os::unix_time_nanos()); }

std::optional<std::uint64_t> rfc3339_age_millis_at(std::string_view text, std::uint64_t now_millis) {
  // The length is tested first, which keeps all the indexes below within the text.
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  // The 17 places that are not separators. Checking them one by one refuses signs and spaces,
  // which a number parser might accept.
  constexpr std::size_t kDigitPlaces[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22};
  for (const std::size_t i : kDigitPlaces) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  const std::int64_t year = digits_at(text, 0, 4);
  const unsigned month = digits_at(text, 5, 2);
  const unsigned day = digits_at(text, 8, 2);
  // The month tests must come before days_in_month, which relies on a valid month.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  const unsigned hour = digits_at(text, 11, 2);
  const unsigned minute = digits_at(text, 14, 2);
  const unsigned second = digits_at(text, 17, 2);
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Years 0000 to 9999 keep every instant within about ±3.2e17 ms, far inside 64 bits.
  const std::int64_t instant =
      (((days_from_civil(year, month, day) * 24 + hour) * 60 + minute) * 60 + second) * 1000 + digits_at(text, 20, 3);
  // A clock reading beyond 2^63 ms is some 290 million years away; clamp rather than wrap.
  const std::int64_t now = now_millis > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX
                                                                              : static_cast<std::int64_t>(now_millis);
  // For an instant before 1970, now - instant can exceed the signed range. The sum is then taken
  // unsigned: with now at INT64_MAX and instant -1000 it is 2^63 + 999, which still fits.
  if (instant < 0 && now > INT64_MAX + instant) return static_cast<std::uint64_t>(now) + static_cast<std::uint64_t>(-instant);
  return now > instant ? static_cast<std::uint64_t>(now - instant) : 0;
}

std::optional<std::uint64_t> rfc3339_age_millis(std::string_view text) {
  return rfc3339_age_millis_at(text, os::unix_time_millis());
}

}  // namespace veltane::jobs
