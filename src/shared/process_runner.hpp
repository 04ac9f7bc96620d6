#pragma once
// The process-tree runner: waits for a started child (the leader of its own process group)
// while threads of their own read its two output streams up to a cap, until the process has
// exited and both streams have closed; a stop request or the timeout asks the tree to end, and
// ends it by force a moment later. Foreground commands, the job runner and the provider
// transport run their processes through it.
//
// The failure texts name the kind of process the caller runs (see RunnerTexts); the runner's
// own text is "Unable to start {stream} reader: {error}".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "support/os/error.hpp"
#include "support/os/pipe.hpp"
#include "support/os/process.hpp"
#include "support/os/thread.hpp"

namespace veltane::shared {

inline constexpr std::size_t kOutputReadChunk = 8192;

// The kept bytes of one output stream and whether more came than were kept.
struct CapturedOutput {
  std::string bytes;
  bool truncated = false;
};

using ReaderResult = std::expected<CapturedOutput, std::string>;
using ReaderHandle = os::JoinHandle<ReaderResult>;

// What the runner's failures say, each text followed by what the list shows.
struct RunnerTexts {
  std::string_view read_failed;       // + the system's message
  std::string_view reader_ended;      // + "{stream} reader panicked."
  std::string_view inspect_failed;    // + the system's message
  std::string_view terminate_failed;  // + "{pid}: " + the system's message
};

// Reads the pipe to its end in reads of at most `read_chunk` bytes, keeping the first `limit`
// bytes (starting with room for `initial_capacity`); closes it in every case.
ReaderResult read_capped_output(os::ReadPipe pipe, std::size_t limit, std::size_t initial_capacity,
                                std::string_view read_failed, std::size_t read_chunk = kOutputReadChunk);

// Waits for a reader thread; `stream` ("stdout" or "stderr") names it when it ended abnormally.
ReaderResult join_output_reader(ReaderHandle& reader, std::string_view stream, std::string_view reader_ended);

// Asks the child's process tree to end (forced: ends it). When that cannot be done, ends the
// tree the hard way and fails.
std::expected<void, std::string> terminate_child_tree(os::Child& child, bool forced, std::string_view terminate_failed);

// Ends the tree by force, then the process itself, then waits for it; ignores every error.
void kill_child_tree_best_effort(os::Child& child);

enum class StopReason { None, Aborted, TimedOut };

struct ProcessRun {
  const std::atomic<bool>* stop_requested = nullptr;
  std::chrono::nanoseconds timeout{};
  std::chrono::milliseconds poll_interval{10};
  std::chrono::milliseconds forced_stop_delay{500};
  std::size_t output_limit = 0;
  std::size_t error_output_limit = 0;  // stderr's own cap; 0: output_limit
  std::size_t initial_output_capacity = 0;
  std::size_t read_chunk = kOutputReadChunk;  // the most one read from a pipe takes
  const char* stdout_thread = "";
  const char* stderr_thread = "";
  RunnerTexts texts;
};

struct ProcessRunResult {
  int exit_code = 0;
  StopReason reason = StopReason::None;  // the flag seen first wins over the timeout
  CapturedOutput out;
  CapturedOutput err;
};

// Runs `spawned` (stdout and stderr as pipes) to its end as described above; the child is
// reaped before this returns. On failure the tree has been ended.
std::expected<ProcessRunResult, std::string> run_process_tree(os::SpawnedChild& spawned, const ProcessRun& run);

}  // namespace veltane::shared
