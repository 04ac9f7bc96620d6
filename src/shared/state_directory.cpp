/*
 * Has the os layer check, and if asked create, the private directory, then turns the stage at
 * which that failed into the message shown to the user. Success returns at once with no text.
 */
#include "shared/state_directory.hpp"

#include "support/os/durable.hpp"
#include "support/os/file.hpp"
#include "support/text/text.hpp"

namespace veltane::shared {

std::expected<void, std::string> prepare_state_directory(const std::string& path, const std::string& create_failure,
                                                         bool create) {
  auto prepared = os::ensure_private_directory_durably(path, create);
  if (prepared) return {};
  const os::PrivateDirectoryFailure& failure = prepared.error();
  // Used in messages only; the os call above gets the path's original bytes.
  const std::string shown = text::decode_lossy(path);
  switch (failure.stage) {
    // Joined without a separator or the path, so the caller's text must bring both if wanted.
    case os::PrivateDirectoryFailure::Stage::Create: return std::unexpected(create_failure + failure.error.display());
    case os::PrivateDirectoryFailure::Stage::Open:
      return std::unexpected("Unable to open Runtime Core state directory " + shown + ": " + failure.error.display());
    case os::PrivateDirectoryFailure::Stage::NotOwned:
      return std::unexpected("Runtime Core state directory is not owned by the current user: " + shown);
    // Leaves the switch for the return below it.
    case os::PrivateDirectoryFailure::Stage::Restrict: break;
  }
  return std::unexpected("Unable to restrict Runtime Core state directory " + shown +
                         " to its owner: " + failure.error.display());
}

}  // namespace veltane::shared
