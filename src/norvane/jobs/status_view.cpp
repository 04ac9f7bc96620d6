#include "norvane/jobs/status_view.hpp"

#include <span>
#include <utility>

#include "norvane/context.hpp"
#include "norvane/jobs/files.hpp"
#include "norvane/jobs/identity.hpp"
#include "norvane/protocol.hpp"
#include "shared/jobs/markers.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/runner_state.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/process.hpp"
#include "support/text/text.hpp"

namespace veltane::jobs {

namespace {

// Members of job.json that belong to norvane's bookkeeping, not to the job's view.
constexpr std::string_view kHiddenMetadataKeys[] = {"commandFingerprint", "executionFingerprint", "requestClaimed",
                                                    "status"};

bool is_hidden(std::string_view key) {
  for (std::string_view hidden : kHiddenMetadataKeys) {
    if (key == hidden) return true;
  }
  return false;
}

// An absent member and one of another type both give the empty string, so the caller cannot tell
// them apart.
std::string string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value && value->is_string() ? value->as_string() : std::string();
}

// The paths of a job with a valid id, made when a view first needs one (to record a runner's
// end or look for a marker): a visit of many jobs mostly needs none.
class LazyJobPaths {
 public:
  LazyJobPaths(std::string_view state_dir, std::string_view job_id) : state_dir_(state_dir), job_id_(job_id) {}
  const JobPaths& get() {
    if (!paths_) paths_ = std::move(*job_paths(state_dir_, job_id_));
    return *paths_;
  }

