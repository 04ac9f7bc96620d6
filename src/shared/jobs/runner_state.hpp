#pragma once
// The runner state file `state.json`, the record of a job's progress: its shape, its reader,
// and both programs' writers side by side. pellick writes the running and terminal states of
// the job it supervises; norvane writes the terminal state of a runner that never started or
// died, through its own replacement. The status words of a job (also `job.json`'s "starting")
// and the one rule of which of them are active are here too.
//
// Messages: pellick's writers return the system error and add no message of their own.
// norvane's writers give those of shared/jobs/atomic_write.hpp's replace_file_atomically.
// parse_runner_state: "Unable to parse runner state: {}", "Runner state must be a JSON object.".

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/jobs/paths.hpp"
#include "support/json/value.hpp"
#include "support/os/error.hpp"

namespace veltane::jobs {

// The status of a job whose runner has written no state yet (job.json's own status).
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";
inline constexpr std::string_view kStatusTimedOut = "timed_out";

// A job is active while it is starting or running; every other status is terminal.
bool is_active_status(std::string_view status);
// The same for a `status` member: absent or not a string is not active.
bool is_active_status(const json::Value* status);

// The largest state file norvane reads back; a state is a few hundred bytes.
inline constexpr std::uint64_t kRunnerStateMaxBytes = 4 * 1024 * 1024;

// Exit code recorded when the runner could not run the job.
inline constexpr std::int32_t kRunnerFailureExitCode = 127;

// One state. A state with `completed_at` is terminal and always carries `exitCode` and
// `signal` (null when absent); a running state carries neither. The process id is written as
// both `childPid` and `processGroupId`, since the job's process leads its own group.
struct RunnerState {
  std::string status;
  std::string started_at;
  std::optional<std::uint32_t> process_id;
  std::optional<std::string> completed_at;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> signal;
};

json::Object runner_state_json(const RunnerState& state);

// A terminal state as a writer gives it: every member is written.
struct TerminalState {
  std::string_view status;
  std::string_view started_at;
  std::string_view completed_at;
  std::optional<std::uint32_t> process_id = std::nullopt;
  std::optional<std::int32_t> exit_code = std::nullopt;
  std::optional<std::string> signal = std::nullopt;
};

// pellick: `status` "running", `startedAt`, `childPid` and `processGroupId`.
std::expected<void, os::Error> write_running_state(const std::string& state_file, std::string_view started_at,
                                                   std::uint32_t process_id);
// pellick: the terminal state.
std::expected<void, os::Error> write_terminal_state(const std::string& state_file, const TerminalState& state);

// The runner state object of the file's bytes; with `only`, just those members of it, the whole
// text checked all the same (json::parse_object).
std::expected<json::Object, std::string> parse_runner_state(
    std::string_view bytes, std::optional<std::span<const std::string_view>> only = std::nullopt);

// Whether the state's `status` is the string "running".
bool runner_state_is_running(const json::Object& state);

// norvane: a fresh terminal state of exactly `completedAt` (now), `exitCode` (null), `signal`
// (the reason), `startedAt` and `status`.
std::expected<void, std::string> record_launch_failure(const JobPaths& paths, std::string_view started_at,
                                                       std::string_view status, std::string_view reason);

// norvane: the terminal form of an existing state: every other key kept, `startedAt` kept when
// it is a string (else the fallback), `completedAt` now, `exitCode` null, `signal` the reason.
std::expected<void, std::string> record_final_job_state(const JobPaths& paths, const json::Object& existing,
                                                        std::string_view fallback_started_at, std::string_view status,
                                                        std::string_view reason);

}  // namespace veltane::jobs
