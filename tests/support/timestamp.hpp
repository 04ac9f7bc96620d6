#pragma once
// The UTC timestamp text of job files ("2024-02-29T23:59:59.123Z") for a clock reading, written
// independently of the programs under test.

#include <chrono>
#include <cstdio>
#include <string>

namespace veltane::testing {

inline std::string timestamp_text(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto millis = floor<milliseconds>(at);
  const auto day = floor<days>(millis);
  const year_month_day date(day);
  const hh_mm_ss time(millis - day);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return text;
}

}  // namespace veltane::testing
