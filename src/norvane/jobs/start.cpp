#include "norvane/jobs/start.hpp"

#include <chrono>
#include <expected>
#include <utility>
#include <vector>

#include "norvane/jobs/files.hpp"
#include "norvane/jobs/identity.hpp"
#include "norvane/jobs/reaper.hpp"
#include "norvane/jobs/status_view.hpp"
#include "norvane/jobs/store.hpp"
#include "norvane/protocol.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "support/text/text.hpp"

namespace veltane::jobs {

namespace {

constexpr std::string_view kMethod = "jobs.start";
constexpr std::string_view kReaperStopped = "Runtime Core job runner reaper stopped unexpectedly.";
// How long a runner that could not be handed to the reaper may take to die after its forced
// termination before it is left to itself.
constexpr auto kAbandonedRunnerWait = std::chrono::seconds(5);

JobsError error_of(JobsError::Kind kind, std::string text) { return JobsError{kind, std::move(text)}; }

bool view_is_active(const JobView& view) {
  const json::Value* status = view.find("status");
  return status && status->is_string() &&
         (status->as_string() == kStatusStarting || status->as_string() == "running");
}

bool completed_long_ago(const JobView& view) {
  const json::Value* completed = view.find("completedAt");
  if (!completed || !completed->is_string()) return false;
  const auto age = rfc3339_age_millis(completed->as_string());
  return age && *age > kJobRetentionMillis;
}

// Removes finished jobs older than the retention period with their rows. Entries that cannot
// be read or shown are passed over; the first failed removal ends the sweep.
std::expected<void, JobsError> sweep_retained_jobs(core::CoreContext& context) {
  const std::string jobs_dir = os::path::join(*context.state_directory, kJobsDirectoryName);
  const auto unlisted = [](const os::Error& error) -> std::expected<void, JobsError> {
    if (error.not_found()) return {};
    return std::unexpected(
        error_of(JobsError::Kind::JobPrepareFailed, "Unable to list jobs for retention: " + error.display()));
  };
  auto dir = os::open_directory(jobs_dir);
  if (!dir) return unlisted(dir.error());
  auto entries = os::read_dir(*dir, os::UnreadableEntry::Skip);
  if (!entries) return unlisted(entries.error());
  std::vector<std::string> candidates;
  JobsVisit visit(context, *dir);
  for (const os::DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.is_symlink) continue;
    std::string name = text::decode_lossy(entry.name);
    if (!name.starts_with("job_")) continue;
    auto view = visit.view(name);
    if (!view || !*view) continue;
    if (view_is_active(**view) || !completed_long_ago(**view)) continue;
    candidates.push_back(std::move(name));
  }
  for (const std::string& job_id : candidates) {
    auto paths = job_paths(*context.state_directory, job_id);
    if (!paths) return std::unexpected(error_of(JobsError::Kind::JobPrepareFailed, std::move(paths.error())));
    if (auto removed = os::remove_directory_all(paths->job_dir); !removed) {
      return std::unexpected(error_of(JobsError::Kind::JobPrepareFailed,
                                      "Unable to prune completed job " + job_id + ": " + removed.error().display()));
    }
    if (context.job_store) {
      if (auto deleted = context.job_store->delete_job_id(job_id); !deleted) {
        return std::unexpected(error_of(JobsError::Kind::JobPrepareFailed,
                                        "Unable to remove retained job request: " + deleted.error()));
      }
    }
  }
  return {};
}

JobsError launch_failure(const JobPaths& paths, const std::string& created_at, const std::string& reason) {
  auto recorded = record_launch_failure(paths, created_at, "failed", reason);
  if (!recorded) {
    return error_of(JobsError::Kind::JobLaunchFailed,
                    reason + "; additionally unable to record launch failure: " + recorded.error());
  }
  return error_of(JobsError::Kind::JobLaunchFailed, reason);
}

// Ends a runner that nobody would reap, waiting a bounded time for it to go.
void abandon_runner(os::Child& child) {
  (void)terminate_process_tree(child.id(), true);
  const auto deadline = os::monotonic_now() + kAbandonedRunnerWait;
  for (;;) {
    auto status = child.try_wait();
    if (!status || status->has_value() || os::monotonic_now() >= deadline) return;
    os::sleep_for(std::chrono::milliseconds(5));
  }
}

struct StartResult {
  bool deduplicated;
  json::Object view;
};

std::expected<StartResult, JobsError> start_job(core::CoreContext& context, const std::optional<json::Value>& params) {
  if (context.state_directory) {
    if (auto swept = sweep_retained_jobs(context); !swept) return std::unexpected(std::move(swept.error()));
  }
  auto request = parse_job_start_params(params);
  if (!request) return std::unexpected(error_of(JobsError::Kind::InvalidJobStart, std::move(request.error())));
  if (!context.state_directory) return std::unexpected(error_of(JobsError::Kind::StateNotConfigured, std::string(kMethod)));
  if (!context.job_runner_path) {
    return std::unexpected(error_of(JobsError::Kind::RunnerNotConfigured, std::string(kMethod)));
  }
  auto paths = job_paths(*context.state_directory, request->job_id);
  if (!paths) return std::unexpected(error_of(JobsError::Kind::InvalidJobStart, std::move(paths.error())));

  const JobStartRequest& files = *request;
  if (auto created = create_job_files(*paths, files); !created) {
    return std::unexpected(error_of(JobsError::Kind::JobPrepareFailed, std::move(created.error())));
  }
  if (!context.job_store) return std::unexpected(error_of(JobsError::Kind::StateNotConfigured, std::string(kMethod)));
  auto claim = claim_job_request(*context.job_store, request->identity, request->job_id, request->created_at);
  if (!claim) return std::unexpected(error_of(JobsError::Kind::JobClaimFailed, std::move(claim.error())));

  if (auto* same = std::get_if<SameRequest>(&*claim)) {
    (void)os::remove_directory_all(paths->job_dir);
    const std::string& existing = same->existing.job_id;
    auto view = load_job_status(context, existing);
    if (!view) return std::unexpected(error_of(JobsError::Kind::JobStatusFailed, std::move(view.error())));
    if (!*view) {
      return std::unexpected(
          error_of(JobsError::Kind::JobStatusFailed, "Claimed job " + existing + " has no readable metadata."));
    }
    return StartResult{true, std::move(**view)};
  }
  if (auto* conflict = std::get_if<Conflict>(&*claim)) {
    (void)os::remove_directory_all(paths->job_dir);
    JobsError error = error_of(JobsError::Kind::RequestIdConflict, "");
    error.workspace_id = request->identity.workspace_id;
    error.request_id = request->identity.request_id;
    error.existing_job_id = conflict->existing.job_id;
    return std::unexpected(std::move(error));
  }

  // Its rename, with those of create_job_files, is made durable by the last replacement below,
  // or by the recorded launch failure: every answer of a claimed start comes after one of them.
  if (auto written = write_job_metadata(*paths, files, true, std::nullopt, os::DirectoryFlush::Deferred); !written) {
    return std::unexpected(error_of(JobsError::Kind::JobPrepareFailed, std::move(written.error())));
  }

  os::SpawnOptions options;
  options.program = *context.job_runner_path;
  options.args = {paths->runner_input_file};
  options.detached = true;
  auto spawned = os::spawn(options);
  if (!spawned) return std::unexpected(launch_failure(*paths, request->created_at, spawned.error().display()));

  const std::uint32_t runner_pid = spawned->child.id();
  const bool handed_over =
      context.reaper_sender && context.reaper_sender->send(RunnerProcess{std::move(spawned->child)});
  if (!handed_over) {
    // A refused value is dropped by the channel, which leaves a running runner alone; it is
    // reached again by its id (a runner that had already ended was reaped with it).
    os::Child runner(static_cast<std::int64_t>(runner_pid));
    abandon_runner(runner);
    return std::unexpected(launch_failure(*paths, request->created_at, std::string(kReaperStopped)));
  }

  if (auto written = write_job_metadata(*paths, files, true, runner_pid); !written) {
    return std::unexpected(error_of(JobsError::Kind::JobPrepareFailed, std::move(written.error())));
  }
  auto view = load_job_status(context, request->job_id);
  if (!view) return std::unexpected(error_of(JobsError::Kind::JobStatusFailed, std::move(view.error())));
  if (!*view) {
    return std::unexpected(
        error_of(JobsError::Kind::JobStatusFailed, "Started job " + request->job_id + " has no readable metadata."));
  }
  return StartResult{false, std::move(**view)};
}

}  // namespace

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

std::string jobs_error_display(const JobsError& error) {
  switch (error.kind) {
    case JobsError::Kind::StateNotConfigured: return "Runtime Core requires --state-dir for " + error.text + ".";
    case JobsError::Kind::RunnerNotConfigured: return "Runtime Core requires --job-runner for " + error.text + ".";
    case JobsError::Kind::RequestIdConflict:
      return "request_id_conflict: requestId " + error.request_id +
             " is already bound to a different command in workspace " + error.workspace_id + ".";
    default: return error.text;
  }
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
      return core::error_response_with_details(request_id, jobs_error_code(error), jobs_error_display(error),
                                               json::Value(std::move(details)));
    }
    return core::error_response(request_id, jobs_error_code(error), jobs_error_display(error));
  }
  json::Object result{{"deduplicated", started->deduplicated}, {"job", json::Value(std::move(started->view))}};
  return core::success_response(request_id, json::Value(std::move(result)));
}

}  // namespace veltane::jobs
