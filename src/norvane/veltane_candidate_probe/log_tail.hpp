#pragma once
// The end of the candidate's log as the probe's failure messages show it, with the owner token
// redacted. Never fails: an unreadable log reads "candidate log unavailable".

#include <string>
#include <string_view>

namespace veltane::candidate_probe {

// Stands in for the owner token wherever the candidate's own output is shown.
inline constexpr std::string_view kRedacted = "[redacted]";

// The last 2000 characters of probe.log with every occurrence of `secret` replaced by
// kRedacted, or "candidate log unavailable" (the file cannot be read, is not a regular file, or
// the end read is not valid UTF-8). Only the end of the file is read, whatever its length.
std::string candidate_log_tail(const std::string& log_path, std::string_view secret);

}  // namespace veltane::candidate_probe
