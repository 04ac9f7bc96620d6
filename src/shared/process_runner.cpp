#include "shared/process_runner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>


namespace veltane::shared {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kQuickPollInterval{1};
// How often a stream thread looks whether the runner has stopped waiting for it.
constexpr std::chrono::milliseconds kAbandonCheck{100};
constexpr int kQuickPolls = 10;

// How many of a process's stream threads (its readers and its writer) have ended; the wait
// loop sleeps on it, so that the end of the output (which usually comes with the end of the
// process) wakes it at once.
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
  // Waits until more than `seen` threads have ended, at most `timeout`.
  void wait_past(int seen, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// One stream thread's own record of its end, beside the common count, and the runner's word
// that it no longer waits for the stream (the thread then closes its pipe and ends).
struct StreamState {
  OutputSoFar so_far;
  std::atomic<bool> ended{false};
  std::atomic<bool> abandoned{false};
};

// Counts a thread as ended when its body ends, however it ends.
struct FinishedMark {
  std::shared_ptr<ReadersFinished> finished;
  std::shared_ptr<StreamState> state;
  ~FinishedMark() {
    state->ended.store(true);
    finished->mark();
  }
};

std::expected<ReaderHandle, os::Error> start_reader(const char* thread_name, os::ReadPipe pipe, std::size_t limit,
                                                    const ProcessRun& run, std::shared_ptr<ReadersFinished> finished,
                                                    std::shared_ptr<StreamState> state) {
  return os::spawn_thread(thread_name, [pipe = std::move(pipe), finished = std::move(finished),
                                        state = std::move(state), limit,
                                        capacity = std::min(limit, run.initial_output_capacity),
                                        read_failed = run.texts.read_failed, chunk = run.read_chunk]() mutable {
    FinishedMark mark{finished, state};
    return read_capped_output_into(std::move(pipe), limit, capacity, read_failed, chunk, state->so_far,
                                   &state->abandoned);
  });
}

using WriterHandle = os::JoinHandle<std::expected<void, std::string>>;

// Writes the whole input, then closes the pipe so the child reads end of file after it; the
// pipe is closed whether or not the write succeeded.
std::expected<WriterHandle, os::Error> start_writer(const ProcessRun& run, os::WritePipe pipe,
                                                    std::shared_ptr<ReadersFinished> finished,
                                                    std::shared_ptr<StreamState> state) {
  return os::spawn_thread(run.stdin_thread, [bytes = *run.input, pipe = std::move(pipe), finished = std::move(finished),
                                             state = std::move(state), write_failed = run.texts.write_failed]() mutable
                          -> std::expected<void, std::string> {
    FinishedMark mark{finished, state};
    std::string_view rest = bytes;
    while (!rest.empty() && !state->abandoned.load()) {
      auto written = pipe.write_within(rest, kAbandonCheck);
      if (!written) {
        pipe.close();
        return std::unexpected(std::string(write_failed) + written.error().display());
      }
      rest.remove_prefix(*written);
    }
    pipe.close();
    return {};
  });
}

RunnerError start_reader_failed(os::Child& child, const os::Error& error, std::string_view stream, ProcessTree* tree) {
  kill_child_tree_best_effort(child, tree);
  return {RunnerFailure::StartThread, "Unable to start " + std::string(stream) + " reader: " + error.display()};
}

// A reader's end: its own failure is a failed read.
std::expected<CapturedOutput, RunnerError> join_reader(ReaderHandle& reader, std::string_view stream,
                                                       std::string_view reader_ended) {
  auto result = reader.join();
  if (!result) {
    return std::unexpected(
        RunnerError{RunnerFailure::ThreadEnded, std::string(reader_ended) + std::string(stream) + " reader panicked."});
  }
  if (!*result) return std::unexpected(RunnerError{RunnerFailure::Read, std::move(result->error())});
  return std::move(**result);
}

struct WaitEnd {
  int exit_code;
  StopReason reason;
  bool abandoned;  // some stream was still open when the wait stopped
};

// The wait loop: the process is over when it has exited and every stream thread has ended.
// The stop flag and the timeout keep applying until then: a process that left a descendant
// holding the pipes would otherwise keep the answer, and norvane's stop, waiting forever. Once
// the process has exited and the forced stop is a grace old, a stream still open is held by
// a process the stop could not reach, and is no longer waited for.
std::expected<WaitEnd, RunnerError> wait_for_end(os::Child& child, ReadersFinished& readers, int threads,
                                                 const ProcessRun& run) {
  const Clock::time_point started = Clock::now();
  StopReason reason = StopReason::None;
  Clock::time_point soft_stop_at{};
  Clock::time_point forced_stop_at{};
  bool forced_sent = false;
  bool abandoned = false;
  std::optional<int> exit_code;
  int quick_polls = 0;
  for (;;) {
    const int finished = readers.count();
    if (!exit_code) {
      // Not reaped yet: while the loop may still signal the process group, the group's id
      // must not pass to another process.
      auto status = child.peek_exit();
      if (!status) {
        kill_child_tree_best_effort(child, run.tree);
        return std::unexpected(
            RunnerError{RunnerFailure::Inspect, std::string(run.texts.inspect_failed) + status.error().display()});
      }
      exit_code = *status;
    }
    if (exit_code && finished == threads) break;
    if (reason == StopReason::None) {
      // The flag comes first: a process past its timeout when the flag is seen counts as
      // aborted.
      if (run.stop_requested->load()) reason = StopReason::Aborted;
      else if (Clock::now() - started >= run.timeout) reason = StopReason::TimedOut;
      if (reason != StopReason::None) {
        if (auto stopped = terminate_child_tree(child, false, run.texts.terminate_failed, run.tree); !stopped) {
          return std::unexpected(RunnerError{RunnerFailure::Terminate, std::move(stopped.error())});
        }
        soft_stop_at = Clock::now();
      }
    } else if (!forced_sent && Clock::now() - soft_stop_at >= run.forced_stop_delay) {
      if (auto stopped = terminate_child_tree(child, true, run.texts.terminate_failed, run.tree); !stopped) {
        return std::unexpected(RunnerError{RunnerFailure::Terminate, std::move(stopped.error())});
      }
      forced_sent = true;
      forced_stop_at = Clock::now();
    } else if (forced_sent && exit_code && Clock::now() - forced_stop_at >= run.stream_grace) {
      abandoned = true;
      break;
    }
    if (finished == threads && quick_polls < kQuickPolls) {
      // The output has closed, so the process is most likely exiting right now: look again
      // soon rather than a whole interval later.
      ++quick_polls;
      std::this_thread::sleep_for(kQuickPollInterval);
    } else {
      readers.wait_past(finished, run.poll_interval);
    }
  }
  (void)child.wait();  // it has exited: this only reaps it
  return WaitEnd{*exit_code, reason, abandoned};
}

// A reader's result: joined when its thread has ended, else what it has kept so far (the
// thread is told to close its pipe and end, and released; where the platform cannot wait on
// a pipe, it ends when the last holder of the pipe closes it).
std::expected<CapturedOutput, RunnerError> collect_reader(ReaderHandle& reader, StreamState& state,
                                                          std::string_view stream, std::string_view reader_ended) {
  if (state.ended.load()) return join_reader(reader, stream, reader_ended);
  state.abandoned.store(true);
  reader.release();
  std::lock_guard lock(state.so_far.mutex);
  return std::move(state.so_far.captured);
}

}  // namespace

ReaderResult read_capped_output(os::ReadPipe pipe, std::size_t limit, std::size_t initial_capacity,
                                std::string_view read_failed, std::size_t read_chunk) {
  OutputSoFar so_far;
  return read_capped_output_into(std::move(pipe), limit, initial_capacity, read_failed, read_chunk, so_far);
}

ReaderResult read_capped_output_into(os::ReadPipe pipe, std::size_t limit, std::size_t initial_capacity,
                                     std::string_view read_failed, std::size_t read_chunk, OutputSoFar& so_far,
                                     const std::atomic<bool>* abandoned) {
  {
    std::lock_guard lock(so_far.mutex);
    so_far.captured.bytes.reserve(initial_capacity);
  }
  std::vector<char> chunk(read_chunk);
  for (;;) {
    if (abandoned) {
      if (abandoned->load()) break;
      auto ready = pipe.wait_readable(kAbandonCheck);
      if (!ready) return std::unexpected(std::string(read_failed) + ready.error().display());
      if (!*ready) continue;
    }
    auto n = pipe.read(std::span<char>(chunk));
    if (!n) return std::unexpected(std::string(read_failed) + n.error().display());
    if (*n == 0) break;
    std::lock_guard lock(so_far.mutex);
    CapturedOutput& captured = so_far.captured;
    // The runner may have taken the bytes already: nothing is kept beyond the cap either way.
    const std::size_t room = limit - std::min(limit, captured.bytes.size());
    if (*n > room) captured.truncated = true;
    captured.bytes.append(chunk.data(), std::min(*n, room));
  }
  std::lock_guard lock(so_far.mutex);
  return std::move(so_far.captured);
}

ReaderResult join_output_reader(ReaderHandle& reader, std::string_view stream, std::string_view reader_ended) {
  auto joined = join_reader(reader, stream, reader_ended);
  if (!joined) return std::unexpected(std::move(joined.error().text));
  return std::move(*joined);
}

std::expected<void, std::string> terminate_child_tree(os::Child& child, bool forced, std::string_view terminate_failed,
                                                      ProcessTree* tree) {
  auto killed = tree ? tree->stop(forced) : kill_process_tree(child.id(), forced);
  if (killed) return {};
  kill_child_tree_best_effort(child, tree);
  return std::unexpected(std::string(terminate_failed) + std::to_string(child.id()) + ": " + killed.error().display());
}

void kill_child_tree_best_effort(os::Child& child, ProcessTree* tree) {
  if (tree) (void)tree->stop(true);
  else (void)kill_process_tree(child.id(), true);
  (void)child.kill();
  (void)child.wait();
}

std::expected<ProcessRunResult, RunnerError> run_process_tree(os::SpawnedChild& spawned, const ProcessRun& run) {
  os::Child& child = spawned.child;
  auto readers_finished = std::make_shared<ReadersFinished>();
  int threads = 2;
  std::optional<WriterHandle> writer;
  auto writer_state = std::make_shared<StreamState>();
  if (run.input) {
    auto started = start_writer(run, std::move(*spawned.in), readers_finished, writer_state);
    if (!started) {
      kill_child_tree_best_effort(child, run.tree);
      return std::unexpected(
          RunnerError{RunnerFailure::StartThread, std::string(run.texts.writer_start_failed) + started.error().display()});
    }
    writer = std::move(*started);
    ++threads;
  }
  // Whatever ends the run early: a writer still blocked is not waited for.
  auto release_writer = [&] {
    if (!writer) return;
    writer_state->abandoned.store(true);
    writer->release();
  };
  auto out_state = std::make_shared<StreamState>();
  auto err_state = std::make_shared<StreamState>();
  auto stdout_reader =
      start_reader(run.stdout_thread, std::move(*spawned.out), run.output_limit, run, readers_finished, out_state);
  if (!stdout_reader) {
    release_writer();
    return std::unexpected(start_reader_failed(child, stdout_reader.error(), "stdout", run.tree));
  }
  const std::size_t error_limit = run.error_output_limit != 0 ? run.error_output_limit : run.output_limit;
  auto stderr_reader =
      start_reader(run.stderr_thread, std::move(*spawned.err), error_limit, run, readers_finished, err_state);
  if (!stderr_reader) {
    release_writer();
    stdout_reader->release();
    return std::unexpected(start_reader_failed(child, stderr_reader.error(), "stderr", run.tree));
  }
  auto ended = wait_for_end(child, *readers_finished, threads, run);
  if (!ended) {
    release_writer();
    return std::unexpected(std::move(ended.error()));
  }

  ProcessRunResult result;
  result.exit_code = ended->exit_code;
  result.reason = ended->reason;
  result.streams_abandoned = ended->abandoned;
  if (writer) {
    if (!writer_state->ended.load()) {
      writer_state->abandoned.store(true);
      writer->release();
    } else if (auto written = writer->join(); !written) {
      result.input_written = std::unexpected(std::string(run.texts.writer_ended));
    } else {
      result.input_written = std::move(*written);
    }
  }
  auto out = collect_reader(*stdout_reader, *out_state, "stdout", run.texts.reader_ended);
  if (!out) {
    stderr_reader->release();
    return std::unexpected(out.error());
  }
  auto err = collect_reader(*stderr_reader, *err_state, "stderr", run.texts.reader_ended);
  if (!err) return std::unexpected(err.error());
  result.out = std::move(*out);
  result.err = std::move(*err);
  return result;
}

}  // namespace veltane::shared
