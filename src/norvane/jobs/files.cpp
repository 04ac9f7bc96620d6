#include "norvane/jobs/files.hpp"

#include "shared/jobs/atomic_write.hpp"
#include "shared/jobs/runner_input.hpp"
#include "shared/jobs/runner_state.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/json/writer.hpp"
#include "support/os/durable.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::jobs {

namespace {

// Paths are bytes here and text in JSON; bytes that are not UTF-8 become U+FFFD.
json::Value path_text(const std::string& path) { return text::decode_lossy(path); }

// Each first job file is created exclusively and owner-only, never through a link.
std::expected<void, std::string> write_whole(const std::string& path, std::string_view bytes) {
  auto file = os::create_private(path);
  if (!file) return std::unexpected("Unable to write " + path + ": " + file.error().display());
  if (auto written = os::write_all(*file, bytes); !written) {
    return std::unexpected("Unable to write " + path + ": " + written.error().display());
  }
  return {};
}

std::expected<void, std::string> write_job_files(const JobPaths& paths, const JobStartRequest& request) {
  if (request.command) {
    if (auto written = write_whole(paths.command_file, *request.command); !written) return written;
  }
  if (request.stdin_text) {
    if (auto written = write_whole(paths.stdin_file, *request.stdin_text); !written) return written;
  }
  if (auto written = write_whole(paths.log_file, ""); !written) return written;
  // Made durable by the start's last replacement of job.json, before its answer.
  if (auto written = write_job_metadata(paths, request, false, std::nullopt, os::DirectoryFlush::Deferred); !written) {
    return written;
  }
  std::string input = json::to_pretty(json::Value(runner_input_json(paths, request)));
  input += '\n';
  return write_whole(paths.runner_input_file, input);
}

}  // namespace

json::Object job_metadata_json(const JobStartRequest& request, bool request_claimed,
                               std::optional<std::uint32_t> runner_pid) {
  json::Object metadata;
  metadata.set("jobId", request.job_id);
  metadata.set("requestId", request.identity.request_id);
  metadata.set("workspaceId", request.identity.workspace_id);
  metadata.set("ownerId", request.identity.owner_id);
  metadata.set("oauthClientId", request.identity.oauth_client_id);
  metadata.set("commandFingerprint", request.identity.command_fingerprint);
  metadata.set("executionFingerprint", request.identity.execution_fingerprint);
  metadata.set("requestClaimed", request_claimed);
  if (request.kind) metadata.set("kind", *request.kind);
  metadata.set("cwd", request.cwd);
  metadata.set("command", request.display_command);
  if (request.timeout_seconds) metadata.set("timeoutSeconds", *request.timeout_seconds);
  metadata.set("status", "starting");
  metadata.set("createdAt", request.created_at);
  if (runner_pid) metadata.set("runnerPid", *runner_pid);
  return metadata;
}

std::expected<void, std::string> write_job_metadata(const JobPaths& paths, const JobStartRequest& request,
                                                    bool request_claimed, std::optional<std::uint32_t> runner_pid,
                                                    os::DirectoryFlush flush) {
  return write_json_file_atomically(paths.metadata_file, job_metadata_json(request, request_claimed, runner_pid),
                                    flush);
}

json::Object runner_input_json(const JobPaths& paths, const JobStartRequest& request) {
  json::Object input;
  input.set(std::string(kInputJobId), request.job_id);
  input.set(std::string(kInputCwd), request.cwd);
  if (request.command) input.set(std::string(kInputCommandFile), path_text(paths.command_file));
  if (request.executable) {
    input.set(std::string(kInputExecutable), *request.executable);
    json::Array arguments(request.arguments.begin(), request.arguments.end());
    input.set(std::string(kInputArguments), std::move(arguments));
  }
  if (request.stdin_text) input.set(std::string(kInputStdinFile), path_text(paths.stdin_file));
  input.set(std::string(kInputLogFile), path_text(paths.log_file));
  input.set(std::string(kInputStateFile), path_text(paths.state_file));
  input.set(std::string(kInputCancelFile), path_text(paths.cancel_file));
  if (request.timeout_seconds) input.set(std::string(kInputTimeoutSeconds), *request.timeout_seconds);
  return input;
}

std::expected<void, std::string> prepare_jobs_directory(const std::string& jobs_dir) {
  if (auto prepared = os::ensure_private_directory_durably(jobs_dir); !prepared) {
    return std::unexpected("Unable to create jobs directory: " + prepared.error().error.display());
  }
  return {};
}

std::expected<void, std::string> create_job_files(const JobPaths& paths, const JobStartRequest& request) {
  const std::string jobs_dir = os::path::parent(paths.job_dir).value_or("");
  if (auto prepared = prepare_jobs_directory(jobs_dir); !prepared) return prepared;
  auto jobs = os::open_directory(jobs_dir);
  if (!jobs) return std::unexpected("Unable to create jobs directory: " + jobs.error().display());
  const std::string name = os::path::file_name(paths.job_dir).value_or("");
  // Not recursive: a second start with the same job id must not write into the first's files.
  if (auto created = os::create_private_directory_at(*jobs, name); !created) {
    return std::unexpected("Unable to create job directory: " + created.error().display());
  }
  // The new directory's entry in jobs/ lasts only once jobs/ is on disk.
  if (auto flushed = os::flush_parent_directory(paths.job_dir); !flushed) {
    (void)os::remove_directory_all(paths.job_dir);
    return std::unexpected("Unable to create job directory: " + flushed.error().display());
  }
  auto written = write_job_files(paths, request);
  if (!written) (void)os::remove_directory_all(paths.job_dir);
  return written;
}

std::expected<void, std::string> write_cancel_request(const JobPaths& paths) {
  return replace_file_atomically(paths.cancel_file, utc_timestamp_text() + "\n");
}

std::expected<void, std::string> record_launch_failure(const JobPaths& paths, std::string_view started_at,
                                                       std::string_view status, std::string_view reason) {
  json::Object state;
  state.set("status", status);
  state.set("startedAt", started_at);
  state.set("completedAt", utc_timestamp_text());
  state.set("exitCode", nullptr);
  state.set("signal", reason);
  return write_json_file_atomically(paths.state_file, state);
}

std::expected<void, std::string> record_final_job_state(const JobPaths& paths, const json::Object& existing,
                                                        std::string_view fallback_started_at, std::string_view status,
                                                        std::string_view reason) {
  json::Object state = existing;
  state.set("status", status);
  const json::Value* started_at = state.find("startedAt");
  if (!started_at || !started_at->is_string()) state.set("startedAt", fallback_started_at);
  state.set("completedAt", utc_timestamp_text());
  state.set("exitCode", nullptr);
  state.set("signal", reason);
  return write_json_file_atomically(paths.state_file, state);
}

}  // namespace veltane::jobs
