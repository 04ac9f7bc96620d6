#pragma once
// The UTC timestamp text that both programs write into job files ("2024-02-29T23:59:59.123Z",
// 24 characters up to year 9999) and the age of such a text, which decides grace periods and
// retention. A clock before 1970 reads as 1970-01-01T00:00:00.000Z.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltane::jobs {

// The current time as UTC timestamp text.
std::string utc_timestamp_text();
// The same for a clock reading in nanoseconds since the Unix epoch.
std::string utc_timestamp_text_at(std::uint64_t unix_nanos);

// Milliseconds from the instant the text names to now, never below 0; nullopt for any text
// that is not exactly "YYYY-MM-DDTHH:MM:SS.mmmZ" with a real date and time (no leap second).
std::optional<std::uint64_t> rfc3339_age_millis(std::string_view text);
// The same against a given now, in milliseconds since the Unix epoch.
std::optional<std::uint64_t> rfc3339_age_millis_at(std::string_view text, std::uint64_t now_millis);

// Signed days from 1970-01-01 to the date in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace veltane::jobs
