#pragma once
// The durable list of registered Capability Providers, `capability-provider-registry.json` in
// the state directory: the receipt and file records, the load with its per-entry checks and the
// save through a temporary file and a rename. Messages:
//   load: "Unable to read {}: {}", "Invalid Capability Provider registry {}: {}",
//     "Unsupported Capability Provider registry version in {}.", the identifier rule's messages
//     with "registry provider key", "Capability Provider registry key {} does not match receipt providerId {}.",
//     "Capability Provider receipt {} must be absolute.",
//     "{} must be a lowercase 64-character SHA-256 digest.", the display-text rule's message
//   save: "Unable to create Capability Provider state directory {}: {}",
//     "Unable to create temporary Provider registry {}: {}",
//     "Unable to write temporary Provider registry {}: {}",
//     "Unable to sync temporary Provider registry {}: {}", "Unable to atomically replace {}: {}"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "support/json/record.hpp"
#include "support/json/value.hpp"
#include "support/os/error.hpp"

namespace veltane::providers {

inline constexpr std::string_view kRegistryFileName = "capability-provider-registry.json";
inline constexpr std::uint64_t kRegistryVersion = 1;
// The largest registry read: room for many thousands of receipts.
inline constexpr std::uint64_t kRegistryMaxBytes = 64 * 1024 * 1024;

struct RegistrationReceipt {
  std::string providerId;
  std::string registeredPackagePath;
  std::string canonicalPackageRoot;
  std::string canonicalManifest;
  std::string canonicalExecutable;
  std::string manifestSHA256;
  std::string executableSHA256;
  std::string registeredAt;
  std::string registrationOrigin;
  std::string lastIdentityCheck;
  std::optional<std::string> lastHealthCheck;
  bool enabled = false;

  static constexpr std::string_view kRecordName = "RegistrationReceipt";
  static constexpr auto record_fields() {
    using R = RegistrationReceipt;
    return std::tuple{json::required_field("providerId", &R::providerId),
                      json::required_field("registeredPackagePath", &R::registeredPackagePath),
                      json::required_field("canonicalPackageRoot", &R::canonicalPackageRoot),
                      json::required_field("canonicalManifest", &R::canonicalManifest),
                      json::required_field("canonicalExecutable", &R::canonicalExecutable),
                      json::required_field("manifestSHA256", &R::manifestSHA256),
                      json::required_field("executableSHA256", &R::executableSHA256),
                      json::required_field("registeredAt", &R::registeredAt),
                      json::required_field("registrationOrigin", &R::registrationOrigin),
                      json::required_field("lastIdentityCheck", &R::lastIdentityCheck),
                      json::optional_field("lastHealthCheck", &R::lastHealthCheck),
                      json::required_field("enabled", &R::enabled)};
  }
};

struct RegistryFile {
  std::uint64_t version = kRegistryVersion;
  std::map<std::string, RegistrationReceipt> providers;  // ascending byte order of keys

  static constexpr std::string_view kRecordName = "RegistryFile";
  static constexpr auto record_fields() {
    return std::tuple{json::required_field("version", &RegistryFile::version),
                      json::required_field("providers", &RegistryFile::providers)};
  }
};

// The text as one registry record; the error is the reader's message with its position.
std::expected<RegistryFile, std::string> parse_provider_registry(std::string_view text);
// The exact file text a save writes: pretty JSON, receipts' members in declaration order,
// one final line feed.
std::string provider_registry_text(const RegistryFile& registry);

// A missing file (or state directory) is the empty registry; nothing is created.
std::expected<RegistryFile, std::string> load_provider_registry(const std::string& state_dir);
std::expected<void, std::string> save_provider_registry(const std::string& state_dir, const RegistryFile& registry);

// The rename step of a save: up to 20 attempts, 25 ms apart, while an attempt fails with a
// transient access error; no wait before the first attempt or after the last. The error is that
// of the last attempt.
std::expected<void, os::Error> rename_with_retry(const std::function<std::expected<void, os::Error>()>& attempt,
                                                 const std::function<void(std::chrono::milliseconds)>& wait);

// The receipt with all 12 members, `lastHealthCheck` null when absent.
json::Value registration_receipt_to_json(const RegistrationReceipt& receipt);

}  // namespace veltane::providers
