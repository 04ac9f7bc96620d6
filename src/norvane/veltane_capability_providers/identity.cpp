#include "norvane/veltane_capability_providers/identity.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "support/digest/sha256.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::providers {

namespace {

constexpr std::size_t kHashBlockSize = 65536;

// Paths may hold bytes that are not UTF-8, while messages must be text. The result can differ from
// the real path, so it is for display and not for opening files.
std::string shown(const std::string& path) { return text::decode_lossy(path); }

// The canonical path as the platform gives it: on Windows the final path of the opened file in
// its long-path form (\\?\C:\x), prefix included. Receipts, observations, messages and the
// provider's working directory keep it: a path without the prefix may name another file.
std::expected<std::string, os::Error> canonical(const std::string& path) { return os::canonicalize(path); }

// Leaves installed and identityValid false and every observation absent, even when the package
// root had already been resolved.
ProviderIdentityCheck missing(std::string detail) {
  ProviderIdentityCheck out;
  out.status = kIdentityMissing;
  out.detail = std::move(detail);
  return out;
}

// Something is still present at the registered place, so installed is true while identityValid
// stays false. The caller adds whatever it had observed up to that point.
ProviderIdentityCheck changed(std::string detail) {
  ProviderIdentityCheck out;
  out.status = kIdentityChanged;
  out.detail = std::move(detail);
  out.installed = true;
  return out;
}

}  // namespace

// Failed metadata gives false, so an absent file and one that cannot be inspected look the same.
// Only the last path component is tested; links in the directories above it are still followed.
bool is_regular_non_symlink_file(const std::string& path) {
  auto meta = os::symlink_metadata(path);
  return meta && !meta->is_dir && !meta->is_symlink;
}

std::expected<void, std::string> ensure_inside_package_root(const std::string& path, const std::string& root,
                                                            std::string_view label) {
  // The count comparison rules out the root itself, which the second test alone need not do. For
  // root "/opt/p", the path "/opt/p/bin/run" passes, while "/opt/p" has no extra component and
  // "/opt/p2/run" lies under another directory.
  const bool below = os::path::components(path).size() > os::path::components(root).size() &&
                     os::path::is_under(path, root);
  if (!below) {
    return std::unexpected("Capability Provider " + std::string(label) + " must resolve inside canonical packageRoot.");
  }
  return {};
}

std::expected<std::string, std::string> provider_path_text(const std::string& path) {
  // Returns the path unchanged or fails; it never repairs bytes, since a repaired path could name
  // a different file.
  if (!text::is_valid_utf8(path)) return std::unexpected("Capability Provider path is not UTF-8: " + shown(path));
  return path;
}

