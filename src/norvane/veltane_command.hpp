#pragma once
// veltane.command.run: runs one PowerShell command text per request on a thread of its own,
// captures its two output streams up to a cap, enforces its timeout and stops its process
// tree when norvane stops, then answers with one envelope. The process itself is run by the
// shared process-tree runner (shared/process_runner.hpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/protocol.hpp"
#include "support/json/value.hpp"
#include "support/os/error.hpp"
#include "support/os/thread.hpp"

namespace veltane::command {

inline constexpr std::string_view kMethod = "veltane.command.run";
inline constexpr std::string_view kCommandFailedCode = "veltane_command_failed";
inline constexpr std::string_view kWorkerFailedCode = "veltane_command_worker_failed";

inline constexpr double kDefaultTimeoutSeconds = 300.0;
inline constexpr double kMaxTimeoutSeconds = 3600.0;
inline constexpr std::chrono::milliseconds kPollInterval{10};
inline constexpr std::chrono::milliseconds kForcedStopDelay{500};
inline constexpr std::size_t kOutputLimit = 262144;
inline constexpr std::size_t kInitialOutputCapacity = 16384;

// Whether the request loop hands this parsed line to a foreground-command thread instead of
// the protocol checks: an object with protocolVersion the integer 1, a non-empty string
// requestId and the method veltane.command.run.
bool is_command_request(const json::Value& parsed);

// Starts the thread veltane-foreground-command for one taken request.
std::expected<os::JoinHandle<os::Unit>, os::Error> start_foreground_command(
    std::string request_id, std::optional<json::Value> params, std::shared_ptr<const std::atomic<bool>> stop_requested,
    core::ResponseSender sender);

// Body of a foreground-command thread: runs the command, sends exactly one envelope (a send
// that fails because the writer is gone is ignored) and drops its sender.
void run_foreground_command_worker(std::string request_id, std::optional<json::Value> params,
                                   std::shared_ptr<const std::atomic<bool>> stop_requested,
                                   core::ResponseSender sender);

// Validates the parameters, runs the command to its end and returns the result object. A
// non-zero exit code, a timeout and an abort are results; errors are message texts.
std::expected<json::Value, std::string> run_foreground_command(const std::optional<json::Value>& params,
                                                               const std::atomic<bool>& stop_requested);

}  // namespace veltane::command
