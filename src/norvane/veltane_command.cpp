#include "norvane/veltane_command.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "support/json/fields.hpp"
#include "shared/powershell.hpp"
#include "shared/process_tree.hpp"
#include "shared/sandbox.hpp"
#include "support/text/text.hpp"

namespace veltane::command {

namespace {

using Clock = std::chrono::steady_clock;

enum class StopReason { None, Aborted, TimedOut };

constexpr std::chrono::milliseconds kQuickPollInterval{1};
constexpr int kQuickPolls = 10;

std::expected<double, std::string> timeout_seconds(const json::Object& params) {
  const json::Value* value = params.find("timeoutSeconds");
  if (!value) return kDefaultTimeoutSeconds;
  if (value->is_number()) {
    const double seconds = value->as_double();
    if (seconds > 0.0 && seconds <= kMaxTimeoutSeconds) return seconds;
  }
  return std::unexpected(std::string("timeoutSeconds must be greater than 0 and at most 3600."));
}

// How many of a command's two reader threads have ended; the wait loop sleeps on it, so that
// the end of the output (which usually comes with the end of the process) wakes it at once.
class ReadersFinished {
 public:
  void mark() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits until more than `seen` readers have ended, at most `timeout`.
  void wait_past(int seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Counts a reader as ended when its thread body ends, however it ends.
struct FinishedMark {
  std::shared_ptr<ReadersFinished> finished;
  ~FinishedMark() { finished->mark(); }
};

std::expected<ReaderHandle, os::Error> start_reader(const char* thread_name, os::ReadPipe pipe,
                                                    std::shared_ptr<ReadersFinished> finished) {
  return os::spawn_thread(thread_name, [pipe = std::move(pipe), finished = std::move(finished)]() mutable {
    FinishedMark mark{finished};
    return read_command_output(std::move(pipe));
  });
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
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*seconds));

  auto directory = shared::resolve_existing_path_safely(".", *cwd, *roots);
  if (!directory) return std::unexpected(directory.error());

  shared::PowerShellInvocation invocation = shared::powershell_invocation();
  os::SpawnOptions options;
  options.program = invocation.program;
  options.args = std::move(invocation.args);
  options.args.push_back(std::move(*command_text));
  options.cwd = *directory;
  options.in = os::Stdio::null();
  options.out = os::Stdio::pipe();
  options.err = os::Stdio::pipe();
  options.new_process_group = true;
  auto spawned = os::spawn(options);
  if (!spawned) return std::unexpected(command_shell_start_error(options.program, spawned.error()));
  os::Child& child = spawned->child;
  const std::uint32_t child_pid = child.id();

  auto readers_finished = std::make_shared<ReadersFinished>();
  auto stdout_reader = start_reader("veltane-command-stdout", std::move(*spawned->out), readers_finished);
  if (!stdout_reader) return std::unexpected(start_reader_failed(child, stdout_reader.error(), "stdout"));
  auto stderr_reader = start_reader("veltane-command-stderr", std::move(*spawned->err), readers_finished);
  if (!stderr_reader) {
    stdout_reader->release();
    return std::unexpected(start_reader_failed(child, stderr_reader.error(), "stderr"));
  }
  const Clock::time_point started = Clock::now();

