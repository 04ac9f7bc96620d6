#pragma once
// Changes to the state directory that survive a power loss once the call has returned. A state
// file is replaced whole: its bytes go to a temporary file created exclusively beside it
// (owner-only, never through a link), are flushed to disk, the temporary file is renamed over
// the target (a refused rename retried as the writer says) and the directory is flushed, so the
// new name is on disk too. A created or removed entry (a new directory, a removed file) becomes
// durable the same way, by flushing the directory that holds it.
//
// The writers word their own messages from the failed step; only the failure of the last step,
// after the rename has replaced the target, has one text for every writer:
//   "{} was replaced but could not be made durable: {}"  (target, system error)
//   "{} was removed but the removal could not be made durable: {}"  (path, system error)

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "support/os/error.hpp"
#include "support/os/file.hpp"
#include "support/os/handle.hpp"

namespace veltane::os {

// Creates `path` for writing with mode 0600 (owner only, whatever the umask), never through a
// link; an existing entry, a link included, gives ErrorKind::AlreadyExists.
std::expected<Handle, Error> create_private_exclusive(const std::string& path);

// The steps that reach the disk, replaceable so that tests can watch their order and make one
// of them fail. `create` comes last so that a test may give only the first three.
struct DurableSteps {
  std::expected<void, Error> (*sync_file)(const Handle& file) = &os::sync;
  std::expected<void, Error> (*rename)(const std::string& from, const std::string& to) = &os::rename_replace;
  std::expected<void, Error> (*sync_directory)(const std::string& path) = &os::sync_directory;
  std::expected<Handle, Error> (*create)(const std::string& path) = &os::create_private_exclusive;
};

enum class DurableStep : std::uint8_t { Create, Write, SyncFile, Rename, SyncDirectory };

// Which step failed, its system error and the temporary path it used (the last one tried).
struct DurableFailure {
  DurableStep step = DurableStep::Create;
  Error error;
  std::string temporary;
};

// Whether the replacement flushes its directory itself or leaves that to a later replacement
// in the same directory, which then makes both renames durable with one flush.
enum class DirectoryFlush : std::uint8_t { Now, Deferred };

// What differs between the state files.
struct DurableReplace {
  std::string directory;  // exists; holds the target and the temporary file
  std::string target;     // the target's path in `directory`
  // The temporary file's name in `directory`, asked again when a name is already taken (a
  // leftover of a crashed process with the same id), at most kTemporaryNameAttempts times.
  std::function<std::string()> next_temporary_name;
  int rename_attempts = 1;
  // Which rename failures are tried again, kRenameRetryDelay apart; null retries every one.
  bool (*rename_retryable)(const Error& error) = nullptr;
  // Renamed while still open (the platforms that lock open files need the sharing for that), or
  // closed first.
  bool rename_while_open = false;
  DirectoryFlush directory_flush = DirectoryFlush::Now;
  DurableSteps steps;
};

inline constexpr int kTemporaryNameAttempts = 64;
inline constexpr std::chrono::milliseconds kRenameRetryDelay{25};

// Replaces the target's whole content. On a failure before the rename succeeds the target keeps
// its old content and the temporary file, when this call created it, is removed; a file it did
// not create is never removed. A failed directory flush (SyncDirectory) comes after the target
// has been replaced.
std::expected<void, DurableFailure> replace_durably(const DurableReplace& how, std::string_view bytes);

// The rename loop of replace_durably: up to `attempts` tries while a failure is retryable (null:
// every failure), `wait` called with kRenameRetryDelay between two; no wait before the first
// try or after the last. The error is the last try's.
std::expected<void, Error> retry_rename(const std::function<std::expected<void, Error>()>& attempt,
                                        const std::function<void(std::chrono::milliseconds)>& wait, int attempts,
                                        bool (*retryable)(const Error& error));

// Flushes the directory that holds `path`, so that an entry created or removed there lasts.
std::expected<void, Error> flush_parent_directory(const std::string& path,
                                                  std::expected<void, Error> (*sync_dir)(const std::string&) =
                                                      &os::sync_directory);

// create_directory_all, then the flush of the parent of every directory it created (none when
// `path` was already there).
std::expected<void, Error> create_directory_all_durably(const std::string& path);

// ensure_private_directory, then the flush of the parent of every directory it created; a failed
// flush is a failure of the creation.
std::expected<void, PrivateDirectoryFailure> ensure_private_directory_durably(const std::string& path,
                                                                              bool create = true);

// remove_file, then the flush of its directory. `removed` tells a failed flush (the file is gone)
// from a failed removal.
struct RemoveFailure {
  bool removed = false;
  Error error;
};
std::expected<void, RemoveFailure> remove_file_durably(const std::string& path,
                                                       std::expected<void, Error> (*sync_dir)(const std::string&) =
                                                           &os::sync_directory);

// The texts above.
std::string replaced_not_durable(std::string_view target, const Error& error);
std::string removed_not_durable(std::string_view path, const Error& error);

}  // namespace veltane::os
