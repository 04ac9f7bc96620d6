#include "norvane/veltane_command.hpp"

#include <utility>

#include "shared/powershell.hpp"
#include "shared/process_runner.hpp"
#include "shared/sandbox.hpp"
#include "support/json/fields.hpp"
#include "support/text/text.hpp"

namespace veltane::command {

namespace {

// The runner's failure texts for a foreground command.
constexpr shared::RunnerTexts kTexts{
    .read_failed = "Unable to read command output: ",
    .reader_ended = "Foreground command ",
    .inspect_failed = "Unable to inspect foreground command state: ",
    .terminate_failed = "Unable to terminate foreground command process tree ",
};

std::expected<double, std::string> timeout_seconds(const json::Object& params) {
  const json::Value* value = params.find("timeoutSeconds");
  if (!value) return kDefaultTimeoutSeconds;
  if (value->is_number()) {
    const double seconds = value->as_double();
    if (seconds > 0.0 && seconds <= kMaxTimeoutSeconds) return seconds;
  }
  return std::unexpected(std::string("timeoutSeconds must be greater than 0 and at most 3600."));
}

// The request's parameters in their validation order.
struct CommandParams {
  std::string cwd;
  std::vector<std::string> roots;
  std::string command_text;
  double seconds = 0;
};

std::expected<CommandParams, std::string> read_command_params(const std::optional<json::Value>& params) {
  auto object = json::fields::require_object_params(params, kMethod);
  if (!object) return std::unexpected(object.error());
  const json::Object& members = **object;
  auto cwd = json::fields::require_non_empty_string_param(members, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  auto roots = json::fields::require_allowed_roots(members, "allowedRoots");
  if (!roots) return std::unexpected(roots.error());
  auto command_text = json::fields::require_string_param(members, "command");
  if (!command_text) return std::unexpected(command_text.error());
  auto seconds = timeout_seconds(members);
  if (!seconds) return std::unexpected(seconds.error());
  return CommandParams{std::move(*cwd), std::move(*roots), std::move(*command_text), *seconds};
}

std::string command_shell_start_error(std::string_view program, const os::Error& error) {
  return "Unable to start command shell " + std::string(program) + ": " + error.display();
}

// PowerShell with the command text, in `directory`, leading a process group of its own.
std::expected<os::SpawnedChild, std::string> start_command_shell(std::string command_text, const std::string& directory) {
  shared::PowerShellInvocation invocation = shared::powershell_invocation();
  os::SpawnOptions options;
  options.program = invocation.program;
  options.args = std::move(invocation.args);
  options.args.push_back(std::move(command_text));
  options.cwd = directory;
  options.in = os::Stdio::null();
  options.out = os::Stdio::pipe();
  options.err = os::Stdio::pipe();
  options.new_process_group = true;
  auto spawned = os::spawn(options);
  if (!spawned) return std::unexpected(command_shell_start_error(options.program, spawned.error()));
  return std::move(*spawned);
}

json::Value command_result(const shared::ProcessRunResult& run, std::uint32_t child_pid, const std::string& directory,
                           double seconds) {
  json::Object result;
  result.set("aborted", run.reason == shared::StopReason::Aborted);
  result.set("childPid", static_cast<std::uint64_t>(child_pid));
  result.set("cwd", text::decode_lossy(directory));
  result.set("exitCode", run.exit_code);
  result.set("signal", nullptr);
  result.set("stderr", text::decode_lossy(run.err.bytes));
  result.set("stderrTruncated", run.err.truncated);
  result.set("stdout", text::decode_lossy(run.out.bytes));
  result.set("stdoutTruncated", run.out.truncated);
  result.set("timedOut", run.reason == shared::StopReason::TimedOut);
  result.set("timeoutSeconds", seconds);
  return json::Value(std::move(result));
}

}  // namespace

bool is_command_request(const json::Value& parsed) {
  if (!parsed.is_object()) return false;
  const json::Value* version = parsed.get("protocolVersion");
  if (!version || !version->is_uint() || version->as_uint() != core::kProtocolVersion) return false;
  const json::Value* request_id = parsed.get("requestId");
  if (!request_id || !request_id->is_string() || request_id->as_string().empty()) return false;
  const json::Value* method = parsed.get("method");
  return method && method->is_string() && method->as_string() == kMethod;
}

std::expected<os::JoinHandle<os::Unit>, os::Error> start_foreground_command(
    std::string request_id, std::optional<json::Value> params, std::shared_ptr<const std::atomic<bool>> stop_requested,
    core::ResponseSender sender) {
  return os::spawn_thread("veltane-foreground-command",
                          [request_id = std::move(request_id), params = std::move(params),
                           stop_requested = std::move(stop_requested), sender = std::move(sender)]() mutable {
                            run_foreground_command_worker(std::move(request_id), std::move(params),
                                                          std::move(stop_requested), std::move(sender));
                          });
}

void run_foreground_command_worker(std::string request_id, std::optional<json::Value> params,
                                   std::shared_ptr<const std::atomic<bool>> stop_requested,
                                   core::ResponseSender sender) {
  auto result = run_foreground_command(params, *stop_requested);
  const json::Value id(std::move(request_id));
  json::Value envelope = result ? core::success_response(id, std::move(*result))
                                : core::error_response(id, kCommandFailedCode, result.error());
  (void)sender.send(std::move(envelope));
  sender.reset();
}

std::expected<json::Value, std::string> run_foreground_command(const std::optional<json::Value>& params,
                                                               const std::atomic<bool>& stop_requested) {
  auto read = read_command_params(params);
  if (!read) return std::unexpected(std::move(read.error()));
  auto directory = shared::resolve_existing_path_safely(".", read->cwd, read->roots);
  if (!directory) return std::unexpected(directory.error());
  auto spawned = start_command_shell(std::move(read->command_text), *directory);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  const std::uint32_t child_pid = spawned->child.id();

  shared::ProcessRun run;
  run.stop_requested = &stop_requested;
  run.timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(read->seconds));
  run.poll_interval = kPollInterval;
  run.forced_stop_delay = kForcedStopDelay;
  run.output_limit = kOutputLimit;
  run.initial_output_capacity = kInitialOutputCapacity;
  run.stdout_thread = "veltane-command-stdout";
  run.stderr_thread = "veltane-command-stderr";
  run.texts = kTexts;
  auto ended = shared::run_process_tree(*spawned, run);
  if (!ended) return std::unexpected(std::move(ended.error()));
  return command_result(*ended, child_pid, *directory, read->seconds);
}

}  // namespace veltane::command
