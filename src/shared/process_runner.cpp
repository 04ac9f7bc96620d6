#include "shared/process_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "shared/process_tree.hpp"

namespace veltane::shared {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kQuickPollInterval{1};
constexpr int kQuickPolls = 10;

// How many of a process's two reader threads have ended; the wait loop sleeps on it, so that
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

std::expected<ReaderHandle, os::Error> start_reader(const char* thread_name, os::ReadPipe pipe, std::size_t limit,
                                                    const ProcessRun& run, std::shared_ptr<ReadersFinished> finished) {
  return os::spawn_thread(thread_name, [pipe = std::move(pipe), finished = std::move(finished), limit,
                                        capacity = std::min(limit, run.initial_output_capacity),
                                        read_failed = run.texts.read_failed, chunk = run.read_chunk]() mutable {
    FinishedMark mark{finished};
    return read_capped_output(std::move(pipe), limit, capacity, read_failed, chunk);
  });
}

std::string start_reader_failed(os::Child& child, const os::Error& error, std::string_view stream) {
  kill_child_tree_best_effort(child);
  return "Unable to start " + std::string(stream) + " reader: " + error.display();
}

// The wait loop: the process is over when it has exited and both output streams are closed.
// The stop flag and the timeout keep applying until then: a process that left a descendant
// holding the pipes would otherwise keep the answer, and norvane's stop, waiting forever.
std::expected<std::pair<int, StopReason>, std::string> wait_for_end(os::Child& child, ReadersFinished& readers,
                                                                    const ProcessRun& run) {
  const Clock::time_point started = Clock::now();
  StopReason reason = StopReason::None;
  Clock::time_point soft_stop_at{};
  bool forced_sent = false;
  std::optional<int> exit_code;
  int quick_polls = 0;
  for (;;) {
    const int finished = readers.count();
    if (!exit_code) {
      // Not reaped yet: while the loop may still signal the process group, the group's id
      // must not pass to another process.
      auto status = child.peek_exit();
      if (!status) {
        kill_child_tree_best_effort(child);
        return std::unexpected(std::string(run.texts.inspect_failed) + status.error().display());
      }
      exit_code = *status;
    }
    if (exit_code && finished == 2) break;
    if (reason == StopReason::None) {
      // The flag comes first: a process past its timeout when the flag is seen counts as
      // aborted.
      if (run.stop_requested->load()) reason = StopReason::Aborted;
      else if (Clock::now() - started >= run.timeout) reason = StopReason::TimedOut;
      if (reason != StopReason::None) {
        if (auto stopped = terminate_child_tree(child, false, run.texts.terminate_failed); !stopped) {
          return std::unexpected(stopped.error());
        }
        soft_stop_at = Clock::now();
      }
    } else if (!forced_sent && Clock::now() - soft_stop_at >= run.forced_stop_delay) {
      if (auto stopped = terminate_child_tree(child, true, run.texts.terminate_failed); !stopped) {
        return std::unexpected(stopped.error());
      }
      forced_sent = true;
    }
    if (finished == 2 && quick_polls < kQuickPolls) {
      // The output has closed, so the process is most likely exiting right now: look again
      // soon rather than a whole interval later.
      ++quick_polls;
      std::this_thread::sleep_for(kQuickPollInterval);
    } else {
      readers.wait_past(finished, run.poll_interval);
    }
  }
  (void)child.wait();  // it has exited: this only reaps it
  return std::pair{*exit_code, reason};
}

}  // namespace

ReaderResult read_capped_output(os::ReadPipe pipe, std::size_t limit, std::size_t initial_capacity,
                                std::string_view read_failed, std::size_t read_chunk) {
  CapturedOutput captured;
  captured.bytes.reserve(initial_capacity);
  std::vector<char> chunk(read_chunk);
  for (;;) {
    auto n = pipe.read(std::span<char>(chunk));
    if (!n) return std::unexpected(std::string(read_failed) + n.error().display());
    if (*n == 0) break;
    const std::size_t room = limit - captured.bytes.size();
    if (*n > room) captured.truncated = true;
    captured.bytes.append(chunk.data(), std::min(*n, room));
  }
  return captured;
}

ReaderResult join_output_reader(ReaderHandle& reader, std::string_view stream, std::string_view reader_ended) {
  auto result = reader.join();
  if (!result) return std::unexpected(std::string(reader_ended) + std::string(stream) + " reader panicked.");
  return std::move(*result);
}

std::expected<void, std::string> terminate_child_tree(os::Child& child, bool forced, std::string_view terminate_failed) {
  auto killed = kill_process_tree(child.id(), forced);
  if (killed) return {};
  kill_child_tree_best_effort(child);
  return std::unexpected(std::string(terminate_failed) + std::to_string(child.id()) + ": " + killed.error().display());
}

void kill_child_tree_best_effort(os::Child& child) {
  (void)kill_process_tree(child.id(), true);
  (void)child.kill();
  (void)child.wait();
}

std::expected<ProcessRunResult, std::string> run_process_tree(os::SpawnedChild& spawned, const ProcessRun& run) {
  os::Child& child = spawned.child;
  auto readers_finished = std::make_shared<ReadersFinished>();
  auto stdout_reader = start_reader(run.stdout_thread, std::move(*spawned.out), run.output_limit, run, readers_finished);
  if (!stdout_reader) return std::unexpected(start_reader_failed(child, stdout_reader.error(), "stdout"));
  const std::size_t error_limit = run.error_output_limit != 0 ? run.error_output_limit : run.output_limit;
  auto stderr_reader = start_reader(run.stderr_thread, std::move(*spawned.err), error_limit, run, readers_finished);
  if (!stderr_reader) {
    stdout_reader->release();
    return std::unexpected(start_reader_failed(child, stderr_reader.error(), "stderr"));
  }
  auto ended = wait_for_end(child, *readers_finished, run);
  if (!ended) return std::unexpected(std::move(ended.error()));

  ProcessRunResult result;
  result.exit_code = ended->first;
  result.reason = ended->second;
  auto out = join_output_reader(*stdout_reader, "stdout", run.texts.reader_ended);
  if (!out) {
    stderr_reader->release();
    return std::unexpected(out.error());
  }
  auto err = join_output_reader(*stderr_reader, "stderr", run.texts.reader_ended);
  if (!err) return std::unexpected(err.error());
  result.out = std::move(*out);
  result.err = std::move(*err);
  return result;
}

}  // namespace veltane::shared
