#pragma once
// The synced atomic replace: a whole file written under a temporary name beside its target,
// flushed to disk and moved over the target by one rename, so readers see the old content or
// the new, never a mixture. The Runtime slot state and the lifecycle evidence each own a counter.
//
// It is the platform's durable replacement (support/os/durable.hpp) with this file type's names.
//
// Messages (the temporary path, except for the rename, which names the target):
//   "Failed to create {}: {}"   the exclusive creation of the temporary file
//   "Failed to write {}: {}"    writing the bytes
//   "Failed to sync {}: {}"     flushing them to disk
//   "Failed to replace {}: {}"  the rename over the target
//   "{} was replaced but could not be made durable: {}"  the flush of the directory after it

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace veltane::runtime_slots {

// One per file type, process-wide, 0 when the process starts.
using ReplaceCounter = std::atomic<std::uint64_t>;

// ".{file_name}.{process_id}.{counter}.tmp"
std::string temporary_file_name(std::string_view file_name, std::uint32_t process_id, std::uint64_t counter);

// Writes `bytes` as `directory`/`file_name`; the directory must exist. Takes the next counter
// value whether or not the write succeeds, and another one for each name already taken (a
// leftover of a crashed process with the same id, which stays). On a failure before the rename
// the temporary file it created is removed, and the target keeps its previous content.
std::expected<void, std::string> synced_atomic_replace(const std::string& directory, std::string_view file_name,
                                                       ReplaceCounter& counter, std::string_view bytes);

}  // namespace veltane::runtime_slots
