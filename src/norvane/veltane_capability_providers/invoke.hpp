#pragma once
// `veltane.providers.invoke`: checks its parameters, re-verifies the registered provider's
// package and records that check, refuses a provider that is not verified or is disabled, then
// runs the provider with one request and answers with its response object. Also the parameter
// readers that the registry methods share. Codes and messages (details in brackets):
//   capability_provider_invalid_request  "veltane.providers.invoke params must be an object.",
//       "Unknown Capability Provider parameter: {}.", "{} must be a non-empty string.", the
//       identifier rule's messages for providerId, "{} must be at most {} bytes.",
//       "Provider method must not contain control characters.", "Provider params must be an object." []
//   capability_provider_registry_failed  the registry load's or save's message []
//   capability_provider_not_registered   "Capability Provider {} is not registered." [providerId]
//   capability_provider_identity_check_failed  the identity check's error [providerId]
//   capability_provider_missing, capability_provider_identity_changed  the check's detail [providerId, state]
//   capability_provider_disabled         "Capability Provider {} is disabled for Agent routing." [providerId, state]
//   capability_provider_request_too_large "Provider request exceeds the Veltane size limit." [maxBytes]
//   and every code of the transport.

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/veltane_capability_providers/provider_error.hpp"
#include "norvane/veltane_capability_providers/transport.hpp"
#include "support/json/value.hpp"

namespace veltane::providers {

inline constexpr std::string_view kInvokeMethod = "veltane.providers.invoke";
inline constexpr std::size_t kRequestIdMaxBytes = 200;
inline constexpr std::size_t kMethodMaxBytes = 256;

// The trimmed providerId: "{} must be a non-empty string.", then the identifier rule.
std::expected<std::string, std::string> provider_id_param(const json::Object& params);
// The trimmed member, at most `limit` bytes: "{} must be a non-empty string.", "{} must be at
// most {} bytes.".
std::expected<std::string, std::string> bounded_string_param(const json::Object& params, std::string_view name,
                                                             std::size_t limit);
// The first key in ascending byte order that is not allowed:
// "Unknown Capability Provider parameter: {}.".
std::expected<void, std::string> check_allowed_params(const json::Object& params,
                                                      std::initializer_list<std::string_view> allowed);
// U+0000 to U+001F and U+007F to U+009F.
bool contains_control_character(std::string_view text);

// `limits` is the production constant; tests pass smaller ones.
std::expected<json::Value, ProviderError> providers_invoke(
    const std::string& state_dir, const std::optional<json::Value>& params,
    const ProviderInvocationLimits& limits = kProviderInvocationLimits);

}  // namespace veltane::providers
