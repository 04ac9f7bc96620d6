#include "pellick/runner.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <utility>

#include "shared/jobs/runner_input.hpp"
#include "shared/jobs/runner_state.hpp"
#include "shared/jobs/timestamps.hpp"
#include "shared/powershell.hpp"
#include "shared/process_tree.hpp"
#include "support/json/reader.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/process.hpp"
#include "support/os/process_tree.hpp"
#include "support/os/stdio.hpp"
#include "support/os/termination.hpp"
#include "support/text/text.hpp"

namespace veltane::pellick {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};
// From the soft stop of a stopped runner's tree to the forced one, as for a foreground command.
constexpr std::chrono::milliseconds kForcedStopDelay{500};
// How often the orphans the runner adopted and that have ended are reaped while the job runs.
constexpr std::chrono::milliseconds kReapInterval{250};

using Outcome = std::expected<int, std::string>;

std::expected<std::string, std::string> read_utf8_file(const std::string& path) {
  auto bytes = os::read_file(path);
  if (!bytes) return std::unexpected(bytes.error().display());
  if (!text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// The runner input, read so that a FIFO or an endless file in its place cannot stall the runner.
std::expected<json::Value, std::string> read_json_file(const std::string& path) {
  auto text = os::read_guarded(path, jobs::kRunnerInputMaxBytes, os::FinalLink::Follow);
  if (!text) return std::unexpected(text.error().display());
  if (!text::is_valid_utf8(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
}

// Any error reading the marker's metadata counts as no marker.
bool cancel_requested(const std::string& cancel_file) { return os::metadata(cancel_file).has_value(); }

// A timeout as whole seconds and nanoseconds. Timeouts of 2^64 seconds or more (and infinity)
// have no such form and mean no timeout.
struct Timeout {
  std::uint64_t seconds;
  std::uint32_t nanos;
};

std::optional<Timeout> timeout_in_force(std::optional<double> timeout_seconds) {
  if (!timeout_seconds || !(*timeout_seconds > 0.0) || !(*timeout_seconds < 18446744073709551616.0)) {
    return std::nullopt;
  }
  const double whole = std::floor(*timeout_seconds);
  auto nanos = static_cast<std::uint32_t>(std::llround((*timeout_seconds - whole) * 1e9));
  auto seconds = static_cast<std::uint64_t>(whole);
  if (nanos >= 1'000'000'000U) {
    nanos -= 1'000'000'000U;
    ++seconds;
  }
  return Timeout{seconds, nanos};
}

// Compared field by field, so that no timeout, however large, overflows the clock's range.
bool expired(const Timeout& timeout, os::MonotonicClock::duration elapsed) {
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (total < 0) return false;
  const auto seconds = static_cast<std::uint64_t>(total / 1'000'000'000);
  const auto nanos = static_cast<std::uint32_t>(total % 1'000'000'000);
  return seconds > timeout.seconds || (seconds == timeout.seconds && nanos >= timeout.nanos);
}

// A bare program name is looked up the way the system looks up programs (never in the
// current directory); one that is not found stays as given, so the start fails with NotFound.
std::string resolve_program(const std::string& executable) {
  auto found = os::find_program(executable);
  return found ? *found : executable;
}

std::expected<void, std::string> as_message(std::expected<void, os::Error> result) {
  if (!result) return std::unexpected(result.error().display());
  return {};
}

// The `signal` text of a runner that a termination request stopped.
std::string stopped_message(std::string_view request) { return "runner was stopped by " + std::string(request); }

// After the job's process has exited on a stop (the timeout, a cancel, a termination request):
// the rest of its tree, also what left the process group or lost its parent, is ended too,
// softly first unless the forced stop was sent already.
std::expected<void, std::string> end_leftovers(shared::ProcessTree& tree, bool forced_sent) {
  if (!tree.members_left()) return {};
  if (!forced_sent) {
    if (auto stopped = as_message(tree.stop(false)); !stopped) return stopped;
    const auto until = os::monotonic_now() + kForcedStopDelay;
    while (tree.members_left() && os::monotonic_now() < until) os::sleep_for(kPollInterval);
  }
  return as_message(tree.stop(true));
}

// Everything from reading the input on. `child` is left holding the job's process once it has
// started, and `tree` its tree, so that the error path can end them.
Outcome supervise(const std::string& input_path, std::optional<os::Child>& child,
                  std::optional<shared::ProcessTree>& tree) {
  auto value = read_json_file(input_path);
  if (!value) return std::unexpected(value.error());
  auto parsed = jobs::parse_runner_input(*value);
  if (!parsed) return std::unexpected(parsed.error());
  const jobs::RunnerInput& input = *parsed;

  const std::string started_at = jobs::utc_timestamp_text();
  if (cancel_requested(input.cancel_file)) {
    if (auto written = as_message(jobs::write_terminal_state(input.state_file, jobs::kStatusCanceled, started_at,
                                                             started_at, std::nullopt, std::nullopt, std::nullopt));
        !written) {
      return std::unexpected(written.error());
    }
    return 0;
  }

  // Read even when the executable wins: a command file that cannot be read is still an error.
  std::optional<std::string> command_text;
  if (input.command_file) {
    auto text = read_utf8_file(*input.command_file);
    if (!text) return std::unexpected(text.error());
    command_text = std::move(*text);
  }

  auto log = os::open_for_append(input.log_file);
  if (!log) return std::unexpected(log.error().display());

  os::SpawnOptions options;
  if (input.executable) {
    options.program = resolve_program(*input.executable);
    options.args = input.arguments;
  } else {
    const shared::PowerShellInvocation invocation = shared::powershell_invocation();
    options.program = invocation.program;
    options.args = invocation.args;
    options.args.push_back(std::string(shared::kUtf8OutputPrelude) + *command_text);
  }
  options.cwd = input.cwd;
  options.out = os::Stdio::from(*log);
  options.err = os::Stdio::from(*log);
  options.new_process_group = true;
  std::optional<os::Handle> stdin_handle;
  if (input.stdin_file) {
    auto opened = os::open_for_read(*input.stdin_file);
    if (!opened) return std::unexpected(opened.error().display());
    stdin_handle = std::move(*opened);
    options.in = os::Stdio::from(*stdin_handle);
  }

  if (auto request = os::noted_termination_request()) {
    // Stopped before the job's process started: nothing to end.
    const std::string message = stopped_message(*request);
    if (auto written = as_message(jobs::write_terminal_state(input.state_file, jobs::kStatusFailed, started_at,
                                                             jobs::utc_timestamp_text(), std::nullopt,
                                                             jobs::kRunnerFailureExitCode, message));
        !written) {
      return std::unexpected(written.error());
    }
    os::termination_request_handled();
    os::write_stderr(message + "\n");
    return 1;
  }
  tree.emplace(shared::ProcessTree::Reach::Descendants);
  tree->prepare(options);
  auto spawned = os::spawn(options);
  if (!spawned) {
    // Not a failure of the runner: the job failed to start, and its log says why.
    if (auto logged = as_message(os::write_all(*log, spawned.error().display() + "\n")); !logged) {
      return std::unexpected(logged.error());
    }
    if (auto synced = as_message(os::sync(*log)); !synced) return std::unexpected(synced.error());
    if (auto written = as_message(jobs::write_terminal_state(input.state_file, jobs::kStatusFailed, started_at,
                                                             jobs::utc_timestamp_text(), std::nullopt,
                                                             jobs::kRunnerFailureExitCode, std::nullopt));
        !written) {
      return std::unexpected(written.error());
    }
    return 0;
  }
  child = std::move(spawned->child);
  tree->started(child->id());
  stdin_handle.reset();
  if (input.stdin_file) (void)os::remove_file(*input.stdin_file);
  const std::uint32_t pid = child->id();
  if (auto written = as_message(jobs::write_running_state(input.state_file, started_at, pid)); !written) {
    return std::unexpected(written.error());
  }

  const std::optional<Timeout> timeout = timeout_in_force(input.timeout_seconds);
  const auto counting_from = os::monotonic_now();
  bool timeout_fired = false;
  // A termination request: the message to record, the soft stop's instant, the forced stop.
  std::optional<std::string> stopped_by;
  os::MonotonicClock::time_point soft_stop_at{};
  bool forced_sent = false;
  auto reaped_at = os::monotonic_now();
  int exit_code = 0;
  for (;;) {
    // Peeked, not reaped: the process id, and the group it led, stay ours until the end, so
    // the error path can never signal a stranger's group.
    auto exited = child->peek_exit();
    if (!exited) return std::unexpected(exited.error().display());
    if (*exited) {
      exit_code = **exited;
      break;
    }
    if (!stopped_by) {
      if (auto request = os::noted_termination_request()) {
        stopped_by = stopped_message(*request);
        if (auto stopped = as_message(tree->stop(false)); !stopped) return std::unexpected(stopped.error());
        soft_stop_at = os::monotonic_now();
      }
    } else if (!forced_sent && os::monotonic_now() - soft_stop_at >= kForcedStopDelay) {
      if (auto stopped = as_message(tree->stop(true)); !stopped) return std::unexpected(stopped.error());
      forced_sent = true;
    }
    if (!stopped_by && timeout && !timeout_fired && expired(*timeout, os::monotonic_now() - counting_from)) {
      // The marker first: a runner that dies between the two steps is still classified as
      // timed out.
      if (auto marked = as_message(jobs::write_timeout_marker(input.state_file)); !marked) {
        return std::unexpected(marked.error());
      }
      if (auto killed = as_message(tree->stop(true)); !killed) return std::unexpected(killed.error());
      timeout_fired = true;
      forced_sent = true;
    }
    if (os::monotonic_now() - reaped_at >= kReapInterval) {
      os::reap_adopted_children(pid);
      reaped_at = os::monotonic_now();
    }
    os::sleep_for(kPollInterval);
  }

  // A stopped job leaves nothing behind; a job that ended by itself keeps what it started
  // running, as it asked.
  if (stopped_by || timeout_fired || cancel_requested(input.cancel_file)) {
    if (auto ended = end_leftovers(*tree, forced_sent); !ended) return std::unexpected(ended.error());
  }
  os::reap_adopted_children(pid);

  if (auto synced = as_message(os::sync(*log)); !synced) return std::unexpected(synced.error());
  const bool canceled = cancel_requested(input.cancel_file);
  const std::string completed_at = jobs::utc_timestamp_text();
  if (stopped_by) {
    if (auto written = as_message(jobs::write_terminal_state(input.state_file, jobs::kStatusFailed, started_at,
                                                             completed_at, pid, jobs::kRunnerFailureExitCode,
                                                             *stopped_by));
        !written) {
      return std::unexpected(written.error());
    }
    (void)child->try_wait();
    os::termination_request_handled();
    os::write_stderr(*stopped_by + "\n");
    return 1;
  }
  const std::string_view status = timeout_fired ? jobs::kStatusTimedOut
                                  : canceled    ? jobs::kStatusCanceled
                                  : exit_code == 0 ? jobs::kStatusSucceeded
                                                   : jobs::kStatusFailed;
  if (auto written = as_message(
          jobs::write_terminal_state(input.state_file, status, started_at, completed_at, pid, exit_code, std::nullopt));
      !written) {
    return std::unexpected(written.error());
  }
  (void)child->try_wait();
  return 0;
}

}  // namespace

std::optional<std::string> recover_state_file_path(const std::string& input_path) {
  auto value = read_json_file(input_path);
  if (!value) return std::nullopt;
  const json::Value* state_file = value->get(jobs::kInputStateFile);
  if (!state_file || !state_file->is_string()) return std::nullopt;
  return state_file->as_string();
}

int runner_main(const std::vector<std::string>& args) {
  if (args.empty()) {
    os::write_stderr("Job runner input path is required.\n");
    return 1;
  }
  const std::string& input_path = args.front();
  // A termination request is noted, so that the job's tree is ended and its end recorded
  // before the runner goes; every orphan of the job is handed to the runner, so that the
  // tree's stop finds it.
  os::note_termination_requests();
  (void)os::adopt_orphaned_descendants();
  std::optional<os::Child> child;
  std::optional<shared::ProcessTree> tree;
  Outcome outcome = supervise(input_path, child, tree);
  if (outcome) return *outcome;

  const std::string& message = outcome.error();
  // A job process left running here would be beyond every timeout and every cancel, since the
  // failed state records no process id: end its tree before the failure is recorded.
  if (child && child->valid()) {
    if (tree ? tree->stop(true) : shared::kill_process_tree(child->id(), true)) (void)child->wait();
  }
  if (auto state_file = recover_state_file_path(input_path)) {
    const std::string started_at = jobs::utc_timestamp_text();
    (void)jobs::write_terminal_state(*state_file, jobs::kStatusFailed, started_at, jobs::utc_timestamp_text(),
                                     std::nullopt, jobs::kRunnerFailureExitCode, message);
  }
  // A request that came meanwhile need not hold the console's end any longer either.
  os::termination_request_handled();
  os::write_stderr(message + "\n");
  return 1;
}

}  // namespace veltane::pellick
