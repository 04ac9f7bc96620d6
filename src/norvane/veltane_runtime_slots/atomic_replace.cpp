/*
 * Fills in the platform's durable replacement with this naming scheme and turns a failed step into
 * one message. The call hands over the target path, a source of temporary names and the bytes,
 * then picks the verb and path that fit the step that failed. The caller's atomic counter is the
 * one piece of state that outlives a call.
 */
#include "norvane/veltane_runtime_slots/atomic_replace.hpp"

#include "support/os/clock.hpp"
#include "support/os/durable.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

namespace veltane::runtime_slots {

namespace {

std::string failure(std::string_view what, const std::string& path, const os::Error& error) {
  std::string message(what);
  message += ' ';
  message += path;
  message += ": ";
  message += error.display();
  return message;
}

}  // namespace

std::string temporary_file_name(std::string_view file_name, std::uint32_t process_id, std::uint64_t counter) {
  std::string name = ".";
  name += file_name;
  name += '.';
  name += std::to_string(process_id);
  name += '.';
  name += std::to_string(counter);
  name += ".tmp";
  return name;
}

std::expected<void, std::string> synced_atomic_replace(const std::string& directory, std::string_view file_name,
                                                       ReplaceCounter& counter, std::string_view bytes) {
  os::DurableReplace how;
  how.directory = directory;
  how.target = os::path::join(directory, file_name);
  how.next_temporary_name = [&] {
    // Asked again when a name is already taken, so one write can use several values. fetch_add
    // returns the value before the increment: a counter at 0 names the first file with 0.
    return temporary_file_name(file_name, os::current_process_id(), counter.fetch_add(1));
  };
  // Renamed while still open, once and without retry.
  how.rename_while_open = true;
  auto replaced = os::replace_durably(how, bytes);
  if (replaced) return {};
  const os::DurableFailure& f = replaced.error();
  switch (f.step) {
    case os::DurableStep::Create: return std::unexpected(failure("Failed to create", f.temporary, f.error));
    case os::DurableStep::Write: return std::unexpected(failure("Failed to write", f.temporary, f.error));
    case os::DurableStep::SyncFile: return std::unexpected(failure("Failed to sync", f.temporary, f.error));
    case os::DurableStep::Rename: return std::unexpected(failure("Failed to replace", how.target, f.error));
    case os::DurableStep::SyncDirectory: break;
  }
  // The rename has already happened here, so the target holds the new bytes even though the caller
  // gets an error.
  return std::unexpected(os::replaced_not_durable(how.target, f.error));
}

}  // namespace veltane::runtime_slots
