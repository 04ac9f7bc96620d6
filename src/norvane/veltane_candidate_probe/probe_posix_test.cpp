// The candidate probe against a stand-in Runtime (tests/fixtures/candidate_runtime.cpp) laid out
// as a real build tree with a manifest carrying its digest: a pass, every failure that matters
// with its message, and after each run no Runtime process and no lease directory left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "expected.hpp"
#include "norvane/product.hpp"
#include "norvane/veltane_candidate_probe/candidate_probe.hpp"
#include "program.hpp"
#include "support/json/writer.hpp"
#include "temp_tree.hpp"

namespace veltane::candidate_probe {
namespace {

namespace fs = std::filesystem;
using veltane::testing::TempTree;

class CandidateProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tmpdir_ = std::getenv("TMPDIR") ? std::optional<std::string>(std::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", tree.mkdir("tmp").c_str(), 1);
    ::setenv("CANDIDATE_RUNTIME_PID_FILE", tree.path("runtime.pid").c_str(), 1);
    // Must not reach the candidate: it would otherwise claim an identity the probe never checked.
    ::setenv("VELTANE_RUNTIME_VERSION", "9.9.9", 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    ::unsetenv("CANDIDATE_RUNTIME_PID_FILE");
    ::unsetenv("VELTANE_RUNTIME_VERSION");
  }

  // A build whose entry script selects the stand-in's behaviour, with a matching manifest.
  void lay_out(std::string_view mode) {
    const std::string root = tree.mkdir("build");
    tree.mkdir("build/bin");
    fs::copy_file(veltane::testing::fixtures_dir() + "/candidate-runtime", root + "/bin/node",
                  fs::copy_options::overwrite_existing);
    tree.write("build/app/dist/cli.js", "version=1.4.0\ncommit=c0ffee\nmode=" + std::string(mode) + "\n");
    auto digest = runtime_artifact::digest_runtime_artifact(root);
    ASSERT_OK(digest);
    digest_ = digest->sha256;
    write_manifest();
  }

  void write_manifest() {
    const json::Object manifest{
        {"schemaVersion", 1},
        {"releaseIdentity", json::Object{{"productId", std::string(kProductBundleIdentifier)},
                                         {"version", "1.4.0"},
                                         {"buildNumber", 3},
                                         {"sourceCommit", "c0ffee"}}},
        {"artifact", json::Object{{"algorithm", "sha256-tree-v1"}, {"sha256", digest_}}}};
    tree.write("build/RuntimeArtifactManifest.json", json::to_pretty(json::Value(manifest)));
  }

  json::Value params(std::uint64_t timeout = 20) const {
    return json::Value(json::Object{{"runtimeRoot", "  " + tree.path("build")},
                                    {"version", "1.4.0"},
                                    {"commit", " c0ffee"},
                                    {"buildNumber", 3},
                                    {"artifactDigest", digest_ + " "},
                                    {"timeoutSeconds", timeout}});
  }

  std::string lease_parent() const { return tree.path("tmp/veltane-candidate-probes"); }

  // No lease directory remains and the Runtime that was started has gone.
  void expect_all_cleaned_up() {
    ASSERT_TRUE(fs::is_directory(lease_parent()));
    EXPECT_TRUE(fs::is_empty(lease_parent())) << "a lease directory was left behind";
    std::ifstream pid_file(tree.path("runtime.pid"));
    long pid = 0;
    ASSERT_TRUE(pid_file >> pid) << "the Runtime never started";
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the Runtime still runs";
  }

  TempTree tree;
  std::string digest_;

 private:
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(CandidateProbe, PassesAndLeavesNothingBehind) {
  lay_out("ok");
  auto result = run_candidate_probe(params(30));
  ASSERT_OK(result);
  const json::Value& r = *result;
  EXPECT_EQ(json::to_compact(*r.get("cleanup")),
            "{\"childStopped\":true,\"leaseDirectoryRemoved\":true,\"selfDestructTtlSeconds\":60}");
  EXPECT_EQ(r.get("endpoint")->get("allocation")->as_string(), "os-ephemeral");
  EXPECT_EQ(r.get("endpoint")->get("host")->as_string(), "127.0.0.1");
  EXPECT_GT(r.get("endpoint")->get("port")->as_uint(), 0u);
  EXPECT_EQ(r.get("health")->get("uptime")->as_uint(), 1u) << "the health body is answered whole";
  EXPECT_EQ(json::to_compact(*r.get("identity")),
            "{\"artifactDigest\":\"" + digest_ + "\",\"buildNumber\":3,\"commit\":\"c0ffee\",\"version\":\"1.4.0\"}");
  EXPECT_EQ(r.get("leaseId")->as_string().rfind("probe-", 0), 0u);
  EXPECT_TRUE(r.get("passed")->as_bool());
  EXPECT_EQ(json::to_compact(r).find(kOwnerTokenPrefix), std::string::npos);
  expect_all_cleaned_up();
  EXPECT_EQ(fs::status(lease_parent()).permissions() & fs::perms::all, fs::perms::owner_all);
}

struct FailureRow {
  std::string mode;
  std::uint64_t timeout;
  std::string message_start;
  std::string also_contains;
};

TEST_F(CandidateProbe, EveryFailureAfterTheStartCleansUp) {
  const std::vector<FailureRow> rows = {
      {"exit-early", 20, "Candidate Runtime exited before producing an ownership receipt (exit code: 1). ",
       "fatal: cannot start"},
      {"no-receipt", 1, "Candidate Runtime did not produce an ownership receipt before timeout. ",
       "candidate runtime starting in mode no-receipt"},
      {"wrong-token", 20, std::string(kLeaseMismatch), ""},
      {"wrong-pid", 20, std::string(kLeaseMismatch), ""},
      {"localhost", 20, "Candidate probe receipt identity is not the expected Runtime.", ""},
      {"port-zero", 20, "Candidate probe receipt port must be valid.", ""},
      {"exit-after-receipt", 20, "Candidate Runtime exited before exact health proof (exit code: 2). ",
       "crashed after the receipt"},
      {"status-503", 3, "Candidate Runtime failed exact health proof before timeout. ", ""},
      {"not-ok", 3, "Candidate Runtime failed exact health proof before timeout. ", ""},
      {"not-json", 20, "Candidate health body is not JSON: expected value at line 1 column 1", ""},
      {"hold-open", 20, "Unable to read candidate health: ", ""},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.mode);
    fs::remove_all(tree.path("build"));
    fs::remove(tree.path("runtime.pid"));
    lay_out(row.mode);
    auto result = run_candidate_probe(params(row.timeout));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().rfind(row.message_start, 0), 0u) << result.error();
    EXPECT_NE(result.error().find(row.also_contains), std::string::npos) << result.error();
    expect_all_cleaned_up();
  }
}

TEST_F(CandidateProbe, OwnerTokenNeverReachesTheMessage) {
  lay_out("print-owner");
  auto result = run_candidate_probe(params());
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("owner=[redacted] and again [redacted]"), std::string::npos) << result.error();
  EXPECT_EQ(result.error().find(kOwnerTokenPrefix), std::string::npos) << result.error();
  expect_all_cleaned_up();
}

