/*
 * Decides whether a runtime directory holds exactly the build that a RuntimeIdentity describes.
 * The manifest is read under a size limit and checked as text first, and only when it agrees with
 * the identity is the whole tree hashed and compared with the same expected digest. The field
 * readers return either a usable value or a message that names the key, and the first failure ends
 * the check, so the order of the steps decides which message a caller sees.
 */
#include <algorithm>

#include "norvane/product.hpp"
#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/json/reader.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::runtime_artifact {

namespace {

std::string named(std::string_view key, std::string_view rest) { return std::string(key) + std::string(rest); }

// Digests are compared as text, so only one spelling is accepted: 64 digits with a to f in lower
// case.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The value must be stored as an unsigned integer, so 1.0 and "1" are refused, and so is a missing
// member (null pointer).
bool is_one(const json::Value* value) { return value != nullptr && value->is_uint() && value->as_uint() == 1; }

// Shared by the value comparisons, so it does not tell which field differed; a missing or
// malformed field gets a message with its key instead.
constexpr std::string_view kMismatch = "Runtime artifact manifest does not match expected exact identity.";

}  // namespace

// A missing member, a value of another type and blank text share one message. The result is the
// trimmed copy, so " 1.2.3 " compares equal to "1.2.3".
std::expected<std::string, std::string> non_empty_string_param(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::unexpected(named(key, " must be a non-empty string."));
  const std::string_view trimmed = text::trim_white_space(value->as_string());
  if (trimmed.empty()) return std::unexpected(named(key, " must be a non-empty string."));
  return std::string(trimmed);
}

// The trimming comes first, so blanks around the digest do not count towards its 64 characters,
// and blank text gets the non-empty message.
std::expected<std::string, std::string> sha256_hex_param(const json::Object& object, std::string_view key) {
  auto text = non_empty_string_param(object, key);
  if (!text) return text;
  if (!is_lower_hex_digest(*text)) return std::unexpected(named(key, " must be a lowercase SHA-256 hex digest."));
  return text;
}

std::expected<std::uint64_t, std::string> positive_integer_field(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  // is_uint is tested before as_uint is called; it refuses 7.0 and text, and the last test refuses
  // 0.
  if (value == nullptr || !value->is_uint() || value->as_uint() < 1) {
    return std::unexpected(named(key, " must be a positive integer."));
  }
  return value->as_uint();
}

// The path serves only the messages and nothing is opened here, so the function can be run on any
// bytes with a made-up path.
std::expected<void, std::string> check_runtime_artifact_manifest_text(const std::string& manifest_path,
                                                                      std::string_view bytes,
                                                                      const runtime_slots::RuntimeIdentity& expected) {
  const std::string path = manifest_path;
  // Bytes that are not UTF-8 are reported as a failed read, before the parser could report them as
  // invalid JSON.
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected("Unable to read Runtime artifact manifest " + text::decode_lossy(path) +
                           ": stream did not contain valid UTF-8");
  }
  auto parsed = json::parse(bytes);
  if (!parsed) {
    return std::unexpected("Invalid Runtime artifact manifest " + text::decode_lossy(path) + ": " +
                           parsed.error().text());
  }
  if (!parsed->is_object()) return std::unexpected("Runtime artifact manifest must be an object.");
  // This reference and the pointers below point into parsed, which must stay alive and unchanged
  // until the last comparison.
  const json::Object& manifest = parsed->as_object();
  if (!is_one(manifest.find("schemaVersion"))) {
    return std::unexpected("Runtime artifact manifest schemaVersion must be 1.");
  }
  const json::Value* release = manifest.find("releaseIdentity");
  if (release == nullptr || !release->is_object()) {
    return std::unexpected("Runtime artifact manifest is missing releaseIdentity.");
  }
  // Both sections are looked up before any of their fields, so a missing artifact is reported
  // ahead of a wrong product or version.
  const json::Value* artifact = manifest.find("artifact");
  if (artifact == nullptr || !artifact->is_object()) {
    return std::unexpected("Runtime artifact manifest is missing artifact.");
  }
  const json::Object& identity = release->as_object();
  const json::Object& content = artifact->as_object();

  auto product = non_empty_string_param(identity, "productId");
  if (!product) return std::unexpected(product.error());
  if (*product != kProductBundleIdentifier) return std::unexpected(std::string(kMismatch));
  auto version = non_empty_string_param(identity, "version");
  if (!version) return std::unexpected(version.error());
  if (*version != expected.version) return std::unexpected(std::string(kMismatch));
  auto build = positive_integer_field(identity, "buildNumber");
  if (!build) return std::unexpected(build.error());
  // An identity without a build number ends here, since an empty optional equals no number.
  if (*build != expected.build_number) return std::unexpected(std::string(kMismatch));
  auto commit = non_empty_string_param(identity, "sourceCommit");
  if (!commit) return std::unexpected(commit.error());
  if (*commit != expected.commit) return std::unexpected(std::string(kMismatch));
  auto algorithm = non_empty_string_param(content, "algorithm");
  if (!algorithm) return std::unexpected(algorithm.error());
  if (*algorithm != kAlgorithm) return std::unexpected(std::string(kMismatch));
  auto sha = sha256_hex_param(content, "sha256");
  if (!sha) return std::unexpected(sha.error());
  // This compares only what the manifest claims; the files themselves are hashed by
  // verify_runtime_artifact_manifest.
  if (*sha != expected.artifact_digest) return std::unexpected(std::string(kMismatch));

  return {};
}

std::expected<void, std::string> verify_runtime_artifact_manifest(const std::string& runtime_root,
                                                                  const runtime_slots::RuntimeIdentity& expected) {
  const std::string path = os::path::join(runtime_root, kManifestFileName);
  // The manifest itself may be reached through a link, unlike the tree's files, which are opened
  // with FinalLink::Refuse.
  auto bytes = os::read_guarded(path, kManifestMaxBytes, os::FinalLink::Follow);
  if (!bytes) {
    return std::unexpected("Unable to read Runtime artifact manifest " + text::decode_lossy(path) + ": " +
                           bytes.error().display());
  }
  // Runs before the digest, so a wrong manifest costs no walk of the tree. Passing it also means
  // that expected.artifact_digest is set.
  if (auto checked = check_runtime_artifact_manifest_text(path, *bytes, expected); !checked) return checked;
  auto observed = digest_runtime_artifact(runtime_root);
  if (!observed) return std::unexpected(observed.error());
  // An empty tree still has a digest, that of the tag alone, so equality is not enough and at
  // least one entry is required.
  if (observed->sha256 != expected.artifact_digest || observed->entry_count < 1) {
    return std::unexpected("Runtime artifact digest mismatch: expected " + expected.artifact_digest.value_or("") +
                           ", observed " + observed->sha256 + ".");
  }
  return {};
}

}  // namespace veltane::runtime_artifact
