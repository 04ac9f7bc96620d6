#include <charconv>

#include "norvane/veltane_candidate_probe/candidate_probe.hpp"
#include "support/os/file.hpp"
#include "support/text/text.hpp"

namespace veltane::candidate_probe {

namespace {

constexpr std::size_t kTailCharacters = 2000;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string candidate_log_tail(const std::string& log_path, std::string_view secret) {
  auto bytes = os::read_file(log_path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return "candidate log unavailable";
  std::string log = std::move(*bytes);
  // The candidate may print the secret it was given; it is taken out before any cut, so no
  // part of it can survive at the start of the tail either.
  if (!secret.empty()) {
    for (std::size_t at = log.find(secret); at != std::string::npos; at = log.find(secret, at + kRedacted.size())) {
      log.replace(at, secret.size(), kRedacted);
    }
  }
  std::size_t start = log.size();
  for (std::size_t count = 0; start > 0 && count < kTailCharacters; ++count) {
    do {
      --start;
    } while (start > 0 && is_continuation(log[start]));
  }
  return log.substr(start);
}

CandidateChildGuard::~CandidateChildGuard() {
  if (!cleaned_) (void)cleanup_candidate_child(*this);
}

std::expected<void, std::string> cleanup_candidate_child(CandidateChildGuard& guard) {
  std::vector<std::string> errors;
  if (guard.child_) {
    os::Child child = std::move(*guard.child_);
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
