/*
 * Builds state objects, hands them to the atomic file writers, and reads such objects back.
 * Running and terminal states are filled into a RunnerState and pass through one serializer, which
 * alone decides which members appear. The final state of an existing job takes another path: it
 * edits a copy of the object it was given. The two `record_` functions take the completion time
 * from the clock themselves, while write_terminal_state uses the one its caller supplies.
 */
#include "shared/jobs/runner_state.hpp"

#include <utility>

#include "shared/jobs/atomic_write.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/json/reader.hpp"

namespace veltane::jobs {

bool is_active_status(std::string_view status) { return status == kStatusStarting || status == kStatusRunning; }

// A null pointer stands for an absent member, so the result of `find` can be passed straight in.
bool is_active_status(const json::Value* status) {
  return status != nullptr && status->is_string() && is_active_status(std::string_view(status->as_string()));
}

// `completed_at` alone decides whether the state is terminal: an exit code or signal set without
// it is dropped. With it, an unset exit code or signal becomes an explicit null, whereas an unset
// process id leaves out both of its keys.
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

namespace {

// Copies the views into owned strings, so the texts behind `state` need to live only until this
// returns.
json::Object terminal_state_json(const TerminalState& state) {
  return runner_state_json({.status = std::string(state.status),
                            .started_at = std::string(state.started_at),
                            .process_id = state.process_id,
                            .completed_at = std::string(state.completed_at),
                            .exit_code = state.exit_code,
                            .signal = state.signal});
}

}  // namespace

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

std::expected<void, os::Error> write_terminal_state(const std::string& state_file, const TerminalState& state) {
  return write_state_file_atomically(state_file, terminal_state_json(state));
}

// The result has two layers: the outer one fails when the text cannot be parsed, the inner one is
// empty when the text is valid JSON but no object, such as `[]`. Each has its own message, and the
// double dereference at the end moves the object out of both.
std::expected<json::Object, std::string> parse_runner_state(std::string_view bytes,
                                                            std::optional<std::span<const std::string_view>> only) {
  auto parsed = json::parse_object(bytes, only);
  if (!parsed) return std::unexpected("Unable to parse runner state: " + parsed.error().text());
  if (!*parsed) return std::unexpected(std::string("Runner state must be a JSON object."));
  return std::move(**parsed);
}

// Narrower than is_active_status: "starting" is active but does not count as running.
bool runner_state_is_running(const json::Object& state) {
  const json::Value* status = state.find("status");
  return status && status->is_string() && status->as_string() == kStatusRunning;
}

std::expected<void, std::string> record_launch_failure(const JobPaths& paths, std::string_view started_at,
                                                       std::string_view status, std::string_view reason) {
  // TerminalState holds only a view of this text, so the string must stay alive through the write.
  const std::string completed_at = utc_timestamp_text();
  return write_json_file_atomically(
      paths.state_file,
      terminal_state_json({.status = status, .started_at = started_at, .completed_at = completed_at,
                           .signal = std::string(reason)}));
}

// For example, a running state with `childPid` 4242 keeps that and `processGroupId`, and gains
// `completedAt`, a null `exitCode` and the reason as `signal`. `existing` itself is not changed.
std::expected<void, std::string> record_final_job_state(const JobPaths& paths, const json::Object& existing,
                                                        std::string_view fallback_started_at, std::string_view status,
                                                        std::string_view reason) {
  // Kept as an object, not read into a RunnerState: members this writer does not know stay.
  json::Object state = existing;
  state.set("status", status);
  // A `startedAt` of another type, such as a number or null, is replaced just like a missing one.
  const json::Value* started_at = state.find("startedAt");
  if (!started_at || !started_at->is_string()) state.set("startedAt", fallback_started_at);
  state.set("completedAt", utc_timestamp_text());
  // An exit code already in the existing state is overwritten with null too.
  state.set("exitCode", nullptr);
  state.set("signal", reason);
  return write_json_file_atomically(paths.state_file, state);
}

}  // namespace veltane::jobs
