#include "pellick/runner.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <utility>

#include "pellick/supervision.hpp"
#include "shared/jobs/markers.hpp"
#include "shared/jobs/runner_input.hpp"
#include "shared/jobs/runner_state.hpp"
#include "shared/jobs/timestamps.hpp"
#include "shared/powershell.hpp"
#include "shared/process_tree.hpp"
#include "support/json/reader.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "support/os/descendants.hpp"
#include "support/os/stdio.hpp"
#include "support/os/termination.hpp"
#include "support/text/text.hpp"
#include "support/try.hpp"

namespace veltane::pellick {

namespace {

constexpr std::chrono::milliseconds kPollInterval{20};
// From the soft stop of a stopped runner's tree to the forced one, as for a foreground command.
constexpr std::chrono::milliseconds kForcedStopDelay{500};
// How often the orphans the runner adopted and that have ended are reaped while the job runs.
constexpr std::chrono::milliseconds kReapInterval{250};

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
    const std::string opened = out.path_.empty() ? std::string(".") : out.path_;
    auto dir = os::open_directory(opened);
    if (!dir) return std::unexpected(dir.error().display());
    if (auto owned = check_owned(*dir, opened); !owned) return std::unexpected(owned.error());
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

  // A file to read, or to append to: an entry of the directory opened there (and checked), any
  // other path as given.
  std::expected<os::Handle, std::string> open_for_read(const std::string& path) const {
    return open_entry(path, os::open_for_read, os::open_for_read_at);
  }

  std::expected<os::Handle, std::string> open_for_append(const std::string& path) const {
    return open_entry(path, os::open_for_append, os::open_for_append_at);
  }

