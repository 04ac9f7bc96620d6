#include "norvane/veltane_capability_providers/invoke.hpp"

#include <algorithm>
#include <utility>

#include "norvane/veltane_capability_providers/identity.hpp"
#include "norvane/veltane_capability_providers/manifest.hpp"
#include "norvane/veltane_capability_providers/registry_file.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/json/fields.hpp"
#include "support/json/writer.hpp"
#include "support/text/text.hpp"

namespace veltane::providers {

namespace {

ProviderError invalid_request(std::string message) {
  return provider_error("capability_provider_invalid_request", std::move(message));
}

ProviderError registry_failed(std::string message) {
  return provider_error("capability_provider_registry_failed", std::move(message));
}

json::Object provider_details(std::string_view provider_id) { return json::Object{{"providerId", provider_id}}; }

// The state is the identity verdict when that is what refused the call, or "disabled" when the
// verdict was good.
json::Object state_details(std::string_view provider_id, std::string_view state) {
  return json::Object{{"providerId", provider_id}, {"state", state}};
}

// Holds values that have passed their checks: the strings are trimmed, non-empty and bounded, and
// params is an object.
struct InvokeParams {
  std::string provider_id;
  std::string request_id;
  std::string method;
  json::Value params;
};

// The order decides which message a request with several mistakes gets: unknown keys first, then
// providerId, requestId, method and params.
std::expected<InvokeParams, std::string> read_invoke_params(const std::optional<json::Value>& params) {
  auto object = json::fields::require_object_params(params, kInvokeMethod);
  if (!object) return std::unexpected(std::move(object.error()));
  // The first star opens the expected, the second follows what it holds, so the members are read
  // without copying the object.
  const json::Object& members = **object;
  if (auto allowed = check_allowed_params(members, {"method", "params", "providerId", "requestId"}); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto provider_id = provider_id_param(members);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  auto request_id = bounded_string_param(members, "requestId", kRequestIdMaxBytes);
  if (!request_id) return std::unexpected(std::move(request_id.error()));
  auto method = bounded_string_param(members, "method", kMethodMaxBytes);
  if (!method) return std::unexpected(std::move(method.error()));
  if (contains_control_character(*method)) {
    return std::unexpected(std::string("Provider method must not contain control characters."));
  }
  // An absent params member is sent as {}, while one that is present but of another type, such as
  // [], is refused.
  json::Value provider_params{json::Object{}};
  if (const json::Value* given = members.find("params")) {
    if (!given->is_object()) return std::unexpected(std::string("Provider params must be an object."));
    provider_params = *given;
  }
  return InvokeParams{std::move(*provider_id), std::move(*request_id), std::move(*method), std::move(provider_params)};
}

}  // namespace

// An absent member, a value that is not a string and a blank string all leave the view empty and
// share one message. The limit applies after trimming and counts bytes: with a limit of 200, 200
// bytes surrounded by spaces pass and 201 do not.
std::expected<std::string, std::string> bounded_string_param(const json::Object& params, std::string_view name,
                                                             std::size_t limit) {
  const json::Value* value = params.find(name);
  std::string_view trimmed;
  if (value && value->is_string()) trimmed = text::trim_white_space(value->as_string());
  if (trimmed.empty()) return std::unexpected(std::string(name) + " must be a non-empty string.");
  if (trimmed.size() > limit) {
    return std::unexpected(std::string(name) + " must be at most " + std::to_string(limit) + " bytes.");
  }
  return std::string(trimmed);
}

// Takes no limit because the identifier rule already caps the length at 128. The rule runs on the
// trimmed text, so " org.example.demo " is accepted and returned without its spaces.
std::expected<std::string, std::string> provider_id_param(const json::Object& params) {
  const json::Value* value = params.find("providerId");
  std::string_view trimmed;
  if (value && value->is_string()) trimmed = text::trim_white_space(value->as_string());
  if (trimmed.empty()) return std::unexpected(std::string("providerId must be a non-empty string."));
  if (auto valid = check_provider_identifier(trimmed, "providerId"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::string(trimmed);
}

std::expected<void, std::string> check_allowed_params(const json::Object& params,
                                                      std::initializer_list<std::string_view> allowed) {
  // The object keeps its members in ascending byte order of their keys.
  for (const auto& [key, value] : params) {
    // Stops at the first stranger in key order, so {"zeta":1,"alpha":1} names alpha however the
    // request was written.
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      return std::unexpected("Unknown Capability Provider parameter: " + key + ".");
    }
  }
  return {};
}

bool contains_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // keeps ordinary non-ASCII text from being refused.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    if (byte == 0xC2 && i + 1 < text.size()) {
      // The second byte has to be looked at: C2 85 is the control U+0085, while C2 A0 is a
      // no-break space and passes.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::expected<json::Value, ProviderError> providers_invoke(const std::string& state_dir,
                                                           const std::optional<json::Value>& params,
                                                           const ProviderInvocationLimits& limits) {
  auto request = read_invoke_params(params);
  if (!request) return std::unexpected(invalid_request(std::move(request.error())));

  auto registry = load_provider_registry(state_dir);
  if (!registry) return std::unexpected(registry_failed(std::move(registry.error())));
  const std::string now = jobs::utc_timestamp_text();

  auto found = registry->providers.find(request->provider_id);
  if (found == registry->providers.end()) {
    return std::unexpected(provider_error("capability_provider_not_registered",
                                          "Capability Provider " + request->provider_id + " is not registered.",
                                          provider_details(request->provider_id)));
  }
  RegistrationReceipt& receipt = found->second;
  auto identity = check_provider_identity(receipt);
  if (!identity) {
    return std::unexpected(provider_error("capability_provider_identity_check_failed", std::move(identity.error()),
                                          provider_details(request->provider_id)));
  }

  // The check is recorded whatever its verdict, before anything is started.
  receipt.lastIdentityCheck = now;
  if (auto saved = save_provider_registry(state_dir, *registry); !saved) {
    return std::unexpected(registry_failed(std::move(saved.error())));
  }

  if (identity->status != kIdentityRegistered) {
    const std::string code = identity->status == kIdentityMissing ? "capability_provider_missing"
                                                                  : "capability_provider_identity_changed";
    return std::unexpected(provider_error(code, identity->detail.value_or(std::string()),
                                          state_details(request->provider_id, identity->status)));
  }
  if (!receipt.enabled) {
    return std::unexpected(provider_error("capability_provider_disabled",
                                          "Capability Provider " + request->provider_id +
                                              " is disabled for Agent routing.",
                                          state_details(request->provider_id, "disabled")));
  }

  const ProviderManifest& manifest = *identity->manifest;
  json::Object wire{{"method", request->method},
                    {"params", std::move(request->params)},
                    {"protocol", manifest.protocol},
                    {"requestId", request->request_id}};
  std::string line = json::to_compact(json::Value(std::move(wire)));
  if (line.size() > limits.request_bytes) {
    return std::unexpected(provider_error("capability_provider_request_too_large",
                                          "Provider request exceeds the Veltane size limit.",
                                          json::Object{{"maxBytes", static_cast<std::uint64_t>(limits.request_bytes)}}));
  }
  line.push_back('\n');
  return run_provider_process(receipt, manifest, *identity->executable, request->request_id, std::move(line), limits);
}

}  // namespace veltane::providers
