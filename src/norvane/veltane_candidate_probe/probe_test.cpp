// The candidate probe against a stand-in Runtime (tests/fixtures/candidate_runtime.cpp and its
// Windows version) laid out as a real build tree with a manifest carrying its digest: a pass,
// every failure that matters with its message, and after each run no Runtime process and no
// lease directory left behind. Then the parameter rules in their order, the log tail shown in
// failures, probe ids and the health status line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "expected.hpp"
#include "norvane/product.hpp"
#include "norvane/veltane_candidate_probe/candidate_probe.hpp"
#include "norvane/veltane_candidate_probe/health.hpp"
#include "norvane/veltane_candidate_probe/lease.hpp"
#include "norvane/veltane_candidate_probe/log_tail.hpp"
#include "norvane/veltane_candidate_probe/params.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
#include "support/os/environment.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "support/text/text.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

#if !VELTANE_WINDOWS_PATHS
#include <sys/resource.h>
#endif

namespace veltane::candidate_probe {
namespace {

namespace fs = std::filesystem;
using veltane::testing::TempTree;

// Where the system temporary directory comes from, and the programs' file name ending.
constexpr const char* kTempDirVariable = testing::kWindows ? "TMP" : "TMPDIR";
constexpr const char* kExe = testing::kWindows ? ".exe" : "";

void set_env(const char* name, const std::string& value) {
#if VELTANE_WINDOWS_PATHS
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#if VELTANE_WINDOWS_PATHS
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

// The started Runtime is gone: on POSIX reaped too (its /proc entry went with the wait).
bool runtime_gone(std::uint32_t pid) {
#if VELTANE_WINDOWS_PATHS
  return !os::process_alive(pid);
#else
  return !fs::exists("/proc/" + std::to_string(pid));
#endif
}

class CandidateProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_tmpdir_ = os::env_var(kTempDirVariable);
    set_env(kTempDirVariable, tree.mkdir("tmp"));
    set_env("CANDIDATE_RUNTIME_PID_FILE", tree.path("runtime.pid"));
    // Must not reach the candidate: it would otherwise claim an identity the probe never checked.
    set_env("VELTANE_RUNTIME_VERSION", "9.9.9");
  }
  void TearDown() override {
    if (saved_tmpdir_) set_env(kTempDirVariable, *saved_tmpdir_);
    else unset_env(kTempDirVariable);
    unset_env("CANDIDATE_RUNTIME_PID_FILE");
    unset_env("VELTANE_RUNTIME_VERSION");
  }