 private:
  std::string_view state_dir_;
  std::string_view job_id_;
  std::optional<JobPaths> paths_;
};

// Where a view reads a job's files: the job's own open directory (a view of one job), or the
// jobs directory and the job's name (a visit of many, which then opens no job directory).
struct JobFiles {
  const os::Handle& dir;
  const std::string* job = nullptr;  // null: `dir` is the job's own directory
};

// Every read of a job's file: the entry `name` of the job's directory, into `buffer`, so that a
// visit of many jobs resolves no long path and allocates no new buffer per file. A refusal names
// the file by its whole path (`shown` of the job's paths), as a read by path would.
std::expected<void, os::GuardedReadError> read_job_file(const JobFiles& files, std::string_view name,
                                                        std::string JobPaths::*shown, LazyJobPaths& paths,
                                                        std::uint64_t max_bytes, std::string& buffer) {
  const std::string entry(name);
  auto read = files.job ? os::read_guarded_in(files.dir, *files.job, entry, max_bytes, os::FinalLink::Follow, buffer)
                        : os::read_guarded_at(files.dir, entry, max_bytes, os::FinalLink::Follow, buffer);
  if (!read) read.error().subject = paths.get().*shown;
  return read;
}

// How much of a job's two files a view builds: all of it, or, for a visit that drops most of
// its views unseen, only the members of a summary (JobsVisit::view).
enum class Detail : std::uint8_t { Whole, Summary };

// The members a summary holds: those its lookups answer, and runnerPid, which decides the view.
constexpr std::string_view kSummaryMetadataKeys[] = {"completedAt", "createdAt", "runnerPid", "workspaceId"};
constexpr std::string_view kSummaryStateKeys[] = {"completedAt", "createdAt", "status", "workspaceId"};

std::optional<std::span<const std::string_view>> members_of(Detail detail, std::span<const std::string_view> summary) {
  if (detail == Detail::Whole) return std::nullopt;
  return summary;
}

// The state file's object; nullopt when there is no state file.
std::expected<std::optional<json::Object>, std::string> read_runner_state(const JobFiles& files,
                                                                          LazyJobPaths& paths, std::string& buffer,
                                                                          Detail detail = Detail::Whole) {
  auto read = read_job_file(files, kRunnerStateFileName, &JobPaths::state_file, paths, kRunnerStateMaxBytes, buffer);
  if (!read) {
    if (read.error().not_found()) return std::nullopt;
    return std::unexpected("Unable to read runner state: " + read.error().display());
  }
  auto state = parse_runner_state(buffer, members_of(detail, kSummaryStateKeys));
  if (!state) return std::unexpected(std::move(state.error()));
  return std::optional<json::Object>(std::move(*state));
}

std::expected<json::Object, std::string> read_recovered_state(const JobFiles& files, LazyJobPaths& paths,
                                                              std::string& buffer) {
  auto read = read_job_file(files, kRunnerStateFileName, &JobPaths::state_file, paths, kRunnerStateMaxBytes, buffer);
  if (!read) return std::unexpected("Unable to read recovered runner state: " + read.error().display());
  return parse_runner_state(buffer);
}

// Records the end of a runner that is no longer alive, unless a state other than "running"
// appeared since the first read: pellick may have finished just before it exited. Gives the
// state to show when nothing was written.
std::expected<std::optional<json::Object>, std::string> record_dead_runner(LazyJobPaths& lazy,
                                                                           const JobFiles& files,
                                                                           std::string& buffer,
                                                                           const std::optional<json::Object>& first,
                                                                           const std::string& created_at) {
  auto second = read_runner_state(files, lazy, buffer);
  if (!second) return std::unexpected(std::move(second.error()));
  if (*second && !runner_state_is_running(**second)) return std::move(*second);

  const JobPaths& paths = lazy.get();
  std::string_view status;
  std::string_view reason;
  if (marker_exists(paths.timeout_file)) {
    status = kStatusTimedOut;
    reason = kReasonNoTimeout;
  } else if (marker_exists(paths.cancel_file)) {
    status = kStatusCanceled;
    reason = kReasonNoCancellation;
  } else {
    status = kStatusFailed;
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

// The view of the job whose files `files` reaches, from its two files read once each into
// `buffers`; nullopt when there is no `job.json`. Writes go through the job's paths. The state
// shown, if any, is the one last read into `buffers.state`.
std::expected<std::optional<JobView>, std::string> build_view(LazyJobPaths& paths, const JobFiles& files,
                                                              ViewBuffers& buffers, Detail detail) {
  auto read = read_job_file(files, kJobMetadataFileName, &JobPaths::metadata_file, paths, kJobMetadataMaxBytes,
                            buffers.metadata);
  if (!read) {
    if (read.error().not_found()) return std::nullopt;
    return std::unexpected("Unable to read job metadata: " + read.error().display());
  }
  auto parsed = parse_job_metadata(buffers.metadata, members_of(detail, kSummaryMetadataKeys));
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::Object metadata = std::move(*parsed);
  const std::optional<std::uint32_t> runner_pid = job_runner_pid(metadata);

  auto first = read_runner_state(files, paths, buffers.state, detail);
  if (!first) return std::unexpected(std::move(first.error()));

  // The state to lay over the view; nullopt while the job counts as starting.
  std::optional<json::Object> shown;
  bool wrote = false;
  if (runner_pid) {
    // A state other than "running" is shown whether the runner lives or not, so only a job
    // without one, or still running, asks the system about its runner.
    if ((*first && !runner_state_is_running(**first)) || runner_process_alive(*runner_pid)) {
      shown = std::move(*first);
    } else {
      // Recording a runner's end carries its running state over whole.
      if (detail == Detail::Summary && *first) {
        auto whole = parse_runner_state(buffers.state);
        if (!whole) return std::unexpected(std::move(whole.error()));
        *first = std::move(*whole);
      }
      auto recorded = record_dead_runner(paths, files, buffers.state, *first, string_member(metadata, "createdAt"));
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      if (*recorded) shown = std::move(*recorded);
      else wrote = true;
    }
  } else if (*first) {
    shown = std::move(*first);
  } else {
    const std::string created_at = string_member(metadata, "createdAt");
    const auto age = rfc3339_age_millis(created_at);
    if (!age || *age >= kRunnerStartGraceMillis) {
      if (auto written = record_launch_failure(paths.get(), created_at, kStatusFailed, kReasonNotStarted); !written) {
        return std::unexpected(std::move(written.error()));
      }
      wrote = true;
    }
  }

  if (wrote) {
    auto recovered = read_recovered_state(files, paths, buffers.state);
    if (!recovered) return std::unexpected(std::move(recovered.error()));
    shown = std::move(*recovered);
  }
  return std::optional<JobView>(std::in_place, std::move(metadata), std::move(shown));
}

}  // namespace

bool runner_process_alive(std::uint32_t pid) { return os::process_alive(pid); }

const json::Value* JobView::find(std::string_view key) const {
  if (state_) {
    if (const json::Value* shown = state_->find(key)) return shown;
  } else if (key == "status") {
    static const json::Value starting{kStatusStarting};
    return &starting;
  }
  return is_hidden(key) ? nullptr : metadata_.find(key);
}

json::Object JobView::lay_out(std::uint64_t log_bytes) && {
  json::Object view = std::move(metadata_);
  for (std::string_view key : kHiddenMetadataKeys) view.erase(key);
  if (state_) {
    for (auto& [key, value] : *state_) view.set(key, std::move(value));
  } else {
    view.set("status", kStatusStarting);
  }
  view.set("logBytes", log_bytes);
  return view;
}

std::uint64_t job_log_bytes(std::string_view state_dir, std::string_view job_id) {
  auto paths = job_paths(state_dir, job_id);
  if (!paths) return 0;
  auto log = os::metadata(paths->log_file);
  return log ? log->size : 0;
}

std::optional<std::string> job_entry_name(os::DirEntry&& entry) {
  // Decoding keeps a leading "job_" and never makes one, so the prefix is looked at first.
  if (!entry.is_dir || entry.is_symlink || !entry.name.starts_with("job_")) return std::nullopt;
  if (text::is_valid_utf8(entry.name)) return std::move(entry.name);
  return text::decode_lossy(entry.name);
}

std::expected<std::optional<JobView>, std::string> JobsVisit::view(const std::string& name) {
  if (!is_valid_job_id(name)) return std::unexpected(std::move(job_paths(state_dir_, name).error()));
  // A job directory that is missing, or is no directory, holds no job.json either.
  LazyJobPaths paths(state_dir_, name);
  return build_view(paths, JobFiles{jobs_dir_, &name}, buffers_, Detail::Summary);
}

std::expected<JobView, std::string> JobsVisit::complete(JobView summary) {
  auto metadata = parse_job_metadata(buffers_.metadata);
  if (!metadata) return std::unexpected(std::move(metadata.error()));
  std::optional<json::Object> state;
  if (summary.state_) {
    auto whole = parse_runner_state(buffers_.state);
    if (!whole) return std::unexpected(std::move(whole.error()));
    state = std::move(*whole);
  }
  return JobView(std::move(*metadata), std::move(state));
}

std::optional<json::Object> JobsVisit::shown_state(const std::string& name) {
  if (!is_valid_job_id(name)) return std::nullopt;
  LazyJobPaths paths(state_dir_, name);
  auto state = read_runner_state(JobFiles{jobs_dir_, &name}, paths, buffers_.state, Detail::Summary);
  if (!state || !*state || runner_state_is_running(**state)) return std::nullopt;
  return std::move(**state);
}

std::expected<std::optional<json::Object>, std::string> load_job_status(std::string_view state_dir,
                                                                        std::string_view job_id) {
  auto paths = job_paths(state_dir, job_id);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto job_dir = os::open_directory(paths->job_dir);
  if (!job_dir) {
    // No directory, or something else in its place: no job.json either.
    if (job_dir.error().not_found()) return std::nullopt;
    if (auto found = os::metadata(paths->job_dir); found && !found->is_dir) return std::nullopt;
    return std::unexpected("Unable to read job metadata: " + job_dir.error().display());
  }
  ViewBuffers buffers;
  LazyJobPaths lazy(state_dir, job_id);
  auto view = build_view(lazy, JobFiles{*job_dir}, buffers, Detail::Whole);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::nullopt;
  auto log = os::metadata(paths->log_file);
  return std::optional<json::Object>(std::move(**view).lay_out(log ? log->size : std::uint64_t{0}));
}

json::Value handle_jobs_status(core::CoreContext& context, const json::Value& request_id,
                               const std::optional<json::Value>& params) {
  // Absent parameters are refused as well: the job id is required.
  if (!params || !params->is_object()) {
    return core::error_response(request_id, kInvalidJobStatusCode, "params must be an object.");
  }
  auto job_id = required_identity_param(params, "jobId");
  if (!job_id) return core::error_response(request_id, kInvalidJobStatusCode, job_id.error());
  if (!context.state_directory) {
    return core::error_response(request_id, kJobStatusFailedCode, "Runtime Core requires --state-dir for jobs.status.");
  }
  auto view = load_job_status(*context.state_directory, *job_id);
  if (!view) return core::error_response(request_id, kJobStatusFailedCode, view.error());
  if (!*view) return core::error_response(request_id, kUnknownJobCode, "Unknown jobId: " + *job_id);
  return core::success_response(request_id, json::Value(std::move(**view)));
}

}  // namespace veltane::jobs
