// The candidate probe's parts that need no Runtime: the parameter rules in their order, the
// log tail shown in failures, probe ids and the health status line.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "expected.hpp"
#include "norvane/veltane_candidate_probe/candidate_probe.hpp"
#include "support/json/value.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::candidate_probe {
namespace {

using veltane::testing::TempTree;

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
