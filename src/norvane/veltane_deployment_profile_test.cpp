/*
 * Pins the deployment profile as exact compact JSON text. The test builds the expected text once
 * from the product's bundle identifier, then calls the builder with several kinds of params and
 * compares each serialised answer with it. Since text is compared, a renamed member, a changed
 * port or another member order all fail.
 */
#include "norvane/veltane_deployment_profile.hpp"

#include <gtest/gtest.h>

#include <string>

#include "norvane/product.hpp"
#include "support/json/writer.hpp"

namespace veltane::deployment {
namespace {

TEST(DeploymentProfile, TheConstantObjectForAnyParams) {
  const std::string id(kProductBundleIdentifier);
  // The identifier is spliced in wherever a label derives from it, so a changed bundle identifier
  // needs no edit here, while a changed suffix such as ".runtime.a" does.
  const std::string expected =
      R"({"model":"ab-runtime-slots","shared":{"appBundleIdentifier":")" + id +
      R"(","cliName":"veltane","configDirectoryName":".veltane","defaultPort":7676,)"
      R"("gatewayBinaryRelativePath":"bin/veltane-gateway","gatewayLaunchAgentLabel":")" + id +
      R"(.server","installedAppName":"Veltane.app","launchAgentLabel":")" + id +
      R"(.server","metricsPort":60123,"operationsDirectoryRelativePath":".local/share/veltane-ops",)"
      R"("productDisplayName":"Veltane","stateDirectoryRelativePath":".local/state/veltane",)"
      R"("tunnelConfigName":"config-veltane.yml","tunnelLabel":")" + id +
      R"(.cloudflare-tunnel","watchdogLabel":")" + id +
      R"(.cloudflare-tunnel-watchdog"},"slotRootRelativePath":".local/share/veltane-runtime-slots",)"
      R"("slotStateRelativePath":".local/state/veltane/runtime-slot-state.json","slots":[)"
      R"({"runtimeDirectoryRelativePath":".local/share/veltane-runtime-slots/a/Runtime","serviceLabel":")" + id +
      R"(.runtime.a","servicePort":17686,"slot":"a"},)"
      R"({"runtimeDirectoryRelativePath":".local/share/veltane-runtime-slots/b/Runtime","serviceLabel":")" + id +
      R"(.runtime.b","servicePort":17687,"slot":"b"}]})";
  // Absent, null, object and array params must all give the same answer. The object carries
  // "model", a member the profile also has, so params merged into the answer would show up as "x".
  for (const std::optional<json::Value>& params :
       {std::optional<json::Value>(), std::optional<json::Value>(json::Value(nullptr)),
        std::optional<json::Value>(json::Value(json::Object{{"model", json::Value("x")}})),
        std::optional<json::Value>(json::Value(json::Array{json::Value(1)}))}) {
    EXPECT_EQ(json::to_compact(build_deployment_profile(params)), expected);
  }
}

}  // namespace
}  // namespace veltane::deployment
