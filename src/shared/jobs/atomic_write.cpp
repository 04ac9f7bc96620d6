/*
 * Replaces a file by building a complete sibling file and renaming it over the target. Both
 * writers take the same path: locate the directory, create the temporary file, write and flush it,
 * rename with retries, then flush the directory. The flushes and the rename go through
 * ReplaceSteps, so the plain functions are the `_with` forms run with the system steps. The two
 * writers differ in the temporary name, in which rename failures they retry and in the error type
 * they return.
 */
#include "shared/jobs/atomic_write.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "support/json/writer.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

namespace veltane::jobs {

namespace {

constexpr int kRenameAttempts = 20;
constexpr std::chrono::milliseconds kRenameRetryDelay{25};

std::atomic<std::uint64_t> replace_counter{0};

struct Location {
  std::string directory;
  std::string name;
};

// Splits the target so that the temporary file lands in the same directory, which is also the one
// flushed at the end. A target without a parent gives ".", because that flush needs a real path;
// `nameless` stands in when there is no file name.
Location locate(const std::string& target, std::string_view nameless) {
  std::string directory = os::path::parent(target).value_or("");
  if (directory.empty()) directory = ".";
  return {std::move(directory), os::path::file_name(target).value_or(std::string(nameless))};
}

// Writes the temporary file and flushes it to disk: only flushed bytes may be renamed over the
// target, or a power loss can leave the target empty.
std::expected<void, os::Error> write_synced(const os::Handle& file, std::string_view bytes, const ReplaceSteps& steps) {
  if (auto written = os::write_all(file, bytes); !written) return written;
  return steps.sync_file(file);
}

// This wrapper and the next have exactly the signatures that the ReplaceSteps pointers require.
std::expected<void, os::Error> rename_replace(const std::string& from, const std::string& to) {
  return os::rename_replace(from, to);
}
std::expected<void, os::Error> sync_directory(const std::string& path) { return os::sync_directory(path); }

}  // namespace

ReplaceSteps system_replace_steps() { return {&os::sync, &rename_replace, &sync_directory}; }

std::expected<void, std::string> replace_file_atomically_with(const std::string& target, std::string_view bytes,
                                                              const ReplaceSteps& steps) {
  // fetch_add hands each thread a different number, starting at 0; a call that fails later has
  // still used up its number.
  const std::uint64_t counter = replace_counter.fetch_add(1);
  const Location where = locate(target, "");
  const std::string temporary = os::path::join(
      where.directory,
      where.name + "." + std::to_string(os::current_process_id()) + "." + std::to_string(os::unix_time_nanos()) + "." +
          std::to_string(counter) + ".tmp");

  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    (void)os::remove_file(temporary);
    return std::unexpected(std::move(message));
  };
  {
    // The handle lives only in this block, so it is destroyed before the rename begins.
    auto file = os::create_exclusive(temporary);
    if (!file) {
      // Nothing was created, so there is nothing for `fail` to remove.
      return std::unexpected("Unable to create temporary state file " + temporary + ": " + file.error().display());
    }
    if (auto written = write_synced(*file, bytes, steps); !written) {
      return fail("Unable to write temporary state file " + temporary + ": " + written.error().display());
    }
  }
  for (int attempt = 1;; ++attempt) {
    auto renamed = steps.rename(temporary, target);
    if (renamed) break;
    // The limit is tested before the pause: 20 refused renames mean 19 pauses, 475 ms in total,
    // and the last error is the one reported.
    if (attempt >= kRenameAttempts || !os::is_transient_replace_error(renamed.error())) {
      return fail("Unable to atomically replace " + target + ": " + renamed.error().display());
    }
    os::sleep_for(kRenameRetryDelay);
  }
  // The new name is durable only once the directory itself is on disk.
  if (auto synced = steps.sync_directory(where.directory); !synced) {
    // The rename has already used up the temporary name, so this exit does not go through `fail`.
    return std::unexpected("Unable to atomically replace " + target + ": " + synced.error().display());
  }
  return {};
}

std::expected<void, std::string> replace_file_atomically(const std::string& target, std::string_view bytes) {
  return replace_file_atomically_with(target, bytes, system_replace_steps());
}

std::expected<void, std::string> write_json_file_atomically(const std::string& target, const json::Value& value) {
  std::string text = json::to_pretty(value);
  text += '\n';
  return replace_file_atomically(target, text);
}

std::expected<void, os::Error> write_state_file_atomically_with(const std::string& target, const json::Object& state,
                                                                const ReplaceSteps& steps) {
  std::string text = json::to_pretty(json::Value(state));
  text += '\n';
  const Location where = locate(target, "state");
  const std::string temporary = os::path::join(
      where.directory, where.name + "." + std::to_string(os::current_process_id()) + "." + std::to_string(os::unix_time_nanos()) + ".tmp");

  auto fail = [&](os::Error error) -> std::expected<void, os::Error> {
    (void)os::remove_file(temporary);
    return std::unexpected(std::move(error));
  };
  {
    auto file = os::create_exclusive(temporary);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_synced(*file, text, steps); !written) return fail(written.error());
  }
  for (int attempt = 1;; ++attempt) {
    auto renamed = steps.rename(temporary, target);
    if (renamed) break;
    // Unlike the loop above, the kind of error is not looked at, so even a lasting one costs all
    // 20 attempts.
    if (attempt >= kRenameAttempts) return fail(renamed.error());
    os::sleep_for(kRenameRetryDelay);
  }
  // The write-through half of the replacement: the rename reaches the disk with the directory.
  return steps.sync_directory(where.directory);
}

std::expected<void, os::Error> write_state_file_atomically(const std::string& target, const json::Object& state) {
  return write_state_file_atomically_with(target, state, system_replace_steps());
}

}  // namespace veltane::jobs
