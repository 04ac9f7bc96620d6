/*
 * Reads request lines from standard input in one loop and answers them through a channel that a
 * single writer thread drains. run_core sets up the job store, the reaper, the reconciliation, the
 * context and the writer in that order, so a start-up failure ends the process before any request
 * is read. Foreground commands run on worker threads that are given the same sender and a shared
 * stop flag; other requests are answered on the loop's own thread and batched. At the end the
 * workers are joined first and the writer last, because the workers may still be sending.
 */
#include "norvane/server.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "norvane/context.hpp"
#include "norvane/dispatch.hpp"
#include "norvane/jobs/reconcile.hpp"
#include "norvane/jobs/store.hpp"
#include "norvane/protocol.hpp"
#include "norvane/veltane_command.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/stdio.hpp"
#include "support/os/thread.hpp"
#include "support/text/text.hpp"

namespace veltane::core {

namespace {

os::Failure invalid_input(std::string message) { return os::Failure::custom(os::ErrorKind::InvalidInput, std::move(message)); }
os::Failure other(std::string message) { return os::Failure::custom(os::ErrorKind::Other, std::move(message)); }
os::Failure writer_gone() {
  return os::Failure::custom(os::ErrorKind::BrokenPipe, "Runtime Core response writer stopped unexpectedly.");
}

// Control does not come back from here, so the callers' locals are not destroyed; whatever needs
// closing has to be closed before the call.
[[noreturn]] void fail(const os::Failure& failure) {
  os::write_stderr("Error: " + failure.debug_text() + "\n");
  os::exit_immediately(1);
}

using WriterHandle = os::JoinHandle<std::expected<void, os::Error>>;
using WorkerHandle = os::JoinHandle<os::Unit>;

std::expected<void, os::Failure> check_job_runner(const std::string& path) {
  if (!os::path::is_absolute(path)) return std::unexpected(other("Runtime Core --job-runner must be an absolute path."));
  if (!os::metadata(path)) return std::unexpected(other("Runtime Core job runner does not exist: " + path));
  return {};
}

// Hands a foreground-command request to a worker thread of its own; when none can be started
// the request is answered at once. False when the writer is gone.
bool start_command_worker(json::Value& parsed, const std::shared_ptr<std::atomic<bool>>& stop_requested,
                          const ResponseSender& sender, std::vector<WorkerHandle>& workers) {
  // The unchecked access to the object and its requestId relies on command::is_command_request
  // having accepted the value before. The id is copied because the failure answer below needs it,
  // while params is moved out and leaves the parsed request spent.
  json::Object& request = parsed.as_object();
  json::Value request_id = *request.find("requestId");
  std::optional<json::Value> params;
  if (json::Value* p = request.find("params")) params = std::move(*p);
  auto worker = command::start_foreground_command(request_id.as_string(), std::move(params), stop_requested, sender);
  if (worker) {
    workers.push_back(std::move(*worker));
    return true;
  }
  // The result tells whether the answer was accepted, not whether a worker started, so a failed
  // start keeps the loop running.
  return sender.send(error_response(request_id, command::kWorkerFailedCode,
                                    "Unable to start foreground command worker: " + worker.error().display()));
}

// Answers waiting to reach the writer. Answers that are ready at once are handed over
// together, waking the writer once; the batch goes out before anything that may wait (a
// read with no whole line buffered, a method that does real work), so no answer is held back
// behind a slow one.
class PendingAnswers {
 public:
  explicit PendingAnswers(const ResponseSender& sender) : sender_(sender) {}

  std::string& text() { return text_; }
  // Tested after an answer has been added, so a batch may pass the limit: at 65,535 bytes it is
  // not yet full and the next answer still goes in whole.
  bool full() const { return text_.size() >= kBatchBytes; }
  // False when the writer is gone.
  bool hand_over() { return text_.empty() || sender_.send_lines(text_); }

 private:
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // Held by reference: nothing may be handed over once stop_orderly has reset the sender.
  const ResponseSender& sender_;
  // hand_over passes this string itself to send_lines and the loop goes on appending to it, so the
  // batch relies on that call leaving it empty; answers would otherwise go out twice.
  std::string text_;
};

enum class AfterAnswer { Next, Shutdown, WriterGone };

// Any other line: the protocol checks, then the dispatcher.
AfterAnswer answer_request(CoreContext& context, std::expected<json::Value, json::ParseError> parsed,
                    PendingAnswers& pending) {
  auto checked = check_request(std::move(parsed));
  auto* request = std::get_if<Request>(&checked);
  if (!request) {
    json::write_compact(pending.text(), std::get<json::Value>(checked));
    pending.text().push_back('\n');
    return AfterAnswer::Next;
  }
  if (append_constant_answer(pending.text(), request->request_id, request->method)) return AfterAnswer::Next;
  // With the writer gone the request is not dispatched at all, so no work is done whose answer
  // could not be delivered.
  if (!pending.hand_over()) return AfterAnswer::WriterGone;
  json::write_compact(pending.text(), dispatch_request(context, request->request_id, request->method, request->params));
  pending.text().push_back('\n');
  return request->method == "shutdown" ? AfterAnswer::Shutdown : AfterAnswer::Next;
}

// Orderly stop: running commands see the flag, stop their process trees and answer; then the
// writer drains what is left.
void stop_orderly(std::atomic<bool>& stop_requested, std::vector<WorkerHandle>& workers, ResponseSender& sender,
                  WriterHandle& writer) {
  stop_requested.store(true);
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // With three workers and a failed join at index 1, worker 0 has ended, worker 2 is released
    // instead of awaited, and the process ends with status 1.
    if (!workers[i].join()) {
      for (std::size_t j = i + 1; j < workers.size(); ++j) workers[j].release();
      writer.release();
      fail(other("Foreground command worker panicked."));
    }
  }
  // Must follow the joins and precede writer.join: the writer expects more answers as long as a
  // sender is left, so joining it first could wait without end.
  sender.reset();
  auto written = writer.join();
  if (!written) fail(other("Runtime Core response writer panicked."));
  if (!*written) fail(os::Failure::system(written->error()));
}

}  // namespace

