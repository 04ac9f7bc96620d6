/*
 * Checks a job id and builds the paths of that job's files from it. job_paths refuses an id that
 * fails is_valid_job_id before joining anything, so every returned path rests on a checked id.
 */
#include "shared/jobs/paths.hpp"


#include "support/os/path.hpp"

namespace veltane::jobs {

bool is_valid_job_id(std::string_view text) {
  // The length test comes first and guarantees that substr(4) leaves exactly 36 characters to
  // check.
  if (text.size() != 40 || !text.starts_with("job_")) return false;
  for (const char c : text.substr(4)) {
    const bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

std::expected<JobPaths, std::string> job_paths(std::string_view state_dir, std::string_view job_id) {
  // Accepted ids contain no slash or dot, so the id stays a single directory name below "jobs".
  if (!is_valid_job_id(job_id)) return std::unexpected("Invalid jobId: " + std::string(job_id));
  const std::string dir = os::path::join(os::path::join(state_dir, kJobsDirectoryName), job_id);
  auto in_dir = [&](std::string_view name) { return os::path::join(dir, name); };
  return JobPaths{
      .job_dir = dir,
      .metadata_file = in_dir(kJobMetadataFileName),
      .runner_input_file = in_dir(kRunnerInputFileName),
      .command_file = in_dir(kCommandFileName),
      .stdin_file = in_dir(kStdinFileName),
      .log_file = in_dir(kJobLogFileName),
      .state_file = in_dir(kRunnerStateFileName),
      .cancel_file = in_dir(kCancelMarkerFileName),
      .timeout_file = in_dir(kTimeoutMarkerFileName),
  };
}

}  // namespace veltane::jobs
