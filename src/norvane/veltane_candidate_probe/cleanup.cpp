/*
 * Stops the probe's Runtime process and then removes its lease directory, on a direct call or from
 * the guard's destructor when no call has succeeded. Trouble with the process does not keep the
 * directory from being removed; the messages are gathered, and cleaned_ is set only when there are
 * none.
 */
#include "norvane/veltane_candidate_probe/cleanup.hpp"

#include <vector>

#include "support/os/file.hpp"
#include "support/text/text.hpp"

namespace veltane::candidate_probe {

CandidateChildGuard::~CandidateChildGuard() {
  if (!cleaned_) (void)cleanup_candidate_child(*this);
}

std::expected<void, std::string> cleanup_candidate_child(CandidateChildGuard& guard) {
  std::vector<std::string> errors;
  if (guard.child_) {
    os::Child child = std::move(*guard.child_);
    // Moving out of an optional leaves it engaged, so it is emptied here; a second call, such as
    // the destructor's after a failure, then skips the process and retries only the directory.
    guard.child_.reset();
    auto state = child.try_wait();
    // A child that cannot be waited for is not signalled: its id may already belong to another
    // process. A Runtime left this way still ends by its own time-to-live.
    if (!state) {
      errors.push_back("failed to inspect candidate probe child: " + state.error().display());
    } else if (!state->has_value()) {
      if (auto killed = child.kill(); !killed) {
        errors.push_back("failed to terminate candidate probe child: " + killed.error().display());
      }
      if (auto reaped = child.wait(); !reaped) {
        errors.push_back("failed to reap candidate probe child: " + reaped.error().display());
      }
    }
  }
  // Comes after the wait, so a reaped Runtime can no longer write into the directory. A directory
  // already gone adds no error.
  if (os::symlink_metadata(guard.lease_directory_)) {
    if (auto removed = os::remove_directory_all(guard.lease_directory_); !removed) {
      errors.push_back("failed to remove candidate probe lease directory " +
                       text::decode_lossy(guard.lease_directory_) + ": " + removed.error().display());
    }
  }
  if (errors.empty()) {
    guard.cleaned_ = true;
    return {};
  }
  std::string joined;
  for (const std::string& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  return std::unexpected(joined);
}

}  // namespace veltane::candidate_probe
