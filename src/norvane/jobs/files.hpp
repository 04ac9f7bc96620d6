#pragma once
// norvane's side of a job directory: creating it with its first files, the job metadata file
// `job.json`, the runner input file for pellick, the cancel marker, and the terminal states
// norvane records for a runner that never started or died.
//
// Messages:
//   create_job_files: "Unable to create jobs directory: {}", "Unable to create job directory: {}",
//     "Unable to write {}: {}" (the file's path, the system error), and those of write_job_metadata;
//   every writer through shared/jobs/atomic_write.hpp: "Unable to create temporary state file {}: {}",
//     "Unable to write temporary state file {}: {}", "Unable to atomically replace {}: {}".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/jobs/identity.hpp"
#include "shared/jobs/paths.hpp"
#include "support/json/value.hpp"

namespace veltane::jobs {

// The largest `job.json` norvane reads back: generous for the request's texts it holds (cwd,
// display command), small enough that a file put in its place cannot exhaust memory.
inline constexpr std::uint64_t kJobMetadataMaxBytes = 16 * 1024 * 1024;

// The job.json object: `status` always "starting", `runnerPid` only when given.
json::Object job_metadata_json(const JobStartRequest& request, bool request_claimed,
                               std::optional<std::uint32_t> runner_pid);
std::expected<void, std::string> write_job_metadata(const JobPaths& paths, const JobStartRequest& request,
                                                    bool request_claimed, std::optional<std::uint32_t> runner_pid);

// The runner-input.json object: `commandFile` for a command, `executable` with `arguments` for
// an executable, `stdinFile` only when there is standard input.
json::Object runner_input_json(const JobPaths& paths, const JobStartRequest& request);

// Creates the job directory (an existing one is an error) with `command.sh`, `stdin`, the
// empty `output.log`, `job.json` (not claimed) and `runner-input.json`. After a failure once
// the directory exists, the whole directory is removed.
std::expected<void, std::string> create_job_files(const JobPaths& paths, const JobStartRequest& request);

// Replaces `cancel-requested` with the current UTC timestamp text and "\n".
std::expected<void, std::string> write_cancel_request(const JobPaths& paths);

// A fresh terminal state of exactly `completedAt`, `exitCode` (null), `signal` (the reason),
// `startedAt` and `status`.
std::expected<void, std::string> record_launch_failure(const JobPaths& paths, std::string_view started_at,
                                                       std::string_view status, std::string_view reason);

// The terminal form of an existing state: every other key kept, `startedAt` kept when it is a
// string (else the fallback), `completedAt` now, `exitCode` null, `signal` the reason.
std::expected<void, std::string> record_final_job_state(const JobPaths& paths, const json::Object& existing,
                                                        std::string_view fallback_started_at, std::string_view status,
                                                        std::string_view reason);

}  // namespace veltane::jobs
