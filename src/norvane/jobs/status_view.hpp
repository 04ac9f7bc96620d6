#pragma once
// The job object norvane shows for a job (its status view), built afresh from `job.json` and
// the runner state file on every call. Building it is also where norvane records the end of a
// runner that died or never started, so every method that shows a job may write its state.
//
// Messages of load_job_status: "Invalid jobId: {}", "Unable to read job metadata: {}", "Unable to parse job metadata: {}",
//   "Job metadata must be a JSON object.", "Unable to read runner state: {}",
//   "Unable to parse runner state: {}", "Runner state must be a JSON object.",
//   "Unable to read recovered runner state: {}", and the messages of norvane's writers of the
//   runner state (shared/jobs/runner_state.hpp).
// jobs.status: `job_status_failed` ("Runtime Core requires --state-dir for jobs.status."),
//   `invalid_job_status` ("params must be an object." or the jobId parameter's
//   message), `unknown_job` ("Unknown jobId: {}"), `job_status_failed` (any view message).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/json/value.hpp"
#include "support/os/file.hpp"
#include "support/os/handle.hpp"

namespace veltane::core {
struct CoreContext;
}

namespace veltane::jobs {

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
std::expected<std::optional<json::Object>, std::string> load_job_status(std::string_view state_dir,
                                                                        std::string_view job_id);

// A job's view before it is laid out as one object: its metadata and the runner state shown over
// it (none while the job counts as starting). Lookups see what the laid-out view holds, so that a
// visit of every job can filter, count and sort without laying out the views it then drops.
// A visit's view of a job is first a summary (JobsVisit::view), whose lookups answer only for
// status, createdAt, workspaceId and completedAt; JobsVisit::complete makes it whole.
class JobView {
 public:
  JobView(json::Object metadata, std::optional<json::Object> state)
      : metadata_(std::move(metadata)), state_(std::move(state)) {}
  // The view's member `key`, for every member but `logBytes`.
  const json::Value* find(std::string_view key) const;
  // The view as one object, with `logBytes` the given size; a whole view only.
  json::Object lay_out(std::uint64_t log_bytes) &&;

 private:
  friend class JobsVisit;
  json::Object metadata_;  // as read, members the view hides included
  std::optional<json::Object> state_;
};

// The bytes a view was built from: `job.json`'s, and those of the last read of the state file,
// which is the state the view shows.
struct ViewBuffers {
  std::string metadata;
  std::string state;
};

// The size of the job's `output.log`, 0 when its metadata cannot be read: the view's `logBytes`.
std::uint64_t job_log_bytes(std::string_view state_dir, std::string_view job_id);

// The job id an entry of the jobs directory names, as a visit takes it: only a directory (not a
// link) whose name, decoded as UTF-8, starts with "job_". The entry's name is taken.
std::optional<std::string> job_entry_name(os::DirEntry&& entry);

// A visit of every job directory of the jobs directory `jobs_dir` is open on, as jobs.list,
// jobs.active_count and the retention sweep of jobs.start make one: each job's small files are
// read relative to it (os::read_guarded_in) into buffers reused from job to job, and each view
// is first a summary, so that the views a visit drops are never built whole. Each view is
// decided as load_job_status decides it, recording a dead runner's end included.
class JobsVisit {
 public:
  JobsVisit(std::string_view state_dir, const os::Handle& jobs_dir) : state_dir_(state_dir), jobs_dir_(jobs_dir) {}
  // The summary of the view of the job directory `name` (a job id), with load_job_status's
  // messages; nullopt when it holds no `job.json`. Both files are read and checked whole.
  std::expected<std::optional<JobView>, std::string> view(const std::string& name);
  // The whole view of the summary the last call of view() gave, from the bytes that call read.
  std::expected<JobView, std::string> complete(JobView summary);
  // The runner state of the job directory `name` where it alone settles the view: a state that is
  // present and not "running" is shown over the metadata whatever the runner does, and nothing is
  // recorded, so each member it holds is the view's, as long as the job has a view at all (a
  // readable `job.json`, which this does not read). Nullopt where only the whole view tells: no
  // state, a running one, a job id that is not valid, or a state that cannot be read or parsed
  // (whose view fails).
  std::optional<json::Object> shown_state(const std::string& name);

 private:
  std::string_view state_dir_;
  const os::Handle& jobs_dir_;
  ViewBuffers buffers_;
};

// Whether the process still runs; an ended process that is not yet reaped counts as ended.
bool runner_process_alive(std::uint32_t pid);

json::Value handle_jobs_status(core::CoreContext& context, const json::Value& request_id,
                               const std::optional<json::Value>& params);

}  // namespace veltane::jobs