TEST_F(CandidateProbe, FailuresBeforeTheStartMakeNoLease) {
  lay_out("ok");
  fs::remove(tree.path("build/bin/node"));
  auto d = runtime_artifact::digest_runtime_artifact(tree.path("build"));
  ASSERT_OK(d);
  digest_ = d->sha256;
  write_manifest();
  auto missing = run_candidate_probe(params());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Candidate Runtime is missing node or CLI under " + tree.path("build") + ".");
  EXPECT_FALSE(fs::exists(lease_parent()));

  tree.write("build/app/dist/extra.js", "changed after release");
  auto changed = run_candidate_probe(params());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().rfind("Runtime artifact digest mismatch: expected " + digest_, 0), 0u) << changed.error();
  EXPECT_FALSE(fs::exists(lease_parent()));
}

TEST_F(CandidateProbe, RefusesALeaseParentThatIsALink) {
  lay_out("ok");
  tree.mkdir("elsewhere");
  fs::create_directory_symlink(tree.path("elsewhere"), lease_parent());
  auto result = run_candidate_probe(params());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unable to create candidate probe directory " + lease_parent() +
                                ": not a directory of its own (a link or another entry)");
  EXPECT_TRUE(fs::is_empty(tree.path("elsewhere")));
}

// A process that cannot be waited for (here an orphaned grandchild, whose id this process does
// not own) is only reported: it is neither signalled nor waited for, and the lease still goes.
TEST(CandidateProbeCleanup, AChildThatCannotBeInspectedIsReportedAndLeftAlone) {
  TempTree tree;
  auto started = os::run_captured("/bin/sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!"});
  ASSERT_OK(started);
  const auto pid = static_cast<std::uint32_t>(std::stoul(started->out));
  const std::string lease = tree.mkdir("lease");
  tree.write("lease/probe.log", "");
  std::expected<void, std::string> cleaned;
  {
    CandidateChildGuard guard(os::Child(pid), lease);
    cleaned = cleanup_candidate_child(guard);
  }
  const bool left_alone = os::process_alive(pid);
  (void)os::Child(pid).kill();
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "failed to inspect candidate probe child: No child processes (os error 10)");
  EXPECT_TRUE(left_alone);
  EXPECT_FALSE(fs::exists(lease));
}

}  // namespace
}  // namespace veltane::candidate_probe
