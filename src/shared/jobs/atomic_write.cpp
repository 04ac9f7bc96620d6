/*
 * Replaces a file's whole content by filling in an os::DurableReplace and handing it with the
 * bytes to os::replace_durably. The two writers differ in how they name the temporary file, in
 * which rename failures they retry and in what they return on failure. The entry points without a
 * steps parameter pass on system_replace_steps(). The one piece of shared state is the atomic
 * counter that goes into temporary names.
 */
#include "shared/jobs/atomic_write.hpp"

#include <atomic>
#include <cstdint>

#include "support/json/writer.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

namespace veltane::jobs {

namespace {

constexpr int kRenameAttempts = 20;

// Atomic because threads may replace files at the same time: fetch_add hands each call its own
// number, starting at 0.
std::atomic<std::uint64_t> replace_counter{0};

struct Location {
  std::string directory;
  std::string name;
};

// Splits a target so that the temporary file can be placed beside it: a bare "job.json" gives
// {".", "job.json"}. The nameless text is used only when the path has no file name.
Location locate(const std::string& target, std::string_view nameless) {
  std::string directory = os::path::parent(target).value_or("");
  if (directory.empty()) directory = ".";
  return {std::move(directory), os::path::file_name(target).value_or(std::string(nameless))};
}

}  // namespace

ReplaceSteps system_replace_steps() { return {}; }

std::expected<void, std::string> replace_file_atomically_with(const std::string& target, std::string_view bytes,
                                                              const ReplaceSteps& steps, os::DirectoryFlush flush) {
  Location where = locate(target, "");
  os::DurableReplace how;
  how.target = target;
  // Holds the name by reference, so `where` must stay alive with its name unmoved until
  // replace_durably returns; only the directory is moved out of it below.
  how.next_temporary_name = [&name = where.name] {
    return name + "." + std::to_string(os::current_process_id()) + "." + std::to_string(os::unix_time_nanos()) + "." +
           std::to_string(replace_counter.fetch_add(1)) + ".tmp";
  };
  how.rename_attempts = kRenameAttempts;
  // Limits the retries to refusals that may clear; a cross-device error, for one, ends the call
  // after a single attempt.
  how.rename_retryable = &os::is_transient_replace_error;
  how.directory_flush = flush;
  how.steps = steps;
  how.directory = std::move(where.directory);
  auto replaced = os::replace_durably(how, bytes);
  if (replaced) return {};
  const os::DurableFailure& failure = replaced.error();
  switch (failure.step) {
    case os::DurableStep::Create:
      return std::unexpected("Unable to create temporary state file " + failure.temporary + ": " +
                             failure.error.display());
    case os::DurableStep::Write:
    case os::DurableStep::SyncFile:
      return std::unexpected("Unable to write temporary state file " + failure.temporary + ": " +
                             failure.error.display());
    case os::DurableStep::Rename:
      return std::unexpected("Unable to atomically replace " + target + ": " + failure.error.display());
    case os::DurableStep::SyncDirectory: break;
  }
  // Only a failed directory flush gets here. The rename has already happened, so the message must
  // not say that the replacement failed.
  return std::unexpected(os::replaced_not_durable(target, failure.error));
}

std::expected<void, std::string> replace_file_atomically(const std::string& target, std::string_view bytes,
                                                         os::DirectoryFlush flush) {
  return replace_file_atomically_with(target, bytes, system_replace_steps(), flush);
}

std::expected<void, std::string> write_json_file_atomically(const std::string& target, const json::Value& value,
                                                            os::DirectoryFlush flush) {
  std::string text = json::to_pretty(value);
  text += '\n';
  return replace_file_atomically(target, text, flush);
}

std::expected<void, os::Error> write_state_file_atomically_with(const std::string& target, const json::Object& state,
                                                                const ReplaceSteps& steps) {
  std::string text = json::to_pretty(json::Value(state));
  text += '\n';
  Location where = locate(target, "state");
  os::DurableReplace how;
  how.target = target;
  // No counter: a name taken already is passed over with a later reading of the clock.
  how.next_temporary_name = [&name = where.name] {
    return name + "." + std::to_string(os::current_process_id()) + "." + std::to_string(os::unix_time_nanos()) +
           ".tmp";
  };
  how.rename_attempts = kRenameAttempts;
  // rename_retryable stays unset, which makes every rename failure worth another attempt, unlike
  // in replace_file_atomically_with.
  how.steps = steps;
  how.directory = std::move(where.directory);
  auto replaced = os::replace_durably(how, text);
  if (!replaced) return std::unexpected(replaced.error().error);
  return {};
}

std::expected<void, os::Error> write_state_file_atomically(const std::string& target, const json::Object& state) {
  return write_state_file_atomically_with(target, state, system_replace_steps());
}

}  // namespace veltane::jobs
