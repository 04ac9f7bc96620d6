#pragma once
// The candidate Runtime probe: checks a Runtime build on disk against its artifact manifest,
// starts its own Node program in a private lease directory, waits for an ownership receipt
// that names this very probe and process, proves the build's health over 127.0.0.1, then stops
// it and removes the lease directory. Any deviation fails the whole probe with one message.
//
// Messages that reach callers (code veltane_candidate_probe_failed):
//   parameters: "veltane.candidate_probe.run params must be an object.", "{} must be a non-empty string.",
//     "{} must be an absolute path.", "{} must be a positive integer.",
//     "{} must be a lowercase SHA-256 hex digest.", "timeoutSeconds must be an integer from 1 to {}."
//   build: the messages of verify_runtime_artifact_manifest, "Candidate Runtime is missing node or CLI under {}."
//   lease and start: "Unable to create candidate probe owner token: {}",
//     "Unable to create candidate probe directory {}: {}", "Unable to create candidate probe log {}: {}",
//     "Unable to clone candidate probe log handle: {}", "Unable to launch candidate Runtime from {}: {}"
//   receipt: "Unable to inspect candidate probe child: {}",
//     "Candidate Runtime exited before producing an ownership receipt ({}). {}",
//     "Candidate Runtime did not produce an ownership receipt before timeout. {}",
//     "Unable to read candidate probe receipt {}: {}", "Invalid candidate probe receipt {}: {}",
//     "Candidate probe receipt must be an object.", "Candidate probe receipt schemaVersion must be 1.",
//     "Candidate probe receipt pid must be positive.", "Candidate probe receipt port must be valid.",
//     "{} must be a non-empty string.", kLeaseMismatch, "Candidate probe receipt identity is not the expected Runtime."
//   health: "Candidate probe health connection failed: {}", "Unable to set candidate probe read timeout: {}",
//     "Unable to request candidate health: {}", "Unable to read candidate health: {}" (also
//     "... response is larger than {kMaxHealthResponseBytes} bytes"),
//     "Candidate health response is not valid HTTP.", "Candidate health body is not JSON: {}",
//     "Candidate Runtime exited before exact health proof ({}). {}",
//     "Candidate Runtime failed exact health proof before timeout. {}"
//   clean-up: "; "-joined "failed to inspect candidate probe child: {}", "failed to terminate candidate probe child: {}",
//     "failed to reap candidate probe child: {}", "failed to remove candidate probe lease directory {}: {}"
// The log tail that ends four of these messages never holds the owner token given to the Runtime.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/json/value.hpp"
#include "support/os/process.hpp"

namespace veltane::candidate_probe {

inline constexpr std::uint64_t kDefaultTimeoutSeconds = 90;
inline constexpr std::uint64_t kMaxTimeoutSeconds = 180;
inline constexpr std::uint64_t kTtlExtraSeconds = 30;
inline constexpr std::string_view kLeaseParentName = "veltane-candidate-probes";
inline constexpr std::string_view kLeaseMismatch = "Candidate probe ownership receipt does not match its lease.";
// Sixteen characters, the same for every probe; the rest of the owner token is random.
inline constexpr std::string_view kOwnerTokenPrefix = "veltane-owner-v1";
// Stands in for the owner token wherever the candidate's own output is shown.
inline constexpr std::string_view kRedacted = "[redacted]";

struct ProbeParams {
  std::string runtime_root;
  // Both of buildNumber and artifactDigest are always present.
  runtime_slots::RuntimeIdentity identity;
  std::uint64_t timeout_seconds = kDefaultTimeoutSeconds;
};

struct CandidateProbeReceipt {
  std::uint64_t pid = 0;
  std::uint16_t port = 0;
  std::string token;
  std::string host;
  std::string version;
  std::string commit;
};

std::expected<ProbeParams, std::string> parse_probe_params(const std::optional<json::Value>& params);
std::expected<std::uint64_t, std::string> probe_timeout_seconds(const json::Object& params);

// "probe-{pid}-{counter}-{nanos}" in lower-case hexadecimal; unique within and across processes.
std::string new_probe_id();
// The system temporary directory joined with kLeaseParentName and the probe id, always absolute:
// a relative temporary directory is taken below the current directory. Failure (the current
// directory unknown): "Unable to create candidate probe directory {}: {}".
std::expected<std::string, std::string> lease_directory_path(std::string_view probe_id);
// The lease directory (mode 0700) and its config and state. The shared parent is created
// private when missing, made owner only when it is ours but open to others, and refused when it
// is a link or belongs to another user, since the lease directory's name is public and another
// user could otherwise place it or look into it.
std::expected<void, std::string> create_probe_directory(const std::string& lease_directory);
// probe.log, created exclusively.
std::expected<os::Handle, std::string> create_probe_log(const std::string& path);
// The owner token: kOwnerTokenPrefix and 32 hexadecimal digits from the system's random source.
std::expected<std::string, std::string> new_owner_token();

// The environment given to the Runtime: this process's own, adjusted.
std::vector<os::EnvVar> candidate_environment(const std::string& lease_directory, std::string_view probe_id,
                                              std::string_view owner_token, std::uint64_t ttl_seconds);

// The largest receipt read; a receipt is a few hundred bytes.
inline constexpr std::uint64_t kReceiptMaxBytes = 1024 * 1024;
std::expected<CandidateProbeReceipt, std::string> read_candidate_receipt(const std::string& path);

// The request bytes sent to /healthz.
inline constexpr std::string_view kHealthRequest =
    "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAccept: application/json\r\n\r\n";
inline constexpr std::chrono::milliseconds kConnectTimeout{250};
inline constexpr std::chrono::milliseconds kReadTimeout{1000};
// The most a health answer may hold, head and body: a health body is a few hundred bytes, so a
// larger answer is a faulty Runtime, refused before it can fill memory.
inline constexpr std::size_t kMaxHealthResponseBytes = 1024 * 1024;
bool status_line_has_200(std::string_view line);
// A parsed body; no value when the Runtime is not ready yet (nobody listens, or not status 200).
// One attempt has one deadline, kConnectTimeout + kReadTimeout from its start, for connecting,
// sending and every read together, so a Runtime that answers a byte at a time is cut off there.
std::expected<std::optional<json::Value>, std::string> candidate_health_get(std::uint16_t port);

// The last 2000 characters of probe.log with every occurrence of `secret` replaced by
// kRedacted, or "candidate log unavailable" (the file cannot be read, is not a regular file, or
// the end read is not valid UTF-8). Only the end of the file is read, whatever its length.
std::string candidate_log_tail(const std::string& log_path, std::string_view secret);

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

// veltane.candidate_probe.run: the CandidateProbeResult of a passed probe.
std::expected<json::Value, std::string> run_candidate_probe(const std::optional<json::Value>& params);

}  // namespace veltane::candidate_probe
