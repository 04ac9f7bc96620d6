#include "norvane/veltane_capability_providers/handlers.hpp"

#include <initializer_list>
#include <string_view>
#include <utility>

#include "norvane/veltane_capability_providers/identity.hpp"
#include "norvane/veltane_capability_providers/invoke.hpp"
#include "norvane/veltane_capability_providers/manifest.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/json/fields.hpp"
#include "support/json/writer.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::providers {

namespace {

// These texts serve both as the status in a health record and as the state of the whole view when
// a check ran.
constexpr std::string_view kStatusHealthy = "healthy";
constexpr std::string_view kStatusUnhealthy = "unhealthy";
constexpr std::string_view kStatusProtocolMismatch = "protocol_mismatch";

// Turns an absent text into JSON null, so the key stays in the view and a reader can tell "not
// observed" from a missing field.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The common rules: an object, then only allowed keys (the first other one in byte order).
std::expected<const json::Object*, std::string> common_params(const std::optional<json::Value>& params,
                                                              std::string_view method,
                                                              std::initializer_list<std::string_view> allowed) {
  // The result is a plain pointer that gives the caller no ownership; the handlers use it only
  // while their params argument is alive.
  auto object = json::fields::require_object_params(params, method);
  if (!object) return std::unexpected(std::move(object.error()));
  if (auto checked = check_allowed_params(**object, allowed); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return *object;
}

std::expected<std::string, std::string> package_root_param(const json::Object& params) {
  const json::Value* value = params.find("packageRoot");
  std::string_view trimmed;
  if (value && value->is_string()) trimmed = text::trim_white_space(value->as_string());
  if (trimmed.empty()) return std::unexpected(std::string("packageRoot must be a non-empty absolute path."));
  if (!os::path::is_absolute(trimmed)) return std::unexpected(std::string("packageRoot must be an absolute path."));
  for (const auto& component : os::path::components(trimmed)) {
    if (component.kind == os::path::ComponentKind::CurDir || component.kind == os::path::ComponentKind::ParentDir) {
      return std::unexpected(std::string("packageRoot must not contain . or .. path components."));
    }
  }
  // A NUL would end the path early where it reaches the system.
  if (trimmed.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("packageRoot must not contain a NUL character."));
  }
  return std::string(trimmed);
}

std::expected<std::string, std::string> registration_origin_param(const json::Object& params) {
  const json::Value* value = params.find("registrationOrigin");
  std::string_view trimmed;
  if (value && value->is_string()) trimmed = text::trim_white_space(value->as_string());
  if (trimmed.empty()) return std::unexpected(std::string("registrationOrigin must be a non-empty string."));
  // The match is exact and case-sensitive after trimming: " provider-installer " is accepted and
  // stored without its spaces, "Provider-Installer" is refused.
  if (trimmed != "veltane-management" && trimmed != "provider-installer") {
    return std::unexpected(std::string("registrationOrigin must be veltane-management or provider-installer."));
  }
  return std::string(trimmed);
}

// nullopt when absent; JSON null is not a boolean.
std::expected<std::optional<bool>, std::string> optional_enabled_param(const json::Object& params) {
  const json::Value* value = params.find("enabled");
  // There are two layers here: the outer one carries the error, the inner one says whether the key
  // was given. Register turns an absent value into true, while set_enabled rejects it.
  if (!value) return std::optional<bool>();
  if (!value->is_bool()) return std::unexpected(std::string("enabled must be a boolean."));
  return std::optional<bool>(value->as_bool());
}

std::string not_registered(std::string_view provider_id) {
  return "Capability Provider " + std::string(provider_id) + " is not registered.";
}

// get's answer for a providerId after a change: a second pass that loads the registry again.
HandlerResult get_after_change(const std::string& state_dir, const std::string& provider_id) {
  // This pass checks the identity, may run the health check and saves the registry once more. It
  // must come after the caller's own save, because it sees only what is on disk; if it fails, its
  // error is returned although the change itself is already stored.
  return providers_get(state_dir, json::Value(json::Object{{"providerId", provider_id}}));
}

// Pairs the JSON record with its status so that provider_view can pick the state without reading
// it back out of the record. The status views the string constants above, so it stays valid after
// the record is moved away.
struct HealthOutcome {
  json::Value record;
  std::string_view status;
};

// Requires manifest.healthCheck to be present, since it is dereferenced without a test;
// provider_view makes sure of that. A failed run is not an error of the handler but becomes part
// of the record.
HealthOutcome run_health_check(const RegistrationReceipt& receipt, const ProviderManifest& manifest,
                               const std::string& now, const ProviderInvocationLimits& limits) {
  // The same id goes into the request and into the process call. For a provider "acme" it is
  // "veltane-health-acme", so it repeats from one check to the next.
  const std::string request_id = "veltane-health-" + receipt.providerId;
  json::Object request{{"method", manifest.healthCheck->method},
                       {"params", json::Object{}},
                       {"protocol", manifest.protocol},
                       {"requestId", request_id}};
  // Compact JSON escapes line breaks inside strings, so the added newline is the only one and the
  // request occupies exactly one line.
  std::string line = json::to_compact(json::Value(std::move(request))) + "\n";
  auto response = run_provider_process(receipt, manifest, request_id, std::move(line), limits);
  json::Object record{{"checkedAt", now}};
  std::string_view status;
  if (response) {
    // Read before the response is moved into the record on the next line. The dereference relies
    // on a successful result carrying a boolean "ok"; a provider that answers with false is
    // unhealthy, yet its response is still recorded.
    status = response->get("ok")->as_bool() ? kStatusHealthy : kStatusUnhealthy;
    record.set("providerResponse", std::move(*response));
    record.set("error", nullptr);
  } else {
    // A protocol mismatch is kept apart by its error code; every other failure code counts as
    // unhealthy.
    status = response.error().code == "capability_provider_protocol_mismatch" ? kStatusProtocolMismatch
                                                                              : kStatusUnhealthy;
    record.set("providerResponse", nullptr);
    record.set("error", response.error().to_json());
  }
  record.set("status", status);
  return HealthOutcome{json::Value(std::move(record)), status};
}

}  // namespace

