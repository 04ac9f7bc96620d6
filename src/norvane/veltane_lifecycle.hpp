#pragma once
// Lifecycle evidence: what the controlling program reports about its connection to a Runtime
// endpoint (a confirmed connection to one origin, then a read-only proof over it), kept as one
// small file "veltane-lifecycle-evidence.json" in the state directory. Of the owner and the OAuth
// client only a SHA-256 client key is stored; confirmation times are the caller's texts.
//
// Messages:
//   "{method} params must be an object."             record_connection, record_read_only_proof
//   "{key} must be a non-empty string."              endpointOrigin, ownerId, oauthClientId, confirmedAt
//   "endpointOrigin must use http:// or https://."
//   "endpointOrigin must be a normalized HTTP(S) origin."
//   "Failed to read {path}: {error}"                 the file exists but cannot be read as UTF-8 text
//   "Invalid lifecycle evidence field: {key}."       a proof member that is neither null nor non-blank text
//   "Failed to create lifecycle state directory {dir}: {error}" and the synced atomic replace's messages
//   "Failed to remove {path}: {error}"               clear

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json/value.hpp"

namespace veltane::lifecycle {

inline constexpr std::string_view kEvidenceFileName = "veltane-lifecycle-evidence.json";
// The largest evidence file read; the evidence is a few hundred bytes.
inline constexpr std::uint64_t kEvidenceMaxBytes = 4 * 1024 * 1024;

struct LifecycleEvidence {
  std::string endpoint_origin;
  std::string connection_client_key;
  std::string connection_confirmed_at;
  std::optional<std::string> read_only_proof_client_key;
  std::optional<std::string> read_only_proof_confirmed_at;
  std::optional<std::string> read_only_tool;

  bool has_read_only_proof() const { return read_only_proof_confirmed_at && read_only_tool == "read_file"; }
};

using LifecycleResult = std::expected<json::Value, std::string>;

LifecycleResult handle_lifecycle_record_connection(const std::string& state_directory,
                                                   const std::optional<json::Value>& params);
LifecycleResult handle_lifecycle_record_read_only_proof(const std::string& state_directory,
                                                        const std::optional<json::Value>& params);
LifecycleResult handle_lifecycle_clear(const std::string& state_directory);

// Lenient: a file that holds no usable evidence is no evidence; only an unreadable file and a
// bad proof member are errors.
std::expected<std::optional<LifecycleEvidence>, std::string> load_lifecycle_evidence(const std::string& state_directory);
// The loader's steps after the read, on the file's text (the fuzz target's entry).
std::expected<std::optional<LifecycleEvidence>, std::string> parse_lifecycle_evidence(std::string_view text);
std::expected<void, std::string> store_lifecycle_evidence(const std::string& state_directory,
                                                          const LifecycleEvidence& evidence);
// The file's bytes: all seven members, absent ones as null, pretty-printed, one line feed.
std::string lifecycle_evidence_file_text(const LifecycleEvidence& evidence);

std::expected<std::string, std::string> require_lifecycle_param(const json::Object& params, std::string_view key);
std::expected<void, std::string> validate_endpoint_origin(std::string_view origin);
// SHA-256 over ownerId, one zero byte and oauthClientId, as 64 lower-case hex digits.
std::string lifecycle_client_key(std::string_view owner_id, std::string_view oauth_client_id);

}  // namespace veltane::lifecycle
