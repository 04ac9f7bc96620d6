#pragma once
// jobs.logs: one chunk of a job's `output.log` from a byte cursor, decoded leniently so that a
// chunk cut inside a character still reads as text (the cut becomes U+FFFD; the cursors count
// bytes). At most 262144 bytes per request, read in one call.
//
// Codes and messages: `invalid_job_logs` ("params must be an object.", or the jobId
// parameter's message); `unknown_job` ("Unknown jobId: {}", or any message of load_job_status);
// `job_logs_failed` ("Runtime Core requires --state-dir for jobs.logs.",
// "Unable to open job log: {}", "Unable to seek job log: {}", "Unable to read job log: {}").

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::core {
struct CoreContext;
}

namespace veltane::jobs {

inline constexpr std::string_view kInvalidJobLogsCode = "invalid_job_logs";
inline constexpr std::string_view kJobLogsFailedCode = "job_logs_failed";

inline constexpr std::uint64_t kDefaultLogChunkBytes = 65536;
inline constexpr std::uint64_t kMaxLogChunkBytes = 262144;

json::Value handle_jobs_logs(core::CoreContext& context, const json::Value& request_id,
                             const std::optional<json::Value>& params);

}  // namespace veltane::jobs
