#include "norvane/veltane_command.hpp"

#include <utility>

#include "shared/powershell.hpp"
#include "shared/process_runner.hpp"
#include "shared/sandbox.hpp"
#include "support/json/fields.hpp"
#include "support/text/text.hpp"
#include "support/try.hpp"

namespace veltane::command {

namespace {

// The runner's failure texts for a foreground command.
constexpr shared::RunnerTexts kTexts{
    .read_failed = "Unable to read command output: ",
    .reader_ended = "Foreground command ",
    .inspect_failed = "Unable to inspect foreground command state: ",
    .terminate_failed = "Unable to terminate foreground command process tree ",
    // A command's standard input is the null device: there is no writer.
    .writer_start_failed = "",
    .write_failed = "",
    .writer_ended = "",
};

constexpr json::fields::NumberBounds kTimeoutBounds{0.0, kMaxTimeoutSeconds, "greater than 0 and at most 3600"};

// The request's parameters in their validation order.
struct CommandParams {
  std::string cwd;
  std::vector<std::string> roots;
  std::string command_text;
  double seconds = 0;
};

std::expected<CommandParams, std::string> read_command_params(const std::optional<json::Value>& params) {
  namespace fields = json::fields;
  VELTANE_TRY(object, fields::require_object_params(params, kMethod));
  VELTANE_TRY(cwd, fields::required_non_empty_string(**object, "cwd"));
  VELTANE_TRY(roots, fields::required_non_empty_strings(**object, "allowedRoots"));
  VELTANE_TRY(command_text, fields::required_string(**object, "command"));
  VELTANE_TRY(seconds, fields::optional_bounded_number(**object, "timeoutSeconds", kTimeoutBounds));
  // The text becomes one argument of the shell, which a NUL would end early: the shell would run
  // only the part before it. (A NUL in a path fails its resolution.)
  if (command_text->find('\0') != std::string::npos) {
    return std::unexpected(std::string("command must not contain a NUL character."));
  }
  return CommandParams{std::move(*cwd), std::move(*roots), std::move(*command_text),
                       seconds->value_or(kDefaultTimeoutSeconds)};
}

std::string command_shell_start_error(std::string_view program, const os::Error& error) {
  return "Unable to start command shell " + std::string(program) + ": " + error.display();
}

// PowerShell with the command text, in `directory`, leading a process group of its own and the
// tree that `tree` stops.
std::expected<os::SpawnedChild, std::string> start_command_shell(std::string command_text, const std::string& directory,
                                                                 shared::ProcessTree& tree) {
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
  tree.prepare(options);
  auto spawned = os::spawn(options);
  if (!spawned) return std::unexpected(command_shell_start_error(options.program, spawned.error()));
  tree.started(spawned->child.id());
  return std::move(*spawned);
}

// The run has a single stop reason, so aborted and timedOut are never both true; both are false
// for any other reason. Output is decoded leniently because a command may print bytes that are not
// UTF-8, and a cut at the byte cap can split a character.
json::Value command_result(const shared::ProcessRunResult& run, std::uint32_t child_pid, const std::string& directory,
                           double seconds) {
  return json::object_value(
      "aborted", run.reason == shared::StopReason::Aborted, "childPid", static_cast<std::uint64_t>(child_pid),
      "cwd", text::decode_lossy(directory), "exitCode", run.exit_code, "signal", nullptr, "stderr",
      text::decode_lossy(run.err.bytes), "stderrTruncated", run.err.truncated, "stdout",
      text::decode_lossy(run.out.bytes), "stdoutTruncated", run.out.truncated, "timedOut",
      run.reason == shared::StopReason::TimedOut, "timeoutSeconds", seconds);
}

}  // namespace

bool is_command_request(const json::Value& parsed) {
  if (!parsed.is_object()) return false;
  const json::Value* version = parsed.get("protocolVersion");
  // The kind is tested before the value is read, so 1.0 or "1" is turned down without as_uint
  // being called on it.
  if (!version || !version->is_uint() || version->as_uint() != core::kProtocolVersion) return false;
  const json::Value* request_id = parsed.get("requestId");
  if (!request_id || !request_id->is_string() || request_id->as_string().empty()) return false;
  const json::Value* method = parsed.get("method");
  return method && method->is_string() && method->as_string() == kMethod;
}

// The thread owns all it uses, since the caller may return before the command ends. The shared
// pointer keeps the stop flag alive for as long as the worker reads it, and the lambda is mutable
// so that its captures can be moved on.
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
  // Success and failure both end in this one envelope, so a request handled here is answered
  // whichever way the run went.
  json::Value envelope = result ? core::success_response(id, std::move(*result))
                                : core::error_response(id, kCommandFailedCode, result.error());
  (void)sender.send(std::move(envelope));
  // Comes after the send, so the answer is handed over before this thread gives up its sender.
  sender.reset();
}

std::expected<json::Value, std::string> run_foreground_command(const std::optional<json::Value>& params,
                                                               const std::atomic<bool>& stop_requested) {
  VELTANE_TRY(read, read_command_params(params));
  VELTANE_TRY(directory, shared::resolve_existing_path_safely(".", read->cwd, read->roots));
  shared::ProcessTree tree(shared::ProcessTree::Reach::Marked);
  VELTANE_TRY(spawned, start_command_shell(std::move(read->command_text), *directory, tree));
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
  run.tree = &tree;
  auto ended = shared::run_process_tree(*spawned, run);
  // Every failure of the run answers with its text alone.
  if (!ended) return std::unexpected(std::move(ended.error().text));
  return command_result(*ended, child_pid, *directory, read->seconds);
}

}  // namespace veltane::command
