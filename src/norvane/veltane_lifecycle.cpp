#include "norvane/veltane_lifecycle.hpp"

#include "norvane/veltane_runtime_slots/atomic_replace.hpp"
#include "support/digest/sha256.hpp"
#include "support/json/fields.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::lifecycle {

namespace {

// Lives at namespace scope so that successive stores hand the atomic replace one running counter
// instead of one that starts again at zero.
runtime_slots::ReplaceCounter evidence_counter{0};

std::string evidence_path(const std::string& state_directory) {
  return os::path::join(state_directory, kEvidenceFileName);
}

// The four parameters both record methods take, trimmed, with the origin checked.
struct RecordParams {
  std::string endpoint_origin;
  std::string owner_id;
  std::string oauth_client_id;
  std::string confirmed_at;
};

// The method name only serves the message for params that are not an object. Nothing is read from
// or written to disk until this has succeeded.
std::expected<RecordParams, std::string> read_record_params(const std::optional<json::Value>& params,
                                                            std::string_view method) {
  auto object = json::fields::require_object_params(params, method);
  if (!object) return std::unexpected(std::move(object.error()));
  RecordParams out;
  // Pairs each JSON key with the member it fills. The order decides which message a caller gets
  // when several members are bad: an empty object is reported as endpointOrigin.
  for (auto [key, field] : {std::pair{"endpointOrigin", &out.endpoint_origin}, std::pair{"ownerId", &out.owner_id},
                            std::pair{"oauthClientId", &out.oauth_client_id},
                            std::pair{"confirmedAt", &out.confirmed_at}}) {
    auto text = require_lifecycle_param(**object, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  if (auto valid = validate_endpoint_origin(out.endpoint_origin); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return out;
}

// A required member: a string whose trimmed text is not empty.
std::optional<std::string> stored_text(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  // The view points into the JSON value, so the result is copied into its own string before it is
  // returned.
  std::string_view trimmed = text::trim_white_space(v->as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An optional member: missing or null is absent; non-blank text is kept as stored.
std::expected<std::optional<std::string>, std::string> stored_optional_text(const json::Object& object,
                                                                            std::string_view key) {
  // Three outcomes: an empty optional inside a successful result for a missing or null member, the
  // text itself, or an error for a blank string or another type. Trimming is only a test here, so
  // "read_file " keeps its final blank.
  const json::Value* v = object.find(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string() && !text::trim_white_space(v->as_string()).empty()) return v->as_string();
  return std::unexpected("Invalid lifecycle evidence field: " + std::string(key) + ".");
}

// Writes an absent member as null, which stored_optional_text reads back as absent.
json::Value optional_json(const std::optional<std::string>& text) {
  if (!text) return json::Value(nullptr);
  return json::Value(*text);
}

}  // namespace

std::string lifecycle_client_key(std::string_view owner_id, std::string_view oauth_client_id) {
  digest::Sha256 hash;
  hash.update(owner_id);
  // The length is given because a view built from the bare literal would end at the zero byte and
  // be empty. With the byte, "ab" and "" hash as 61 62 00 but "a" and "b" as 61 00 62; without it
  // both would hash as "ab".
  hash.update(std::string_view("\0", 1));
  hash.update(oauth_client_id);
  std::string key;
  digest::append_hex_bytes(hash.finish(), key);
  return key;
}

std::expected<std::string, std::string> require_lifecycle_param(const json::Object& params, std::string_view key) {
  // Missing, non-string and blank members all end in the same message. The returned text is
  // trimmed, which lets the handlers compare origins as plain text.
  if (auto text = stored_text(params, key)) return std::move(*text);
  return std::unexpected(std::string(key) + " must be a non-empty string.");
}

std::expected<void, std::string> validate_endpoint_origin(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else {
    return std::unexpected("endpointOrigin must use http:// or https://.");
  }
  // A path, query or fragment would let one origin be written in several ways, and the handlers'
  // text comparison would take them for different origins.
  if (rest.empty() || rest.find_first_of("/?#") != std::string_view::npos) {
    return std::unexpected("endpointOrigin must be a normalized HTTP(S) origin.");
  }
  return {};
}

std::expected<std::optional<LifecycleEvidence>, std::string> load_lifecycle_evidence(
    const std::string& state_directory) {
  const std::string path = evidence_path(state_directory);
  auto bytes = os::read_guarded(path, kEvidenceMaxBytes, os::FinalLink::Follow);
  if (!bytes) {
    if (bytes.error().not_found()) return std::nullopt;
    return std::unexpected("Failed to read " + path + ": " + bytes.error().display());
  }
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected("Failed to read " + path + ": stream did not contain valid UTF-8");
  }
  return parse_lifecycle_evidence(*bytes);
}

// An outer error means a bad proof member; an empty optional means no usable evidence, which a new
// connection may overwrite. The checks run in a fixed order, and the first that fails decides
// between the two.
std::expected<std::optional<LifecycleEvidence>, std::string> parse_lifecycle_evidence(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Object& root = parsed->as_object();
  const json::Value* version = root.find("version");
  // Needs the unsigned integer 1. A version written as 1.0 or 2 makes the whole file count as no
  // evidence.
  if (!version || !version->is_uint() || version->as_uint() != 1) return std::nullopt;

  LifecycleEvidence evidence;
  // These come before the proof members, so a file that lacks a connection member is no evidence
  // even if a proof member is bad too.
  for (auto [key, field] : {std::pair{"endpointOrigin", &evidence.endpoint_origin},
                            std::pair{"connectionClientKey", &evidence.connection_client_key},
                            std::pair{"connectionConfirmedAt", &evidence.connection_confirmed_at}}) {
    auto text = stored_text(root, key);
    if (!text) return std::nullopt;
    *field = std::move(*text);
  }
  // Unlike the loop above, a bad member here is an error, so neither record handler overwrites the
  // file.
  for (auto [key, field] : {std::pair{"readOnlyProofClientKey", &evidence.read_only_proof_client_key},
                            std::pair{"readOnlyProofConfirmedAt", &evidence.read_only_proof_confirmed_at},
                            std::pair{"readOnlyTool", &evidence.read_only_tool}}) {
    auto text = stored_optional_text(root, key);
    if (!text) return std::unexpected(std::move(text.error()));
    *field = std::move(*text);
  }
  // Compared with the untrimmed text: "read_file " or "write_file" discards the connection as
  // well, not just the proof.
  if (evidence.read_only_tool && *evidence.read_only_tool != "read_file") return std::nullopt;
  return evidence;
}

// The version written here must stay the one parse_lifecycle_evidence accepts, or each stored file
// would read back as no evidence.
std::string lifecycle_evidence_file_text(const LifecycleEvidence& evidence) {
  json::Object file{{"connectionClientKey", json::Value(evidence.connection_client_key)},
                    {"connectionConfirmedAt", json::Value(evidence.connection_confirmed_at)},
                    {"endpointOrigin", json::Value(evidence.endpoint_origin)},
                    {"readOnlyProofClientKey", optional_json(evidence.read_only_proof_client_key)},
                    {"readOnlyProofConfirmedAt", optional_json(evidence.read_only_proof_confirmed_at)},
                    {"readOnlyTool", optional_json(evidence.read_only_tool)},
                    {"version", json::Value(1)}};
  std::string text = json::to_pretty(json::Value(std::move(file)));
  text += '\n';
  return text;
}

std::expected<void, std::string> store_lifecycle_evidence(const std::string& state_directory,
                                                          const LifecycleEvidence& evidence) {
  // The directory is made here and not while loading, so requests that store nothing leave no
  // directory behind.
  if (auto created = os::create_directory_all(state_directory); !created) {
    return std::unexpected("Failed to create lifecycle state directory " + state_directory + ": " +
                           created.error().display());
  }
  return runtime_slots::synced_atomic_replace(state_directory, kEvidenceFileName, evidence_counter,
                                              lifecycle_evidence_file_text(evidence));
}

LifecycleResult handle_lifecycle_record_connection(const std::string& state_directory,
                                                   const std::optional<json::Value>& params) {
  auto request = read_record_params(params, "veltane.lifecycle.record_connection");
  if (!request) return std::unexpected(std::move(request.error()));
  auto loaded = load_lifecycle_evidence(state_directory);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The first confirmation of an origin stays until the origin changes or is cleared.
  if (*loaded && (*loaded)->endpoint_origin == request->endpoint_origin) {
    return json::Value(json::Object{{"recorded", json::Value(false)}});
  }
  // Starts from an empty struct, so the proof members are absent and a proof given for the
  // previous origin does not carry over to the new one.
  LifecycleEvidence fresh;
  fresh.endpoint_origin = request->endpoint_origin;
  fresh.connection_client_key = lifecycle_client_key(request->owner_id, request->oauth_client_id);
  fresh.connection_confirmed_at = request->confirmed_at;
  if (auto stored = store_lifecycle_evidence(state_directory, fresh); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return json::Value(json::Object{{"recorded", json::Value(true)}});
}

LifecycleResult handle_lifecycle_record_read_only_proof(const std::string& state_directory,
                                                        const std::optional<json::Value>& params) {
  auto request = read_record_params(params, "veltane.lifecycle.record_read_only_proof");
  if (!request) return std::unexpected(std::move(request.error()));
  auto loaded = load_lifecycle_evidence(state_directory);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // This answer has no "accepted" member, which sets it apart from the answer for a proof that was
  // already there.
  if (!*loaded || (*loaded)->endpoint_origin != request->endpoint_origin) {
    return json::Value(json::Object{{"recorded", json::Value(false)}});
  }
  LifecycleEvidence& evidence = **loaded;
  // The first proof stays: a later one is accepted but neither its client key nor its time is
  // stored.
  if (evidence.has_read_only_proof()) {
    return json::Value(json::Object{{"accepted", json::Value(true)}, {"recorded", json::Value(false)}});
  }
  // Only the origin ties the proof to the connection; its owner and client may differ.
  evidence.read_only_proof_client_key = lifecycle_client_key(request->owner_id, request->oauth_client_id);
  // Time and tool are what has_read_only_proof checks, so both must be set for the next request to
  // see the proof. The connection members stay as loaded and are written back with them.
  evidence.read_only_proof_confirmed_at = request->confirmed_at;
  evidence.read_only_tool = "read_file";
  if (auto stored = store_lifecycle_evidence(state_directory, evidence); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return json::Value(json::Object{{"accepted", json::Value(true)}, {"recorded", json::Value(true)}});
}

// Works on a file the loader reports as an error too, since the content is never looked at.
// Clearing twice is no failure: the second call answers false.
LifecycleResult handle_lifecycle_clear(const std::string& state_directory) {
  const std::string path = evidence_path(state_directory);
  auto removed = os::remove_file(path);
  if (removed) return json::Value(json::Object{{"cleared", json::Value(true)}});
  if (os::is_not_found(removed.error())) return json::Value(json::Object{{"cleared", json::Value(false)}});
  return std::unexpected("Failed to remove " + path + ": " + removed.error().display());
}

}  // namespace veltane::lifecycle
