#pragma once
// Capability Provider package identity: resolving a package directory into canonical paths and
// SHA-256 digests, the registration receipt built from it, and the re-verification of a stored
// receipt against the disk before every later use. Messages:
//   resolve_provider_package: "Unable to inspect Capability Provider package locator {}: {}",
//     "Capability Provider packageRoot must resolve to a directory: {}",
//     "Unable to canonicalize Capability Provider packageRoot {}: {}",
//     "Capability Provider manifest must be a regular non-symlink file named {}: {}",
//     "Unable to canonicalize Capability Provider manifest {}: {}",
//     "Capability Provider entrypoint must be a regular non-symlink file: {}",
//     "Unable to canonicalize Capability Provider entrypoint {}: {}", plus the manifest's
//     read and validation messages and those below
//   ensure_inside_package_root: "Capability Provider {} must resolve inside canonical packageRoot."
//   sha256_file_hex: "Unable to open {} for hashing: {}", "Unable to hash {}: {}" (the reason
//     "not a regular file" for anything else, a FIFO included, which is never waited on)
//   the manifest, read once in a guarded read of at most 1048576 bytes that follows no final
//     link: "Unable to read Provider manifest {}: {}" when resolving, "Unable to open {} for
//     hashing: {}" when checking, with the guarded read's reason
//   provider_path_text: "Capability Provider path is not UTF-8: {}"
//   check_provider_identity details: "Registered package locator is missing: {}",
//     "Registered package locator cannot be resolved: {}: {}",
//     "Registered package locator now resolves to a different canonical package root.",
//     "Registered Provider manifest is missing or no longer a regular file: {}",
//     "Registered Provider manifest cannot be resolved: {}: {}",
//     "Registered Provider manifest resolves to a different canonical file.",
//     "Provider manifest content changed after registration.",
//     "Provider manifest now declares a different providerId.",
//     "Registered Provider executable is missing or no longer a regular file: {}",
//     "Registered Provider executable cannot be resolved: {}: {}",
//     "Registered Provider entrypoint resolves to a different canonical executable.",
//     "Provider executable content changed after registration."

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/veltane_capability_providers/manifest.hpp"
#include "norvane/veltane_capability_providers/registry_file.hpp"
#include "support/os/handle.hpp"

namespace veltane::providers {

inline constexpr std::string_view kIdentityRegistered = "registered";
inline constexpr std::string_view kIdentityMissing = "missing";
inline constexpr std::string_view kIdentityChanged = "identity_changed";

struct ResolvedProviderPackage {
  std::string locator;  // as the caller gave it
  std::string canonicalPackageRoot;
  std::string canonicalManifest;
  std::string canonicalExecutable;
  std::string manifestSHA256;
  std::string executableSHA256;
  ProviderManifest manifest;  // read from the canonical manifest path and validated
};

struct ProviderIdentityCheck {
  std::string_view status;            // one of the kIdentity* texts
  std::optional<std::string> detail;  // absent for "registered"
  bool installed = false;
  bool identityValid = false;
  // Observed on the disk during this check, as far as the check got.
  std::optional<std::string> canonicalPackageRoot;
  std::optional<std::string> canonicalExecutable;
  std::optional<std::string> manifestSHA256;
  std::optional<std::string> executableSHA256;
  std::optional<ProviderManifest> manifest;  // only for "registered"
  // Only for "registered": the entrypoint as it was opened and hashed, to start it from, so
  // that a file put in its place after the check is never run.
  std::shared_ptr<const os::Handle> executable;
};

std::expected<ResolvedProviderPackage, std::string> resolve_provider_package(const std::string& locator);

// `now` is the UTC timestamp text, taken once by the caller.
std::expected<RegistrationReceipt, std::string> build_registration_receipt(ResolvedProviderPackage package,
                                                                           std::string registration_origin,
                                                                           bool enabled, const std::string& now);

// A status other than "registered" is a verdict, not an error; the error means no verdict was
// reached (a path without UTF-8 form, a file that cannot be hashed, a manifest that no longer
// parses although its digest matched).
std::expected<ProviderIdentityCheck, std::string> check_provider_identity(const RegistrationReceipt& receipt);

// Streams the file through SHA-256 in 64 KiB blocks; 64 lower-case hexadecimal digits. Only a
// regular file is hashed, and opening it never blocks.
std::expected<std::string, std::string> sha256_file_hex(const std::string& path);

// `path` must lie strictly below `root` (both canonical), compared component by component.
std::expected<void, std::string> ensure_inside_package_root(const std::string& path, const std::string& root,
                                                            std::string_view label);

// Metadata read without following links names neither a directory nor a link.
bool is_regular_non_symlink_file(const std::string& path);

std::expected<std::string, std::string> provider_path_text(const std::string& path);

}  // namespace veltane::providers
