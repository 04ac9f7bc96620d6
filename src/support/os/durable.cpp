#include "support/os/durable.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "support/os/clock.hpp"
#include "support/os/path.hpp"

namespace veltane::os {

std::expected<void, Error> retry_rename(const std::function<std::expected<void, Error>()>& attempt,
                                        const std::function<void(std::chrono::milliseconds)>& wait, int attempts,
                                        bool (*retryable)(const Error& error)) {
  for (int made = 1;; ++made) {
    auto renamed = attempt();
    if (renamed || made >= attempts || (retryable != nullptr && !retryable(renamed.error()))) return renamed;
    wait(kRenameRetryDelay);
  }
}

std::expected<void, DurableFailure> replace_durably(const DurableReplace& how, std::string_view bytes) {
  const DurableSteps& steps = how.steps;
  std::string temporary;
  std::optional<Handle> file;
  // A name already taken belongs to nobody alive that this process knows of: a leftover of a
  // crashed process that had the same id. It is passed over, never removed.
  for (int tried = 1;; ++tried) {
    temporary = path::join(how.directory, how.next_temporary_name());
    auto created = steps.create(temporary);
    if (created) {
      file.emplace(std::move(*created));
      break;
    }
    if (created.error().kind != ErrorKind::AlreadyExists || tried >= kTemporaryNameAttempts) {
      return std::unexpected(DurableFailure{DurableStep::Create, created.error(), temporary});
    }
  }
  // From here on the temporary file is this call's own, and a failure removes it.
  auto fail = [&](DurableStep step, Error error) -> std::expected<void, DurableFailure> {
    file.reset();
    (void)remove_file(temporary);
    return std::unexpected(DurableFailure{step, std::move(error), temporary});
  };
  if (auto written = write_all(*file, bytes); !written) return fail(DurableStep::Write, written.error());
  // Only flushed bytes may be renamed over the target, or a power loss can leave it empty.
  if (auto synced = steps.sync_file(*file); !synced) return fail(DurableStep::SyncFile, synced.error());
  if (!how.rename_while_open) file.reset();
  auto renamed = retry_rename([&] { return steps.rename(temporary, how.target); },
                              [](std::chrono::milliseconds delay) { sleep_for(delay); }, how.rename_attempts,
                              how.rename_retryable);
  if (!renamed) return fail(DurableStep::Rename, renamed.error());
  file.reset();
  // The new name lasts only once the directory holding it is on disk.
  if (how.directory_flush == DirectoryFlush::Now) {
    if (auto synced = steps.sync_directory(how.directory); !synced) {
      return std::unexpected(DurableFailure{DurableStep::SyncDirectory, synced.error(), temporary});
    }
  }
  return {};
}

std::expected<void, Error> flush_parent_directory(const std::string& path,
                                                  std::expected<void, Error> (*sync_dir)(const std::string&)) {
  std::string parent = path::parent(path).value_or("");
  if (parent.empty()) parent = ".";
  return sync_dir(parent);
}

namespace {

// The directories of `path` that are missing now, deepest first: each one that a creation makes
// is an entry of its parent to flush.
std::vector<std::string> missing_directories(const std::string& path) {
  std::vector<std::string> missing;
  for (std::string at = path; !at.empty();) {
    auto found = metadata(at);
    if (found || !found.error().not_found()) break;
    missing.push_back(at);
    std::string parent = path::parent(at).value_or("");
    if (parent == at) break;
    at = std::move(parent);
  }
  return missing;
}

std::expected<void, Error> flush_created(const std::vector<std::string>& missing) {
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto flushed = flush_parent_directory(*it); !flushed) return flushed;
  }
  return {};
}

}  // namespace

std::expected<void, Error> create_directory_all_durably(const std::string& path) {
  const std::vector<std::string> missing = missing_directories(path);
  if (auto made = create_directory_all(path); !made) return made;
  return flush_created(missing);
}

std::expected<void, PrivateDirectoryFailure> ensure_private_directory_durably(const std::string& path, bool create) {
  const std::vector<std::string> missing = create ? missing_directories(path) : std::vector<std::string>{};
  if (auto ensured = ensure_private_directory(path, create); !ensured) return ensured;
  if (auto flushed = flush_created(missing); !flushed) {
    return std::unexpected(PrivateDirectoryFailure{PrivateDirectoryFailure::Stage::Create, flushed.error()});
  }
  return {};
}

std::expected<void, RemoveFailure> remove_file_durably(const std::string& path,
                                                       std::expected<void, Error> (*sync_dir)(const std::string&)) {
  if (auto removed = remove_file(path); !removed) return std::unexpected(RemoveFailure{false, removed.error()});
  if (auto flushed = flush_parent_directory(path, sync_dir); !flushed) {
    return std::unexpected(RemoveFailure{true, flushed.error()});
  }
  return {};
}

std::string replaced_not_durable(std::string_view target, const Error& error) {
  std::string text(target);
  text += " was replaced but could not be made durable: ";
  text += error.display();
  return text;
}

std::string removed_not_durable(std::string_view path, const Error& error) {
  std::string text(path);
  text += " was removed but the removal could not be made durable: ";
  text += error.display();
  return text;
}

}  // namespace veltane::os
