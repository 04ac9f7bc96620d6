#pragma once
// The registry methods of the Capability Provider namespace (get, list, register, reconcile,
// set_enabled, unregister) and the provider view that get and list answer, with the health
// check it runs when due. Each handler loads the registry afresh and saves it only where it
// changed it; every failure is one message. Messages, besides those of the registry file, the
// package identity and the parameter readers of invoke.hpp:
//   "{} params must be an object." (the full method name), "Unknown Capability Provider parameter: {}.",
//   "{} must be a non-empty absolute path.", "{} must be an absolute path.",
//   "{} must not contain . or .. path components.", "{} must not contain a NUL character.",
//   "registrationOrigin must be a non-empty string.",
//   "registrationOrigin must be veltane-management or provider-installer.",
//   "{} must be a boolean.", "{} is required.",
//   "Capability Provider {} is already registered; use explicit reconciliation for a new package identity.",
//   "Capability Provider reconciliation expected providerId {}, but manifest declares {}.",
//   "Capability Provider {} is not registered."

#include <expected>
#include <optional>
#include <string>

#include "norvane/veltane_capability_providers/registry_file.hpp"
#include "norvane/veltane_capability_providers/transport.hpp"
#include "support/json/value.hpp"

namespace veltane::providers {

using HandlerResult = std::expected<json::Value, std::string>;

HandlerResult providers_get(const std::string& state_dir, const std::optional<json::Value>& params);
HandlerResult providers_list(const std::string& state_dir, const std::optional<json::Value>& params);
HandlerResult providers_register(const std::string& state_dir, const std::optional<json::Value>& params);
HandlerResult providers_reconcile(const std::string& state_dir, const std::optional<json::Value>& params);
HandlerResult providers_set_enabled(const std::string& state_dir, const std::optional<json::Value>& params);
HandlerResult providers_unregister(const std::string& state_dir, const std::optional<json::Value>& params);

// Re-verifies the receipt, records the check (and the health check when one ran) in it, and
// builds its view with `now` as the one time of the request. An error means the identity check
// reached no verdict; the receipt is then unchanged.
HandlerResult provider_view(RegistrationReceipt& receipt, const std::string& now,
                            const ProviderInvocationLimits& limits = kProviderInvocationLimits);

}  // namespace veltane::providers
