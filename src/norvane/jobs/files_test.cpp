#include "norvane/jobs/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

#include "expected.hpp"
#include "shared/jobs/markers.hpp"
#include "shared/jobs/runner_state.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::jobs {
namespace {

using testing::os_error_text;
using testing::TempTree;

constexpr const char* kJobId = "job_0123456789abcdefABCDEF-0123456789abc";
// A state directory as this platform writes one; the paths are built from it without touching it.
const std::string kStateDir = testing::kWindows ? "C:\\state" : "/state";

// The names joined with this platform's separator.
std::string joined(std::initializer_list<std::string_view> names) {
  std::string out;
  for (const std::string_view name : names) {
    if (!out.empty()) out += os::path::separator();
    out += name;
  }
  return out;
}

// The path as a JSON string, quotes included.
std::string json_text(const std::string& path) { return json::to_compact(json::Value(path)); }

// Leaves kind, timeout and standard input unset so that tests can check that they are absent from
// the files.
JobStartRequest executable_request() {
  JobStartRequest r;
  // The values go in by position, so the order of the identity's fields matters. The two
  // fingerprints use different letters, which makes a swap visible in the expected job.json.
  r.identity = {"req-1", "ws-1", "owner-1", "client-1", std::string(64, 'a'), std::string(64, 'b')};
  r.job_id = kJobId;
  r.created_at = "2024-05-01T10:00:00.000Z";
  r.cwd = "/w";
  r.executable = "tool";
  r.display_command = "tool";
  return r;
}

// Starts from the executable request and clears the executable, so that only the command is set.
JobStartRequest command_request() {
  JobStartRequest r = executable_request();
  r.executable.reset();
  // The line ending is part of the command but not of the display text below, which shows which of
  // the two ends up in which file.
  r.command = "npm test\r\n";
  r.display_command = "npm test";
  // The last three bytes are the UTF-8 form of the euro sign, so the test also covers input beyond
  // ASCII.
  r.stdin_text = "input \xE2\x82\xAC";
  r.kind = "build";
  r.timeout_seconds = 300;
  return r;
}

// Sorted because a directory iterator gives no particular order.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JobPaths, TheJobIdRule) {
  struct Case {
    const char* rule;
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"hex digits of either case and hyphens anywhere", kJobId, true},
      {"36 hyphens", "job_" + std::string(36, '-'), true},
      {"upper-case prefix", "JOB_" + std::string(36, '0'), false},
      {"a G among the 36", "job_" + std::string(35, '0') + "G", false},
      {"a trailing space (41 bytes)", std::string(kJobId) + " ", false},
      {"35 characters", "job_" + std::string(35, '0'), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    auto paths = job_paths(kStateDir, c.id);
    EXPECT_EQ(paths.has_value(), c.valid) << c.rule;
    if (!c.valid) {
      EXPECT_EQ(paths.error(), "Invalid jobId: " + c.id) << c.rule;
    }
  }
  auto paths = job_paths(kStateDir, kJobId);
  ASSERT_OK(paths);
  const std::string dir = joined({kStateDir, "jobs", kJobId});
  EXPECT_EQ(paths->job_dir, dir);
  EXPECT_EQ(paths->metadata_file, joined({dir, "job.json"}));
  EXPECT_EQ(paths->runner_input_file, joined({dir, "runner-input.json"}));
  EXPECT_EQ(paths->command_file, joined({dir, "command.sh"}));
  EXPECT_EQ(paths->stdin_file, joined({dir, "stdin"}));
  EXPECT_EQ(paths->log_file, joined({dir, "output.log"}));
  EXPECT_EQ(paths->state_file, joined({dir, "state.json"}));
  EXPECT_EQ(paths->cancel_file, joined({dir, "cancel-requested"}));
  EXPECT_EQ(paths->timeout_file, joined({dir, "timeout-requested"}));
}