  // A build whose entry script selects the stand-in's behaviour, with a matching manifest.
  void lay_out(std::string_view mode) {
    const std::string root = tree.mkdir("build");
    tree.mkdir("build/bin");
    fs::copy_file(os::path::join(VELTANE_FIXTURES_DIR, std::string("candidate-runtime") + kExe),
                  os::path::join(os::path::join(root, "bin"), std::string("node") + kExe),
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

  std::string lease_parent() const { return os::path::join(tree.path("tmp"), "veltane-candidate-probes"); }

  // No lease directory remains and the Runtime that was started has gone.
  void expect_all_cleaned_up() {
    ASSERT_TRUE(fs::is_directory(lease_parent()));
    EXPECT_TRUE(fs::is_empty(lease_parent())) << "a lease directory was left behind";
    std::ifstream pid_file(tree.path("runtime.pid"));
    long pid = 0;
    ASSERT_TRUE(pid_file >> pid) << "the Runtime never started";
    EXPECT_TRUE(runtime_gone(static_cast<std::uint32_t>(pid))) << "the Runtime still runs";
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
  // Windows keeps no mode bits; there the directory is private through its place in the user's
  // own temporary directory.
  if (!testing::kWindows) {
    EXPECT_EQ(fs::status(lease_parent()).permissions() & fs::perms::all, fs::perms::owner_all);
  }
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

// A health answer that trickles a byte every 300 ms (some 50 seconds for the whole) is cut at
// the attempt's one deadline, and one without end at the size bound; either fails the probe at
// once, as a read that fails does, and cleans up.
TEST_F(CandidateProbe, AHealthAnswerIsBoundedInTimeAndSize) {
  struct Row {
    std::string mode;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"trickle", "Unable to read candidate health: " + testing::os_error_text(EAGAIN, 10060)},
      {"endless", "Unable to read candidate health: response is larger than 1048576 bytes"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    fs::remove_all(tree.path("build"));
    fs::remove(tree.path("runtime.pid"));
    lay_out(row.mode);
    const auto started = std::chrono::steady_clock::now();
    auto result = run_candidate_probe(params(30));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.message);
    EXPECT_LT(took, std::chrono::seconds(20)) << "the answer held the probe";
    expect_all_cleaned_up();
  }
}

// A relative TMPDIR lies below the current directory; the Runtime, started in its own root,
// is given the lease there by its full path (the stand-in checks the lease's mode by the path
// it is given, and writes its receipt there).
TEST_F(CandidateProbe, ARelativeTemporaryDirectoryGivesAFullLeasePath) {
  lay_out("ok");
  tree.mkdir("work/relative-tmp");
  set_env(kTempDirVariable, std::string("relative-tmp"));
  std::expected<json::Value, std::string> result;
  {
    testing::CurrentDirectory in_work(tree.path("work"));
    result = run_candidate_probe(params());
  }
  ASSERT_OK(result);
  EXPECT_TRUE(fs::is_empty(tree.path("work/relative-tmp/veltane-candidate-probes")));
  auto lease = lease_directory_path("probe-1");
  ASSERT_OK(lease);
  EXPECT_TRUE(os::path::is_absolute(*lease)) << *lease;
}

#if !VELTANE_WINDOWS_PATHS
// A Runtime that leaves a chain of 1200 directories in its lease, with a link out of the lease
// at the bottom: the lease goes under a limit of 1024 open descriptors, and the link's target
// stays untouched.
TEST_F(CandidateProbe, ADeepLeaseGoesUnderALowDescriptorLimit) {
  lay_out("deep-lease");
  tree.write("outside/keep.txt", "kept");
  set_env("CANDIDATE_RUNTIME_LINK_TARGET", tree.path("outside"));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(1024, saved.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto result = run_candidate_probe(params());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  unset_env("CANDIDATE_RUNTIME_LINK_TARGET");
  ASSERT_OK(result);
  expect_all_cleaned_up();
  EXPECT_EQ(tree.read("outside/keep.txt"), "kept");
}
#endif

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
  fs::remove(tree.path("build/bin/node" + std::string(kExe)));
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
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  lay_out("ok");
  tree.mkdir("elsewhere");
  fs::create_directory_symlink(tree.path("elsewhere"), lease_parent());
  auto result = run_candidate_probe(params());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unable to create candidate probe directory " + lease_parent() +
                                ": not a directory of its own (a link or another entry)");
  EXPECT_TRUE(fs::is_empty(tree.path("elsewhere")));
}


// The shared parent of every lease, ours but open to others, is made owner only before a lease
// goes in (on Windows it gets the owner-only list, which the test does not read back).
TEST(CandidateProbeLease, AParentOfOursOpenToOthersIsMadeOwnerOnly) {
  TempTree tree;
  const std::string parent = tree.mkdir("tmp/veltane-candidate-probes");
  if (!testing::kWindows) fs::permissions(parent, fs::perms::all);
  const std::string lease = os::path::join(parent, "probe-1");
  ASSERT_OK(create_probe_directory(lease));
  EXPECT_TRUE(fs::is_directory(os::path::join(lease, "state")));
  if (!testing::kWindows) {
    EXPECT_EQ(fs::status(parent).permissions() & fs::perms::mask, fs::perms::owner_all);
  }
}

TEST(CandidateProbeParams, RulesInOrder) {
  const std::string digest(64, 'a');
  const json::Object valid{{"runtimeRoot", testing::kWindows ? "C:\\opt\\build" : "/opt/build"},
                           {"version", "1"},
                           {"commit", "c"},
                           {"buildNumber", 1},
                           {"artifactDigest", digest}};
  struct Row {
    std::string rule;
    std::optional<json::Value> params;
    std::string message;
  };
  auto with = [&](std::string key, json::Value value) {
    json::Object p = valid;
    p.set(std::move(key), std::move(value));
    return std::optional<json::Value>(json::Value(std::move(p)));
  };
  auto without = [&](std::string_view key) {
    json::Object p = valid;
    p.erase(key);
    return std::optional<json::Value>(json::Value(std::move(p)));
  };
  const std::string range = "timeoutSeconds must be an integer from 1 to 180.";
  const std::vector<Row> rows = {
      {"params missing", std::nullopt, "veltane.candidate_probe.run params must be an object."},
      {"params an array", json::Value(json::Array{}), "veltane.candidate_probe.run params must be an object."},
      {"relative root", with("runtimeRoot", " build "), "runtimeRoot must be an absolute path."},
      {"blank version", with("version", " "), "version must be a non-empty string."},
      {"commit missing", without("commit"), "commit must be a non-empty string."},
      {"buildNumber missing", without("buildNumber"), "buildNumber must be a positive integer."},
      {"buildNumber 0", with("buildNumber", 0), "buildNumber must be a positive integer."},
      {"buildNumber as text", with("buildNumber", "1"), "buildNumber must be a positive integer."},
      {"digest in upper case", with("artifactDigest", std::string(64, 'A')),
       "artifactDigest must be a lowercase SHA-256 hex digest."},
      {"digest blank", with("artifactDigest", ""), "artifactDigest must be a non-empty string."},
      {"timeout 0", with("timeoutSeconds", 0), range},
      {"timeout 181", with("timeoutSeconds", 181), range},
      {"timeout 90.0", with("timeoutSeconds", 90.0), range},
      {"timeout negative", with("timeoutSeconds", -5), range},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    auto parsed = parse_probe_params(row.params);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), row.message);
  }
  auto defaulted = parse_probe_params(with("timeoutSeconds", nullptr));
  ASSERT_OK(defaulted);
  EXPECT_EQ(defaulted->timeout_seconds, 90u);
  auto most = parse_probe_params(with("timeoutSeconds", 180));
  ASSERT_OK(most);
  EXPECT_EQ(most->timeout_seconds, 180u);
  auto trimmed = parse_probe_params(with("artifactDigest", "\t" + digest + " "));
  ASSERT_OK(trimmed);
  EXPECT_EQ(trimmed->identity.artifact_digest, digest);
}

TEST(CandidateProbeLog, TailKeepsTheLastCharactersAndHidesTheSecret) {
  TempTree tree;
  // 2500 two-byte characters: the tail is counted in characters, not bytes.
  std::string log = "SECRET-TOKEN at the start\n";
  for (int i = 0; i < 2500; ++i) log += "\xC3\xA9";
  log += "SECRET-TOKEN";
  tree.write("probe.log", log);
  const std::string tail = candidate_log_tail(tree.path("probe.log"), "SECRET-TOKEN");
  EXPECT_TRUE(tail.ends_with("[redacted]"));
  EXPECT_EQ(tail.find("SECRET"), std::string::npos);
  EXPECT_EQ(tail.size(), 1990u * 2 + 10) << "2000 characters: 1990 accented ones and the ten of the marker";

  tree.write("short.log", "booting\n");
  EXPECT_EQ(candidate_log_tail(tree.path("short.log"), "x"), "booting\n");
  tree.write("latin1.log", "caf\xE9");
  EXPECT_EQ(candidate_log_tail(tree.path("latin1.log"), "x"), "candidate log unavailable");
  EXPECT_EQ(candidate_log_tail(tree.path("missing.log"), "x"), "candidate log unavailable");
}

// The tail as reading the whole log gives it: checked, redacted one occurrence after the other
// from the start, then cut to its last 2000 characters.
std::string whole_log_tail(std::string log, std::string_view secret) {
  if (!text::is_valid_utf8(log)) return "candidate log unavailable";
  if (!secret.empty()) {
    for (std::size_t at = log.find(secret); at != std::string::npos; at = log.find(secret, at + kRedacted.size())) {
      log.replace(at, secret.size(), kRedacted);
    }
  }
  std::size_t start = log.size();
  for (std::size_t count = 0; start > 0 && count < 2000; ++count) {
    do {
      --start;
    } while (start > 0 && (static_cast<unsigned char>(log[start]) & 0xC0) == 0x80);
  }
  return log.substr(start);
}

// Logs from pieces of every kind (ASCII runs, characters of two to four bytes, whole secrets and
// pieces of them), of every length around the window read from the end, with short, long and
// self-overlapping secrets: however the window's start falls (inside a character, inside a
// secret, among so many secrets that redaction leaves fewer than 2000 characters in it), the
// tail is the one the whole log gives.
TEST(CandidateProbeLog, ReadingOnlyTheEndGivesTheWholeLogsTail) {
  TempTree tree;
  const std::vector<std::string> secrets = {
      "veltane-owner-v1" + std::string(32, 'c'),
      std::string(200, 'q') + "!",
      "abaabaab",
      "\xE2\x82\xAC-token",
  };
  const std::vector<std::string> characters = {"a", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  std::mt19937 random(20240611);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int cases = 0;
  for (const std::string& secret : secrets) {
    for (int round = 0; round < 60; ++round) {
      const std::size_t target = pick(4) == 0 ? pick(3000) : pick(120 * 1024);
      const std::size_t secret_share = pick(4);  // none, a few, many, nearly all
      std::string log;
      while (log.size() < target) {
        const std::size_t roll = pick(100);
        if (roll < secret_share * 25) {
          log += pick(5) == 0 ? secret.substr(0, 1 + pick(secret.size())) : secret;
        } else {
          const std::string& c = characters[pick(characters.size())];
          for (std::size_t n = 1 + pick(40); n > 0; --n) log += c;
        }
      }
      tree.write("probe.log", log);
      SCOPED_TRACE("secret " + std::to_string(secret.size()) + " bytes, log " + std::to_string(log.size()) + " bytes");
      ASSERT_EQ(candidate_log_tail(tree.path("probe.log"), secret), whole_log_tail(log, secret));
      ++cases;
    }
  }
  EXPECT_EQ(cases, 240);
}

// Cut characters and bad bytes near the window's start, and a log far larger than memory would
// like: only its end is read.
TEST(CandidateProbeLog, TheTailReadsOnlyTheEndOfTheLog) {
  TempTree tree;
  const std::string euro = "\xE2\x82\xAC";
  for (std::size_t pad = 0; pad < 4; ++pad) {
    SCOPED_TRACE(pad);
    std::string log(pad, 'a');
    while (log.size() < 40 * 1024) log += euro + "\xF0\x9F\x98\x80" + "\xC3\xA9";
    tree.write("probe.log", log);
    EXPECT_EQ(candidate_log_tail(tree.path("probe.log"), "x"), whole_log_tail(log, "x"));
    // A bad byte among the last characters is seen; a bad byte far before them is not read.
    tree.write("bad-end.log", log + "\xFF" + std::string(100, 'z'));
    EXPECT_EQ(candidate_log_tail(tree.path("bad-end.log"), "x"), "candidate log unavailable");
    tree.write("bad-start.log", "\xFF" + log);
    EXPECT_EQ(candidate_log_tail(tree.path("bad-start.log"), "x"), whole_log_tail(log, "x"));
  }

  // Three gibibytes with no data but their last line (a sparse file where the file system allows).
  const std::string huge = tree.path("huge.log");
  { std::ofstream(huge, std::ios::binary).put('\n'); }
  fs::resize_file(huge, 3ull << 30);
  { std::ofstream(huge, std::ios::binary | std::ios::app) << "last words of owner-secret\n"; }
  const auto started = std::chrono::steady_clock::now();
  const std::string tail = candidate_log_tail(huge, "owner-secret");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(tail.size(), 2000u);
  EXPECT_TRUE(tail.ends_with("last words of [redacted]\n")) << tail.substr(tail.size() - 40);
}

TEST(CandidateProbeText, ProbeIdsAndStatusLines) {
  const std::string a = new_probe_id();
  const std::string b = new_probe_id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("probe-", 0), 0u);
  EXPECT_EQ(a.find_first_not_of("probe-0123456789abcdef"), std::string::npos) << a;
  EXPECT_TRUE(status_line_has_200("HTTP/1.1 200 OK"));
  EXPECT_FALSE(status_line_has_200("HTTP/1.1 200"));
  EXPECT_FALSE(status_line_has_200("HTTP/1.1 2000 OK"));
}

}  // namespace
}  // namespace veltane::candidate_probe
