/*
 * Prepares what a candidate Runtime needs before it starts. A fresh probe id gives the lease
 * directory its name, create_probe_directory builds that directory below a shared parent it has
 * checked first, and candidate_environment points the Runtime at the paths inside it. The only
 * state shared between probes of one process is an atomic counter. Failures come back as complete
 * messages, not as exceptions or error codes.
 */
#include <atomic>
#include <charconv>

#include "norvane/veltane_candidate_probe/lease.hpp"
#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/random.hpp"
#include "support/text/text.hpp"

namespace veltane::candidate_probe {

namespace {

static_assert(kOwnerTokenPrefix.size() == 16);

// Keeps ids apart when one process makes two within the same clock reading.
std::atomic<std::uint64_t> probe_counter{0};

std::string hex(std::uint64_t value) {
  // A 64-bit value has at most 16 hexadecimal digits, so to_chars cannot run out of room. It
  // writes no terminator, which is why the string is built from the end pointer.
  char buffer[17];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  return std::string(buffer, end);
}

std::string directory_failure(const std::string& path, const std::string& reason) {
  return "Unable to create candidate probe directory " + text::decode_lossy(path) + ": " + reason;
}

// An entry that already exists is a failure here, unlike for the shared parent, so a lease never
// takes over a directory it did not make.
std::expected<void, std::string> make_private(const std::string& path) {
  if (auto made = os::create_directory(path, true); !made) return std::unexpected(directory_failure(path, made.error().display()));
  return {};
}

}  // namespace

std::string new_probe_id() {
  const std::uint64_t counter = probe_counter.fetch_add(1);
  // Process 255 with counter 10 gives "probe-ff-a-" followed by the time; digits are not padded,
  // and the hyphens keep the parts distinct.
  return "probe-" + hex(os::current_process_id()) + "-" + hex(counter) + "-" + hex(os::unix_time_nanos());
}

std::expected<std::string, std::string> lease_directory_path(std::string_view probe_id) {
  std::string temp = os::temp_dir();
  // A relative temporary directory means one below the current directory, as it does for every
  // program that makes its temporary files there; the Runtime starts in its own root, so the
  // place is resolved now and handed on in full.
  if (!os::path::is_absolute(temp)) {
    auto cwd = os::current_dir();
    if (!cwd) {
      const std::string relative = os::path::join(os::path::join(temp, kLeaseParentName), probe_id);
      return std::unexpected(directory_failure(relative, cwd.error().display()));
    }
    // With "tmp" and the current directory "/work", the lease lies below "/work/tmp".
    temp = os::path::join(*cwd, temp);
  }
  return os::path::join(os::path::join(temp, kLeaseParentName), probe_id);
}

std::expected<void, std::string> create_probe_directory(const std::string& lease_directory) {
  const std::string parent = os::path::parent(lease_directory).value_or(std::string());
  if (auto grand = os::path::parent(parent); grand && !grand->empty()) {
    if (auto made = os::create_directory_all(*grand); !made) {
      return std::unexpected(directory_failure(*grand, made.error().display()));
    }
  }
  // Another probe may have made the parent already, so AlreadyExists is accepted; the checks that
  // follow then decide whether that entry can be used.
  if (auto made = os::create_directory(parent, true); !made && made.error().kind != os::ErrorKind::AlreadyExists) {
    return std::unexpected(directory_failure(parent, made.error().display()));
  }
  // Looks at the entry itself without following a link, so a link to a directory is refused. This
  // and the owner check come before any change of permissions.
  auto meta = os::symlink_metadata(parent);
  if (!meta) return std::unexpected(directory_failure(parent, meta.error().display()));
  if (meta->is_symlink || !meta->is_dir) {
    return std::unexpected(directory_failure(parent, "not a directory of its own (a link or another entry)"));
  }
  auto access = os::entry_access(parent);
  if (!access) return std::unexpected(directory_failure(parent, access.error().display()));
  if (!access->owned_by_current_user) return std::unexpected(directory_failure(parent, "owned by another user"));
  // Ours, but open to others (made under a loose umask by an older version, say, or by hand):
  // every lease passes through it, so it is made owner only before one is placed there.
  // Windows reports no permission bits, so there it always gets the owner-only list.
  if ((access->permissions & 077) != 0) {
    // Mode 0755 masked with 077 leaves 055, so such a parent is tightened; 0700 leaves 0 and is
    // kept as it is.
    if (auto tightened = os::restrict_directory_to_owner(parent); !tightened) {
      return std::unexpected(directory_failure(parent, tightened.error().display()));
    }
  }

  if (auto made = make_private(lease_directory); !made) return made;
  if (auto made = make_private(os::path::join(lease_directory, "config")); !made) return made;
  return make_private(os::path::join(lease_directory, "state"));
}

std::expected<os::Handle, std::string> create_probe_log(const std::string& path) {
  auto file = os::create_exclusive(path);
  if (!file) {
    return std::unexpected("Unable to create candidate probe log " + text::decode_lossy(path) + ": " +
                           file.error().display());
  }
  return std::move(*file);
}

std::expected<std::string, std::string> new_owner_token() {
  // Sixteen bytes become 32 hexadecimal digits, so the whole token has 48 characters.
  auto bytes = os::random_bytes(16);
  if (!bytes) return std::unexpected("Unable to create candidate probe owner token: " + bytes.error().display());
  return std::string(kOwnerTokenPrefix) + runtime_artifact::hex_lower(*bytes);
}

std::vector<os::EnvVar> candidate_environment(const std::string& lease_directory, std::string_view probe_id,
                                              std::string_view owner_token, std::uint64_t ttl_seconds) {
  // VELTANE_CANDIDATE_PROBE_TOKEN carries the public probe id; the secret travels in
  // VELTANE_OAUTH_OWNER_TOKEN. Port 0 asks the system for any free port, so the real one is known
  // only after the Runtime has started.
  const std::vector<os::EnvVar> set = {
      {"VELTANE_ALLOW_PRODUCT_PATH_OVERRIDES", "1"},
      {"VELTANE_CANDIDATE_PROBE", "1"},
      {"VELTANE_CANDIDATE_PROBE_RECEIPT", os::path::join(lease_directory, "receipt.json")},
      {"VELTANE_CANDIDATE_PROBE_TOKEN", std::string(probe_id)},
      {"VELTANE_CANDIDATE_PROBE_TTL_SECONDS", std::to_string(ttl_seconds)},
      {"VELTANE_CONFIG_DIR", os::path::join(lease_directory, "config")},
      {"VELTANE_STATE_DIR", os::path::join(lease_directory, "state")},
      {"VELTANE_OAUTH_OWNER_TOKEN", std::string(owner_token)},
      {"VELTANE_OAUTH_OWNER_NAME", "Candidate Probe"},
      {"VELTANE_SHELL_ENABLED", "0"},
      {"VELTANE_LOG_LEVEL", "silent"},
      {"VELTANE_LOG_REQUESTS", "0"},
      {"VELTANE_LOG_TOOL_CALLS", "0"},
      {"HOST", "127.0.0.1"},
      {"PORT", "0"},
      {"VELTANE_PUBLIC_BASE_URL", "http://127.0.0.1:0"},
  };
  return os::adjusted_environment(os::environment(), {"VELTANE_RUNTIME_VERSION", "VELTANE_RUNTIME_COMMIT"}, set);
}

}  // namespace veltane::candidate_probe
