#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/text/text.hpp"

namespace veltane::runtime_artifact {

namespace {

// Part of the hash input: changing it changes the digest of every tree, even an empty one.
constexpr std::string_view kTag = "veltane-runtime-artifact-v1";

// For messages only; the hash gets the original bytes.
std::string shown(std::string_view path) { return text::decode_lossy(path); }

// Most significant byte first, whatever the machine's own order: 3 becomes seven zero bytes and
// then 03.
void hash_u64(digest::Sha256& state, std::uint64_t value) {
  std::array<char, 8> bytes{};
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (56 - 8 * i)) & 0xFF);
  state.update(std::string_view(bytes.data(), bytes.size()));
}

void hash_u32(digest::Sha256& state, std::uint32_t value) {
  std::array<char, 4> bytes{};
  for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  state.update(std::string_view(bytes.data(), bytes.size()));
}

std::expected<void, std::string> hash_file(digest::Sha256& state, const ArtifactEntry& entry, char* buffer) {
  const std::string& path = entry.full_path;
  // Only a regular file is read, and it is opened without waiting, so that an entry swapped for
  // a FIFO or a device since the walk cannot stall the digest; an entry that became a link since
  // the walk is not followed.
  auto opened = os::open_guarded(path, std::numeric_limits<std::uint64_t>::max(), os::FinalLink::Refuse);
  // A directory that took the file's place is no file either (the guarded open reports it as the
  // system's error for reading a directory).
  const auto became_directory = [&] {
    auto now = os::symlink_metadata(path);
    return now && now->is_dir;
  };
  if (!opened && (opened.error().kind == os::GuardedReadError::Kind::NotRegular ||
                  (!opened.error().inspecting && became_directory()))) {
    return std::unexpected("Runtime artifact entry is not a file, directory or link: " + shown(path));
  }
  if (!opened && opened.error().inspecting) {
    return std::unexpected("Unable to stat " + shown(path) + ": " + opened.error().display());
  }
  if (!opened) {
    return std::unexpected("Unable to read Runtime artifact file " + shown(path) + ": " + opened.error().display());
  }
  const os::Handle& file = opened->handle;
  hash_u64(state, opened->size);
  for (;;) {
    auto n = os::read_some(file, buffer, kReadChunk);
    if (!n) return std::unexpected("Unable to hash " + shown(path) + ": " + n.error().display());
    if (*n == 0) return {};
    state.update(std::string_view(buffer, *n));
  }
}

std::expected<void, std::string> hash_symlink(digest::Sha256& state, const ArtifactEntry& entry) {
  auto target = os::read_link(entry.full_path);
  if (!target) {
    return std::unexpected("Unable to read Runtime artifact symlink " + shown(entry.full_path) + ": " +
                           target.error().display());
  }
  // The target is hashed as text and never followed, so a link to nowhere is fine but one with
  // invalid UTF-8 is refused.
  if (!text::is_valid_utf8(*target)) {
    return std::unexpected("Runtime artifact symlink target is not UTF-8: " + shown(entry.full_path));
  }
  hash_length_prefixed(state, *target);
  return {};
}

}  // namespace

void hash_length_prefixed(digest::Sha256& state, std::string_view bytes) {
  hash_u64(state, bytes.size());
  state.update(bytes);
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  digest::append_hex_bytes(bytes, out);
  return out;
}

std::expected<ArtifactDigest, std::string> digest_runtime_artifact(const std::string& root) {
  auto meta = os::metadata(root);
  if (!meta) {
    return std::unexpected("Unable to inspect Runtime artifact root " + shown(root) + ": " + meta.error().display());
  }
  if (!meta->is_dir) return std::unexpected("Runtime artifact root must be a directory: " + shown(root));

  std::vector<ArtifactEntry> entries;
  // The order in which the walk finds entries does not matter, because the sort below fixes it.
  if (auto collected = collect_artifact_entries(root, root, entries); !collected) {
    return std::unexpected(collected.error());
  }
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is the byte order of
  // the UTF-8 text, and a prefix sorts before its extensions.
  std::sort(entries.begin(), entries.end(),
            [](const ArtifactEntry& a, const ArtifactEntry& b) { return a.relative_path < b.relative_path; });

  digest::Sha256 state;
  state.update(kTag);
  state.update(std::string_view("\0", 1));
  // One buffer serves all files; hash_file expects it to hold kReadChunk bytes.
  const auto buffer = std::make_unique<char[]>(kReadChunk);
  for (const ArtifactEntry& entry : entries) {
    // A directory's record ends after the mode, so an empty directory still changes the digest.
    hash_length_prefixed(state, entry.kind);
    hash_length_prefixed(state, entry.relative_path);
    hash_u32(state, entry.mode);
    if (entry.kind == "file") {
      if (auto hashed = hash_file(state, entry, buffer.get()); !hashed) return std::unexpected(hashed.error());
    } else if (entry.kind == "symlink") {
      if (auto hashed = hash_symlink(state, entry); !hashed) return std::unexpected(hashed.error());
    }
  }
  const digest::Sha256Digest sum = state.finish();
  std::string hex;
  digest::append_hex_bytes(sum, hex);
  return ArtifactDigest{std::move(hex), entries.size()};
}

}  // namespace veltane::runtime_artifact
