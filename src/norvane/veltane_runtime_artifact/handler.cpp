/*
 * Answers a digest request by checking the params, hashing the directory they name and returning
 * the algorithm tag, entry count and hash as one JSON object. The first step that fails supplies
 * the error text unchanged.
 */
#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/json/fields.hpp"
#include "support/os/path.hpp"

namespace veltane::runtime_artifact {

std::expected<json::Value, std::string> handle_runtime_artifact_digest(const std::optional<json::Value>& params) {
  auto object = json::fields::require_object_params(params, "veltane.runtime_artifact.digest");
  if (!object) return std::unexpected(object.error());
  auto root = non_empty_string_param(**object, "runtimeRoot");
  if (!root) return std::unexpected(root.error());
  // Tests the trimmed text. A relative path would depend on the process's working directory.
  if (!os::path::is_absolute(*root)) return std::unexpected(std::string("runtimeRoot must be an absolute path."));
  auto digest = digest_runtime_artifact(*root);
  if (!digest) return std::unexpected(digest.error());
  return json::Value(json::Object{{"algorithm", kAlgorithm},
                                  {"entryCount", digest->entry_count},
                                  {"sha256", digest->sha256}});
}

}  // namespace veltane::runtime_artifact
