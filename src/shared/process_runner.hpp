#pragma once
// The process-tree runner: waits for a started child (the leader of its own process group)
// while threads of their own read its two output streams up to a cap and, when asked, write
// its standard input, until the process has exited and every stream has closed; a stop request
// or the timeout asks the tree to end, and ends it by force a moment later. A stream still
// held open a short grace after the forced stop (by a process the stop could not reach) is no
// longer waited for: the answer comes with what was read so far, and the stream's thread
// closes its end of the pipe. Foreground commands and the provider transport (both in norvane)
// run their processes through it; pellick waits for its job's process itself and uses only the
// tree (process_tree.hpp).
//
// A failure comes as a RunnerError: what failed, for the caller to answer by, and its text. The
// failure texts name the kind of process the caller runs (see RunnerTexts); the runner's own
// text is "Unable to start {stream} reader: {error}".

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shared/process_tree.hpp"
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
  // With standard input to write:
  std::string_view writer_start_failed;  // + the system's message
  std::string_view write_failed;         // + the system's message
  std::string_view writer_ended;         // the whole text for a writer that ended abnormally
};

// Reads the pipe to its end in reads of at most `read_chunk` bytes, keeping the first `limit`
// bytes (starting with room for `initial_capacity`); closes it in every case.
ReaderResult read_capped_output(os::ReadPipe pipe, std::size_t limit, std::size_t initial_capacity,
                                std::string_view read_failed, std::size_t read_chunk = kOutputReadChunk);

// What a reader has kept so far, shared with the runner, which takes it when it stops
// waiting for a stream that does not close.
struct OutputSoFar {
  std::mutex mutex;
  CapturedOutput captured;
};

// read_capped_output keeping its bytes in `so_far` as it goes; returns them at the end. With
// `abandoned`, it also looks at that flag every little while (where the platform can wait on
// a pipe) and, once it is set, stops reading and closes the pipe.
ReaderResult read_capped_output_into(os::ReadPipe pipe, std::size_t limit, std::size_t initial_capacity,
                                     std::string_view read_failed, std::size_t read_chunk, OutputSoFar& so_far,
                                     const std::atomic<bool>* abandoned = nullptr);

// Waits for a reader thread; `stream` ("stdout" or "stderr") names it when it ended abnormally.
ReaderResult join_output_reader(ReaderHandle& reader, std::string_view stream, std::string_view reader_ended);

// Asks the child's process tree to end (forced: ends it); `tree` reaches beyond the group when
// given. When that cannot be done, ends the tree the hard way and fails.
std::expected<void, std::string> terminate_child_tree(os::Child& child, bool forced, std::string_view terminate_failed,
                                                      ProcessTree* tree = nullptr);

// Ends the tree by force, then the process itself, then waits for it; ignores every error.
void kill_child_tree_best_effort(os::Child& child, ProcessTree* tree = nullptr);

enum class StopReason { None, Aborted, TimedOut };

struct ProcessRun {
  const std::atomic<bool>* stop_requested = nullptr;
  std::chrono::nanoseconds timeout{};
  std::chrono::milliseconds poll_interval{10};
  std::chrono::milliseconds forced_stop_delay{500};
  // How long after the forced stop an exited process's streams are still waited for.
  std::chrono::milliseconds stream_grace{1000};
  // The tree that the stops end; without one, the leader's process group.
  ProcessTree* tree = nullptr;
  // Bytes to write to the child's standard input (a pipe) on a thread of its own, which then
  // closes it; nothing is written without them.
  std::optional<std::string> input;
  const char* stdin_thread = "";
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
  // The writer's outcome, when there was input: a write failure or an abnormal end. A writer
  // still blocked when the runner stopped waiting counts as done.
  std::expected<void, std::string> input_written;
  // Some stream was still open when the runner stopped waiting for it.
  bool streams_abandoned = false;
};

// What failed in a run, each with the RunnerTexts entry that opens its text.
enum class RunnerFailure {
  StartThread,  // a stream thread could not start (writer_start_failed, or the runner's own)
  Read,         // reading a stream failed (read_failed)
  ThreadEnded,  // a reader ended abnormally (reader_ended)
  Inspect,      // the process's state could not be observed (inspect_failed)
  Terminate,    // the tree could not be ended on the stop or the timeout (terminate_failed)
};

struct RunnerError {
  RunnerFailure kind;
  std::string text;
};

// Runs `spawned` (stdout and stderr as pipes) to its end as described above; the child is
// reaped before this returns. On failure the tree has been ended.
std::expected<ProcessRunResult, RunnerError> run_process_tree(os::SpawnedChild& spawned, const ProcessRun& run);

}  // namespace veltane::shared
