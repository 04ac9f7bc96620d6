#include "norvane/jobs/files.hpp"

#include <limits>
#include <utility>

#include "shared/jobs/atomic_write.hpp"
#include "shared/jobs/runner_state.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/durable.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

namespace veltane::jobs {

namespace {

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
  metadata.set("status", kStatusStarting);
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

std::expected<json::Object, std::string> parse_job_metadata(std::string_view bytes,
                                                            std::optional<std::span<const std::string_view>> only) {
  auto parsed = json::parse_object(bytes, only);
  if (!parsed) return std::unexpected("Unable to parse job metadata: " + parsed.error().text());
  if (!*parsed) return std::unexpected(std::string("Job metadata must be a JSON object."));
  return std::move(**parsed);
}

std::optional<std::uint32_t> job_runner_pid(const json::Object& metadata) {
  const json::Value* value = metadata.find("runnerPid");
  if (!value || !value->is_uint() || value->as_uint() > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(value->as_uint());
}

std::expected<void, std::string> mark_request_claimed(const JobPaths& paths, json::Object metadata) {
  metadata.set("requestClaimed", json::Value(true));
  return write_json_file_atomically(paths.metadata_file, json::Value(std::move(metadata)));
}

RunnerInput runner_input_of(const JobPaths& paths, const JobStartRequest& request) {
  RunnerInput input;
  input.job_id = request.job_id;
  input.cwd = request.cwd;
  if (request.command) input.command_file = paths.command_file;
  if (request.executable) {
    input.executable = *request.executable;
    input.arguments = request.arguments;
  }
  if (request.stdin_text) input.stdin_file = paths.stdin_file;
  input.log_file = paths.log_file;
  input.state_file = paths.state_file;
  input.cancel_file = paths.cancel_file;
  input.timeout_seconds = request.timeout_seconds;
  return input;
}

json::Object runner_input_json(const JobPaths& paths, const JobStartRequest& request) {
  return runner_input_json(runner_input_of(paths, request));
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

}  // namespace veltane::jobs