HandlerResult provider_view(RegistrationReceipt& receipt, const std::string& now,
                            const ProviderInvocationLimits& limits) {
  // The identity is checked before anything is run, so a package that no longer matches its
  // receipt never gets its executable started from here.
  auto identity = check_provider_identity(receipt);
  if (!identity) return std::unexpected(std::move(identity.error()));
  receipt.lastIdentityCheck = now;

  // The manifest is filled in only for the registered status, so this flag guards each dereference
  // of it below.
  const bool verified = identity->status == kIdentityRegistered;
  const bool declares_health_check = verified && identity->manifest->healthCheck.has_value();
  std::optional<HealthOutcome> health;
  // A disabled provider is not started, and lastHealthCheck keeps its earlier value. The view
  // still reports healthCheckImplemented as true in that case, with a null health record.
  if (declares_health_check && receipt.enabled) {
    health = run_health_check(receipt, *identity->manifest, now, limits);
    receipt.lastHealthCheck = now;
  }

  std::string_view state;
  // The order sets the precedence: an identity problem outranks disabled, and disabled outranks
  // health. A disabled provider whose manifest was edited therefore shows "identity_changed", with
  // enabled still false beside it. "registered" remains for an enabled provider that declares no
  // health check.
  if (!verified) state = identity->status;
  else if (!receipt.enabled) state = "disabled";
  else if (health) state = health->status;
  else state = kIdentityRegistered;

  // Holds what this check saw on disk, whereas the receipt in the view holds what was recorded at
  // registration. Values the check did not get to are null.
  json::Object observation{{"canonicalExecutable", optional_text(identity->canonicalExecutable)},
                           {"canonicalPackageRoot", optional_text(identity->canonicalPackageRoot)},
                           {"detail", optional_text(identity->detail)},
                           {"executableSHA256", optional_text(identity->executableSHA256)},
                           {"manifestSHA256", optional_text(identity->manifestSHA256)},
                           {"observedAt", now}};
  // Claims are shown only for a manifest that still matches the receipt. The receipt is serialized
  // here, after the timestamps above were set, so the view already shows the times of this check.
  json::Object view{{"claims", verified ? provider_manifest_to_json(*identity->manifest) : json::Value(nullptr)},
                    {"enabled", receipt.enabled},
                    {"health", health ? std::move(health->record) : json::Value(nullptr)},
                    {"healthCheckImplemented", declares_health_check},
                    {"identityObservation", json::Value(std::move(observation))},
                    {"identityValid", identity->identityValid},
                    {"installed", identity->installed},
                    {"providerId", receipt.providerId},
                    {"publisherVerification", "not_verified"},
                    {"receipt", registration_receipt_to_json(receipt)},
                    {"registered", true},
                    {"state", state}};
  return json::Value(std::move(view));
}

