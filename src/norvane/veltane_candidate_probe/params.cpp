/*
 * Validates the request one field at a time and stops at the first failure, so a request with
 * several bad fields reports only the earliest. The shared readers turn each field into a value or
 * a message, and that message goes back unchanged. Values are moved into the result as they pass,
 * and the result is returned only once the timeout has passed too.
 */
#include "norvane/veltane_candidate_probe/params.hpp"
#include "support/json/fields.hpp"
#include "support/os/path.hpp"

namespace veltane::candidate_probe {

std::expected<std::uint64_t, std::string> probe_timeout_seconds(const json::Object& params) {
  const json::Value* value = params.find("timeoutSeconds");
  // A missing field and an explicit null both give the default of 90 seconds.
  if (value == nullptr || value->is_null()) return kDefaultTimeoutSeconds;
  // The type test comes first, so the number is read only from an unsigned integer: 180 passes,
  // while 181, 0, -5 and 90.0 all get the range message.
  if (value->is_uint() && value->as_uint() >= 1 && value->as_uint() <= kMaxTimeoutSeconds) return value->as_uint();
  return std::unexpected("timeoutSeconds must be an integer from 1 to " + std::to_string(kMaxTimeoutSeconds) + ".");
}

std::expected<ProbeParams, std::string> parse_probe_params(const std::optional<json::Value>& params) {
  using runtime_artifact::non_empty_string_param;
  auto object = json::fields::require_object_params(params, "veltane.candidate_probe.run");
  if (!object) return std::unexpected(object.error());
  const json::Object& p = **object;
  ProbeParams out;
  auto root = non_empty_string_param(p, "runtimeRoot");
  if (!root) return std::unexpected(root.error());
  if (!os::path::is_absolute(*root)) return std::unexpected(std::string("runtimeRoot must be an absolute path."));
  // The root becomes the candidate's paths and working directory, which a NUL would end early.
  if (root->find('\0') != std::string::npos) {
    return std::unexpected(std::string("runtimeRoot must not contain a NUL character."));
  }
  // Moved only after both path checks, which still read it.
  out.runtime_root = std::move(*root);
  auto version = non_empty_string_param(p, "version");
  if (!version) return std::unexpected(version.error());
  out.identity.version = std::move(*version);
  auto commit = non_empty_string_param(p, "commit");
  if (!commit) return std::unexpected(commit.error());
  out.identity.commit = std::move(*commit);
  auto build = runtime_artifact::positive_integer_field(p, "buildNumber");
  if (!build) return std::unexpected(build.error());
  out.identity.build_number = *build;
  auto digest = runtime_artifact::sha256_hex_param(p, "artifactDigest");
  if (!digest) return std::unexpected(digest.error());
  out.identity.artifact_digest = std::move(*digest);
  auto timeout = probe_timeout_seconds(p);
  if (!timeout) return std::unexpected(timeout.error());
  out.timeout_seconds = *timeout;
  return out;
}

}  // namespace veltane::candidate_probe
