#include "shared/jobs/runner_state.hpp"

#include "shared/jobs/atomic_write.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

namespace veltane::jobs {

json::Object runner_state_json(const RunnerState& state) {
  json::Object object;
  object.set("status", state.status);
  object.set("startedAt", state.started_at);
  if (state.process_id) {
    object.set("childPid", *state.process_id);
    object.set("processGroupId", *state.process_id);
  }
  if (state.completed_at) {
    object.set("completedAt", *state.completed_at);
    object.set("exitCode", state.exit_code ? json::Value(*state.exit_code) : json::Value());
    object.set("signal", state.signal ? json::Value(*state.signal) : json::Value());
  }
  return object;
}

std::expected<void, os::Error> write_running_state(const std::string& state_file, std::string_view started_at,
                                                   std::uint32_t process_id) {
  return write_state_file_atomically(
      state_file, runner_state_json({.status = std::string(kStatusRunning),
                                     .started_at = std::string(started_at),
                                     .process_id = process_id,
                                     .completed_at = std::nullopt,
                                     .exit_code = std::nullopt,
                                     .signal = std::nullopt}));
}

std::expected<void, os::Error> write_terminal_state(const std::string& state_file, std::string_view status,
                                                    std::string_view started_at, std::string_view completed_at,
                                                    std::optional<std::uint32_t> process_id,
                                                    std::optional<std::int32_t> exit_code,
                                                    std::optional<std::string> signal) {
  return write_state_file_atomically(state_file, runner_state_json({.status = std::string(status),
                                                                    .started_at = std::string(started_at),
                                                                    .process_id = process_id,
                                                                    .completed_at = std::string(completed_at),
                                                                    .exit_code = exit_code,
                                                                    .signal = std::move(signal)}));
}

std::string timeout_marker_path(const std::string& state_file) {
  std::string directory = os::path::parent(state_file).value_or("");
  if (directory.empty()) directory = ".";
  return os::path::join(directory, kTimeoutMarkerFileName);
}

std::expected<void, os::Error> write_timeout_marker(const std::string& state_file) {
  // Owner only, and never through a link planted in the marker's place.
  auto file = os::create_private(timeout_marker_path(state_file));
  if (!file) {
    // The marker's existence is what counts; the first writer's content stays.
    if (file.error().kind == os::ErrorKind::AlreadyExists) return {};
    return std::unexpected(file.error());
  }
  if (auto written = os::write_all(*file, utc_timestamp_text() + "\n"); !written) return written;
  return os::sync(*file);
}

}  // namespace veltane::jobs
