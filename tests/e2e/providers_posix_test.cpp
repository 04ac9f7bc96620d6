// A Capability Provider whose entrypoint is a /bin/sh script: norvane starts the script itself
// with the launch arguments, and the script's own bytes are the executable's identity.
#include <gtest/gtest.h>

#include <string>

#include "program.hpp"
#include "providers_package.hpp"
#include "temp_tree.hpp"
#include "support/json/value.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
using json::Object;
using json::Value;

TEST(ProvidersPosix, AScriptEntrypointRunsWithTheLaunchArguments) {
  TempTree tree;
  const std::string root = make_package(tree, "pkg", {"demo", {"ok", "two words"}, "health.check"});
  tree.write("pkg/" + kEntrypoint, "#!/bin/sh\nexec '" + fixtures_dir() + "/provider' \"$@\"\n", true);
  Norvane norvane(with_state(tree));

  const Value view = result_of(norvane.call("veltane.providers.register", registration(root)));
  EXPECT_EQ(text(view, "state"), "healthy");
  EXPECT_EQ(text(*view.get("receipt"), "canonicalExecutable"), executable_of(root));
  const Value result = result_of(norvane.call(
      "veltane.providers.invoke", Value(Object{{"providerId", "demo"}, {"requestId", "r"}, {"method", "m"}})));
  EXPECT_EQ(to_compact(*result.get("args")), R"(["ok","two words"])");
  EXPECT_EQ(text(result, "cwd"), root);

  tree.write("pkg/" + kEntrypoint, "#!/bin/sh\n# edited\nexec '" + fixtures_dir() + "/provider' \"$@\"\n", true);
  EXPECT_EQ(text(result_of(norvane.call("veltane.providers.get", Value(Object{{"providerId", "demo"}}))), "state"),
            "identity_changed");
}

}  // namespace
}  // namespace veltane::e2e
