#pragma once
// The state directory as norvane trusts it: the current user's own directory, closed to every
// other account, created that way when missing. Checked at start-up and by every save that may
// create it. Messages (with the path as given):
//   "Runtime Core state directory is not owned by the current user: {}"
//   "Unable to open Runtime Core state directory {}: {}"
//   "Unable to restrict Runtime Core state directory {} to its owner: {}"
//   and, when it cannot be created, the caller's own text followed by the system error.

#include <expected>
#include <string>

namespace veltane::shared {

// `create_failure` leads the message of a directory that cannot be created (the system error
// follows it). A missing directory is created only when `create` is set.
std::expected<void, std::string> prepare_state_directory(const std::string& path, const std::string& create_failure,
                                                         bool create = true);

}  // namespace veltane::shared
