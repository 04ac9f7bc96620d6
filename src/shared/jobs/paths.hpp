#pragma once
// The job id rule and where a job's files live: one directory per job under
// "{state directory}/jobs", named by the job id.
//
// Message: "Invalid jobId: {}" (the refused text).

#include <expected>
#include <string>
#include <string_view>

namespace veltane::jobs {

inline constexpr std::string_view kJobsDirectoryName = "jobs";
inline constexpr std::string_view kJobMetadataFileName = "job.json";
inline constexpr std::string_view kRunnerInputFileName = "runner-input.json";
inline constexpr std::string_view kCommandFileName = "command.sh";
inline constexpr std::string_view kStdinFileName = "stdin";
inline constexpr std::string_view kJobLogFileName = "output.log";
inline constexpr std::string_view kRunnerStateFileName = "state.json";
inline constexpr std::string_view kCancelMarkerFileName = "cancel-requested";
inline constexpr std::string_view kTimeoutMarkerFileName = "timeout-requested";

// "job_" and 36 characters, each a hyphen, a decimal digit or a letter A-F of either case;
// the hyphens may stand anywhere.
bool is_valid_job_id(std::string_view text);

struct JobPaths {
  std::string job_dir;
  std::string metadata_file;
  std::string runner_input_file;
  std::string command_file;
  std::string stdin_file;
  std::string log_file;
  std::string state_file;
  std::string cancel_file;
  std::string timeout_file;
};

// The paths of one job; touches no file.
std::expected<JobPaths, std::string> job_paths(std::string_view state_dir, std::string_view job_id);

}  // namespace veltane::jobs
