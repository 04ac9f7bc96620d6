#pragma once
// jobs.start: every start first sweeps out jobs that finished more than thirty days ago, then
// creates the job's directory and files, claims the request in the job store, launches one
// detached pellick for the job, hands it to the job reaper and answers with the job's view.
// The job then runs in pellick, independently of norvane and past its exit.
//
// Codes and messages (JobsError):
//   invalid_job_start      the message of parse_job_start_params or job_paths
//   state_not_configured   "Runtime Core requires --state-dir for {}."
//   runner_not_configured  "Runtime Core requires --job-runner for {}."
//   job_prepare_failed     the retention sweep's messages (norvane/jobs/retention.hpp) and the job
//                          files' messages
//   job_claim_failed       the job store's claim messages
//   job_launch_failed      the system error of the runner's start, "Runtime Core job runner reaper stopped
//                          unexpectedly.", either followed by "; additionally unable to record launch failure: {}"
//   job_status_failed      "Claimed job {} has no readable metadata.", "Started job {} has no readable
//                          metadata.", and the view's messages
//   request_id_conflict    "request_id_conflict: requestId {} is already bound to a different command in
//                          workspace {}." with details {existingJobId, requestId, workspaceId}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::core {
struct CoreContext;
}

namespace veltane::jobs {

struct JobsError {
  enum class Kind : std::uint8_t {
    InvalidJobStart,
    StateNotConfigured,
    RunnerNotConfigured,
    JobPrepareFailed,
    JobClaimFailed,
    JobLaunchFailed,
    JobStatusFailed,
    RequestIdConflict,
  };
  Kind kind;
  // The message answered, as it is shown.
  std::string message;
  // request_id_conflict only.
  std::string workspace_id = {};
  std::string request_id = {};
  std::string existing_job_id = {};
};

std::string_view jobs_error_code(const JobsError& error);

json::Value handle_jobs_start(core::CoreContext& context, const json::Value& request_id,
                              const std::optional<json::Value>& params);

}  // namespace veltane::jobs