  // The command is over when its process has exited and both output streams are closed. The
  // stop flag and the timeout keep applying until then: a process the command left behind
  // holding the pipes would otherwise keep the answer, and norvane's stop, waiting forever.
  StopReason reason = StopReason::None;
  Clock::time_point soft_stop_at{};
  bool forced_sent = false;
  std::optional<int> exit_code;
  int quick_polls = 0;
  for (;;) {
    const int finished = readers_finished->count();
    if (!exit_code) {
      // Not reaped yet: while the loop may still signal the process group, the group's id
      // must not pass to another process.
      auto status = child.peek_exit();
      if (!status) {
        kill_command_tree_best_effort(child);
        return std::unexpected("Unable to inspect foreground command state: " + status.error().display());
      }
      exit_code = *status;
    }
    if (exit_code && finished == 2) break;
    if (reason == StopReason::None) {
      // The flag comes first: a command past its timeout when the flag is seen counts as
      // aborted.
      if (stop_requested.load()) reason = StopReason::Aborted;
      else if (Clock::now() - started >= timeout) reason = StopReason::TimedOut;
      if (reason != StopReason::None) {
        if (auto stopped = terminate_command_tree(child, false); !stopped) return std::unexpected(stopped.error());
        soft_stop_at = Clock::now();
      }
    } else if (!forced_sent && Clock::now() - soft_stop_at >= kForcedStopDelay) {
      if (auto stopped = terminate_command_tree(child, true); !stopped) return std::unexpected(stopped.error());
      forced_sent = true;
    }
    if (finished == 2 && quick_polls < kQuickPolls) {
      // The output has closed, so the process is most likely exiting right now: look again
      // soon rather than a whole interval later.
      ++quick_polls;
      std::this_thread::sleep_for(kQuickPollInterval);
    } else {
      readers_finished->wait_past(finished, kPollInterval);
    }
  }
  (void)child.wait();  // it has exited: this only reaps it

  auto out = join_command_reader(*stdout_reader, "stdout");
  if (!out) {
    stderr_reader->release();
    return std::unexpected(out.error());
  }
  auto err = join_command_reader(*stderr_reader, "stderr");
  if (!err) return std::unexpected(err.error());

  json::Object result;
  result.set("aborted", reason == StopReason::Aborted);
  result.set("childPid", static_cast<std::uint64_t>(child_pid));
  result.set("cwd", text::decode_lossy(*directory));
  result.set("exitCode", *exit_code);
  result.set("signal", nullptr);
  result.set("stderr", text::decode_lossy(err->bytes));
  result.set("stderrTruncated", err->truncated);
  result.set("stdout", text::decode_lossy(out->bytes));
  result.set("stdoutTruncated", out->truncated);
  result.set("timedOut", reason == StopReason::TimedOut);
  result.set("timeoutSeconds", *seconds);
  return json::Value(std::move(result));
}

ReaderResult read_command_output(os::ReadPipe pipe) {
  CapturedOutput captured;
  captured.bytes.reserve(kInitialOutputCapacity);
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    auto n = pipe.read(std::span<char>(chunk));
    if (!n) return std::unexpected("Unable to read command output: " + n.error().display());
    if (*n == 0) break;
    const std::size_t room = kOutputLimit - captured.bytes.size();
    if (*n > room) captured.truncated = true;
    captured.bytes.append(chunk.data(), std::min(*n, room));
  }
  return captured;
}

ReaderResult join_command_reader(ReaderHandle& reader, std::string_view stream) {
  auto result = reader.join();
  if (!result) return std::unexpected("Foreground command " + std::string(stream) + " reader panicked.");
  return std::move(*result);
}

std::expected<void, std::string> terminate_command_tree(os::Child& child, bool forced) {
  auto killed = shared::kill_process_tree(child.id(), forced);
  if (killed) return {};
  kill_command_tree_best_effort(child);
  return std::unexpected("Unable to terminate foreground command process tree " + std::to_string(child.id()) + ": " +
                         killed.error().display());
}

void kill_command_tree_best_effort(os::Child& child) {
  (void)shared::kill_process_tree(child.id(), true);
  (void)child.kill();
  (void)child.wait();
}

std::string command_shell_start_error(std::string_view program, const os::Error& error) {
  return "Unable to start command shell " + std::string(program) + ": " + error.display();
}

std::string start_reader_failed(os::Child& child, const os::Error& error, std::string_view stream) {
  kill_command_tree_best_effort(child);
  return "Unable to start " + std::string(stream) + " reader: " + error.display();
}

}  // namespace veltane::command
