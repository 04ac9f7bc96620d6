#include "norvane/jobs/status_view.hpp"

#include <limits>
#include <utility>

#include "norvane/jobs/files.hpp"
#include "norvane/jobs/identity.hpp"
#include "norvane/protocol.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/json/reader.hpp"
#include "shared/jobs/runner_state.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/process.hpp"

namespace veltane::jobs {

namespace {

// Members of job.json that belong to norvane's bookkeeping, not to the job's view.
constexpr std::string_view kHiddenMetadataKeys[] = {"commandFingerprint", "executionFingerprint", "requestClaimed",
                                                    "status"};

std::string string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? value->as_string() : std::string();
}

// Only a plain non-negative integer that fits 32 bits names a runner; 1234.0 does not.
std::optional<std::uint32_t> runner_pid_of(const json::Object& metadata) {
  const json::Value* value = metadata.find("runnerPid");
  if (!value || !value->is_uint() || value->as_uint() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value->as_uint());
}

// The state file's object; nullopt when there is no state file.
std::expected<std::optional<json::Object>, std::string> read_runner_state(const std::string& state_file) {
  auto bytes = os::read_guarded(state_file, kRunnerStateMaxBytes, os::FinalLink::Follow);
  if (!bytes) {
    if (bytes.error().not_found()) return std::nullopt;
    return std::unexpected("Unable to read runner state: " + bytes.error().display());
  }
  auto state = parse_runner_state(*bytes);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::optional<json::Object>(std::move(*state));
}

std::expected<json::Object, std::string> read_recovered_state(const std::string& state_file) {
  auto bytes = os::read_guarded(state_file, kRunnerStateMaxBytes, os::FinalLink::Follow);
  if (!bytes) return std::unexpected("Unable to read recovered runner state: " + bytes.error().display());
  return parse_runner_state(*bytes);
}

bool marker_exists(const std::string& path) { return os::metadata(path).has_value(); }

// Records the end of a runner that is no longer alive, unless a state other than "running"
// appeared since the first read: pellick may have finished just before it exited. Gives the
// state to show when nothing was written.
std::expected<std::optional<json::Object>, std::string> record_dead_runner(const JobPaths& paths,
                                                                           const std::optional<json::Object>& first,
                                                                           const std::string& created_at) {
  auto second = read_runner_state(paths.state_file);
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second && !runner_state_is_running(**second)) return std::move(*second);

  std::string_view status;
  std::string_view reason;
  if (marker_exists(paths.timeout_file)) {
    status = "timed_out";
    reason = kReasonNoTimeout;
  } else if (marker_exists(paths.cancel_file)) {
    status = "canceled";
    reason = kReasonNoCancellation;
  } else {
    status = "failed";
    reason = first ? kReasonNoTerminalState : kReasonNoState;
  }

  const json::Object* running = nullptr;
  if (*second) running = &**second;
  else if (first && runner_state_is_running(*first)) running = &*first;
  auto written = running ? record_final_job_state(paths, *running, created_at, status, reason)
                         : record_launch_failure(paths, created_at, status, reason);
  if (!written) return std::unexpected(std::move(written.error()));
  return std::nullopt;
}

}  // namespace

bool runner_process_alive(std::uint32_t pid) { return os::process_alive(pid); }

std::expected<json::Object, std::string> parse_runner_state(std::string_view bytes) {
  auto value = json::parse(bytes);
  if (!value) return std::unexpected("Unable to parse runner state: " + value.error().text());
  if (!value->is_object()) return std::unexpected(std::string("Runner state must be a JSON object."));
  return std::move(value->as_object());
}

bool runner_state_is_running(const json::Object& state) {
  const json::Value* status = state.find("status");
  return status && status->is_string() && status->as_string() == "running";
}

std::expected<std::optional<json::Object>, std::string> load_job_status(core::CoreContext& context,
                                                                        std::string_view job_id) {
  if (!context.state_directory) {
    return std::unexpected(std::string("Runtime Core requires --state-dir for jobs.status."));
  }
  auto paths = job_paths(*context.state_directory, job_id);
  if (!paths) return std::unexpected(std::move(paths.error()));

  auto metadata_bytes = os::read_guarded(paths->metadata_file, kJobMetadataMaxBytes, os::FinalLink::Follow);
  if (!metadata_bytes) {
    if (metadata_bytes.error().not_found()) return std::nullopt;
    return std::unexpected("Unable to read job metadata: " + metadata_bytes.error().display());
  }
  auto metadata = json::parse(*metadata_bytes);
  if (!metadata) return std::unexpected("Unable to parse job metadata: " + metadata.error().text());
  if (!metadata->is_object()) return std::unexpected(std::string("Job metadata must be a JSON object."));

  json::Object view = std::move(metadata->as_object());
  const std::string created_at = string_member(view, "createdAt");
  const std::optional<std::uint32_t> runner_pid = runner_pid_of(view);
  for (std::string_view key : kHiddenMetadataKeys) view.erase(key);

  auto first = read_runner_state(paths->state_file);
  if (!first) return std::unexpected(std::move(first.error()));

  // The state to lay over the view; nullopt while the job counts as starting.
  std::optional<json::Object> shown;
  bool wrote = false;
  if (runner_pid) {
    if (runner_process_alive(*runner_pid)) {
      shown = std::move(*first);
    } else if (!*first || runner_state_is_running(**first)) {
      auto recorded = record_dead_runner(*paths, *first, created_at);
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      if (*recorded) shown = std::move(*recorded);
      else wrote = true;
    } else {
      shown = std::move(*first);
    }
  } else if (*first) {
    shown = std::move(*first);
  } else {
    const auto age = rfc3339_age_millis(created_at);
    if (!age || *age >= kRunnerStartGraceMillis) {
      if (auto written = record_launch_failure(*paths, created_at, "failed", kReasonNotStarted); !written) {
        return std::unexpected(std::move(written.error()));
      }
      wrote = true;
    }
  }

  if (wrote) {
    auto recovered = read_recovered_state(paths->state_file);
    if (!recovered) return std::unexpected(std::move(recovered.error()));
    shown = std::move(*recovered);
  }

  if (shown) {
    for (auto& [key, value] : *shown) view.set(key, std::move(value));
  } else {
    view.set("status", kStatusStarting);
  }
  auto log = os::metadata(paths->log_file);
  view.set("logBytes", log ? log->size : std::uint64_t{0});
  return std::optional<json::Object>(std::move(view));
}

std::expected<json::Object, std::string> job_status_or_unknown(core::CoreContext& context, std::string_view job_id) {
  auto view = load_job_status(context, job_id);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::unexpected("Unknown jobId: " + std::string(job_id));
  return std::move(**view);
}

json::Value handle_jobs_status(core::CoreContext& context, const json::Value& request_id,
                               const std::optional<json::Value>& params) {
  // Absent parameters are refused as well: the job id is required.
  if (!params || !params->is_object()) {
    return core::error_response(request_id, kInvalidJobStatusCode, "params must be an object.");
  }
  auto job_id = required_identity_param(params, "jobId");
  if (!job_id) return core::error_response(request_id, kInvalidJobStatusCode, job_id.error());
  auto view = load_job_status(context, *job_id);
  if (!view) return core::error_response(request_id, kJobStatusFailedCode, view.error());
  if (!*view) return core::error_response(request_id, kUnknownJobCode, "Unknown jobId: " + *job_id);
  return core::success_response(request_id, json::Value(std::move(**view)));
}

}  // namespace veltane::jobs
