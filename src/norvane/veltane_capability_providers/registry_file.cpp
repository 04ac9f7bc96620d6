/*
 * Turns the registry into JSON text and back, and keeps it on disk as one file that is replaced
 * whole. A load passes through a size-limited read, UTF-8 validation, record parsing, the version
 * comparison and the per-entry checks, and the first failure ends it with a message. A save writes
 * the complete text to a temporary file beside the target, syncs it and renames it into place, so
 * a failed write or sync leaves the previous registry as it was. The entry checks belong to the
 * load; a save writes the record it is given. Concurrent saves share only a counter for their
 * temporary names, and nothing merges their contents, so the last rename wins.
 */
#include "norvane/veltane_capability_providers/registry_file.hpp"

#include <atomic>
#include <chrono>
#include <utility>

#include "norvane/veltane_capability_providers/manifest.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::providers {

namespace {

// With 20 attempts there are at most 19 pauses, so a blocked rename adds up to 19 * 25 = 475 ms of
// waiting to a save.
constexpr int kRenameAttempts = 20;
constexpr std::chrono::milliseconds kRenameRetryDelay{25};

// Temporary names of concurrent saves stay apart by process id and this counter.
std::atomic<std::uint64_t> g_save_counter{0};

// Uppercase hex is refused, so a digest has exactly one accepted spelling.
bool is_lowercase_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The entrypoint rule's absolute forms (drive and separator, two separators), and on POSIX also
// a path from the root, which is what every canonical path there looks like.
bool is_absolute_receipt_path(std::string_view path) {
  return is_absolute_provider_path(path) || os::path::is_absolute(path);
}

// Returns the first failure, in the order key, id match, paths, digests, display texts. The order
// decides which message a receipt with several faults gets, and the tests pin it.
std::expected<void, std::string> check_entry(const std::string& key, const RegistrationReceipt& receipt) {
  if (auto r = check_provider_identifier(key, "registry provider key"); !r) return r;
  // The key has passed the identifier rule by now, so equality carries that rule over to
  // providerId, which gets no check of its own.
  if (key != receipt.providerId) {
    return std::unexpected("Capability Provider registry key " + key + " does not match receipt providerId " +
                           receipt.providerId + ".");
  }
  // The pairs point into the receipt instead of copying its strings; the array order is the order
  // in which faults are reported.
  const std::pair<std::string_view, const std::string*> paths[] = {
      {"registeredPackagePath", &receipt.registeredPackagePath},
      {"canonicalPackageRoot", &receipt.canonicalPackageRoot},
      {"canonicalManifest", &receipt.canonicalManifest},
      {"canonicalExecutable", &receipt.canonicalExecutable},
  };
  for (const auto& [name, value] : paths) {
    if (!is_absolute_receipt_path(*value)) {
      return std::unexpected("Capability Provider receipt " + std::string(name) + " must be absolute.");
    }
  }
  const std::pair<std::string_view, const std::string*> digests[] = {
      {"manifestSHA256", &receipt.manifestSHA256},
      {"executableSHA256", &receipt.executableSHA256},
  };
  for (const auto& [name, value] : digests) {
    if (!is_lowercase_digest(*value)) {
      return std::unexpected(std::string(name) + " must be a lowercase 64-character SHA-256 digest.");
    }
  }
  if (auto r = check_display_text(receipt.registeredAt, "registeredAt"); !r) return r;
  if (auto r = check_display_text(receipt.registrationOrigin, "registrationOrigin"); !r) return r;
  if (auto r = check_display_text(receipt.lastIdentityCheck, "lastIdentityCheck"); !r) return r;
  // An absent value passes, but a present one is held to the same rule as the other texts, so a
  // blank string fails where null does not.
  if (receipt.lastHealthCheck) {
    if (auto r = check_display_text(*receipt.lastHealthCheck, "lastHealthCheck"); !r) return r;
  }
  return {};
}

}  // namespace

// Checks only the record's shape: a text with version 2 or a relative path parses here and is
// turned down later by the load.
std::expected<RegistryFile, std::string> parse_provider_registry(std::string_view text) {
  auto registry = json::read_record<RegistryFile>(text);
  if (!registry) return std::unexpected(registry.error().text());
  return std::move(*registry);
}

std::string provider_registry_text(const RegistryFile& registry) {
  std::string out = json::to_pretty_record(registry);
  out += '\n';
  return out;
}

