#include "norvane/dispatch.hpp"

#include <array>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "norvane/jobs/cancel.hpp"
#include "norvane/jobs/claim.hpp"
#include "norvane/jobs/list.hpp"
#include "norvane/jobs/logs.hpp"
#include "norvane/jobs/prepare.hpp"
#include "norvane/jobs/start.hpp"
#include "norvane/jobs/status_view.hpp"
#include "norvane/protocol.hpp"
#include "norvane/veltane_candidate_probe/candidate_probe.hpp"
#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "norvane/veltane_deployment_profile.hpp"
#include "norvane/veltane_lifecycle.hpp"
#include "norvane/veltane_runtime_slots/operations.hpp"
#include "norvane/veltane_capability_providers/handlers.hpp"
#include "norvane/veltane_capability_providers/invoke.hpp"
#include "norvane/veltane_workspace.hpp"
#include "support/json/writer.hpp"
#include "support/os/clock.hpp"
#include "support/os/stdio.hpp"

namespace veltane::core {

namespace {

// The namespaces whose handlers need a state directory.
struct StateNamespace {
  // This pair answers a request that arrives without a state directory; failures inside a handler
  // carry a separate code, given to run_state_handler.
  std::string_view not_configured_code;
  std::string_view not_configured_message;
};

constexpr StateNamespace kProviders{"capability_provider_state_not_configured",
                                    "Veltane Capability Provider registry requires --state-dir."};
constexpr StateNamespace kRuntimeSlots{"runtime_slot_state_not_configured",
                                       "Veltane Runtime slot authority requires --state-dir."};
constexpr StateNamespace kLifecycle{"lifecycle_state_not_configured", "Veltane lifecycle evidence requires --state-dir."};

// The invocation keeps its error's own code, message and details.
json::Value dispatch_providers_invoke(CoreContext& context, const json::Value& request_id,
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

// A handler's value or message as an envelope: a message becomes an error with `failure_code`.
json::Value envelope_of(const json::Value& request_id, std::string_view failure_code,
                        std::expected<json::Value, std::string> outcome) {
  if (!outcome) return error_response(request_id, failure_code, outcome.error());
  return success_response(request_id, std::move(*outcome));
}

// A handler of a namespace that needs a state directory, called with the params only when it
// takes them.
template <auto Handler, const StateNamespace* Namespace, const std::string_view* FailureCode>
json::Value dispatch_state(CoreContext& context, const json::Value& request_id,
                           const std::optional<json::Value>& params) {
  if (!context.state_directory) {
    return error_response(request_id, Namespace->not_configured_code, Namespace->not_configured_message);
  }
  if constexpr (std::is_invocable_v<decltype(Handler), const std::string&, const std::optional<json::Value>&>) {
    return envelope_of(request_id, *FailureCode, Handler(*context.state_directory, params));
  } else {
    return envelope_of(request_id, *FailureCode, Handler(*context.state_directory));
  }
}

// A handler that needs only its params; a failure is answered with the module's own code.
template <std::expected<json::Value, std::string> (*Handler)(const std::optional<json::Value>&),
          const std::string_view* FailureCode>
json::Value dispatch_params(CoreContext&, const json::Value& request_id, const std::optional<json::Value>& params) {
  return envelope_of(request_id, *FailureCode, Handler(params));
}

// The jobs. handlers build their envelopes themselves, from what each of them takes.
template <auto Handler>
json::Value dispatch_jobs(CoreContext& context, const json::Value& request_id,
                          const std::optional<json::Value>& params) {
  using H = decltype(Handler);
  if constexpr (std::is_invocable_v<H, CoreContext&, const json::Value&, const std::optional<json::Value>&>) {
    return Handler(context, request_id, params);
  } else if constexpr (std::is_invocable_v<H, CoreContext&, const json::Value&>) {
    return Handler(context, request_id);
  } else {
    return Handler(request_id, params);
  }
}

json::Value handle_deployment_profile(CoreContext&, const json::Value& request_id,
                                      const std::optional<json::Value>& params) {
  return success_response(request_id, deployment::build_deployment_profile(params));
}

json::Value handle_health(CoreContext&, const json::Value& request_id, const std::optional<json::Value>&) {
  json::Object result{{"name", "norvane"},
                      {"pid", os::current_process_id()},
                      {"protocolVersion", kProtocolVersion},
                      {"status", "ok"}};
  return success_response(request_id, json::Value(std::move(result)));
}

json::Value handle_handshake(CoreContext&, const json::Value& request_id, const std::optional<json::Value>&) {
  json::Object result{{"name", "norvane"}, {"pid", os::current_process_id()}, {"protocolVersion", kProtocolVersion}};
  return success_response(request_id, json::Value(std::move(result)));
}

// An answer line split around its request id: the handler's envelope for a null id, written
// once, so the constant path cannot drift from the handler.
struct ConstantAnswer {
  // Ends right after the colon of the requestId key; `after_id` starts behind the id and includes
  // the closing newline.
  std::string before_id;
  std::string after_id;

  explicit ConstantAnswer(MethodHandler handler) {
    CoreContext context;
    std::string line = json::to_compact(handler(context, json::Value(), std::nullopt));
    line.push_back('\n');
    constexpr std::string_view kId = "\"requestId\":null";
    const std::size_t at = line.find(kId) + kId.size() - 4;
    before_id = line.substr(0, at);
    after_id = line.substr(at + 4);
  }

  // Adds one complete line, newline included, behind whatever `out` already holds. The id goes
  // through the JSON writer, so a string id is quoted and escaped.
  void append(std::string& out, const json::Value& request_id) const {
    out += before_id;
    json::write_compact(out, request_id);
    out += after_id;
  }
};

json::Value handle_shutdown(CoreContext&, const json::Value& request_id, const std::optional<json::Value>&) {
  return success_response(request_id, json::Value(json::Object{{"status", "shutting_down"}}));
}

constexpr std::string_view kWorkspaceFailed = "veltane_workspace_failed";
constexpr std::string_view kProvidersFailed = "veltane_capability_provider_failed";
constexpr std::string_view kRuntimeSlotsFailed = "veltane_runtime_slots_failed";
constexpr std::string_view kLifecycleFailed = "veltane_lifecycle_failed";
constexpr std::string_view kRuntimeArtifactFailed = "veltane_runtime_artifact_failed";
constexpr std::string_view kCandidateProbeFailed = "veltane_candidate_probe_failed";

template <auto Handler>
constexpr MethodHandler kWorkspace = &dispatch_params<Handler, &kWorkspaceFailed>;
template <auto Handler>
constexpr MethodHandler kProvidersRegistry = &dispatch_state<Handler, &kProviders, &kProvidersFailed>;
template <auto Handler>
constexpr MethodHandler kSlots = &dispatch_state<Handler, &kRuntimeSlots, &kRuntimeSlotsFailed>;
template <auto Handler>
constexpr MethodHandler kLifecycleEvidence = &dispatch_state<Handler, &kLifecycle, &kLifecycleFailed>;

const std::vector<MethodEntry>& method_entries() {
  static const std::vector<MethodEntry> entries = {
      {"health", &handle_health},
      {"handshake", &handle_handshake},
      {"shutdown", &handle_shutdown},
      {"jobs.prepare", &dispatch_jobs<&jobs::handle_jobs_prepare>},
      {"jobs.start", &dispatch_jobs<&jobs::handle_jobs_start>},
      {"jobs.status", &dispatch_jobs<&jobs::handle_jobs_status>},
      {"jobs.logs", &dispatch_jobs<&jobs::handle_jobs_logs>},
      {"jobs.list", &dispatch_jobs<&jobs::handle_jobs_list>},
      {"jobs.active_count", &dispatch_jobs<&jobs::handle_jobs_active_count>},
      {"jobs.claim", &dispatch_jobs<&jobs::handle_jobs_claim>},
      {"jobs.cancel", &dispatch_jobs<&jobs::handle_jobs_cancel>},
      {"veltane.workspace.read", kWorkspace<&workspace::handle_workspace_read>},
      {"veltane.workspace.write", kWorkspace<&workspace::handle_workspace_write>},
      {"veltane.workspace.edit", kWorkspace<&workspace::handle_workspace_edit>},
      {"veltane.workspace.list", kWorkspace<&workspace::handle_workspace_list>},
      {"veltane.workspace.search", kWorkspace<&workspace::handle_workspace_search>},
      {"veltane.workspace.discover", kWorkspace<&workspace::handle_workspace_discover>},
      {"veltane.providers.get", kProvidersRegistry<&providers::providers_get>},
      {"veltane.providers.list", kProvidersRegistry<&providers::providers_list>},
      {"veltane.providers.register", kProvidersRegistry<&providers::providers_register>},
      {"veltane.providers.reconcile", kProvidersRegistry<&providers::providers_reconcile>},
      {"veltane.providers.set_enabled", kProvidersRegistry<&providers::providers_set_enabled>},
      {"veltane.providers.unregister", kProvidersRegistry<&providers::providers_unregister>},
      {"veltane.providers.invoke", &dispatch_providers_invoke},
      {"veltane.runtime_slots.status", kSlots<&runtime_slots::handle_runtime_slots_status>},
      {"veltane.runtime_slots.initialize", kSlots<&runtime_slots::handle_runtime_slots_initialize>},
      {"veltane.runtime_slots.stage", kSlots<&runtime_slots::handle_runtime_slots_stage>},
      {"veltane.runtime_slots.discard_staged", kSlots<&runtime_slots::handle_runtime_slots_discard_staged>},
      {"veltane.runtime_slots.activate", kSlots<&runtime_slots::handle_runtime_slots_activate>},
      {"veltane.runtime_slots.commit", kSlots<&runtime_slots::handle_runtime_slots_commit>},
      {"veltane.runtime_slots.rollback", kSlots<&runtime_slots::handle_runtime_slots_rollback>},
      {"veltane.runtime_slots.clear", kSlots<&runtime_slots::handle_runtime_slots_clear>},
      {"veltane.lifecycle.record_connection", kLifecycleEvidence<&lifecycle::handle_lifecycle_record_connection>},
      {"veltane.lifecycle.record_read_only_proof", kLifecycleEvidence<&lifecycle::handle_lifecycle_record_read_only_proof>},
      {"veltane.lifecycle.clear", kLifecycleEvidence<&lifecycle::handle_lifecycle_clear>},
      {"veltane.deployment.profile", &handle_deployment_profile},
      {"veltane.runtime_artifact.digest",
       &dispatch_params<&runtime_artifact::handle_runtime_artifact_digest, &kRuntimeArtifactFailed>},
      {"veltane.candidate_probe.run",
       &dispatch_params<&candidate_probe::run_candidate_probe, &kCandidateProbeFailed>},
  };
  return entries;
}

// Entries grouped by name length, so a lookup compares only names of the same length.
struct LengthIndex {
  // The longest name in the table, veltane.lifecycle.record_read_only_proof, has 40 characters. A
  // longer limit costs only empty buckets.
  static constexpr std::size_t kMaxLength = 64;
  // The extra slot makes the length itself the index, from 0 to 64. Bucket 9, for example, holds
  // handshake, jobs.logs and jobs.list.
  std::array<std::vector<const MethodEntry*>, kMaxLength + 1> by_length;

  LengthIndex() {
    // The length is used as an index without a check, so every name in the table must have at most
    // kMaxLength characters.
    for (const auto& e : method_entries()) by_length[e.name.size()].push_back(&e);
  }
};

}  // namespace

// Returns null for an unknown name; otherwise the pointer stays valid until the program's statics
// are destroyed. Names match exactly, including case.
const MethodEntry* find_method(std::string_view name) {
  static const LengthIndex index;
  // Keeps the array access in range for names that come from a request: one of 65 characters is
  // unknown without a lookup.
  if (name.size() > LengthIndex::kMaxLength) return nullptr;
  for (const MethodEntry* e : index.by_length[name.size()]) {
    // If two entries had the same name, the one earlier in the table would win.
    if (e->name == name) return e;
  }
  return nullptr;
}

// Returns false with `out` untouched for other methods, so a caller can then go on to
// dispatch_request. It takes no params, since neither answer depends on them.
bool append_constant_answer(std::string& out, const json::Value& request_id, std::string_view method) {
  if (method == "health") {
    // Each branch has its own static, built by the first request for that method; later requests
    // only join the two halves around their id.
    static const ConstantAnswer answer(&handle_health);
    answer.append(out, request_id);
    return true;
  }
  if (method == "handshake") {
    static const ConstantAnswer answer(&handle_handshake);
    answer.append(out, request_id);
    return true;
  }
  return false;
}

json::Value dispatch_request(CoreContext& context, const json::Value& request_id, std::string_view method,
                             const std::optional<json::Value>& params) {
  const MethodEntry* entry = find_method(method);
  if (!entry) return method_not_found(request_id, method);
  return entry->handler(context, request_id, params);
}

}  // namespace veltane::core
