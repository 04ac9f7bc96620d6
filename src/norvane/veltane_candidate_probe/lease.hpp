#pragma once
// The probe's lease: its id, its private directory under the system temporary directory, its
// log, the owner token and the environment the Runtime is started with. Messages: the "lease
// and start" group listed in candidate_probe.hpp.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "support/os/handle.hpp"
#include "support/os/environment.hpp"

namespace veltane::candidate_probe {

inline constexpr std::string_view kLeaseParentName = "veltane-candidate-probes";
// Sixteen characters, the same for every probe; the rest of the owner token is random.
inline constexpr std::string_view kOwnerTokenPrefix = "veltane-owner-v1";

// "probe-{pid}-{counter}-{nanos}" in lower-case hexadecimal; unique within and across processes.
std::string new_probe_id();
// The system temporary directory joined with kLeaseParentName and the probe id, always absolute:
// a relative temporary directory is taken below the current directory. Failure (the current
// directory unknown): "Unable to create candidate probe directory {}: {}".
std::expected<std::string, std::string> lease_directory_path(std::string_view probe_id);
// The lease directory (mode 0700) and its config and state. The shared parent is created
// private when missing, made owner only when it is ours but open to others, and refused when it
// is a link or belongs to another user, since the lease directory's name is public and another
// user could otherwise place it or look into it.
std::expected<void, std::string> create_probe_directory(const std::string& lease_directory);
// probe.log, created exclusively.
std::expected<os::Handle, std::string> create_probe_log(const std::string& path);
// The owner token: kOwnerTokenPrefix and 32 hexadecimal digits from the system's random source.
std::expected<std::string, std::string> new_owner_token();

// The environment given to the Runtime: this process's own, adjusted.
std::vector<os::EnvVar> candidate_environment(const std::string& lease_directory, std::string_view probe_id,
                                              std::string_view owner_token, std::uint64_t ttl_seconds);

}  // namespace veltane::candidate_probe