std::expected<RegistryFile, std::string> load_provider_registry(const std::string& state_dir) {
  const std::string path = os::path::join(state_dir, kRegistryFileName);
  // A path may hold bytes that are not UTF-8. The lossy copy is for messages only; the file is
  // opened by the original bytes.
  const std::string shown = text::decode_lossy(path);
  auto bytes = os::read_guarded(path, kRegistryMaxBytes, os::FinalLink::Follow);
  if (!bytes) {
    // Only absence counts as an empty registry. Any other read error is reported, so a caller does
    // not take an unreadable registry for an empty one and save over it.
    if (bytes.error().not_found()) return RegistryFile{};
    return std::unexpected("Unable to read " + shown + ": " + bytes.error().display());
  }
  // Done before parsing, so bad bytes are reported as a read failure and not as a JSON error with
  // a position.
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected("Unable to read " + shown + ": stream did not contain valid UTF-8");
  }
  auto registry = parse_provider_registry(*bytes);
  if (!registry) return std::unexpected("Invalid Capability Provider registry " + shown + ": " + registry.error());
  // Comes after the parse, so a file of another version gets this message only if it still reads
  // as the current record.
  if (registry->version != kRegistryVersion) {
    return std::unexpected("Unsupported Capability Provider registry version in " + shown + ".");
  }
  // The map is walked in ascending key order, so with several bad entries the lowest key is
  // reported, wherever it stands in the file.
  for (const auto& [key, receipt] : registry->providers) {
    if (auto r = check_entry(key, receipt); !r) return std::unexpected(std::move(r.error()));
  }
  return registry;
}

std::expected<void, std::string> save_provider_registry(const std::string& state_dir, const RegistryFile& registry) {
  if (auto made = os::create_directory_all(state_dir); !made) {
    return std::unexpected("Unable to create Capability Provider state directory " + text::decode_lossy(state_dir) +
                           ": " + made.error().display());
  }
  const std::string target = os::path::join(state_dir, kRegistryFileName);
  // This local does not hide the namespace in the `text::decode_lossy` calls below, because a name
  // before `::` is looked up among namespaces and types only.
  const std::string text = provider_registry_text(registry);

  // The number is used up even if the save fails later, so no two saves of one process get the
  // same one.
  const std::uint64_t counter = g_save_counter.fetch_add(1);
  // The temporary file sits in the state directory itself because a rename cannot replace a file
  // across file systems.
  const std::string temporary = os::path::join(state_dir, "." + std::string(kRegistryFileName) + "." +
                                                              std::to_string(os::current_process_id()) + "." +
                                                              std::to_string(counter) + ".tmp");
  const std::string shown_temporary = text::decode_lossy(temporary);

  auto file = os::create_exclusive(temporary);
  if (!file) {
    // The name belongs to this process and this save, so whatever holds it is a leftover.
    (void)os::remove_file(temporary);
    return std::unexpected("Unable to create temporary Provider registry " + shown_temporary + ": " +
                           file.error().display());
  }
  // Failures from here on are collected instead of returned at once, so that each path goes
  // through the close and the removal below.
  std::string failure;
  if (auto written = os::write_all(*file, text); !written) {
    failure = "Unable to write temporary Provider registry " + shown_temporary + ": " + written.error().display();
  } else if (auto synced = os::sync(*file); !synced) {
    // The contents must reach the disk before the rename; otherwise a crash could leave the
    // registry's name on an incomplete file.
    failure = "Unable to sync temporary Provider registry " + shown_temporary + ": " + synced.error().display();
  } else {
    // The file stays open across the rename, as the platforms that lock open files require
    // the sharing flags for.
    auto renamed = rename_with_retry([&] { return os::rename_replace(temporary, target); },
                                     [](std::chrono::milliseconds delay) { os::sleep_for(delay); });
    if (!renamed) {
      failure = "Unable to atomically replace " + text::decode_lossy(target) + ": " + renamed.error().display();
    }
  }
  *file = os::Handle();  // closed after the rename, whether it succeeded or not
  // Runs after the handle is closed, since some platforms refuse to delete an open file. The
  // removal's own result is dropped so that the first failure is the one reported.
  if (!failure.empty()) {
    (void)os::remove_file(temporary);
    return std::unexpected(std::move(failure));
  }
  return {};
}

// The rename and the pause are passed in as callables, which lets a test count them without
// touching a file or sleeping.
std::expected<void, os::Error> rename_with_retry(const std::function<std::expected<void, os::Error>()>& attempt,
                                                 const std::function<void(std::chrono::milliseconds)>& wait) {
  for (int made = 1;; ++made) {
    auto renamed = attempt();
    // The limit is tested before the wait, so the last attempt returns without a pause. Two
    // transient failures followed by a success make three attempts and two waits.
    if (renamed || made == kRenameAttempts || !os::is_transient_replace_error(renamed.error())) return renamed;
    wait(kRenameRetryDelay);
  }
}

json::Value registration_receipt_to_json(const RegistrationReceipt& receipt) { return json::record_to_value(receipt); }

}  // namespace veltane::providers
