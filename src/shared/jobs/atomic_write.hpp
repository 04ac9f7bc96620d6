#pragma once
// Replacing a job file's whole content so that a reader sees the old content or the new, never
// a mix, and so that the new content survives a power loss once the call has returned: both
// writers go through the platform's durable replacement (support/os/durable.hpp).
//
// Messages of replace_file_atomically and write_json_file_atomically:
//   "Unable to create temporary state file {}: {}"  (temporary path, system error)
//   "Unable to write temporary state file {}: {}"   (temporary path, system error)
//   "Unable to atomically replace {}: {}"           (target path, system error)
//   "{} was replaced but could not be made durable: {}"  (target path, system error of the
//                                                     directory's flush)
// write_state_file_atomically returns the system error itself.

#include <expected>
#include <string>
#include <string_view>

#include "support/json/value.hpp"
#include "support/os/durable.hpp"
#include "support/os/error.hpp"
#include "support/os/file.hpp"

namespace veltane::jobs {

// The steps that reach the disk, replaceable so that tests can watch their order and make a
// rename fail the way a file held open by another process makes it fail.
using ReplaceSteps = os::DurableSteps;
// os::sync, os::rename_replace, os::sync_directory and os::create_private_exclusive.
ReplaceSteps system_replace_steps();

// norvane's writer. The temporary file is "{name}.{pid}.{nanos}.{counter}.tmp" with a
// process-wide counter, so two calls in the same nanosecond never collide. A rename refused
// with a transient error (os::is_transient_replace_error) is tried up to 20 times, 25 ms apart.
// On failure the target keeps its old content and the temporary file is removed. With
// DirectoryFlush::Deferred the rename is durable only once a later replacement in the same
// directory has flushed it; the caller answers only after that one.
std::expected<void, std::string> replace_file_atomically(const std::string& target, std::string_view bytes,
                                                         os::DirectoryFlush flush = os::DirectoryFlush::Now);
std::expected<void, std::string> replace_file_atomically_with(const std::string& target, std::string_view bytes,
                                                              const ReplaceSteps& steps,
                                                              os::DirectoryFlush flush = os::DirectoryFlush::Now);

// The value pretty-printed (two-space indentation) with one "\n", through replace_file_atomically.
std::expected<void, std::string> write_json_file_atomically(const std::string& target, const json::Value& value,
                                                            os::DirectoryFlush flush = os::DirectoryFlush::Now);

// pellick's writer of the runner state file: pretty JSON and "\n", the temporary file
// "{name}.{pid}.{nanos}.tmp", and a rename retried after any failure, up to 20 times 25 ms
// apart. On failure the target keeps its old content and the temporary file is removed.
std::expected<void, os::Error> write_state_file_atomically(const std::string& target, const json::Object& state);
std::expected<void, os::Error> write_state_file_atomically_with(const std::string& target, const json::Object& state,
                                                                const ReplaceSteps& steps);

}  // namespace veltane::jobs