  // A small file read whole within `max_bytes`: opened without blocking, never through a link
  // when it is an entry of this directory (and checked then), so that a FIFO or an endless file
  // in its place cannot stall the runner.
  std::expected<std::string, std::string> read_small_utf8_file(const std::string& path,
                                                               std::uint64_t max_bytes) const {
    auto name = entry_name(path);
    if (!name) {
      auto bytes = os::read_guarded(path, max_bytes, os::FinalLink::Follow);
      if (!bytes) return std::unexpected(bytes.error().display());
      return utf8_text(std::move(*bytes));
    }
    auto file = os::open_guarded_at(dir_, *name, max_bytes, os::FinalLink::Refuse);
    if (!file) {
      file.error().subject = path;
      return std::unexpected(file.error().display());
    }
    if (auto owned = check_owned(file->handle, path); !owned) return std::unexpected(owned.error());
    auto bytes = os::read_opened(*file, max_bytes, path);
    if (!bytes) return std::unexpected(bytes.error().display());
    return utf8_text(std::move(*bytes));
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

  using PathOpen = std::expected<os::Handle, os::Error> (*)(const std::string&);
  using EntryOpen = std::expected<os::Handle, os::Error> (*)(const os::Handle&, const std::string&);

  std::expected<os::Handle, std::string> open_entry(const std::string& path, PathOpen by_path, EntryOpen at) const {
    auto name = entry_name(path);
    auto file = name ? at(dir_, *name) : by_path(path);
    if (!file) return std::unexpected(file.error().display());
    if (name) {
      if (auto owned = check_owned(*file, path); !owned) return std::unexpected(owned.error());
    }
    return std::move(*file);
  }

  std::string path_;
  os::Handle dir_;
};

// The runner input.
std::expected<json::Value, std::string> read_json_file(const JobDirectory& dir, const std::string& path) {
  auto text = dir.read_small_utf8_file(path, jobs::kRunnerInputMaxBytes);
  if (!text) return std::unexpected(text.error());
  auto value = json::parse(*text);
  if (!value) return std::unexpected(value.error().text());
  return std::move(*value);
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

std::expected<void, std::string> record(const std::string& state_file, const jobs::TerminalState& state) {
  return as_message(jobs::write_terminal_state(state_file, state));
}

// The job directory and the input read from it.
struct Job {
  JobDirectory dir;
  jobs::RunnerInput input;
};

std::expected<Job, std::string> load_job(const std::string& input_path) {
  VELTANE_TRY(dir, JobDirectory::open(input_path));
  VELTANE_TRY(value, read_json_file(*dir, input_path));
  VELTANE_TRY(input, jobs::parse_runner_input(*value));
  return Job{std::move(*dir), std::move(*input)};
}

// What the job's process is started with; `log` and `stdin_handle` stay open for it.
struct Launch {
  os::Handle log;
  std::optional<os::Handle> stdin_handle;
  os::SpawnOptions options;
};

std::expected<Launch, std::string> prepare_launch(const Job& job) {
  const jobs::RunnerInput& input = job.input;
  // Read even when the executable wins: a command file that cannot be read is still an error.
  std::optional<std::string> command_text;
  if (input.command_file) {
    VELTANE_TRY(text, job.dir.read_utf8_file(*input.command_file));
    command_text = std::move(*text);
  }
  VELTANE_TRY(log, job.dir.open_for_append(input.log_file));
  Launch launch{std::move(*log), std::nullopt, {}};
  os::SpawnOptions& options = launch.options;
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
  options.out = os::Stdio::from(launch.log);
  options.err = os::Stdio::from(launch.log);
  options.new_process_group = true;
  if (input.stdin_file) {
    VELTANE_TRY(opened, job.dir.open_for_read(*input.stdin_file));
    launch.stdin_handle = std::move(*opened);
    options.in = os::Stdio::from(*launch.stdin_handle);
  }
  return launch;
}

// How the watch of a running job ended.
struct Watched {
  int exit_code = 0;
  bool timeout_fired = false;
  bool forced_sent = false;
  // The message of the termination request that stopped the job.
  std::optional<std::string> stopped_by;
};

// Until the job's process exits: a termination request ends its tree softly, then by force
// after kForcedStopDelay; the timeout leaves its marker and ends the tree by force; adopted
// orphans that ended are reaped now and then.
std::expected<Watched, std::string> watch(os::Child& child, shared::ProcessTree& tree, const jobs::RunnerInput& input) {
  const std::uint32_t pid = child.id();
  const std::optional<Timeout> timeout = timeout_in_force(input.timeout_seconds);
  const auto counting_from = os::monotonic_now();
  Watched out;
  os::MonotonicClock::time_point soft_stop_at{};
  auto reaped_at = os::monotonic_now();
  for (;;) {
    // Peeked, not reaped: the process id, and the group it led, stay ours until the end, so
    // the error path can never signal a stranger's group.
    auto exited = child.peek_exit();
    if (!exited) return std::unexpected(exited.error().display());
    if (*exited) {
      out.exit_code = **exited;
      return out;
    }
    if (!out.stopped_by) {
      if (auto request = os::noted_termination_request()) {
        out.stopped_by = stopped_message(*request);
        VELTANE_TRY(stopped, as_message(tree.stop(false)));
        soft_stop_at = os::monotonic_now();
      }
    } else if (!out.forced_sent && os::monotonic_now() - soft_stop_at >= kForcedStopDelay) {
      VELTANE_TRY(stopped, as_message(tree.stop(true)));
      out.forced_sent = true;
    }
    if (!out.stopped_by && timeout && !out.timeout_fired && expired(*timeout, os::monotonic_now() - counting_from)) {
      // The marker first: a runner that dies between the two steps is still classified as
      // timed out.
      VELTANE_TRY(marked, as_message(jobs::write_timeout_marker(input.state_file)));
      VELTANE_TRY(killed, as_message(tree.stop(true)));
      out.timeout_fired = true;
      out.forced_sent = true;
    }
    if (os::monotonic_now() - reaped_at >= kReapInterval) {
      os::reap_adopted_children(pid);
      reaped_at = os::monotonic_now();
    }
    os::sleep_for(kPollInterval);
  }
}

// A stop recorded: "failed", exit code 127 and the request's message, also on standard error;
// the job's process, when there is one, is reaped first.
Outcome record_stop(const std::string& state_file, const jobs::TerminalState& state, os::Child* child) {
  VELTANE_TRY(written, record(state_file, state));
  if (child) (void)child->try_wait();
  os::termination_request_handled();
  os::write_stderr(*state.signal + "\n");
  return 1;
}

// After the job's process has exited: the rest of a stopped job's tree is ended, the log
// flushed, and the terminal state recorded.
Outcome record_exit(os::Child& child, shared::ProcessTree& tree, const jobs::RunnerInput& input, Launch& launch,
                    const Watched& watched, std::string_view started_at) {
  const std::uint32_t pid = child.id();
  // A stopped job leaves nothing behind; a job that ended by itself keeps what it started
  // running, as it asked.
  if (watched.stopped_by || watched.timeout_fired || jobs::marker_exists(input.cancel_file)) {
    VELTANE_TRY(ended, end_leftovers(tree, watched.forced_sent));
  }
  os::reap_adopted_children(pid);

  VELTANE_TRY(synced, as_message(os::sync(launch.log)));
  const bool canceled = jobs::marker_exists(input.cancel_file);
  const std::string completed_at = jobs::utc_timestamp_text();
  if (watched.stopped_by) {
    return record_stop(input.state_file, {.status = jobs::kStatusFailed, .started_at = started_at,
                                          .completed_at = completed_at, .process_id = pid,
                                          .exit_code = jobs::kRunnerFailureExitCode, .signal = *watched.stopped_by},
                       &child);
  }
  const std::string_view status = finished_status({watched.exit_code, watched.timeout_fired, canceled});
  VELTANE_TRY(written, record(input.state_file, {.status = status, .started_at = started_at,
                                                 .completed_at = completed_at, .process_id = pid,
                                                 .exit_code = watched.exit_code}));
  (void)child.try_wait();
  return 0;
}

// Everything from reading the input on. `child` is left holding the job's process once it has
// started, and `tree` its tree, so that the error path can end them.
Outcome supervise(const std::string& input_path, std::optional<os::Child>& child,
                  std::optional<shared::ProcessTree>& tree) {
  VELTANE_TRY(job, load_job(input_path));
  const jobs::RunnerInput& input = job->input;

  const std::string started_at = jobs::utc_timestamp_text();
  if (jobs::marker_exists(input.cancel_file)) {
    VELTANE_TRY(written, record(input.state_file, {.status = jobs::kStatusCanceled, .started_at = started_at,
                                                   .completed_at = started_at}));
    return 0;
  }
  VELTANE_TRY(launch, prepare_launch(*job));

  if (auto request = os::noted_termination_request()) {
    // Stopped before the job's process started: nothing to end.
    const std::string completed_at = jobs::utc_timestamp_text();
    return record_stop(input.state_file, {.status = jobs::kStatusFailed, .started_at = started_at,
                                          .completed_at = completed_at, .exit_code = jobs::kRunnerFailureExitCode,
                                          .signal = stopped_message(*request)},
                       nullptr);
  }
  tree.emplace(shared::ProcessTree::Reach::Descendants);
  tree->prepare(launch->options);
  auto spawned = os::spawn(launch->options);
  if (!spawned) {
    // Not a failure of the runner: the job failed to start, and its log says why.
    VELTANE_TRY(logged, as_message(os::write_all(launch->log, spawned.error().display() + "\n")));
    VELTANE_TRY(synced, as_message(os::sync(launch->log)));
    const std::string completed_at = jobs::utc_timestamp_text();
    VELTANE_TRY(written, record(input.state_file, {.status = jobs::kStatusFailed, .started_at = started_at,
                                                   .completed_at = completed_at,
                                                   .exit_code = jobs::kRunnerFailureExitCode}));
    return 0;
  }
  child = std::move(spawned->child);
  tree->started(child->id());
  launch->stdin_handle.reset();
  if (input.stdin_file) (void)os::remove_file(*input.stdin_file);
  const std::uint32_t pid = child->id();
  VELTANE_TRY(running, as_message(jobs::write_running_state(input.state_file, started_at, pid)));

  VELTANE_TRY(watched, watch(*child, *tree, input));
  return record_exit(*child, *tree, input, *launch, *watched, started_at);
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
    const std::string completed_at = jobs::utc_timestamp_text();
    (void)jobs::write_terminal_state(*state_file, {.status = jobs::kStatusFailed, .started_at = started_at,
                                                   .completed_at = completed_at,
                                                   .exit_code = jobs::kRunnerFailureExitCode, .signal = message});
  }
  // A request that came meanwhile need not hold the console's end any longer either.
  os::termination_request_handled();
  os::write_stderr(message + "\n");
  return 1;
}

}  // namespace veltane::pellick