// Although it reads like a lookup, this also writes: the check times set by provider_view are
// saved before the view is returned.
HandlerResult providers_get(const std::string& state_dir, const std::optional<json::Value>& params) {
  auto object = common_params(params, "veltane.providers.get", {"providerId"});
  if (!object) return std::unexpected(std::move(object.error()));
  auto provider_id = provider_id_param(**object);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));

  auto registry = load_provider_registry(state_dir);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const std::string now = jobs::utc_timestamp_text();
  auto found = registry->providers.find(*provider_id);
  // An unknown id is an ordinary answer here, and nothing is saved. Reconcile and set_enabled
  // treat the same case as an error.
  if (found == registry->providers.end()) {
    return json::Value(json::Object{{"enabled", nullptr},
                                    {"identityValid", false},
                                    {"installed", nullptr},
                                    {"observedAt", now},
                                    {"providerId", *provider_id},
                                    {"registered", false},
                                    {"state", "unregistered"}});
  }
  // The receipt is passed by reference into the loaded registry, so the save below picks up the
  // new timestamps.
  auto view = provider_view(found->second, now);
  if (!view) return view;
  if (auto saved = save_provider_registry(state_dir, *registry); !saved) return std::unexpected(std::move(saved.error()));
  return view;
}

// The parameters are ignored, so nothing in them is refused.
HandlerResult providers_list(const std::string& state_dir, const std::optional<json::Value>&) {
  auto registry = load_provider_registry(state_dir);
  if (!registry) return std::unexpected(std::move(registry.error()));
  const std::string now = jobs::utc_timestamp_text();
  json::Array views;
  views.reserve(registry->providers.size());
  // Bound by reference so that the timestamps land in the registry itself. Health checks run one
  // after another, so their durations add up. An identity check that reaches no verdict ends the
  // whole list, and the timestamps already set in this pass are not saved.
  for (auto& [provider_id, receipt] : registry->providers) {
    auto view = provider_view(receipt, now);
    if (!view) return view;
    views.push_back(std::move(*view));
  }
  // With no providers no timestamp has changed, so the registry is not written.
  if (!registry->providers.empty()) {
    if (auto saved = save_provider_registry(state_dir, *registry); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return json::Value(json::Object{{"observedAt", now},
                                  {"providers", json::Value(std::move(views))},
                                  {"registryVersion", kRegistryVersion}});
}

HandlerResult providers_register(const std::string& state_dir, const std::optional<json::Value>& params) {
  auto object = common_params(params, "veltane.providers.register", {"enabled", "packageRoot", "registrationOrigin"});
  if (!object) return std::unexpected(std::move(object.error()));
  auto locator = package_root_param(**object);
  if (!locator) return std::unexpected(std::move(locator.error()));
  auto origin = registration_origin_param(**object);
  if (!origin) return std::unexpected(std::move(origin.error()));
  auto enabled = optional_enabled_param(**object);
  if (!enabled) return std::unexpected(std::move(enabled.error()));

  // The package is resolved before the registry is loaded because the providerId comes from its
  // manifest, not from the request.
  auto package = resolve_provider_package(*locator);
  if (!package) return std::unexpected(std::move(package.error()));
  auto registry = load_provider_registry(state_dir);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // This must be a copy: the package is moved into the receipt below, while the id is still needed
  // as the map key and for the final answer.
  const std::string provider_id = package->manifest.providerId;
  // Duplicates are judged by providerId alone, so the same id from another directory is refused
  // too. This check also guarantees that the later emplace inserts, since emplace would leave an
  // existing entry as it is.
  if (registry->providers.contains(provider_id)) {
    return std::unexpected("Capability Provider " + provider_id +
                           " is already registered; use explicit reconciliation for a new package identity.");
  }
  // An absent enabled becomes true; an explicit false is kept, so a provider can be registered
  // without being started by the get that follows.
  auto receipt = build_registration_receipt(std::move(*package), std::move(*origin), enabled->value_or(true),
                                            jobs::utc_timestamp_text());
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  registry->providers.emplace(provider_id, std::move(*receipt));
  if (auto saved = save_provider_registry(state_dir, *registry); !saved) return std::unexpected(std::move(saved.error()));
  return get_after_change(state_dir, provider_id);
}

HandlerResult providers_reconcile(const std::string& state_dir, const std::optional<json::Value>& params) {
  auto object =
      common_params(params, "veltane.providers.reconcile", {"packageRoot", "providerId", "registrationOrigin"});
  if (!object) return std::unexpected(std::move(object.error()));
  auto provider_id = provider_id_param(**object);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  auto locator = package_root_param(**object);
  if (!locator) return std::unexpected(std::move(locator.error()));
  auto origin = registration_origin_param(**object);
  if (!origin) return std::unexpected(std::move(origin.error()));

  auto package = resolve_provider_package(*locator);
  if (!package) return std::unexpected(std::move(package.error()));
  // The caller names the provider it means to update, so a packageRoot pointing at another
  // provider's package cannot replace this receipt.
  if (package->manifest.providerId != *provider_id) {
    return std::unexpected("Capability Provider reconciliation expected providerId " + *provider_id +
                           ", but manifest declares " + package->manifest.providerId + ".");
  }
  auto registry = load_provider_registry(state_dir);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto found = registry->providers.find(*provider_id);
  if (found == registry->providers.end()) return std::unexpected(not_registered(*provider_id));
  // Only the enabled flag is carried over from the old receipt. Paths, digests, origin and
  // registeredAt are new, and the former lastHealthCheck is not copied.
  auto receipt = build_registration_receipt(std::move(*package), std::move(*origin), found->second.enabled,
                                            jobs::utc_timestamp_text());
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  // The iterator is still valid because nothing was inserted or erased since the lookup. Replacing
  // the entry comes last, after every step that can fail except the save.
  found->second = std::move(*receipt);
  if (auto saved = save_provider_registry(state_dir, *registry); !saved) return std::unexpected(std::move(saved.error()));
  return get_after_change(state_dir, *provider_id);
}

HandlerResult providers_set_enabled(const std::string& state_dir, const std::optional<json::Value>& params) {
  auto object = common_params(params, "veltane.providers.set_enabled", {"enabled", "providerId"});
  if (!object) return std::unexpected(std::move(object.error()));
  auto provider_id = provider_id_param(**object);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  auto enabled = optional_enabled_param(**object);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  // The shared reader accepts an absent key, so the requirement is enforced here.
  if (!*enabled) return std::unexpected(std::string("enabled is required."));

  auto registry = load_provider_registry(state_dir);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto found = registry->providers.find(*provider_id);
  if (found == registry->providers.end()) return std::unexpected(not_registered(*provider_id));
  // The first star unwraps the expected, the second the optional. No identity check precedes the
  // change; it happens in the get that follows, which also starts the health check if the provider
  // is now enabled, verified and declares one.
  found->second.enabled = **enabled;
  if (auto saved = save_provider_registry(state_dir, *registry); !saved) return std::unexpected(std::move(saved.error()));
  return get_after_change(state_dir, *provider_id);
}

HandlerResult providers_unregister(const std::string& state_dir, const std::optional<json::Value>& params) {
  auto object = common_params(params, "veltane.providers.unregister", {"providerId"});
  if (!object) return std::unexpected(std::move(object.error()));
  auto provider_id = provider_id_param(**object);
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));

  auto registry = load_provider_registry(state_dir);
  if (!registry) return std::unexpected(std::move(registry.error()));
  // Erasing an id that is not there is no error: it answers unregistered false, so repeating the
  // call does no harm and writes nothing.
  const bool removed = registry->providers.erase(*provider_id) > 0;
  if (removed) {
    if (auto saved = save_provider_registry(state_dir, *registry); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  // providerPackageRemoved is a constant false because only the registry entry is erased; the
  // package directory is left alone.
  return json::Value(json::Object{
      {"providerId", *provider_id}, {"providerPackageRemoved", false}, {"unregistered", removed}});
}

}  // namespace veltane::providers