TEST(CreateJobFiles, ACommandJobWithStandardInput) {
  TempTree tree;
  auto paths = job_paths(tree.path("state"), kJobId);
  ASSERT_OK(paths);
  ASSERT_OK(create_job_files(*paths, command_request()));
  EXPECT_EQ(names_in(paths->job_dir),
            (std::vector<std::string>{"command.sh", "job.json", "output.log", "runner-input.json", "stdin"}));
  EXPECT_EQ(tree.read(std::string("state/jobs/") + kJobId + "/command.sh"), "npm test\r\n");
  EXPECT_EQ(tree.read(std::string("state/jobs/") + kJobId + "/stdin"), "input \xE2\x82\xAC");
  EXPECT_EQ(tree.read(std::string("state/jobs/") + kJobId + "/output.log"), "");
  EXPECT_EQ(tree.read(std::string("state/jobs/") + kJobId + "/runner-input.json"),
            "{\n  \"cancelFile\": " + json_text(paths->cancel_file) + ",\n  \"commandFile\": " +
                json_text(paths->command_file) + ",\n  \"cwd\": \"/w\",\n  \"jobId\": \"" + kJobId +
                "\",\n  \"logFile\": " + json_text(paths->log_file) + ",\n  \"stateFile\": " +
                json_text(paths->state_file) + ",\n  \"stdinFile\": " + json_text(paths->stdin_file) +
                ",\n  \"timeoutSeconds\": 300.0\n}\n");
  EXPECT_EQ(tree.read(std::string("state/jobs/") + kJobId + "/job.json"),
            std::string("{\n  \"command\": \"npm test\",\n  \"commandFingerprint\": \"") + std::string(64, 'a') +
                "\",\n  \"createdAt\": \"2024-05-01T10:00:00.000Z\",\n  \"cwd\": \"/w\",\n  \"executionFingerprint\": \"" +
                std::string(64, 'b') + "\",\n  \"jobId\": \"" + kJobId +
                "\",\n  \"kind\": \"build\",\n  \"oauthClientId\": \"client-1\",\n  \"ownerId\": \"owner-1\",\n"
                "  \"requestClaimed\": false,\n  \"requestId\": \"req-1\",\n  \"status\": \"starting\",\n"
                "  \"timeoutSeconds\": 300.0,\n  \"workspaceId\": \"ws-1\"\n}\n");
}

// Without a command or standard input their files are not created, and the runner input does not
// name them either.
TEST(CreateJobFiles, AnExecutableJobWithoutStandardInputOrArguments) {
  TempTree tree;
  auto paths = job_paths(tree.path("state"), kJobId);
  ASSERT_OK(paths);
  ASSERT_OK(create_job_files(*paths, executable_request()));
  EXPECT_EQ(names_in(paths->job_dir), (std::vector<std::string>{"job.json", "output.log", "runner-input.json"}));
  auto input = json::parse(tree.read(std::string("state/jobs/") + kJobId + "/runner-input.json"));
  ASSERT_TRUE(input);
  EXPECT_EQ(*input->get("executable"), json::Value("tool"));
  // An empty argument list is still present as an empty array.
  EXPECT_EQ(*input->get("arguments"), json::Value(json::Array{}));
  for (const char* absent : {"commandFile", "stdinFile", "timeoutSeconds"}) EXPECT_FALSE(input->get(absent)) << absent;
}

TEST(CreateJobFiles, ASecondCreationFailsAndLeavesTheFirstDirectory) {
  TempTree tree;
  auto paths = job_paths(tree.path("state"), kJobId);
  ASSERT_OK(paths);
  ASSERT_OK(create_job_files(*paths, command_request()));
  const std::string first = tree.read(std::string("state/jobs/") + kJobId + "/job.json");
  auto second = create_job_files(*paths, executable_request());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Unable to create job directory: " + os_error_text(17, 183));
  EXPECT_EQ(tree.read(std::string("state/jobs/") + kJobId + "/job.json"), first);
  EXPECT_EQ(names_in(paths->job_dir).size(), 5U);
}

TEST(CreateJobFiles, AFailureAfterTheDirectoryExistsRemovesItWhole) {
  TempTree tree;
  auto paths = job_paths(tree.path("state"), kJobId);
  ASSERT_OK(paths);
  // The runner input is the last file: job.json has been written when its write fails.
  paths->runner_input_file = joined({tree.path("gone"), "runner-input.json"});
  auto created = create_job_files(*paths, command_request());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Unable to write " + paths->runner_input_file + ": " + os_error_text(2, 3));
  EXPECT_FALSE(std::filesystem::exists(paths->job_dir));
  EXPECT_TRUE(std::filesystem::exists(tree.path("state/jobs")));

  tree.write("blocked", "a file where the state directory should be");
  auto blocked = job_paths(tree.path("blocked"), kJobId);
  ASSERT_OK(blocked);
  auto no_jobs_dir = create_job_files(*blocked, command_request());
  ASSERT_FALSE(no_jobs_dir);
  EXPECT_TRUE(no_jobs_dir.error().starts_with("Unable to create jobs directory: ")) << no_jobs_dir.error();
}

