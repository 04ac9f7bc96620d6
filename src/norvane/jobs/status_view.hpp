#pragma once
// The job object norvane shows for a job (its status view), built afresh from `job.json` and
// the runner state file on every call. Building it is also where norvane records the end of a
// runner that died or never started, so every method that shows a job may write its state.
//
// Messages of load_job_status: "Runtime Core requires --state-dir for jobs.status.",
//   "Invalid jobId: {}", "Unable to read job metadata: {}", "Unable to parse job metadata: {}",
//   "Job metadata must be a JSON object.", "Unable to read runner state: {}",
//   "Unable to parse runner state: {}", "Runner state must be a JSON object.",
//   "Unable to read recovered runner state: {}", and the writers' messages of norvane/jobs/files.hpp.
// job_status_or_unknown adds "Unknown jobId: {}".
// jobs.status: `invalid_job_status` ("params must be an object." or the jobId parameter's
//   message), `unknown_job` ("Unknown jobId: {}"), `job_status_failed` (any view message).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/context.hpp"
#include "support/json/value.hpp"

namespace veltane::jobs {

inline constexpr std::string_view kStatusStarting = "starting";
// How long a job without a runner process id may stay without a state before it counts as
// never started.
inline constexpr std::uint64_t kRunnerStartGraceMillis = 5000;

inline constexpr std::string_view kReasonNotStarted = "runner was not started";
inline constexpr std::string_view kReasonNoState = "runner exited before writing state";
inline constexpr std::string_view kReasonNoTerminalState = "runner exited before writing terminal state";
inline constexpr std::string_view kReasonNoCancellation = "runner exited before recording cancellation";
inline constexpr std::string_view kReasonNoTimeout = "runner exited before recording timeout";

inline constexpr std::string_view kInvalidJobStatusCode = "invalid_job_status";
inline constexpr std::string_view kUnknownJobCode = "unknown_job";
inline constexpr std::string_view kJobStatusFailedCode = "job_status_failed";

// The job's view; nullopt when its directory holds no `job.json` (the job does not exist).
std::expected<std::optional<json::Object>, std::string> load_job_status(core::CoreContext& context,
                                                                        std::string_view job_id);

// The view, with a missing job as the message "Unknown jobId: {}".
std::expected<json::Object, std::string> job_status_or_unknown(core::CoreContext& context, std::string_view job_id);

// Whether the process still runs; an ended process that is not yet reaped counts as ended.
bool runner_process_alive(std::uint32_t pid);

// The runner state object of the file's bytes.
std::expected<json::Object, std::string> parse_runner_state(std::string_view bytes);

// Whether the state's `status` is the string "running".
bool runner_state_is_running(const json::Object& state);

json::Value handle_jobs_status(core::CoreContext& context, const json::Value& request_id,
                               const std::optional<json::Value>& params);

}  // namespace veltane::jobs
