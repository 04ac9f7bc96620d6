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
//
// Each step has its header beside its file: params, lease, receipt, health, log_tail, cleanup.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::candidate_probe {

inline constexpr std::uint64_t kTtlExtraSeconds = 30;
inline constexpr std::string_view kLeaseMismatch = "Candidate probe ownership receipt does not match its lease.";

// veltane.candidate_probe.run: the CandidateProbeResult of a passed probe.
std::expected<json::Value, std::string> run_candidate_probe(const std::optional<json::Value>& params);

}  // namespace veltane::candidate_probe
