#pragma once
// The started Runtime and its lease directory, owned until the probe returns and then stopped
// and removed. Messages: the "clean-up" group listed in candidate_probe.hpp.

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "support/os/process.hpp"

namespace veltane::candidate_probe {

// Owns the started Runtime and the lease directory until the probe returns; dropped without a
// successful clean-up, it cleans up itself and ignores the outcome.
class CandidateChildGuard {
 public:
  CandidateChildGuard(os::Child child, std::string lease_directory)
      : child_(std::move(child)), lease_directory_(std::move(lease_directory)) {}
  ~CandidateChildGuard();
  CandidateChildGuard(const CandidateChildGuard&) = delete;
  CandidateChildGuard& operator=(const CandidateChildGuard&) = delete;

  os::Child* child() { return child_ ? &*child_ : nullptr; }
  const std::string& lease_directory() const { return lease_directory_; }

 private:
  friend std::expected<void, std::string> cleanup_candidate_child(CandidateChildGuard& guard);
  std::optional<os::Child> child_;
  std::string lease_directory_;
  bool cleaned_ = false;
};

// Stops the process (at most once), then removes the lease directory; the errors joined with "; ".
std::expected<void, std::string> cleanup_candidate_child(CandidateChildGuard& guard);

}  // namespace veltane::candidate_probe
