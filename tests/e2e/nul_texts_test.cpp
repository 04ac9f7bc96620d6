// A NUL character in a text that norvane would hand to the system (a job's command, program,
// arguments or working directory, a foreground command, a provider's package root or
// entrypoint, a candidate's Runtime root) is refused before anything starts: the system would
// take the text only up to the NUL and run something other than what was asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "program.hpp"
#include "providers_package.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
namespace fs = std::filesystem;

const std::string kNul("\0", 1);

std::string failure(const json::Value& response, std::string_view code) {
  const json::Value* error = response.get("error");
  if (!error) {
    ADD_FAILURE() << "not an error: " << to_compact(response);
    return "";
  }
  EXPECT_EQ(error->get("code")->as_string(), code) << to_compact(response);
  return error->get("message")->as_string();
}

TEST(NulTexts, JobsStartRefusesThemBeforeAnyJobFileIsWritten) {
  TempTree tree;
  const std::string state_dir = tree.path("state");
  Norvane n({.args = {"--state-dir", state_dir, "--job-runner", pellick_path()},
             .env_set = {stand_in_system_root()}});
  const auto params = [&](int n, json::Object job) {
    json::Object p{{"requestId", "req-" + std::to_string(n)},
                   {"workspaceId", "ws"},
                   {"ownerId", "owner"},
                   {"oauthClientId", "client"},
                   {"jobId", "job_00000000-0000-0000-0000-00000000000" + std::to_string(n)},
                   {"createdAt", "2026-01-01T00:00:00.000Z"},
                   {"cwd", tree.root()},
                   {"displayCommand", "shown"}};
    for (auto& [key, value] : job) p.set(key, std::move(value));
    return json::Value(std::move(p));
  };
  const struct {
    json::Object job;
    std::string message;
  } cases[] = {
      {{{"command", "echo before" + kNul + "; echo after"}}, "command must not contain a NUL character."},
      {{{"command", "echo hi"}, {"cwd", tree.path("work") + kNul + "/missing"}}, "cwd must not contain a NUL character."},
      {{{"executable", "tool" + kNul + ".exe"}}, "executable must not contain a NUL character."},
      {{{"executable", "tool"}, {"arguments", json::Array{"a", "b" + kNul}}},
       "arguments entries must not contain a NUL character."},
  };
  int id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(failure(n.call("jobs.start", params(++id, c.job)), "invalid_job_start"), c.message);
  }
  // Nothing of any of these jobs was written, and the same request ids are free for a start.
  EXPECT_FALSE(fs::exists(os::path::join(state_dir, "jobs")) && !fs::is_empty(os::path::join(state_dir, "jobs")));
  EXPECT_EQ(to_compact(*n.call("jobs.list", json::Value(json::Object{})).get("result")), "[]");
  EXPECT_TRUE(n.call("jobs.start", params(1, {{"command", "echo hi"}})).get("result"));
  EXPECT_EQ(n.wait(), 0);
}

TEST(NulTexts, AForegroundCommandWithOneIsNotRun) {
  TempTree tree;
  Norvane n({.env_set = {stand_in_system_root()}});
  // The shell would run only "echo before"; the rest would create the marker.
  const std::string marker = tree.path("ran");
  const std::string create = kWindows ? "& type nul >\"" + marker + "\"" : "; touch '" + marker + "'";
  json::Object params{
      {"cwd", tree.root()}, {"allowedRoots", json::Array{tree.root()}}, {"command", "echo before" + kNul + create}};
  EXPECT_EQ(failure(n.call("veltane.command.run", json::Value(std::move(params))), "veltane_command_failed"),
            "command must not contain a NUL character.");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(n.call("health").get("result"));
  EXPECT_EQ(n.wait(), 0);
}

TEST(NulTexts, AProviderPackageWithOneIsNotRegistered) {
  TempTree tree;
  Norvane n(with_state(tree));
  const std::string root = make_package(tree, "pkg");
  EXPECT_EQ(failure(n.call("veltane.providers.register", registration(root + kNul + "/elsewhere")),
                    "veltane_capability_provider_failed"),
            "packageRoot must not contain a NUL character.");

  // An entrypoint whose text goes on past a NUL: the system would find bin/tool and run it.
  std::string manifest = manifest_text({});
  const std::string entry = "\"entrypoint\":\"" + std::string(kEntrypoint) + "\"";
  manifest.replace(manifest.find(entry), entry.size(),
                   "\"entrypoint\":\"" + std::string(kEntrypoint) + "\\u0000.ignored\"");
  const std::string cut = make_package(tree, "cut");
  tree.write("cut/VeltaneCapabilityProvider.json", manifest);
  EXPECT_EQ(failure(n.call("veltane.providers.register", registration(cut)), "veltane_capability_provider_failed"),
            "Capability Provider entrypoint must not contain a NUL character.");
  EXPECT_EQ(to_compact(*n.call("veltane.providers.list").get("result")->get("providers")), "[]");
  EXPECT_EQ(n.wait(), 0);
}

TEST(NulTexts, ACandidateRuntimeRootWithOneIsNotProbed) {
  TempTree tree;
  Norvane n;
  json::Object params{{"runtimeRoot", tree.root() + kNul + "/other"},
                      {"version", "2.0.0"},
                      {"commit", "feed"},
                      {"buildNumber", 12},
                      {"artifactDigest", std::string(64, 'a')}};
  EXPECT_EQ(failure(n.call("veltane.candidate_probe.run", json::Value(std::move(params))),
                    "veltane_candidate_probe_failed"),
            "runtimeRoot must not contain a NUL character.");
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
