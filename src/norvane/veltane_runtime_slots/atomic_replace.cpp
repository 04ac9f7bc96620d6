#include "norvane/veltane_runtime_slots/atomic_replace.hpp"

#include <optional>

#include "support/os/clock.hpp"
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
  const std::string target = os::path::join(directory, file_name);
  const std::uint64_t value = counter.fetch_add(1);
  const std::string temporary =
      os::path::join(directory, temporary_file_name(file_name, os::current_process_id(), value));

  std::optional<os::Handle> file;
  auto fail = [&](std::string message) -> std::expected<void, std::string> {
    file.reset();
    // The temporary path is removed even when its exclusive creation failed; whatever that
    // removal reports is beside the point of the failure being returned.
    (void)os::remove_file(temporary);
    return std::unexpected(std::move(message));
  };

  auto created = os::create_exclusive(temporary);
  if (!created) return fail(failure("Failed to create", temporary, created.error()));
  file.emplace(std::move(*created));
  if (auto written = os::write_all(*file, bytes); !written) {
    return fail(failure("Failed to write", temporary, written.error()));
  }
  if (auto synced = os::sync(*file); !synced) return fail(failure("Failed to sync", temporary, synced.error()));
  // Renamed while still open, once and without retry.
  if (auto renamed = os::rename_replace(temporary, target); !renamed) {
    return fail(failure("Failed to replace", target, renamed.error()));
  }
  // The rename is only durable once the directory entry is on disk too.
  if (auto synced_dir = os::sync_directory(directory); !synced_dir) {
    return fail(failure("Failed to replace", target, synced_dir.error()));
  }
  return {};
}

}  // namespace veltane::runtime_slots
