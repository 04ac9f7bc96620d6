#pragma once
// The content digest of a Runtime build ("sha256-tree-v1": one SHA-256 over a tag and every
// entry of the tree in byte order of its relative path), the check of a build against the
// artifact manifest at its top, and the handler of veltane.runtime_artifact.digest.
//
// Messages that reach callers:
//   handler: "veltane.runtime_artifact.digest params must be an object.",
//     "{} must be a non-empty string.", "{} must be an absolute path."
//   collect_artifact_entries: "Unable to list Runtime artifact directory {}: {}",
//     "Unable to inspect Runtime artifact directory {}: {}", "Runtime artifact path is not UTF-8: {}",
//     "Unable to stat Runtime artifact entry {}: {}",
//     "Runtime artifact entry is not a file, directory or link: {}"
//   digest_runtime_artifact: "Unable to inspect Runtime artifact root {}: {}",
//     "Runtime artifact root must be a directory: {}", "Unable to read Runtime artifact file {}: {}",
//     "Unable to stat {}: {}", "Unable to hash {}: {}", "Unable to read Runtime artifact symlink {}: {}",
//     "Runtime artifact symlink target is not UTF-8: {}"
//   verify_runtime_artifact_manifest: "Unable to read Runtime artifact manifest {}: {}",
//     "Invalid Runtime artifact manifest {}: {}", "Runtime artifact manifest must be an object.",
//     "Runtime artifact manifest schemaVersion must be 1.",
//     "Runtime artifact manifest is missing releaseIdentity.",
//     "Runtime artifact manifest is missing artifact.", "{} must be a non-empty string.",
//     "{} must be a positive integer.", "{} must be a lowercase SHA-256 hex digest.",
//     "Runtime artifact manifest does not match expected exact identity.",
//     "Runtime artifact digest mismatch: expected {}, observed {}."

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/veltane_runtime_slots/state.hpp"
#include "support/digest/sha256.hpp"
#include "support/json/value.hpp"

namespace veltane::runtime_artifact {

inline constexpr std::string_view kAlgorithm = "sha256-tree-v1";
inline constexpr std::string_view kManifestFileName = "RuntimeArtifactManifest.json";
// The largest artifact manifest read; a manifest is well under a kilobyte.
inline constexpr std::uint64_t kManifestMaxBytes = 4 * 1024 * 1024;
// Files are fed to the digest through one buffer of this size; none is held whole.
inline constexpr std::size_t kReadChunk = 65536;

struct ArtifactEntry {
  std::string relative_path;  // UTF-8, "/" separators, no leading or trailing separator
  std::string full_path;
  std::string kind;  // "file", "directory" or "symlink"
  std::uint32_t mode = 0;
};

struct ArtifactDigest {
  std::string sha256;  // 64 lower-case hexadecimal characters
  std::uint64_t entry_count = 0;
};

// Appends the entries below `directory` (recursively, directories before their contents; links
// are never followed) with paths relative to `root`. The manifest at the top of the root is
// skipped; one of that name deeper down is an ordinary entry. A FIFO, socket or device is
// refused rather than opened, since reading one could block the walk forever.
std::expected<void, std::string> collect_artifact_entries(const std::string& root, const std::string& directory,
                                                          std::vector<ArtifactEntry>& entries);

// The "sha256-tree-v1" digest of the tree at `root`; a root reached through a link counts as
// the directory it points at.
std::expected<ArtifactDigest, std::string> digest_runtime_artifact(const std::string& root);

// The byte count as an unsigned 64-bit big-endian number, then the bytes.
void hash_length_prefixed(digest::Sha256& state, std::string_view bytes);
std::string hex_lower(std::string_view bytes);

// Member rules shared with the candidate probe. A string whose trimmed text is not empty; the
// trimmed text is returned.
std::expected<std::string, std::string> non_empty_string_param(const json::Object& object, std::string_view key);
// The trimmed text, then exactly 64 characters of 0-9 and a-f.
std::expected<std::string, std::string> sha256_hex_param(const json::Object& object, std::string_view key);
// A JSON integer written without sign, at least 1.
std::expected<std::uint64_t, std::string> positive_integer_field(const json::Object& object, std::string_view key);

// Checks the manifest at the top of `runtime_root` against `expected` (the identity the slot
// state records for a build), then recomputes the tree's digest; the first failure is the
// result. An identity without buildNumber and artifactDigest never matches; an empty tree never
// passes.
std::expected<void, std::string> verify_runtime_artifact_manifest(const std::string& runtime_root,
                                                                  const runtime_slots::RuntimeIdentity& expected);

// The manifest rules alone (everything before the tree is walked), over the manifest's bytes as
// read from `manifest_path`, which names it in messages.
std::expected<void, std::string> check_runtime_artifact_manifest_text(const std::string& manifest_path,
                                                                      std::string_view bytes,
                                                                      const runtime_slots::RuntimeIdentity& expected);

// veltane.runtime_artifact.digest.
std::expected<json::Value, std::string> handle_runtime_artifact_digest(const std::optional<json::Value>& params);

}  // namespace veltane::runtime_artifact
