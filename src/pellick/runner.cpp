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
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "support/os/stdio.hpp"
#include "support/text/text.hpp"

namespace veltane::pellick {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};

using Outcome = std::expected<int, std::string>;

std::expected<std::string, std::string> utf8_text(std::string bytes) {
  if (!text::is_valid_utf8(bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return bytes;
}

// The job directory, opened once: the runner input's own directory. Its files are opened
// relative to it, never through a link, and each must belong to the user the runner runs as:
// another account's file there is never read, written or run.
class JobDirectory {
 public:
  static std::expected<JobDirectory, std::string> open(const std::string& input_path) {
    JobDirectory out;
    out.path_ = os::path::parent(input_path).value_or(std::string());
    auto dir = os::open_directory(out.path_.empty() ? std::string(".") : out.path_);
    if (!dir) return std::unexpected(dir.error().display());
    if (auto owned = check_owned(*dir, out.path_.empty() ? std::string(".") : out.path_); !owned) {
      return std::unexpected(owned.error());
    }
    out.dir_ = std::move(*dir);
    return out;
  }

  // The name of `path` inside this directory when `path` names one of its entries, as every
  // path norvane writes into the runner input does.
  std::optional<std::string> entry_name(const std::string& path) const {
    auto name = os::path::file_name(path);
    if (!name || name->empty() || os::path::parent(path).value_or(std::string()) != path_) return std::nullopt;
    return name;
  }

  // A file to read: an entry of the directory opened there (and checked), any other path as given.
  std::expected<os::Handle, std::string> open_for_read(const std::string& path) const {
    auto name = entry_name(path);
    if (!name) {
      auto file = os::open_for_read(path);
      if (!file) return std::unexpected(file.error().display());
      return std::move(*file);
    }
    auto file = os::open_for_read_at(dir_, *name);
    if (!file) return std::unexpected(file.error().display());
    if (auto owned = check_owned(*file, path); !owned) return std::unexpected(owned.error());
    return std::move(*file);
  }

  std::expected<os::Handle, std::string> open_for_append(const std::string& path) const {
    auto name = entry_name(path);
    if (!name) {
      auto file = os::open_for_append(path);
      if (!file) return std::unexpected(file.error().display());
      return std::move(*file);
    }
    auto file = os::open_for_append_at(dir_, *name);
    if (!file) return std::unexpected(file.error().display());
    if (auto owned = check_owned(*file, path); !owned) return std::unexpected(owned.error());
    return std::move(*file);
  }

  std::expected<std::string, std::string> read_utf8_file(const std::string& path) const {
    auto file = open_for_read(path);
    if (!file) return std::unexpected(file.error());
    auto bytes = os::read_all(*file);
    if (!bytes) return std::unexpected(bytes.error().display());
    return utf8_text(std::move(*bytes));
  }

 private:
  static std::expected<void, std::string> check_owned(const os::Handle& handle, const std::string& path) {
    auto owned = os::owned_by_current_user(handle);
    if (!owned) return std::unexpected(owned.error().display());
    if (!*owned) return std::unexpected("Job runner file is not owned by the current user: " + text::decode_lossy(path));
    return {};
  }

  std::string path_;
  os::Handle dir_;
};

std::expected<json::Value, std::string> read_json_file(const JobDirectory& dir, const std::string& path) {
  auto text = dir.read_utf8_file(path);
  if (!text) return std::unexpected(text.error());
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

// Everything from reading the input on. `child` is left holding the job's process once it has
// started, so that the error path can end it.
Outcome supervise(const std::string& input_path, std::optional<os::Child>& child) {
  auto dir = JobDirectory::open(input_path);
  if (!dir) return std::unexpected(dir.error());
  auto value = read_json_file(*dir, input_path);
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
    auto text = dir->read_utf8_file(*input.command_file);
    if (!text) return std::unexpected(text.error());
    command_text = std::move(*text);
  }

  auto log = dir->open_for_append(input.log_file);
  if (!log) return std::unexpected(log.error());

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
    auto opened = dir->open_for_read(*input.stdin_file);
    if (!opened) return std::unexpected(opened.error());
    stdin_handle = std::move(*opened);
    options.in = os::Stdio::from(*stdin_handle);
  }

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
  stdin_handle.reset();
  if (input.stdin_file) (void)os::remove_file(*input.stdin_file);
  const std::uint32_t pid = child->id();
  if (auto written = as_message(jobs::write_running_state(input.state_file, started_at, pid)); !written) {
    return std::unexpected(written.error());
  }

  const std::optional<Timeout> timeout = timeout_in_force(input.timeout_seconds);
  const auto counting_from = os::monotonic_now();
  bool timeout_fired = false;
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
    if (timeout && !timeout_fired && expired(*timeout, os::monotonic_now() - counting_from)) {
      // The marker first: a runner that dies between the two steps is still classified as
      // timed out.
      if (auto marked = as_message(jobs::write_timeout_marker(input.state_file)); !marked) {
        return std::unexpected(marked.error());
      }
      if (auto killed = as_message(shared::kill_process_tree(pid, true)); !killed) {
        return std::unexpected(killed.error());
      }
      timeout_fired = true;
    }
    os::sleep_for(kPollInterval);
  }

  if (auto synced = as_message(os::sync(*log)); !synced) return std::unexpected(synced.error());
  const bool canceled = cancel_requested(input.cancel_file);
  const std::string completed_at = jobs::utc_timestamp_text();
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
  // An input that is not the runner's own names no file worth writing to.
  auto dir = JobDirectory::open(input_path);
  if (!dir) return std::nullopt;
  auto value = read_json_file(*dir, input_path);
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
  std::optional<os::Child> child;
  Outcome outcome = supervise(input_path, child);
  if (outcome) return *outcome;

  const std::string& message = outcome.error();
  // A job process left running here would be beyond every timeout and every cancel, since the
  // failed state records no process id: end its tree before the failure is recorded.
  if (child && child->valid()) {
    if (shared::kill_process_tree(child->id(), true)) (void)child->wait();
  }
  if (auto state_file = recover_state_file_path(input_path)) {
    const std::string started_at = jobs::utc_timestamp_text();
    (void)jobs::write_terminal_state(*state_file, jobs::kStatusFailed, started_at, jobs::utc_timestamp_text(),
                                     std::nullopt, jobs::kRunnerFailureExitCode, message);
  }
  os::write_stderr(message + "\n");
  return 1;
}

}  // namespace veltane::pellick
