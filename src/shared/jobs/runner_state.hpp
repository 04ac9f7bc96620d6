#pragma once
// The runner state file `state.json`, the record of a job's progress that norvane reads back:
// its shape for every writer, pellick's writers of the running and terminal states, and the
// timeout marker `timeout-requested` beside it. The writers return the system error and add no
// message of their own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"
#include "support/os/error.hpp"

namespace veltane::jobs {

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";
inline constexpr std::string_view kStatusTimedOut = "timed_out";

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

// `status` "running", `startedAt`, `childPid` and `processGroupId`.
std::expected<void, os::Error> write_running_state(const std::string& state_file, std::string_view started_at,
                                                   std::uint32_t process_id);

std::expected<void, os::Error> write_terminal_state(const std::string& state_file, std::string_view status,
                                                    std::string_view started_at, std::string_view completed_at,
                                                    std::optional<std::uint32_t> process_id,
                                                    std::optional<std::int32_t> exit_code,
                                                    std::optional<std::string> signal);

// "{directory of the state file}/timeout-requested".
std::string timeout_marker_path(const std::string& state_file);

// Creates the marker exclusively with the current UTC timestamp text and "\n", flushed to
// disk. A marker that already exists is success and keeps its content.
std::expected<void, os::Error> write_timeout_marker(const std::string& state_file);

}  // namespace veltane::jobs