namespace {

// A manifest is a few kilobytes of JSON; anything near this size is not one.
constexpr std::uint64_t kManifestMaxBytes = 1048576;

std::expected<std::string, std::string> hash_handle(const os::Handle& file, const std::string& path) {
  digest::Sha256 hash;
  std::vector<char> block(kHashBlockSize);
  for (;;) {
    auto n = os::read_some(file, block.data(), block.size());
    if (!n) return std::unexpected("Unable to hash " + shown(path) + ": " + n.error().display());
    if (*n == 0) break;
    hash.update(std::string_view(block.data(), *n));
  }
  std::string out;
  digest::append_hex_bytes(hash.finish(), out);
  return out;
}

// The file opened once, for its digest and, for the entrypoint, for the start that follows.
struct HashedFile {
  std::string digest;
  std::shared_ptr<const os::Handle> handle;
};

std::expected<HashedFile, std::string> hash_file(const std::string& path) {
  auto opened = os::open_program(path);
  if (!opened) {
    return std::unexpected("Unable to open " + shown(path) + " for hashing: " + opened.error().error.display());
  }
  if (!*opened) return std::unexpected("Unable to open " + shown(path) + " for hashing: not a regular file");
  auto digest = hash_handle((*opened)->handle, path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return HashedFile{std::move(*digest), std::make_shared<const os::Handle>(std::move((*opened)->handle))};
}

// The manifest's bytes in one guarded read: the digest is taken of these bytes and the manifest
// parsed from them, so what is checked is what is used. The error is the reason alone.
std::expected<std::string, std::string> read_manifest_bytes(const std::string& path) {
  auto bytes = os::read_guarded(path, kManifestMaxBytes, os::FinalLink::Refuse);
  if (!bytes) return std::unexpected(bytes.error().display());
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, std::string> sha256_file_hex(const std::string& path) {
  auto hashed = hash_file(path);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  return std::move(hashed->digest);
}

std::expected<ResolvedProviderPackage, std::string> resolve_provider_package(const std::string& locator) {
  auto meta = os::metadata(locator);
  if (!meta) {
    return std::unexpected("Unable to inspect Capability Provider package locator " + shown(locator) + ": " +
                           meta.error().display());
  }
  if (!meta->is_dir) {
    return std::unexpected("Capability Provider packageRoot must resolve to a directory: " + shown(locator));
  }
  auto root = canonical(locator);
  if (!root) {
    return std::unexpected("Unable to canonicalize Capability Provider packageRoot " + shown(locator) + ": " +
                           root.error().display());
  }
  const std::string manifest_path = os::path::join(locator, kManifestFileName);
  if (!is_regular_non_symlink_file(manifest_path)) {
    return std::unexpected("Capability Provider manifest must be a regular non-symlink file named " +
                           std::string(kManifestFileName) + ": " + shown(manifest_path));
  }
  auto canonical_manifest = canonical(manifest_path);
  if (!canonical_manifest) {
    return std::unexpected("Unable to canonicalize Capability Provider manifest " + shown(manifest_path) + ": " +
                           canonical_manifest.error().display());
  }
  if (auto r = ensure_inside_package_root(*canonical_manifest, *root, "manifest"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto manifest_bytes = read_manifest_bytes(*canonical_manifest);
  if (!manifest_bytes) {
    return std::unexpected("Unable to read Provider manifest " + shown(*canonical_manifest) + ": " +
                           manifest_bytes.error());
  }
  auto manifest = provider_manifest_from_bytes(*canonical_manifest, *manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (auto r = validate_provider_manifest(*manifest); !r) return std::unexpected(std::move(r.error()));

  const std::string entrypoint_path = os::path::join(locator, manifest->entrypoint);
  if (!is_regular_non_symlink_file(entrypoint_path)) {
    return std::unexpected("Capability Provider entrypoint must be a regular non-symlink file: " +
                           shown(entrypoint_path));
  }
  auto canonical_executable = canonical(entrypoint_path);
  if (!canonical_executable) {
    return std::unexpected("Unable to canonicalize Capability Provider entrypoint " + shown(entrypoint_path) + ": " +
                           canonical_executable.error().display());
  }
  if (auto r = ensure_inside_package_root(*canonical_executable, *root, "entrypoint"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  std::string manifest_digest = digest::sha256_hex(*manifest_bytes);
  auto executable = hash_file(*canonical_executable);
  if (!executable) return std::unexpected(std::move(executable.error()));

  ResolvedProviderPackage out;
  out.locator = locator;
  out.canonicalPackageRoot = std::move(*root);
  out.canonicalManifest = std::move(*canonical_manifest);
  out.canonicalExecutable = std::move(*canonical_executable);
  out.manifestSHA256 = std::move(manifest_digest);
  out.executableSHA256 = std::move(executable->digest);
  out.manifest = std::move(*manifest);
  return out;
}

std::expected<RegistrationReceipt, std::string> build_registration_receipt(ResolvedProviderPackage package,
                                                                           std::string registration_origin,
                                                                           bool enabled, const std::string& now) {
  // All four paths must be valid UTF-8 because the receipt is turned into JSON. They are tested
  // before anything is moved into the receipt, so a failure produces no partial one.
  auto locator = provider_path_text(package.locator);
  if (!locator) return std::unexpected(std::move(locator.error()));
  auto root = provider_path_text(package.canonicalPackageRoot);
  if (!root) return std::unexpected(std::move(root.error()));
  auto manifest = provider_path_text(package.canonicalManifest);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto executable = provider_path_text(package.canonicalExecutable);
  if (!executable) return std::unexpected(std::move(executable.error()));

  RegistrationReceipt out;
  out.providerId = std::move(package.manifest.providerId);
  out.registeredPackagePath = std::move(*locator);
  out.canonicalPackageRoot = std::move(*root);
  out.canonicalManifest = std::move(*manifest);
  out.canonicalExecutable = std::move(*executable);
  out.manifestSHA256 = std::move(package.manifestSHA256);
  out.executableSHA256 = std::move(package.executableSHA256);
  // Registration counts as the first identity check, so both times start equal. lastHealthCheck is
  // not set, as no health check has run at this point.
  out.registeredAt = now;
  out.registrationOrigin = std::move(registration_origin);
  out.lastIdentityCheck = now;
  out.enabled = enabled;
  return out;
}

std::expected<ProviderIdentityCheck, std::string> check_provider_identity(const RegistrationReceipt& receipt) {
  const std::string& locator = receipt.registeredPackagePath;
  if (!os::symlink_metadata(locator)) return missing("Registered package locator is missing: " + shown(locator));
  auto root_path = canonical(locator);
  if (!root_path) {
    return missing("Registered package locator cannot be resolved: " + shown(locator) + ": " +
                   root_path.error().display());
  }
  auto root = provider_path_text(*root_path);
  if (!root) return std::unexpected(std::move(root.error()));
  if (*root != receipt.canonicalPackageRoot) {
    auto out = changed("Registered package locator now resolves to a different canonical package root.");
    out.canonicalPackageRoot = std::move(*root);
    return out;
  }

  const std::string manifest_path = os::path::join(locator, kManifestFileName);
  if (!is_regular_non_symlink_file(manifest_path)) {
    return missing("Registered Provider manifest is missing or no longer a regular file: " + shown(manifest_path));
  }
  auto manifest_canonical_path = canonical(manifest_path);
  if (!manifest_canonical_path) {
    return missing("Registered Provider manifest cannot be resolved: " + shown(manifest_path) + ": " +
                   manifest_canonical_path.error().display());
  }
  auto canonical_manifest = provider_path_text(*manifest_canonical_path);
  if (!canonical_manifest) return std::unexpected(std::move(canonical_manifest.error()));
  if (*canonical_manifest != receipt.canonicalManifest) {
    auto out = changed("Registered Provider manifest resolves to a different canonical file.");
    out.canonicalPackageRoot = std::move(*root);
    return out;
  }
  auto manifest_bytes = read_manifest_bytes(*manifest_canonical_path);
  if (!manifest_bytes) {
    return std::unexpected("Unable to open " + shown(*manifest_canonical_path) + " for hashing: " +
                           manifest_bytes.error());
  }
  auto manifest_digest = std::optional<std::string>(digest::sha256_hex(*manifest_bytes));
  if (*manifest_digest != receipt.manifestSHA256) {
    auto out = changed("Provider manifest content changed after registration.");
    out.canonicalPackageRoot = std::move(*root);
    out.manifestSHA256 = std::move(*manifest_digest);
    return out;
  }
  auto manifest = provider_manifest_from_bytes(*manifest_canonical_path, *manifest_bytes);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (manifest->providerId != receipt.providerId) {
    auto out = changed("Provider manifest now declares a different providerId.");
    out.canonicalPackageRoot = std::move(*root);
    out.manifestSHA256 = std::move(*manifest_digest);
    return out;
  }

  const std::string entrypoint_path = os::path::join(locator, manifest->entrypoint);
  if (!is_regular_non_symlink_file(entrypoint_path)) {
    return missing("Registered Provider executable is missing or no longer a regular file: " +
                   shown(entrypoint_path));
  }
  auto executable_canonical_path = canonical(entrypoint_path);
  if (!executable_canonical_path) {
    return missing("Registered Provider executable cannot be resolved: " + shown(entrypoint_path) + ": " +
                   executable_canonical_path.error().display());
  }
  auto canonical_executable = provider_path_text(*executable_canonical_path);
  if (!canonical_executable) return std::unexpected(std::move(canonical_executable.error()));
  if (*canonical_executable != receipt.canonicalExecutable) {
    auto out = changed("Registered Provider entrypoint resolves to a different canonical executable.");
    out.canonicalPackageRoot = std::move(*root);
    out.manifestSHA256 = std::move(*manifest_digest);
    out.canonicalExecutable = std::move(*canonical_executable);
    return out;
  }
  auto executable = hash_file(*executable_canonical_path);
  if (!executable) return std::unexpected(std::move(executable.error()));

  ProviderIdentityCheck out;
  out.canonicalPackageRoot = std::move(*root);
  out.manifestSHA256 = std::move(*manifest_digest);
  out.canonicalExecutable = std::move(*canonical_executable);
  out.executableSHA256 = std::move(executable->digest);
  if (*out.executableSHA256 != receipt.executableSHA256) {
    out.status = kIdentityChanged;
    out.detail = "Provider executable content changed after registration.";
    out.installed = true;
    return out;
  }
  out.status = kIdentityRegistered;
  out.installed = true;
  out.identityValid = true;
  out.manifest = std::move(*manifest);
  out.executable = std::move(executable->handle);
  return out;
}

}  // namespace veltane::providers
