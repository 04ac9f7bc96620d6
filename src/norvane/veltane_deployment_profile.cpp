/*
 * Builds a fixed JSON description of an installation: the names, labels, paths and ports its parts
 * share, and an entry for each of two runtime slots. The request's parameters are ignored, and the
 * values come from constants. Labels grow from the bundle identifier and slot paths from the slot
 * root, so a change to either reaches the values derived from it.
 */
#include "norvane/veltane_deployment_profile.hpp"

#include <string>
#include <string_view>

#include "norvane/product.hpp"
#include "norvane/veltane_runtime_slots/state.hpp"

namespace veltane::deployment {

namespace {

constexpr std::string_view kSlotRoot = ".local/share/veltane-runtime-slots";
// Used both as the state directory and as the start of the slot state path, which keeps the two in
// step.
constexpr std::string_view kStateDirectory = ".local/state/veltane";

// Nothing is put between the two parts, so the suffix has to bring its own leading dot, as
// ".server" does.
std::string labelled(std::string_view suffix) {
  std::string label(kProductBundleIdentifier);
  label += suffix;
  return label;
}

json::Value slot_profile(runtime_slots::Slot slot, std::uint64_t port) {
  const std::string name(runtime_slots::slot_name(slot));
  return json::Value(json::Object{
      {"runtimeDirectoryRelativePath", json::Value(std::string(kSlotRoot) + "/" + name + "/Runtime")},
      {"serviceLabel", json::Value(labelled(".runtime." + name))},
      {"servicePort", json::Value(port)},
      {"slot", json::Value(name)},
  });
}

}  // namespace

json::Value build_deployment_profile(const std::optional<json::Value>&) {
  // One label serves both the launch agent and the gateway launch agent entries.
  const std::string server_label = labelled(".server");
  json::Object shared{
      {"productDisplayName", json::Value("Veltane")},
      {"appBundleIdentifier", json::Value(kProductBundleIdentifier)},
      {"installedAppName", json::Value("Veltane.app")},
      {"launchAgentLabel", json::Value(server_label)},
      {"gatewayLaunchAgentLabel", json::Value(server_label)},
      {"gatewayBinaryRelativePath", json::Value("bin/veltane-gateway")},
      {"configDirectoryName", json::Value(".veltane")},
      {"stateDirectoryRelativePath", json::Value(kStateDirectory)},
      {"cliName", json::Value("veltane")},
      {"defaultPort", json::Value(7676)},
      {"metricsPort", json::Value(60123)},
      {"tunnelLabel", json::Value(labelled(".cloudflare-tunnel"))},
      {"watchdogLabel", json::Value(labelled(".cloudflare-tunnel-watchdog"))},
      {"tunnelConfigName", json::Value("config-veltane.yml")},
      {"operationsDirectoryRelativePath", json::Value(".local/share/veltane-ops")},
  };
  return json::Value(json::Object{
      {"model", json::Value("ab-runtime-slots")},
      {"shared", json::Value(std::move(shared))},
      {"slotStateRelativePath",
       json::Value(std::string(kStateDirectory) + "/" + std::string(runtime_slots::kSlotStateFileName))},
      {"slotRootRelativePath", json::Value(kSlotRoot)},
      {"slots", json::Value(json::Array{slot_profile(runtime_slots::Slot::A, 17686),
                                        slot_profile(runtime_slots::Slot::B, 17687)})},
  });
}

}  // namespace veltane::deployment
