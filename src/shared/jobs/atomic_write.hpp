#pragma once
// Replacing a job file's whole content so that a reader sees the old content or the new, never
// a mix, and so that the new content survives a power loss once the call has returned: the
// bytes go to a fresh temporary file beside the target, are flushed to disk, the temporary file
// is renamed over the target and the directory is flushed.
//
// Messages of replace_file_atomically and write_json_file_atomically:
//   "Unable to create temporary state file {}: {}"  (temporary path, system error)
//   "Unable to write temporary state file {}: {}"   (temporary path, system error)
//   "Unable to atomically replace {}: {}"           (target path, system error)
// write_state_file_atomically returns the system error itself.

#include <expected>
#include <string>
#include <string_view>

#include "support/json/value.hpp"
#include "support/os/error.hpp"
#include "support/os/file.hpp"

namespace veltane::jobs {

// The steps that reach the disk, replaceable so that tests can watch their order and make a
// rename fail the way a file held open by another process makes it fail.
struct ReplaceSteps {
  std::expected<void, os::Error> (*sync_file)(const os::Handle& file);
  std::expected<void, os::Error> (*rename)(const std::string& from, const std::string& to);
  std::expected<void, os::Error> (*sync_directory)(const std::string& path);
};
// os::sync, os::rename_replace and os::sync_directory.
ReplaceSteps system_replace_steps();

// norvane's writer. The temporary file is "{name}.{pid}.{nanos}.{counter}.tmp" with a
// process-wide counter, so two calls in the same nanosecond never collide. A rename refused
// with a transient error (os::is_transient_replace_error) is tried up to 20 times, 25 ms apart.
// On failure the target keeps its old content and the temporary file is removed.
std::expected<void, std::string> replace_file_atomically(const std::string& target, std::string_view bytes);
std::expected<void, std::string> replace_file_atomically_with(const std::string& target, std::string_view bytes,
                                                              const ReplaceSteps& steps);

// The value pretty-printed (two-space indentation) with one "\n", through replace_file_atomically.
std::expected<void, std::string> write_json_file_atomically(const std::string& target, const json::Value& value);

// pellick's writer of the runner state file: pretty JSON and "\n", the temporary file
// "{name}.{pid}.{nanos}.tmp", and a rename retried after any failure, up to 20 times 25 ms
// apart. On failure the target keeps its old content and the temporary file is removed.
std::expected<void, os::Error> write_state_file_atomically(const std::string& target, const json::Object& state);
std::expected<void, os::Error> write_state_file_atomically_with(const std::string& target, const json::Object& state,
                                                                const ReplaceSteps& steps);

}  // namespace veltane::jobs
