// veltane.runtime_artifact.digest as the controlling program sees it: the answer for a known
// tree, the parameter rules and the failures of the walk, all with the artifact's error code.
#include <gtest/gtest.h>

#include <string>

#include "program.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"
#include "support/json/value.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// Checks the error code before handing back the message, so the callers compare text only. With
// any other answer it records a non-fatal failure and returns "", which lets the remaining
// expectations of the test still run.
std::string failure(Norvane& n, const std::optional<json::Value>& params) {
  const json::Value response = n.call("veltane.runtime_artifact.digest", params);
  const json::Value* e = response.get("error");
  if (!e || e->get("code")->as_string() != "veltane_runtime_artifact_failed") {
    ADD_FAILURE() << "not a veltane_runtime_artifact_failed error: " << to_compact(response);
    return "";
  }
  return e->get("message")->as_string();
}

TEST(RuntimeArtifactDigest, AnswersAlgorithmCountAndDigest) {
  TempTree tree;
  tree.write("build/a.txt", "abc");
  tree.write("build/RuntimeArtifactManifest.json", "{\"anything\":true}");
  Norvane n;
  // The root carries a leading space and a trailing tab, and a member the method does not know is
  // added. Success shows that the path is trimmed and that extra members are ignored. Two files
  // were written but entryCount is 1, because RuntimeArtifactManifest.json is left out of the
  // tree.
  const json::Value response =
      n.call("veltane.runtime_artifact.digest", json::Object{{"runtimeRoot", " " + tree.path("build") + "\t"},
                                                             {"other", 5}});
  // Falls back to the whole response when there is no result, so an error answer appears in the
  // failure text instead of being a null dereference.
  EXPECT_EQ(to_compact(response.get("result") ? *response.get("result") : response),
            "{\"algorithm\":\"sha256-tree-v1\",\"entryCount\":1,"
            "\"sha256\":\"673c80f19cd1b1c519399f9b437d55f4bf94eb130627678b0f26164bfabd91a0\"}");
}

TEST(RuntimeArtifactDigest, RefusesBadParamsAndRoots) {
  TempTree tree;
  tree.write("file", "x");
  Norvane n;
  EXPECT_EQ(failure(n, std::nullopt), "veltane.runtime_artifact.digest params must be an object.");
  EXPECT_EQ(failure(n, json::Array{}), "veltane.runtime_artifact.digest params must be an object.");
  EXPECT_EQ(failure(n, json::Object{}), "runtimeRoot must be a non-empty string.");
  EXPECT_EQ(failure(n, json::Object{{"runtimeRoot", " \n"}}), "runtimeRoot must be a non-empty string.");
  EXPECT_EQ(failure(n, json::Object{{"runtimeRoot", 3}}), "runtimeRoot must be a non-empty string.");
  EXPECT_EQ(failure(n, json::Object{{"runtimeRoot", "relative/build"}}), "runtimeRoot must be an absolute path.");
  EXPECT_EQ(failure(n, json::Object{{"runtimeRoot", tree.path("file")}}),
            "Runtime artifact root must be a directory: " + tree.path("file"));
  EXPECT_EQ(failure(n, json::Object{{"runtimeRoot", tree.path("missing")}}),
            "Unable to inspect Runtime artifact root " + tree.path("missing") + ": " + os_error_text(2, 2));
}

}  // namespace
}  // namespace veltane::e2e
