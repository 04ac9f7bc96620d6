#pragma once
// The two markers of a job directory: `cancel-requested`, which norvane leaves for a cancel,
// and `timeout-requested`, which pellick leaves before it ends a job past its timeout. Each
// holds the UTC timestamp text of its writing and "\n"; only its existence counts.
//
// Messages: write_cancel_request gives those of shared/jobs/atomic_write.hpp's
// replace_file_atomically; write_timeout_marker returns the system error itself.

#include <expected>
#include <string>

#include "shared/jobs/paths.hpp"
#include "support/os/error.hpp"

namespace veltane::jobs {

// Whether the marker is there; any error reading its metadata counts as no marker.
bool marker_exists(const std::string& path);

// norvane's writer: replaces `cancel-requested` with the current UTC timestamp text and "\n".
std::expected<void, std::string> write_cancel_request(const JobPaths& paths);

// "{directory of the state file}/timeout-requested".
std::string timeout_marker_path(const std::string& state_file);

// pellick's writer: creates the marker exclusively with the current UTC timestamp text and
// "\n", flushed to disk. A marker that already exists is success and keeps its content.
std::expected<void, os::Error> write_timeout_marker(const std::string& state_file);

}  // namespace veltane::jobs
