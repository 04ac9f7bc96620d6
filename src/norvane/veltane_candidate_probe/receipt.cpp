#include "norvane/veltane_candidate_probe/receipt.hpp"

#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/json/reader.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/text/text.hpp"

namespace veltane::candidate_probe {


std::expected<CandidateProbeReceipt, std::string> read_candidate_receipt(const std::string& path) {
  using runtime_artifact::non_empty_string_param;
  const std::string shown = text::decode_lossy(path);
  auto bytes = os::read_guarded(path, kReceiptMaxBytes, os::FinalLink::Follow);
  if (!bytes) return std::unexpected("Unable to read candidate probe receipt " + shown + ": " + bytes.error().display());
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected("Unable to read candidate probe receipt " + shown + ": stream did not contain valid UTF-8");
  }
  auto parsed = json::parse(*bytes);
  if (!parsed) return std::unexpected("Invalid candidate probe receipt " + shown + ": " + parsed.error().text());
  if (!parsed->is_object()) return std::unexpected(std::string("Candidate probe receipt must be an object."));
  const json::Object& receipt = parsed->as_object();

  const json::Value* schema = receipt.find("schemaVersion");
  if (schema == nullptr || !schema->is_uint() || schema->as_uint() != 1) {
    return std::unexpected(std::string("Candidate probe receipt schemaVersion must be 1."));
  }
  CandidateProbeReceipt out;
  const json::Value* pid = receipt.find("pid");
  if (pid == nullptr || !pid->is_uint() || pid->as_uint() < 1 || pid->as_uint() > 4294967295u) {
    return std::unexpected(std::string("Candidate probe receipt pid must be positive."));
  }
  out.pid = pid->as_uint();
  const json::Value* port = receipt.find("port");
  if (port == nullptr || !port->is_uint() || port->as_uint() < 1 || port->as_uint() > 65535) {
    return std::unexpected(std::string("Candidate probe receipt port must be valid."));
  }
  out.port = static_cast<std::uint16_t>(port->as_uint());
  for (auto [key, field] : {std::pair{"token", &out.token}, std::pair{"host", &out.host},
                            std::pair{"version", &out.version}, std::pair{"commit", &out.commit}}) {
    auto value = non_empty_string_param(receipt, key);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return out;
}

}  // namespace veltane::candidate_probe
