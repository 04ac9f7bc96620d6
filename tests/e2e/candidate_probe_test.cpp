// veltane.candidate_probe.run through norvane: a stand-in Runtime build that passes, with its
// digest taken from norvane itself, and a build that fails with the probe's error code; both
// leave no lease directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program.hpp"
#include "temp_tree.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
namespace fs = std::filesystem;

// Each test starts norvane with options(), lets lay_out() build the candidate tree, then sends
// params() with the digest that came back. norvane must be running before lay_out(), which asks it
// for that digest. The tree is a member, so it outlives the Norvane local to the test body.
class CandidateProbeE2e : public ::testing::Test {
 protected:
  // The build, its manifest naming `manifest_digest` (or the tree's own digest when empty).
  std::string lay_out(Norvane& n, std::string_view mode) {
    tree.mkdir("build/bin");
    const bool windows = veltane::os::path::kNative == veltane::os::path::Flavor::Windows;
    const std::string exe = windows ? ".exe" : "";
    fs::copy_file(fixtures_dir() + "/candidate-runtime" + exe, tree.path("build/bin/node" + exe));
    tree.write("build/app/dist/cli.js", "version=2.0.0\ncommit=feed\nmode=" + std::string(mode) + "\n");
    // The digest is taken once the executable and cli.js are in place, because the manifest
    // written next has to contain it. Changing either file after this call would leave the
    // manifest and the returned digest stale.
    const json::Value digest = n.call("veltane.runtime_artifact.digest", json::Object{{"runtimeRoot", tree.path("build")}});
    const std::string sha = digest.get("result")->get("sha256")->as_string();
    tree.write("build/RuntimeArtifactManifest.json",
               "{\"schemaVersion\":1,\"releaseIdentity\":{\"productId\":\"dev.veltane.core\",\"version\":\"2.0.0\","
               "\"buildNumber\":12,\"sourceCommit\":\"feed\"},\"artifact\":{\"algorithm\":\"sha256-tree-v1\","
               "\"sha256\":\"" + sha + "\"}}");
    return sha;
  }

  // Version, commit and build number repeat what lay_out() writes into the manifest, so a change
  // to one place needs the same change in the other.
  json::Value params(const std::string& sha) const {
    return json::Object{{"runtimeRoot", tree.path("build")}, {"version", "2.0.0"}, {"commit", "feed"},
                        {"buildNumber", 12}, {"artifactDigest", sha}, {"timeoutSeconds", 30}};
  }

  // The system temporary directory: TMPDIR on POSIX, TMP on Windows.
  ProcessOptions options() const {
    // All three variables name one directory inside the tree, so the probe's directories land
    // under tmp/, where the tests look for leftovers.
    const std::string tmp = tree.mkdir("tmp");
    return {.env_set = {"TMPDIR=" + tmp, "TMP=" + tmp, "TEMP=" + tmp}};
  }

  TempTree tree;
};

TEST_F(CandidateProbeE2e, PassingBuildAnswersWhatWasProven) {
  Norvane n(options());
  const std::string sha = lay_out(n, "ok");
  const json::Value response = n.call("veltane.candidate_probe.run", params(sha));
  const json::Value* result = response.get("result");
  ASSERT_TRUE(result) << to_compact(response);
  EXPECT_TRUE(result->get("passed")->as_bool());
  EXPECT_EQ(result->get("identity")->get("artifactDigest")->as_string(), sha);
  EXPECT_EQ(result->get("health")->get("version")->as_string(), "2.0.0");
  // is_empty throws for a path that does not exist, so this also requires the parent directory of
  // the leases to have been created and to remain.
  EXPECT_TRUE(fs::is_empty(tree.path("tmp/veltane-candidate-probes")));
  const json::Value health = n.call("health");
  EXPECT_TRUE(health.get("ok") && health.get("ok")->as_bool()) << "norvane serves on after a probe";
}

TEST_F(CandidateProbeE2e, FailureHasTheProbeCode) {
  Norvane n(options());
  const std::string sha = lay_out(n, "exit-early");
  const json::Value response = n.call("veltane.candidate_probe.run", params(sha));
  const json::Value* error = response.get("error");
  ASSERT_TRUE(error) << to_compact(response);
  EXPECT_EQ(error->get("code")->as_string(), "veltane_candidate_probe_failed");
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this text. Whatever follows the prefix is left open.
  EXPECT_EQ(error->get("message")->as_string().rfind(
                "Candidate Runtime exited before producing an ownership receipt (exit code: 1). ", 0),
            0u);
  EXPECT_TRUE(fs::is_empty(tree.path("tmp/veltane-candidate-probes")));
}

// A Runtime whose health answer trickles, or never ends, holds norvane no longer than one
// attempt's deadline and no more than the answer's bound: the probe fails with its code, and the
// next request is answered.
TEST_F(CandidateProbeE2e, AStretchedOrFloodingHealthAnswerDoesNotHoldNorvane) {
  for (const std::string mode : {"trickle", "endless"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(tree.path("build"));
    Norvane n(options());
    const std::string sha = lay_out(n, mode);
    const json::Value response = n.call("veltane.candidate_probe.run", params(sha));
    const json::Value* error = response.get("error");
    ASSERT_TRUE(error) << to_compact(response);
    EXPECT_EQ(error->get("code")->as_string(), "veltane_candidate_probe_failed");
    EXPECT_EQ(error->get("message")->as_string().rfind("Unable to read candidate health: ", 0), 0u)
        << error->get("message")->as_string();
    const json::Value health = n.call("health");
    EXPECT_TRUE(health.get("ok") && health.get("ok")->as_bool()) << "norvane serves on";
    EXPECT_TRUE(fs::is_empty(tree.path("tmp/veltane-candidate-probes")));
  }
}

}  // namespace
}  // namespace veltane::e2e
