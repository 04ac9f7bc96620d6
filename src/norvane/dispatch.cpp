#include "norvane/dispatch.hpp"

#include <array>
#include <expected>
#include <string>
#include <vector>

#include "norvane/protocol.hpp"
#include "norvane/veltane_capability_providers/handlers.hpp"
#include "norvane/veltane_capability_providers/invoke.hpp"
#include "norvane/veltane_workspace.hpp"
#include "support/os/clock.hpp"
#include "support/os/stdio.hpp"

namespace veltane::core {

namespace {

// The namespaces whose handlers need a state directory.
struct StateNamespace {
  std::string_view not_configured_code;
  std::string_view not_configured_message;
};

constexpr StateNamespace kProviders{"capability_provider_state_not_configured",
                                    "Veltane Capability Provider registry requires --state-dir."};
constexpr StateNamespace kRuntimeSlots{"runtime_slot_state_not_configured",
                                       "Veltane Runtime slot authority requires --state-dir."};
constexpr StateNamespace kLifecycle{"lifecycle_state_not_configured", "Veltane lifecycle evidence requires --state-dir."};

// The adaptor shared by the state-directory namespaces. Their operations are not served by
// this build yet, so with a state directory the method answers as unknown.
json::Value dispatch_state_namespace(const StateNamespace& ns, CoreContext& context, const json::Value& request_id,
                                     std::string_view method) {
  if (!context.state_directory) {
    return error_response(request_id, ns.not_configured_code, ns.not_configured_message);
  }
  return method_not_found(request_id, method);
}

// The registry methods: a message becomes `veltane_capability_provider_failed`.
template <std::expected<json::Value, std::string> (*Handler)(const std::string&, const std::optional<json::Value>&)>
json::Value dispatch_providers(CoreContext& context, const json::Value& request_id, std::string_view,
                               const std::optional<json::Value>& params) {
  if (!context.state_directory) {
    return error_response(request_id, kProviders.not_configured_code, kProviders.not_configured_message);
  }
  auto outcome = Handler(*context.state_directory, params);
  if (!outcome) return error_response(request_id, "veltane_capability_provider_failed", outcome.error());
  return success_response(request_id, std::move(*outcome));
}

// The invocation keeps its error's own code, message and details.
json::Value dispatch_providers_invoke(CoreContext& context, const json::Value& request_id, std::string_view,
                                      const std::optional<json::Value>& params) {
  if (!context.state_directory) {
    return error_response(request_id, kProviders.not_configured_code, kProviders.not_configured_message);
  }
  auto outcome = providers::providers_invoke(*context.state_directory, params);
  if (!outcome) {
    providers::ProviderError& error = outcome.error();
    return error_response_with_details(request_id, error.code, error.message, json::Value(std::move(error.details)));
  }
  return success_response(request_id, std::move(*outcome));
}

json::Value dispatch_runtime_slots(CoreContext& context, const json::Value& request_id, std::string_view method,
                                   const std::optional<json::Value>&) {
  return dispatch_state_namespace(kRuntimeSlots, context, request_id, method);
}

json::Value dispatch_lifecycle(CoreContext& context, const json::Value& request_id, std::string_view method,
                               const std::optional<json::Value>&) {
  return dispatch_state_namespace(kLifecycle, context, request_id, method);
}

json::Value handle_health(CoreContext&, const json::Value& request_id, std::string_view,
                          const std::optional<json::Value>&) {
  json::Object result{{"name", "norvane"},
                      {"pid", os::current_process_id()},
                      {"protocolVersion", kProtocolVersion},
                      {"status", "ok"}};
  return success_response(request_id, json::Value(std::move(result)));
}

json::Value handle_handshake(CoreContext&, const json::Value& request_id, std::string_view,
                          const std::optional<json::Value>&) {
  json::Object result{{"name", "norvane"}, {"pid", os::current_process_id()}, {"protocolVersion", kProtocolVersion}};
  return success_response(request_id, json::Value(std::move(result)));
}

json::Value handle_shutdown(CoreContext&, const json::Value& request_id, std::string_view,
                          const std::optional<json::Value>&) {
  return success_response(request_id, json::Value(json::Object{{"status", "shutting_down"}}));
}

json::Value workspace_response(const json::Value& request_id, std::expected<json::Value, std::string> outcome) {
  if (!outcome) return error_response(request_id, "veltane_workspace_failed", outcome.error());
  return success_response(request_id, std::move(*outcome));
}

template <std::expected<json::Value, std::string> (*Handler)(const std::optional<json::Value>&)>
json::Value dispatch_workspace(CoreContext&, const json::Value& request_id, std::string_view,
                               const std::optional<json::Value>& params) {
  return workspace_response(request_id, Handler(params));
}

const std::vector<MethodEntry>& method_entries() {
  static const std::vector<MethodEntry> entries = {
      {"health", &handle_health},
      {"handshake", &handle_handshake},
      {"shutdown", &handle_shutdown},
      {"veltane.workspace.read", &dispatch_workspace<&workspace::handle_workspace_read>},
      {"veltane.workspace.write", &dispatch_workspace<&workspace::handle_workspace_write>},
      {"veltane.workspace.edit", &dispatch_workspace<&workspace::handle_workspace_edit>},
      {"veltane.workspace.list", &dispatch_workspace<&workspace::handle_workspace_list>},
      {"veltane.workspace.search", &dispatch_workspace<&workspace::handle_workspace_search>},
      {"veltane.workspace.discover", &dispatch_workspace<&workspace::handle_workspace_discover>},
      {"veltane.providers.get", &dispatch_providers<&providers::providers_get>},
      {"veltane.providers.list", &dispatch_providers<&providers::providers_list>},
      {"veltane.providers.register", &dispatch_providers<&providers::providers_register>},
      {"veltane.providers.reconcile", &dispatch_providers<&providers::providers_reconcile>},
      {"veltane.providers.set_enabled", &dispatch_providers<&providers::providers_set_enabled>},
      {"veltane.providers.unregister", &dispatch_providers<&providers::providers_unregister>},
      {"veltane.providers.invoke", &dispatch_providers_invoke},
      {"veltane.runtime_slots.status", &dispatch_runtime_slots},
      {"veltane.runtime_slots.initialize", &dispatch_runtime_slots},
      {"veltane.runtime_slots.stage", &dispatch_runtime_slots},
      {"veltane.runtime_slots.discard_staged", &dispatch_runtime_slots},
      {"veltane.runtime_slots.activate", &dispatch_runtime_slots},
      {"veltane.runtime_slots.commit", &dispatch_runtime_slots},
      {"veltane.runtime_slots.rollback", &dispatch_runtime_slots},
      {"veltane.runtime_slots.clear", &dispatch_runtime_slots},
      {"veltane.lifecycle.record_connection", &dispatch_lifecycle},
      {"veltane.lifecycle.record_read_only_proof", &dispatch_lifecycle},
      {"veltane.lifecycle.clear", &dispatch_lifecycle},
  };
  return entries;
}

// Entries grouped by name length, so a lookup compares only names of the same length.
struct LengthIndex {
  static constexpr std::size_t kMaxLength = 64;
  std::array<std::vector<const MethodEntry*>, kMaxLength + 1> by_length;

  LengthIndex() {
    for (const auto& e : method_entries()) by_length[e.name.size()].push_back(&e);
  }
};

}  // namespace

const MethodEntry* find_method(std::string_view name) {
  static const LengthIndex index;
  if (name.size() > LengthIndex::kMaxLength) return nullptr;
  for (const MethodEntry* e : index.by_length[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

json::Value dispatch_request(CoreContext& context, const json::Value& request_id, std::string_view method,
                             const std::optional<json::Value>& params) {
  const MethodEntry* entry = find_method(method);
  if (!entry) return method_not_found(request_id, method);
  return entry->handler(context, request_id, entry->name, params);
}

}  // namespace veltane::core