// Creation leaves requestClaimed false and no pid. The second write replaces job.json with both
// filled in, and the optional members unset in the request stay absent.
TEST(WriteJobMetadata, RecordsTheClaimAndTheRunner) {
  TempTree tree;
  auto paths = job_paths(tree.path("state"), kJobId);
  ASSERT_OK(paths);
  ASSERT_OK(create_job_files(*paths, executable_request()));
  ASSERT_OK(write_job_metadata(*paths, executable_request(), true, 4242));
  auto metadata = json::parse(tree.read(std::string("state/jobs/") + kJobId + "/job.json"));
  ASSERT_TRUE(metadata);
  EXPECT_EQ(*metadata->get("requestClaimed"), json::Value(true));
  EXPECT_EQ(*metadata->get("runnerPid"), json::Value(4242));
  EXPECT_EQ(*metadata->get("command"), json::Value("tool"));
  EXPECT_FALSE(metadata->get("kind"));
  EXPECT_FALSE(metadata->get("timeoutSeconds"));
}

// The state file is written three times in a row, each write replacing the last, and is read back
// after each. The launch failure builds a new state, while the other two carry an existing one
// over to its end.
TEST(NorvaneStateWriters, TerminalStatesOnBehalfOfARunner) {
  TempTree tree;
  auto paths = job_paths(tree.path("state"), kJobId);
  ASSERT_OK(paths);
  ASSERT_OK(create_job_files(*paths, executable_request()));

  ASSERT_OK(record_launch_failure(*paths, "2024-05-01T10:00:00.000Z", "failed", "runner was not started"));
  auto launch = json::parse(tree.read(std::string("state/jobs/") + kJobId + "/state.json"));
  ASSERT_TRUE(launch);
  std::vector<std::string> keys;
  for (const auto& [key, value] : launch->as_object()) keys.push_back(key);
  // The full key list shows that a launch failure adds nothing else, such as a process id.
  EXPECT_EQ(keys, (std::vector<std::string>{"completedAt", "exitCode", "signal", "startedAt", "status"}));
  EXPECT_TRUE(launch->get("exitCode")->is_null());
  EXPECT_EQ(*launch->get("signal"), json::Value("runner was not started"));
  // The time depends on the clock, so the test only asks that it can be read as a timestamp.
  EXPECT_TRUE(rfc3339_age_millis(launch->get("completedAt")->as_string()).has_value());

  // startedAt is a number on purpose, to make the writer use the fallback, and extra stands for a
  // member the writer does not know.
  const json::Object running{{"childPid", 7},  {"processGroupId", 7},  {"startedAt", 12},
                             {"status", "running"}, {"extra", "kept"}};
  ASSERT_OK(record_final_job_state(*paths, running, "2024-05-01T10:00:01.000Z", "failed",
                                   "runner exited before writing terminal state"));
  auto final_state = json::parse(tree.read(std::string("state/jobs/") + kJobId + "/state.json"));
  ASSERT_TRUE(final_state);
  EXPECT_EQ(*final_state->get("startedAt"), json::Value("2024-05-01T10:00:01.000Z"));
  EXPECT_EQ(*final_state->get("childPid"), json::Value(7));
  EXPECT_EQ(*final_state->get("processGroupId"), json::Value(7));
  EXPECT_EQ(*final_state->get("extra"), json::Value("kept"));
  EXPECT_EQ(*final_state->get("status"), json::Value("failed"));
  EXPECT_TRUE(final_state->get("exitCode")->is_null());
  EXPECT_EQ(*final_state->get("signal"), json::Value("runner exited before writing terminal state"));

  // With a text startedAt the state's own value wins, and the word fallback must not appear in its
  // place.
  json::Object with_text = running;
  with_text.set("startedAt", "2024-05-01T09:00:00.000Z");
  ASSERT_OK(record_final_job_state(*paths, with_text, "fallback", "canceled", "reason"));
  auto kept = json::parse(tree.read(std::string("state/jobs/") + kJobId + "/state.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept->get("startedAt"), json::Value("2024-05-01T09:00:00.000Z"));

  ASSERT_OK(write_cancel_request(*paths));
  const std::string marker = tree.read(std::string("state/jobs/") + kJobId + "/cancel-requested");
  // A timestamp such as 2024-05-01T10:00:00.000Z has 24 characters, and the newline makes 25.
  ASSERT_EQ(marker.size(), 25U);
  EXPECT_TRUE(rfc3339_age_millis(marker.substr(0, 24)).has_value());
  EXPECT_EQ(marker.back(), '\n');
}

TEST(RunnerInputJson, PathsThatAreNotUtf8AreWrittenAsText) {
  auto paths = job_paths(joined({kStateDir, "\xff"}), kJobId);
  ASSERT_OK(paths);
  const json::Object input = runner_input_json(*paths, executable_request());
  EXPECT_EQ(input.find("logFile")->as_string(), joined({kStateDir, "\xEF\xBF\xBD", "jobs", kJobId, "output.log"}));
}

}  // namespace
}  // namespace veltane::jobs