std::expected<CommandLine, os::Failure> parse_command_line(const std::vector<std::string>& args) {
  CommandLine out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--state-dir" || arg == "--job-runner") {
      if (i + 1 >= args.size()) return std::unexpected(invalid_input(arg + " requires a path"));
      // The next argument is taken whatever it looks like: --state-dir --services-only stores
      // "--services-only" as the path and leaves the flag unset.
      const std::string& value = args[++i];
      if (text::trim_white_space(value).empty()) return std::unexpected(invalid_input(arg + " requires a non-empty path"));
      auto& slot = arg == "--state-dir" ? out.state_dir : out.job_runner;
      if (slot) return std::unexpected(invalid_input(arg + " may be specified only once"));
      slot = value;
    } else if (arg == "--services-only") {
      if (out.services_only) return std::unexpected(invalid_input("--services-only may be specified only once"));
      out.services_only = true;
    } else {
      return std::unexpected(invalid_input("Unknown Runtime Core argument: " + arg));
    }
  }
  if (out.services_only && out.job_runner) {
    return std::unexpected(invalid_input("--services-only cannot be combined with --job-runner"));
  }
  return out;
}

int run_core(const std::vector<std::string>& args) {
  auto command_line = parse_command_line(args);
  if (!command_line) fail(command_line.error());

  std::optional<jobs::JobStore> job_store;
  if (command_line->state_dir && !command_line->services_only) {
    auto opened = jobs::open_job_state_db(*command_line->state_dir);
    if (!opened) fail(other(std::move(opened.error())));
    job_store = std::move(*opened);
  }

  std::optional<jobs::ReaperChannel::Sender> reaper_sender;
  if (command_line->job_runner) {
    if (auto checked = check_job_runner(*command_line->job_runner); !checked) {
      // Closed by hand because fail does not unwind this function.
      job_store.reset();
      fail(checked.error());
    }
    auto [reaper_tx, reaper_rx] = jobs::ReaperChannel::make();
    if (auto started = jobs::start_job_reaper(std::move(reaper_rx)); !started) {
      job_store.reset();
      fail(other("Unable to start job runner reaper: " + started.error().display()));
    }
    reaper_sender = std::move(reaper_tx);
  }

  if (job_store) {
    auto reconciled = jobs::reconcile_job_requests(*command_line->state_dir, *job_store, jobs::kReconcileGrace);
    if (!reconciled) {
      job_store.reset();
      fail(other(std::move(reconciled.error())));
    }
  }

  CoreContext context;
  context.reaper_sender = std::move(reaper_sender);
  context.state_directory = command_line->state_dir;
  context.job_runner_path = command_line->job_runner;
  // Moving from an optional leaves it engaged, so job_store must not be tested or used after this.
  context.job_store = std::move(job_store);

  auto [sender, receiver] = ResponseChannel::make();
  auto started = os::spawn_thread("veltane-core-writer",
                                  [rx = std::move(receiver)]() mutable { return run_core_writer(std::move(rx)); });
  if (!started) fail(os::Failure::system(started.error()));
  WriterHandle writer = std::move(*started);

  auto stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::vector<WorkerHandle> foreground_workers;
  os::StdinReader input;

  // A failed stop leaves every thread running and ends the process at once.
  auto failed_stop = [&](const os::Failure& failure) {
    for (auto& w : foreground_workers) w.release();
    writer.release();
    fail(failure);
  };

  PendingAnswers pending(sender);
  for (;;) {
    // Three constant requests already buffered together are answered in one batch: passes that
    // find a further whole line skip the hand-over, and all three answers go out on the pass that
    // finds none.
    if (!input.has_complete_line() && !pending.hand_over()) failed_stop(writer_gone());
    auto line = read_request_line(input);
    if (!line) failed_stop(line.error());
    // An empty result is the end of input and leads to the orderly stop, unlike a read error.
    if (!*line) break;

    auto parsed = json::parse(**line);
    // The request holds everything it needs from here on; a large line is not kept while it runs.
    line->reset();
    if (parsed && command::is_command_request(*parsed)) {
      // The worker sends on the channel directly, so earlier answers go first to keep their place
      // ahead of its own.
      if (!pending.hand_over()) failed_stop(writer_gone());
      if (!start_command_worker(*parsed, stop_requested, sender, foreground_workers)) failed_stop(writer_gone());
      continue;
    }
    const AfterAnswer after = answer_request(context, std::move(parsed), pending);
    if (after == AfterAnswer::WriterGone) failed_stop(writer_gone());
    const bool shutdown = after == AfterAnswer::Shutdown;
    if ((shutdown || pending.full()) && !pending.hand_over()) failed_stop(writer_gone());
    if (shutdown) break;
  }
  if (!pending.hand_over()) failed_stop(writer_gone());

  stop_orderly(*stop_requested, foreground_workers, sender, writer);
  return 0;
}

}  // namespace veltane::core
