#pragma once
// norvane's side of a job directory: creating it with its first files, the job metadata file
// `job.json` (its writer and its reader; only norvane reads it), and the runner input file for
// pellick (its shape is shared/jobs/runner_input.hpp's). The runner state and the markers are
// shared/jobs/runner_state.hpp's and shared/jobs/markers.hpp's.
//
// Messages:
//   create_job_files: "Unable to create jobs directory: {}", "Unable to create job directory: {}",
//     "Unable to write {}: {}" (the file's path, the system error), and those of write_job_metadata;
//   parse_job_metadata: "Unable to parse job metadata: {}", "Job metadata must be a JSON object.";
//   every writer through shared/jobs/atomic_write.hpp: "Unable to create temporary state file {}: {}",
//     "Unable to write temporary state file {}: {}", "Unable to atomically replace {}: {}",
//     "{} was replaced but could not be made durable: {}".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/jobs/identity.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/runner_input.hpp"
#include "support/json/value.hpp"
#include "support/os/durable.hpp"

namespace veltane::jobs {

// The largest `job.json` norvane reads back: generous for the request's texts it holds (cwd,
// display command), small enough that a file put in its place cannot exhaust memory.
inline constexpr std::uint64_t kJobMetadataMaxBytes = 16 * 1024 * 1024;
// Creates "{state directory}/jobs" owner-only when missing and closes an existing one to other
// accounts: "Unable to create jobs directory: {}".
std::expected<void, std::string> prepare_jobs_directory(const std::string& jobs_dir);

// The job.json object: `status` always "starting", `runnerPid` only when given.
json::Object job_metadata_json(const JobStartRequest& request, bool request_claimed,
                               std::optional<std::uint32_t> runner_pid);
// With DirectoryFlush::Deferred the new job.json lasts a power loss only once a later
// replacement in the job directory has flushed it (a start answers after its last one).
std::expected<void, std::string> write_job_metadata(const JobPaths& paths, const JobStartRequest& request,
                                                    bool request_claimed, std::optional<std::uint32_t> runner_pid,
                                                    os::DirectoryFlush flush = os::DirectoryFlush::Now);

// job.json's object of the file's bytes; with `only`, just those members of it, the whole text
// checked all the same (json::parse_object).
std::expected<json::Object, std::string> parse_job_metadata(
    std::string_view bytes, std::optional<std::span<const std::string_view>> only = std::nullopt);

// The runner's process id of job.json: only a plain non-negative integer that fits 32 bits
// names a runner; 1234.0 does not.
std::optional<std::uint32_t> job_runner_pid(const json::Object& metadata);

// Rewrites job.json as `metadata` with `requestClaimed` true, every other member kept.
std::expected<void, std::string> mark_request_claimed(const JobPaths& paths, json::Object metadata);

// The runner input of a job: `commandFile` for a command, `executable` with `arguments` for an
// executable, `stdinFile` only when there is standard input.
RunnerInput runner_input_of(const JobPaths& paths, const JobStartRequest& request);
// Its runner-input.json object.
json::Object runner_input_json(const JobPaths& paths, const JobStartRequest& request);

// Creates the job directory (an existing one is an error) with `command.sh`, `stdin`, the
// empty `output.log`, `job.json` (not claimed) and `runner-input.json`. After a failure once
// the directory exists, the whole directory is removed.
std::expected<void, std::string> create_job_files(const JobPaths& paths, const JobStartRequest& request);

}  // namespace veltane::jobs
