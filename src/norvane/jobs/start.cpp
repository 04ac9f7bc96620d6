#include "norvane/jobs/start.hpp"

#include <chrono>
#include <expected>
#include <utility>
#include <variant>

#include "norvane/context.hpp"
#include "norvane/jobs/claim.hpp"
#include "norvane/jobs/files.hpp"
#include "norvane/jobs/identity.hpp"
#include "norvane/jobs/reaper.hpp"
#include "norvane/jobs/retention.hpp"
#include "norvane/jobs/status_view.hpp"
#include "norvane/jobs/store.hpp"
#include "norvane/protocol.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/runner_state.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/process.hpp"
#include "support/try.hpp"

namespace veltane::jobs {

namespace {

constexpr std::string_view kMethod = "jobs.start";
// Serves twice when the handover fails: as the reason recorded in the job's files and as the
// message returned to the caller.
constexpr std::string_view kReaperStopped = "Runtime Core job runner reaper stopped unexpectedly.";
// How long a runner that could not be handed to the reaper may take to die after its forced
// termination before it is left to itself.
constexpr auto kAbandonedRunnerWait = std::chrono::seconds(5);

std::unexpected<JobsError> failure(JobsError::Kind kind, std::string message) {
  return std::unexpected(JobsError{kind, std::move(message)});
}

std::unexpected<JobsError> not_configured(JobsError::Kind kind, std::string_view option) {
  return failure(kind, "Runtime Core requires " + std::string(option) + " for " + std::string(kMethod) + ".");
}

JobsError launch_failure(const JobPaths& paths, const std::string& created_at, const std::string& reason) {
  auto recorded = record_launch_failure(paths, created_at, kStatusFailed, reason);
  if (!recorded) {
    return JobsError{JobsError::Kind::JobLaunchFailed,
                     reason + "; additionally unable to record launch failure: " + recorded.error()};
  }
  return JobsError{JobsError::Kind::JobLaunchFailed, reason};
}

// Ends a runner that nobody would reap, waiting a bounded time for it to go.
void abandon_runner(os::Child& child) {
  (void)terminate_process_tree(child.id(), true);
  const auto deadline = os::monotonic_now() + kAbandonedRunnerWait;
  for (;;) {
    auto status = child.try_wait();
    // The deadline is tested after try_wait, so the runner is polled at least once. A failed wait
    // also ends the loop, since further polling could not tell when the runner is gone. With 5 ms
    // pauses in 5 seconds that is about 1000 polls at most.
    if (!status || status->has_value() || os::monotonic_now() >= deadline) return;
    os::sleep_for(std::chrono::milliseconds(5));
  }
}

// When deduplicated is true, the view belongs to the earlier job bound to the same request and
// nothing was launched by this call.
struct StartResult {
  bool deduplicated;
  json::Object view;
};

// A request whose checks passed, with the paths of its job.
struct CheckedStart {
  JobStartRequest request;
  JobPaths paths;
};

// The sweep, then the request's checks in the order their errors are answered.
std::expected<CheckedStart, JobsError> check_start(core::CoreContext& context,
                                                   const std::optional<json::Value>& params) {
  if (context.state_directory) {
    JobStore* store = context.job_store ? &*context.job_store : nullptr;
    if (auto swept = sweep_retained_jobs(*context.state_directory, store); !swept) {
      return failure(JobsError::Kind::JobPrepareFailed, std::move(swept.error()));
    }
  }
  auto request = parse_job_start_params(params);
  if (!request) return failure(JobsError::Kind::InvalidJobStart, std::move(request.error()));
  if (!context.state_directory) return not_configured(JobsError::Kind::StateNotConfigured, "--state-dir");
  if (!context.job_runner_path) return not_configured(JobsError::Kind::RunnerNotConfigured, "--job-runner");
  auto paths = job_paths(*context.state_directory, request->job_id);
  if (!paths) return failure(JobsError::Kind::InvalidJobStart, std::move(paths.error()));
  return CheckedStart{std::move(*request), std::move(*paths)};
}

// The view of a job this start created or found: `which` names it in the message of a job
// without readable metadata.
std::expected<json::Object, JobsError> job_view(const std::string& state_dir, const std::string& job_id,
                                                std::string_view which) {
  auto view = load_job_status(state_dir, job_id);
  if (!view) return failure(JobsError::Kind::JobStatusFailed, std::move(view.error()));
  if (!*view) {
    return failure(JobsError::Kind::JobStatusFailed,
                   std::string(which) + " job " + job_id + " has no readable metadata.");
  }
  return std::move(**view);
}

// A request id bound already: this start's directory goes, and the answer is the job it is
// bound to, or the conflict.
std::expected<StartResult, JobsError> answer_bound_request(const std::string& state_dir, const CheckedStart& start,
                                                           const ClaimOutcome& claim) {
  (void)os::remove_directory_all(start.paths.job_dir);
  if (const auto* same = std::get_if<SameRequest>(&claim)) {
    VELTANE_TRY(view, job_view(state_dir, same->existing.job_id, "Claimed"));
    return StartResult{true, std::move(*view)};
  }
  const JobRequestIdentity& identity = start.request.identity;
  JobsError error{JobsError::Kind::RequestIdConflict,
                  request_id_conflict_message(identity.request_id, identity.workspace_id)};
  error.workspace_id = identity.workspace_id;
  error.request_id = identity.request_id;
  error.existing_job_id = std::get<Conflict>(claim).existing.job_id;
  return std::unexpected(std::move(error));
}

// Starts the job's detached runner and hands it to the reaper; gives the runner's process id.
// Either failure is recorded in the job's state.
std::expected<std::uint32_t, JobsError> launch_runner(const std::string& runner_path,
                                                     std::optional<ReaperChannel::Sender>& reaper_sender,
                                                     const CheckedStart& start) {
  os::SpawnOptions options;
  options.program = runner_path;
  options.args = {start.paths.runner_input_file};
  options.detached = true;
  auto spawned = os::spawn(options);
  if (!spawned) return std::unexpected(launch_failure(start.paths, start.request.created_at, spawned.error().display()));

  const std::uint32_t runner_pid = spawned->child.id();
  const bool handed_over =
      reaper_sender && reaper_sender->send(RunnerProcess{std::move(spawned->child)});
  if (!handed_over) {
    // A refused value is dropped by the channel, which leaves a running runner alone; it is
    // reached again by its id (a runner that had already ended was reaped with it).
    os::Child runner(static_cast<std::int64_t>(runner_pid));
    abandon_runner(runner);
    return std::unexpected(launch_failure(start.paths, start.request.created_at, std::string(kReaperStopped)));
  }
  return runner_pid;
}

std::expected<StartResult, JobsError> start_job(core::CoreContext& context, const std::optional<json::Value>& params) {
  VELTANE_TRY(start, check_start(context, params));
  const JobStartRequest& request = start->request;
  const JobPaths& paths = start->paths;
  if (auto created = create_job_files(paths, request); !created) {
    return failure(JobsError::Kind::JobPrepareFailed, std::move(created.error()));
  }
  if (!context.job_store) return not_configured(JobsError::Kind::StateNotConfigured, "--state-dir");
  auto claim = claim_job_request(*context.job_store, request.identity, request.job_id, request.created_at);
  if (!claim) return failure(JobsError::Kind::JobClaimFailed, std::move(claim.error()));
  if (!std::holds_alternative<Claimed>(*claim)) return answer_bound_request(*context.state_directory, *start, *claim);

  // Its rename, with those of create_job_files, is made durable by the last replacement below,
  // or by the recorded launch failure: every answer of a claimed start comes after one of them.
  if (auto written = write_job_metadata(paths, request, true, std::nullopt, os::DirectoryFlush::Deferred); !written) {
    return failure(JobsError::Kind::JobPrepareFailed, std::move(written.error()));
  }
  VELTANE_TRY(runner_pid, launch_runner(*context.job_runner_path, context.reaper_sender, *start));
  if (auto written = write_job_metadata(paths, request, true, *runner_pid); !written) {
    return failure(JobsError::Kind::JobPrepareFailed, std::move(written.error()));
  }
  VELTANE_TRY(view, job_view(*context.state_directory, request.job_id, "Started"));
  return StartResult{false, std::move(*view)};
}

}  // namespace

// The switch has no default, which lets compilers warn when a new kind has no code. The last
// return is reached only by a value outside the enumeration.
std::string_view jobs_error_code(const JobsError& error) {
  switch (error.kind) {
    case JobsError::Kind::InvalidJobStart: return "invalid_job_start";
    case JobsError::Kind::StateNotConfigured: return "state_not_configured";
    case JobsError::Kind::RunnerNotConfigured: return "runner_not_configured";
    case JobsError::Kind::JobPrepareFailed: return "job_prepare_failed";
    case JobsError::Kind::JobClaimFailed: return "job_claim_failed";
    case JobsError::Kind::JobLaunchFailed: return "job_launch_failed";
    case JobsError::Kind::JobStatusFailed: return "job_status_failed";
    case JobsError::Kind::RequestIdConflict: return "request_id_conflict";
  }
  return "job_prepare_failed";
}

json::Value handle_jobs_start(core::CoreContext& context, const json::Value& request_id,
                              const std::optional<json::Value>& params) {
  auto started = start_job(context, params);
  if (!started) {
    const JobsError& error = started.error();
    if (error.kind == JobsError::Kind::RequestIdConflict) {
      json::Object details{{"existingJobId", error.existing_job_id},
                           {"requestId", error.request_id},
                           {"workspaceId", error.workspace_id}};
      return core::error_response_with_details(request_id, jobs_error_code(error), error.message,
                                               json::Value(std::move(details)));
    }
    return core::error_response(request_id, jobs_error_code(error), error.message);
  }
  json::Object result{{"deduplicated", started->deduplicated}, {"job", json::Value(std::move(started->view))}};
  return core::success_response(request_id, json::Value(std::move(result)));
}

}  // namespace veltane::jobs
