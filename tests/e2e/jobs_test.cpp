// Background jobs as the controlling program sees them: norvane with the real pellick as its
// job runner, PowerShell the stand-in of tests/fixtures (it runs the command text with
// /bin/sh, or cmd.exe on Windows), found through SystemRoot. Job directories that no runner
// wrote are crafted in the state directory to show how the status view records a runner's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "job_id.hpp"
#include "program.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"
#include "support/json/reader.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "eventually.hpp"
#include "timestamp.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
namespace fs = std::filesystem;

// U+FFFD in UTF-8, which stands in a log text for bytes that form no whole character.
const std::string kReplacement = "\xEF\xBF\xBD";
// A runner process id that no process can have: the view takes such a runner as dead.
constexpr std::uint64_t kDeadRunnerPid = 4000000000;

// UTC timestamp text `offset` from now.
std::string timestamp(std::chrono::milliseconds offset = {}) {
  // A negative offset gives a time in the past, as the crafted old jobs need.
  return timestamp_text(std::chrono::system_clock::now() + offset);
}

// The command texts of the cases where the shell matters: the stand-in PowerShell runs them
// with cmd.exe on Windows and with /bin/sh elsewhere.
const std::string kSleepAMinute = kWindows ? "ping -n 60 127.0.0.1 >nul" : "sleep 60";
// The path is quoted so that spaces in it survive the shell; it must not hold the quote character
// itself.
std::string print_file(const std::string& path) { return kWindows ? "type \"" + path + "\"" : "cat '" + path + "'"; }
// Waits until `path` exists, then writes "finished" and a line end (cmd.exe has no loop that can
// be left early, so on Windows a fixture waits).
std::string finish_once_exists(const std::string& path) {
  if (kWindows) return "\"" + os::path::join(fixtures_dir(), "await-file.exe") + "\" \"" + path + "\"& echo finished";
  return "while [ ! -e '" + path + "' ]; do sleep 0.05; done; echo finished";
}
// What echo ends its line with, which the log keeps as it was written.
const std::string kLineEnd = kWindows ? "\r\n" : "\n";

// 24 * 60 * 60 * 1000 milliseconds. Thirty-one of them are 2,678,400,000, more than a 32-bit int
// holds; the milliseconds type has at least 45 bits and takes it.
constexpr auto kDay = std::chrono::milliseconds(86'400'000);

bool process_running(std::uint64_t pid) { return os::process_alive(static_cast<std::uint32_t>(pid)); }

// Never fails on a response without an error: it gives the whole response instead, so that a
// failed comparison shows what came.
std::string error_code(const json::Value& response) {
  const json::Value* error = response.get("error");
  return error && error->get("code") ? error->get("code")->as_string() : "<no error: " + to_compact(response) + ">";
}
std::string error_message(const json::Value& response) {
  const json::Value* error = response.get("error");
  return error && error->get("message") ? error->get("message")->as_string() : "";
}
// A null or non-string value counts as missing too. The tables below rely on this: a state with
// "signal":null is expected as "<signal missing>".
std::string text_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.get(key);
  return v && v->is_string() ? v->as_string() : "<" + std::string(key) + " missing>";
}

// Gives each test an empty state directory and norvane processes with a runner on it. Jobs come
// about in two ways: started through norvane, which gives them a row in the store and a runner, or
// crafted as files, which gives them neither and lets a test set up states that a real run reaches
// only by accident.
class Jobs : public ::testing::Test {
 protected:
  // Must stay before state_dir, whose initializer asks the tree for its path; members are
  // initialized in the order they are declared.
  TempTree tree;
  std::string state_dir = tree.path("state");
  // Process groups of jobs that may outlive the test: on POSIX the job of a killed runner runs
  // on. On Windows the runner's tree ends with it, and the id of an ended process soon names
  // another process (another test's, even), so nothing is ended by id afterwards there; the
  // jobs end within a minute by themselves.
  std::vector<std::uint64_t> groups_to_end;

  // Runs also after a failed assertion, so a sleeping job is ended then too. The result is dropped
  // because the group may be gone already.
  void TearDown() override {
    if (kWindows) return;
    for (std::uint64_t group : groups_to_end) (void)os::kill_process_group(static_cast<std::uint32_t>(group), true);
  }

  // The command serves as display text as well, so two calls with the same request id and command
  // describe the same request whatever the job id. The creation time is taken anew at each call,
  // which keeps a fresh job within the start grace.
  json::Object start_params(const std::string& id, const std::string& request_id, const std::string& command,
                            const std::string& created_at = timestamp()) const {
    return json::Object{{"requestId", request_id}, {"workspaceId", "ws"},       {"ownerId", "owner"},
                        {"oauthClientId", "client"}, {"jobId", id},            {"createdAt", created_at},
                        {"cwd", tree.root()},        {"displayCommand", command}, {"command", command}};
  }

  // Each call starts another process on the same state directory, so a second norvane finds the
  // jobs of the first.
  Norvane norvane(const std::string& runner = pellick_path()) {
    return Norvane(ProcessOptions{.args = {"--state-dir", state_dir, "--job-runner", runner},
                                  .env_set = {stand_in_system_root()}});
  }

  static json::Value status(Norvane& n, const std::string& id) {
    return n.call("jobs.status", json::Value(json::Object{{"jobId", id}}));
  }

  // Polls the status until `done` holds for the view; gives the last view.
  static json::Value wait_for(Norvane& n, const std::string& id, const std::function<bool(const json::Value&)>& done) {
    // Kept outside the lambda so that the last view is still there for the message and the caller
    // when the time runs out.
    json::Value view;
    bool reached = eventually([&] {
      view = result_of(status(n, id));
      return done(view);
    });
    // EXPECT and not ASSERT, since this function returns a value. The streamed part is evaluated
    // on failure only, so the log is not requested in a run that goes well.
    EXPECT_TRUE(reached) << to_compact(view) << "\nlog: "
                         << to_compact(n.call("jobs.logs", json::Value(json::Object{{"jobId", id}})));
    return view;
  }
  // Compares with one status exactly. A job that ends in another terminal state keeps being polled
  // until the time runs out, and the message then shows that state.
  static json::Value wait_for_status(Norvane& n, const std::string& id, const std::string& want) {
    return wait_for(n, id, [&](const json::Value& v) { return text_of(v, "status") == want; });
  }

  std::string job_dir(const std::string& id) const { return os::path::join(state_dir, "jobs/" + id); }
  bool job_file_exists(const std::string& id, const std::string& name) const {
    return tree.exists("state/jobs/" + id + "/" + name);
  }

  // A job directory as a runner that never wrote anything would leave it.
  void craft_job(const std::string& id, json::Object metadata, const std::optional<std::string>& state = std::nullopt,
                 const std::vector<std::string>& markers = {}) const {
    // Set here, so the metadata always agrees with the directory's name, whatever the caller
    // passed.
    metadata.set("jobId", id);
    tree.write("state/jobs/" + id + "/job.json", to_compact(json::Value(std::move(metadata))));
    // An empty log is there from the beginning, so the views of crafted jobs have a logBytes of 0.
    tree.write("state/jobs/" + id + "/output.log", "");
    // Without a state no file is written at all, which the view treats differently from a state
    // that lacks a status.
    if (state) tree.write("state/jobs/" + id + "/state.json", *state);
    for (const auto& marker : markers) tree.write("state/jobs/" + id + "/" + marker, "x\n");
  }
};

// The job prints a file of known bytes, so each page of the log can be checked by its offsets.
TEST_F(Jobs, CommandJobSucceedsAndItsLogPagesByBytes) {
  auto n = norvane();
  // "ab", then U+00E9 as two bytes, then "cd".
  const std::string bytes = tree.write("bytes", "ab\xC3\xA9" "cd");
  auto started = n.call("jobs.start", json::Value(start_params(uuid_job_id(1), "req-1", print_file(bytes))));
  const json::Value result = result_of(started);
  ASSERT_TRUE(result.get("deduplicated"));
  EXPECT_FALSE(result.get("deduplicated")->as_bool());
  // The runner works on while the answer is being made, so a short job may be seen at any of these
  // stages.
  const std::string first_status = text_of(*result.get("job"), "status");
  EXPECT_TRUE(first_status == "starting" || first_status == "running" || first_status == "succeeded") << first_status;
  EXPECT_TRUE(result.get("job")->get("runnerPid")->is_uint());
  // The fingerprints are kept out of the view that callers get.
  EXPECT_FALSE(result.get("job")->get("commandFingerprint"));

  json::Value view = wait_for_status(n, uuid_job_id(1), "succeeded");
  EXPECT_EQ(view.get("exitCode")->as_double(), 0);
  // Six bytes for five characters: a, b, two bytes for U+00E9, c and d.
  EXPECT_EQ(view.get("logBytes")->as_uint(), 6u);

  // A null cursor or max_bytes leaves that parameter out of the request. want_cursor is where the
  // read really began, after the cursor sent was truncated and brought into range.
  struct Chunk {
    const char* rule;
    json::Value cursor;
    json::Value max_bytes;
    std::uint64_t want_cursor, want_next;
    std::string want_text;
    bool want_more;
  };
  // In the first case bytes 0 to 2 are a, b and the first half of U+00E9, which becomes U+FFFD;
  // the next cursor is 3 and more remains, as 3 is below 6. The second case goes on at byte 3 with
  // the other half and stops at 6 although 10 bytes were allowed. Cursors move by bytes read, not
  // by the length of the text.
  const std::vector<Chunk> chunks = {
      {"a chunk cut inside a character ends with U+FFFD", 0, 3, 0, 3, "ab" + kReplacement, true},
      {"the next chunk begins with the rest as U+FFFD", 3, 10, 3, 6, kReplacement + "cd", false},
      {"maxBytes 0 reads one byte", 0, 0, 0, 1, "a", true},
      {"a fractional cursor is truncated", 1.9, 1, 1, 2, "b", true},
      {"a negative cursor reads from the start", -5, json::Value(), 0, 6, "ab\xC3\xA9" "cd", false},
      {"a cursor past the end is lowered to the end", 100, 5, 6, 6, "", false},
      {"a non-number cursor counts as 0", "3", 2, 0, 2, "ab", true},
  };
  for (const Chunk& c : chunks) {
    json::Object params{{"jobId", uuid_job_id(1)}};
    // Left out, not sent as null, so that the default is what gets tested.
    if (!c.cursor.is_null()) params.set("cursor", c.cursor);
    if (!c.max_bytes.is_null()) params.set("maxBytes", c.max_bytes);
    const json::Value logs = result_of(n.call("jobs.logs", json::Value(std::move(params))));
    EXPECT_EQ(logs.get("cursor")->as_uint(), c.want_cursor) << c.rule;
    EXPECT_EQ(logs.get("nextCursor")->as_uint(), c.want_next) << c.rule;
    EXPECT_EQ(logs.get("totalBytes")->as_uint(), 6u) << c.rule;
    EXPECT_EQ(logs.get("text")->as_string(), c.want_text) << c.rule;
    EXPECT_EQ(logs.get("hasMore")->as_bool(), c.want_more) << c.rule;
    EXPECT_EQ(logs.get("jobId")->as_string(), uuid_job_id(1)) << c.rule;
  }
}

// Both jobs run side by side under one norvane, and each has to end in its own state.
TEST_F(Jobs, FailingAndTimedOutJobsEndInTheirStates) {
  auto n = norvane();
  ASSERT_TRUE(result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(1), "req-fail", "exit 3")))).is_object());
  json::Object slow = start_params(uuid_job_id(2), "req-slow", kSleepAMinute);
  // Half a second against a job that would last a minute: the timeout ends it, and the fraction
  // must survive into the view.
  slow.set("timeoutSeconds", 0.5);
  ASSERT_TRUE(result_of(n.call("jobs.start", json::Value(std::move(slow)))).is_object());

  json::Value failed = wait_for_status(n, uuid_job_id(1), "failed");
  EXPECT_EQ(failed.get("exitCode")->as_double(), 3);
  json::Value timed_out = wait_for_status(n, uuid_job_id(2), "timed_out");
  EXPECT_EQ(timed_out.get("timeoutSeconds")->as_double(), 0.5);
  // The marker file stays beside the state after the job has ended.
  EXPECT_TRUE(job_file_exists(uuid_job_id(2), "timeout-requested"));
}

// A request is bound to its first job: the same command finds that job again, another command is
// refused, and neither leaves a directory for the id it proposed.
TEST_F(Jobs, SameRequestIsDeduplicatedAndAnotherCommandConflicts) {
  auto n = norvane();
  ASSERT_TRUE(result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(1), "req-1", "echo one")))).is_object());
  // Waiting first makes the status in the duplicate's answer certain; otherwise it could still be
  // running.
  wait_for_status(n, uuid_job_id(1), "succeeded");

  const json::Value again = result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(2), "req-1", "echo one"))));
  EXPECT_TRUE(again.get("deduplicated")->as_bool());
  EXPECT_EQ(text_of(*again.get("job"), "jobId"), uuid_job_id(1));
  EXPECT_EQ(text_of(*again.get("job"), "status"), "succeeded");
  EXPECT_FALSE(fs::exists(job_dir(uuid_job_id(2))));

  const json::Value conflict = n.call("jobs.start", json::Value(start_params(uuid_job_id(3), "req-1", "echo two")));
  EXPECT_EQ(error_code(conflict), "request_id_conflict");
  EXPECT_EQ(error_message(conflict),
            "request_id_conflict: requestId req-1 is already bound to a different command in workspace ws.");
  // The details carry the id of the job that holds the request, so that a caller can go and look
  // at it.
  EXPECT_EQ(to_compact(*conflict.get("error")->get("details")),
            "{\"existingJobId\":\"" + uuid_job_id(1) + "\",\"requestId\":\"req-1\",\"workspaceId\":\"ws\"}");
  EXPECT_FALSE(fs::exists(job_dir(uuid_job_id(3))));

  // An existing job directory fails before the store is asked, whatever the request.
  const json::Value resent = n.call("jobs.start", json::Value(start_params(uuid_job_id(1), "req-other", "echo one")));
  EXPECT_EQ(error_code(resent), "job_prepare_failed");
  EXPECT_TRUE(error_message(resent).starts_with("Unable to create job directory: ")) << error_message(resent);
}

// A request reserved by jobs.claim is bound to the claimed job id; a start of it is a
// duplicate whose job has no directory, so nothing starts and the row stays.
TEST_F(Jobs, StartOfAClaimedRequestFindsNoJobToShow) {
  auto n = norvane();
  struct Case {
    const char* rule;
    std::string request_id, claimed_id, started_id, message;
  };
  // In the second case the message names the claimed id and not the one just sent. In the third
  // the claimed id cannot name a job directory at all, so its shape is what is reported.
  const std::vector<Case> cases = {
      {"the same job id", "req-1", uuid_job_id(1), uuid_job_id(1), "Claimed job " + uuid_job_id(1) + " has no readable metadata."},
      {"another job id", "req-2", uuid_job_id(2), uuid_job_id(3), "Claimed job " + uuid_job_id(2) + " has no readable metadata."},
      {"a claimed id of another shape", "req-3", "x", uuid_job_id(4), "Invalid jobId: x"},
  };
  for (const Case& c : cases) {
    json::Object claim = start_params(c.claimed_id, c.request_id, "echo claimed");
    ASSERT_TRUE(result_of(n.call("jobs.claim", json::Value(std::move(claim)))).is_object()) << c.rule;
    // The second attempt must get the same answer: the first one may neither free the request nor
    // leave a directory behind.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const json::Value started = n.call("jobs.start", json::Value(start_params(c.started_id, c.request_id, "echo claimed")));
      EXPECT_EQ(error_code(started), "job_status_failed") << c.rule;
      EXPECT_EQ(error_message(started), c.message) << c.rule;
      EXPECT_FALSE(fs::exists(job_dir(c.started_id))) << c.rule;
    }
  }
}

// The directory and the row are made before the runner is launched, so a failed launch has to be
// recorded as the job's end and not just answered.
TEST_F(Jobs, RunnerThatCannotStartIsRecordedAsFailed) {
  // Exists, so norvane starts, but cannot be executed.
  const std::string runner = tree.write("not-executable", "plain text\n");
  auto n = norvane(runner);
  // Kept in a variable because the view must give this very text back as startedAt.
  const std::string created_at = timestamp();
  const json::Value started = n.call("jobs.start", json::Value(start_params(uuid_job_id(1), "req-1", "echo x", created_at)));
  EXPECT_EQ(error_code(started), "job_launch_failed");
  const std::string reason = error_message(started);
  // The wording differs between systems, so only the common part is looked for here; below, the
  // same reason must stand in the view's signal.
  EXPECT_NE(reason.find("os error"), std::string::npos) << reason;

  const json::Value view = result_of(status(n, uuid_job_id(1)));
  EXPECT_EQ(text_of(view, "status"), "failed");
  EXPECT_EQ(text_of(view, "signal"), reason);
  EXPECT_EQ(text_of(view, "startedAt"), created_at);
  EXPECT_TRUE(view.get("exitCode")->is_null());
  // The row stays: the same request is answered with the failed job.
  const json::Value again = result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(2), "req-1", "echo x"))));
  // A failed launch does not free the request: sending it again gives the failed job and starts
  // nothing.
  EXPECT_TRUE(again.get("deduplicated")->as_bool());
  EXPECT_EQ(text_of(*again.get("job"), "status"), "failed");
}

// Nobody is left to write the end of this job, so the status view has to notice the dead runner
// and record the end itself.
TEST_F(Jobs, RunnerKilledWhileRunningIsRecordedAsFailed) {
  auto n = norvane();
  ASSERT_TRUE(result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(1), "req-1", kSleepAMinute)))).is_object());
  // The ids needed for the kill, and the values compared afterwards, exist only once the job is
  // running.
  const json::Value running = wait_for_status(n, uuid_job_id(1), "running");
  const std::uint64_t runner = running.get("runnerPid")->as_uint();
  // Noted before the runner is killed, so that the sleeping job is ended even if a later check
  // stops the test.
  groups_to_end.push_back(running.get("processGroupId")->as_uint());
  // The runner leads a group of its own (its job leads another); on Windows its tree ends.
  ASSERT_TRUE(os::kill_process_group(static_cast<std::uint32_t>(runner), true));

  const json::Value view = wait_for(n, uuid_job_id(1), [](const json::Value& v) { return text_of(v, "status") != "running"; });
  EXPECT_EQ(text_of(view, "status"), "failed");
  EXPECT_EQ(text_of(view, "signal"), "runner exited before writing terminal state");
  // The recorded end keeps what the runner had written about the start. The exit code stays null
  // because nobody saw the job end.
  EXPECT_EQ(text_of(view, "startedAt"), text_of(running, "startedAt"));
  EXPECT_EQ(view.get("childPid")->as_uint(), running.get("childPid")->as_uint());
  EXPECT_TRUE(view.get("exitCode")->is_null());
  EXPECT_TRUE(view.get("completedAt")->is_string());
}

// The files are crafted, so each combination of runner, state, markers and age can be shown
// without a real crash.
TEST_F(Jobs, StatusViewRecordsTheEndOfDeadOrNeverStartedRunners) {
  // Ten seconds lie past the start grace: jobs this old without a runner are expected as failed,
  // while one created just now is expected as "starting".
  const std::string old = timestamp(-std::chrono::seconds(10));
  const std::string running_state =
      R"({"childPid":77,"processGroupId":77,"startedAt":"2024-05-01T10:00:00.000Z","status":"running"})";
  // Want texts such as "<signal missing>" are what text_of gives for a value that is absent or
  // null.
  struct Case {
    const char* rule;
    json::Object metadata;
    std::optional<std::string> state;
    std::vector<std::string> markers;
    std::string want_status;  // "" when the view has no status
    std::string want_signal;
    std::string want_started_at;
  };
  const json::Value dead = json::Value(kDeadRunnerPid);
  // Without a state the start time falls back to createdAt; with one, the state's startedAt is
  // kept. The markers decide between failed, canceled and timed_out, and a state that is already
  // terminal is not touched even though its runner is dead.
  const std::vector<Case> cases = {
      {"a dead runner without state failed before writing it", {{"runnerPid", dead}, {"createdAt", old}},
       std::nullopt, {}, "failed", "runner exited before writing state", old},
      {"a dead runner that was running failed before its terminal state", {{"runnerPid", dead}, {"createdAt", old}},
       running_state, {}, "failed", "runner exited before writing terminal state", "2024-05-01T10:00:00.000Z"},
      {"the cancel marker makes it canceled", {{"runnerPid", dead}, {"createdAt", old}}, running_state,
       {"cancel-requested"}, "canceled", "runner exited before recording cancellation", "2024-05-01T10:00:00.000Z"},
      {"the timeout marker wins over the cancel marker", {{"runnerPid", dead}, {"createdAt", old}}, running_state,
       {"cancel-requested", "timeout-requested"}, "timed_out", "runner exited before recording timeout",
       "2024-05-01T10:00:00.000Z"},
      {"a terminal state of a dead runner is shown unchanged", {{"runnerPid", dead}, {"createdAt", old}},
       R"({"completedAt":"2024-05-01T10:00:01.000Z","exitCode":0,"signal":null,"startedAt":"s","status":"succeeded"})",
       {}, "succeeded", "<signal missing>", "s"},
      {"a state without status is shown without status", {{"runnerPid", dead}, {"createdAt", old}},
       R"({"startedAt":"s"})", {}, "", "<signal missing>", "s"},
      {"no runner and no state past the grace was not started", {{"createdAt", old}}, std::nullopt, {}, "failed",
       "runner was not started", old},
      {"runnerPid 1234.0 is no runner process id", {{"runnerPid", 1234.0}, {"createdAt", old}}, std::nullopt, {},
       "failed", "runner was not started", old},
      {"a createdAt of another shape has no age and fails at once", {{"createdAt", "2024-05-01 10:00:00"}},
       std::nullopt, {}, "failed", "runner was not started", "2024-05-01 10:00:00"},
      {"no runner within the grace is starting", {{"createdAt", timestamp()}}, std::nullopt, {}, "starting",
       "<signal missing>", "<startedAt missing>"},
  };
  auto n = norvane();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Numbered from 100 in the order of the table, so the second case, the dead runner that was
    // running, is job 101 and is looked up by that number below.
    const std::string id = uuid_job_id(static_cast<int>(100 + i));
    craft_job(id, c.metadata, c.state, c.markers);
    const json::Value view = result_of(status(n, id));
    // Tells a view without a status from one with a status of another type, which text_of alone
    // would not.
    EXPECT_EQ(view.get("status") ? text_of(view, "status") : "", c.want_status) << c.rule;
    EXPECT_EQ(text_of(view, "signal"), c.want_signal) << c.rule;
    EXPECT_EQ(text_of(view, "startedAt"), c.want_started_at) << c.rule;
    EXPECT_EQ(text_of(view, "jobId"), id) << c.rule;
    EXPECT_EQ(view.get("logBytes")->as_uint(), 0u) << c.rule;
    // These signals are the ones the view writes by itself. The end time is part of such a view,
    // so recording the end a second time would change the text compared below.
    if (c.want_signal.starts_with("runner")) {
      EXPECT_TRUE(view.get("exitCode")->is_null()) << c.rule;
      // Recorded once: the next view shows the same terminal state.
      EXPECT_EQ(to_compact(result_of(status(n, id))), to_compact(view)) << c.rule;
    }
  }
  // The recorded state of a dead running runner keeps its process ids.
  const json::Value kept = result_of(status(n, uuid_job_id(101)));
  EXPECT_EQ(kept.get("childPid")->as_uint(), 77u);
  EXPECT_EQ(kept.get("processGroupId")->as_uint(), 77u);
}

// Age is counted from completedAt, and the sweep runs within jobs.start. What it removes is seen
// in the directories first and then in the store.
TEST_F(Jobs, RetentionRemovesJobsCompletedMoreThanThirtyDaysAgoWithTheirRows) {
  auto n = norvane();
  // Real jobs and not crafted ones, because the rows of the store are part of what is checked.
  // They must have succeeded before their states are overwritten, or the runner would write after
  // the test.
  for (int i : {1, 2}) {
    ASSERT_TRUE(result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(i), "req-" + std::to_string(i),
                                                                         "echo " + std::to_string(i)))))
                    .is_object());
    wait_for_status(n, uuid_job_id(i), "succeeded");
  }
  // The sweep measures the age when it runs, so the survivor stays a minute inside the limit.
  auto age_state = [&](int i, std::chrono::milliseconds age) {
    tree.write("state/jobs/" + uuid_job_id(i) + "/state.json",
               R"({"completedAt":")" + timestamp(-age) + R"(","exitCode":0,"signal":null,"startedAt":"s","status":"succeeded"})");
  };
  // Job 1 is a day past the limit of thirty days, job 2 a minute short of it.
  age_state(1, 31 * kDay);
  age_state(2, 30 * kDay - std::chrono::minutes(1));
  // A running job is never pruned, however old its texts.
  craft_job(uuid_job_id(3), {{"createdAt", "2000-01-01T00:00:00.000Z"}},
            R"({"completedAt":"2000-01-01T00:00:00.000Z","startedAt":"s","status":"running"})");

  // Invalid parameters: the sweep runs anyway, then the parameters are refused.
  const json::Value invalid = n.call("jobs.start", json::Value(json::Object{}));
  EXPECT_EQ(error_code(invalid), "invalid_job_start");
  EXPECT_FALSE(fs::exists(job_dir(uuid_job_id(1))));
  EXPECT_TRUE(fs::exists(job_dir(uuid_job_id(2))));
  EXPECT_TRUE(fs::exists(job_dir(uuid_job_id(3))));

  // The pruned job's row went with it: its request binds anew; the survivor's is deduplicated.
  const json::Value rebound = result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(4), "req-1", "echo 1"))));
  EXPECT_FALSE(rebound.get("deduplicated")->as_bool());
  EXPECT_EQ(text_of(*rebound.get("job"), "jobId"), uuid_job_id(4));
  const json::Value kept = result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(5), "req-2", "echo 2"))));
  EXPECT_TRUE(kept.get("deduplicated")->as_bool());
  EXPECT_EQ(text_of(*kept.get("job"), "jobId"), uuid_job_id(2));
  // The new job must be over before the test ends, as its runner works in the temporary tree.
  wait_for_status(n, uuid_job_id(4), "succeeded");
}

// The job waits for a file that the test creates only after the first norvane has ended, so the
// job is certain to finish without it.
TEST_F(Jobs, JobOutlivesNorvaneAndANewNorvaneSeesItFinish) {
  const std::string go = tree.path("go");
  // Declared outside the block because the process ids are needed after norvane has gone.
  json::Value running;
  {
    auto n = norvane();
    const std::string command = finish_once_exists(go);
    ASSERT_TRUE(result_of(n.call("jobs.start", json::Value(start_params(uuid_job_id(1), "req-1", command)))).is_object());
    running = wait_for_status(n, uuid_job_id(1), "running");
    groups_to_end.push_back(running.get("processGroupId")->as_uint());
    EXPECT_EQ(n.wait(), 0);
  }
  // Both the runner and its job must have survived the end of the norvane that started them.
  EXPECT_TRUE(process_running(running.get("runnerPid")->as_uint()));
  EXPECT_TRUE(process_running(running.get("childPid")->as_uint()));
  // Lets the job go on; from here it prints its line and ends.
  tree.write("go", "");

  // Knows the job from the state directory alone, and reads there what the runner recorded in the
  // meantime.
  auto again = norvane();
  const json::Value view = wait_for_status(again, uuid_job_id(1), "succeeded");
  EXPECT_EQ(view.get("exitCode")->as_double(), 0);
  const json::Value logs = result_of(again.call("jobs.logs", json::Value(json::Object{{"jobId", uuid_job_id(1)}})));
  EXPECT_EQ(logs.get("text")->as_string(), "finished" + kLineEnd);
}

// The expected orders are written as the last digits of the job ids: by creation time, newest
// first, the jobs come as 2, 3, 1 and 4.
TEST_F(Jobs, ListFiltersSortsAndLimits) {
  const std::string done = R"({"completedAt":"2024-01-01T00:00:00.000Z","exitCode":0,"signal":null,"startedAt":"s","status":"succeeded"})";
  const std::string running = R"({"startedAt":"s","status":"running"})";
  craft_job(uuid_job_id(1), {{"workspaceId", "a"}, {"createdAt", "2024-01-01T00:00:01.000Z"}}, done);
  // A running state without a runnerPid is shown as running, as there is no process to be found
  // dead; so a crafted job can stay active.
  craft_job(uuid_job_id(2), {{"workspaceId", "b"}, {"createdAt", "2024-01-01T00:00:03.000Z"}}, running);
  craft_job(uuid_job_id(3), {{"workspaceId", "a"}, {"createdAt", "2024-01-01T00:00:02.000Z"}}, running);
  craft_job(uuid_job_id(4), {{"workspaceId", ""}, {"createdAt", "2024-01-01T00:00:00.000Z"}}, done);
  // Passed over: a file named like a job, a directory without job.json, another name.
  tree.write("state/jobs/" + uuid_job_id(5), "");
  tree.mkdir("state/jobs/" + uuid_job_id(6));
  tree.mkdir("state/jobs/other");

  auto n = norvane();
  // Turns a list answer into one character for each view. This needs single-digit job numbers,
  // which the jobs here have.
  auto ids = [&](const std::optional<json::Value>& params) {
    std::string out;
    const json::Value views = result_of(n.call("jobs.list", params));
    for (const json::Value& view : views.as_array()) {
      out += text_of(view, "jobId").substr(text_of(view, "jobId").size() - 1);
    }
    return out;
  };
  // No value means that params is left out of the request, which is not the same as sending null.
  struct Case {
    const char* rule;
    std::optional<json::Value> params;
    std::string want;
  };
  // Filters of the wrong type are ignored and not refused. A limit is cut to a whole number and
  // raised to at least 1, so 0.9 becomes 0 and then 1, which gives job 2 alone.
  const std::vector<Case> cases = {
      {"no params: all, newest first", std::nullopt, "2314"},
      {"null params: all", json::Value(), "2314"},
      {"a workspace filter", json::Value(json::Object{{"workspaceId", "a"}}), "31"},
      {"the empty workspace matches only the empty one", json::Value(json::Object{{"workspaceId", ""}}), "4"},
      {"a non-string workspace does not filter", json::Value(json::Object{{"workspaceId", 7}}), "2314"},
      {"active only", json::Value(json::Object{{"activeOnly", true}}), "23"},
      {"a non-boolean activeOnly is false", json::Value(json::Object{{"activeOnly", "yes"}}), "2314"},
      {"limit 2", json::Value(json::Object{{"limit", 2}}), "23"},
      {"limit 0 gives 1", json::Value(json::Object{{"limit", 0}}), "2"},
      {"limit 0.9 gives 1", json::Value(json::Object{{"limit", 0.9}}), "2"},
      {"limit -3 gives 1", json::Value(json::Object{{"limit", -3}}), "2"},
      {"a string limit is the default", json::Value(json::Object{{"limit", "1"}}), "2314"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.params), c.want) << c.rule;
  // Single fields are treated leniently, but params that are an array are refused.
  EXPECT_EQ(error_code(n.call("jobs.list", json::Value(json::Array{}))), "invalid_job_list");
  EXPECT_EQ(result_of(n.call("jobs.active_count")).as_uint(), 2u);

  // A job_ directory that is not a job id fails the whole list.
  tree.mkdir("state/jobs/job_bad");
  const json::Value failed = n.call("jobs.list");
  EXPECT_EQ(error_code(failed), "job_list_failed");
  EXPECT_EQ(error_message(failed), "Invalid jobId: job_bad");

  // Metadata that does not parse fails the list and the count, wherever its fault lies.
  fs::remove(tree.path("state/jobs/job_bad"));
  // Job 6 had no job.json and was skipped until now. The bad byte is the 13th character of the
  // line; the message gives column 14, that of the quote closing the string.
  tree.write("state/jobs/" + uuid_job_id(6) + "/job.json", "{\"command\":\"\xFF\",\"jobId\":1}");
  for (const char* method : {"jobs.list", "jobs.active_count"}) {
    const json::Value unparsed = n.call(method);
    EXPECT_EQ(error_code(unparsed), "job_list_failed") << method;
    EXPECT_EQ(error_message(unparsed), "Unable to parse job metadata: invalid unicode code point at line 1 column 14")
        << method;
  }
}

// The jobs are set up so that 1, 2 and 3 have an end to be recorded, 5 is still within its grace,
// 4 is over, 6 has no status, and 7 to 11 are running.
TEST_F(Jobs, EveryVisitBuildsTheStatusViewAndRecordsWhatItRecords) {
  const std::string old = timestamp(-std::chrono::seconds(10));
  const json::Value dead = json::Value(kDeadRunnerPid);
  const std::string running = R"({"childPid":77,"startedAt":"s","status":"running"})";
  // The state's own createdAt and workspaceId are the view's: they sort and filter.
  craft_job(uuid_job_id(1), {{"runnerPid", dead}, {"createdAt", "2024-01-01T00:00:05.000Z"}, {"workspaceId", "a"}});
  // Has both a running state and a timeout marker, so its recorded end is timed_out and carries
  // childPid over.
  craft_job(uuid_job_id(2), {{"runnerPid", dead}, {"createdAt", "2024-01-01T00:00:01.000Z"}, {"workspaceId", "a"}},
            running, {"timeout-requested"});
  craft_job(uuid_job_id(3), {{"createdAt", "2024-01-01T00:00:03.000Z"}, {"workspaceId", "a"}}, std::nullopt);
  // State and metadata disagree on purpose: by the state this job is newer than its metadata says
  // and belongs to workspace b.
  craft_job(uuid_job_id(4), {{"createdAt", "2024-01-01T00:00:03.000Z"}, {"workspaceId", "a"}},
            R"({"createdAt":"2024-01-01T00:00:09.000Z","status":"succeeded","workspaceId":"b"})");
  craft_job(uuid_job_id(5), {{"createdAt", timestamp()}, {"workspaceId", "a"}}, std::nullopt);
  craft_job(uuid_job_id(6), {{"createdAt", "2024-01-01T00:00:03.000Z"}, {"workspaceId", "a"}}, R"({"startedAt":"s"})");
  for (int i = 7; i < 12; ++i) {
    craft_job(uuid_job_id(i), {{"createdAt", "2024-01-01T00:00:03.000Z"}, {"workspaceId", "a"}}, running);
  }
  // The crafted states of jobs 1, 2 and 3 have no completedAt, so finding it there means that
  // norvane wrote the file.
  const auto recorded = [&](int i) { return tree.read("state/jobs/" + uuid_job_id(i) + "/state.json").find("completedAt") != std::string::npos; };

  auto n = norvane();
  // A sweep (run by a refused start) and a count build the views and so record the runners'
  // ends, though neither shows a view.
  EXPECT_EQ(error_code(n.call("jobs.start", json::Value(json::Object{}))), "invalid_job_start");
  EXPECT_TRUE(recorded(1) && recorded(2) && recorded(3));
  // A starting job must not be written to, since its runner may still come.
  EXPECT_FALSE(recorded(5));
  // The recorded end carries the running state over whole.
  const auto ended = json::parse(tree.read("state/jobs/" + uuid_job_id(2) + "/state.json"));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->get("childPid")->as_uint(), 77u);
  EXPECT_EQ(text_of(*ended, "startedAt"), "s");
  EXPECT_EQ(result_of(n.call("jobs.active_count")).as_uint(), 6u);  // 5 and 7 to 11

  // Every listed view is the job's status view; the order is newest first, equal texts in the
  // order of the directory listing, and a limit keeps the first of that order.
  std::vector<std::string> listing;
  // The order of a directory iteration is not fixed by the language, so the expected order is
  // built from the one found here and not written down.
  for (const auto& entry : fs::directory_iterator(tree.path("state/jobs"))) listing.push_back(entry.path().filename().string());
  std::vector<std::pair<std::string, std::string>> expected;  // createdAt, compact view
  for (const std::string& id : listing) {
    const json::Value view = result_of(status(n, id));
    expected.emplace_back(text_of(view, "createdAt"), to_compact(view));
  }
  // Newest first, comparing the texts, which works because they share one fixed-width form. The
  // sort must be stable: jobs 3, 6 and 7 to 11 have the same time and keep the order of the
  // listing.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // 100 is more than the eleven jobs and gives them all. The order begins with 5, 4 and 1,
  // followed by the seven of equal time, so limits 4 and 7 cut inside that group and show that
  // ties keep their place.
  for (int limit : {100, 7, 4, 1}) {
    const json::Value views = result_of(n.call("jobs.list", json::Value(json::Object{{"limit", limit}})));
    // An assertion, because the loop below indexes the expected views by the size of the answer.
    ASSERT_EQ(views.as_array().size(), std::min<std::size_t>(static_cast<std::size_t>(limit), expected.size()));
    for (std::size_t i = 0; i < views.as_array().size(); ++i) {
      EXPECT_EQ(to_compact(views.as_array()[i]), expected[i].second) << "limit " << limit << " place " << i;
    }
  }
  const json::Value in_b = result_of(n.call("jobs.list", json::Value(json::Object{{"workspaceId", "b"}})));
  ASSERT_EQ(in_b.as_array().size(), 1u);
  EXPECT_EQ(text_of(in_b.as_array()[0], "jobId"), uuid_job_id(4));
  EXPECT_EQ(text_of(result_of(status(n, uuid_job_id(2))), "status"), "timed_out");
}

// With 101 running jobs the count stops at 100. A list is held to 100 even when 250 are asked for,
// and gives 20 when no limit is sent.
TEST_F(Jobs, ActiveCountStopsAtItsCap) {
  for (int i = 0; i < 101; ++i) {
    craft_job(uuid_job_id(i), {{"createdAt", "2024-01-01T00:00:00.000Z"}}, R"({"startedAt":"s","status":"running"})");
  }
  auto n = norvane();
  EXPECT_EQ(result_of(n.call("jobs.active_count")).as_uint(), 100u);
  EXPECT_EQ(result_of(n.call("jobs.list", json::Value(json::Object{{"limit", 250}}))).as_array().size(), 100u);
  EXPECT_EQ(result_of(n.call("jobs.list")).as_array().size(), 20u);
}

// What is missing is tested from the outside in: first no state directory, then a state directory
// without a runner, then bad parameters and ids.
TEST_F(Jobs, RequestErrorsAndMissingConfiguration) {
  {
    Norvane bare;
    const json::Value start = bare.call("jobs.start", json::Value(start_params(uuid_job_id(1), "r", "echo")));
    EXPECT_EQ(error_code(start), "state_not_configured");
    EXPECT_EQ(error_message(start), "Runtime Core requires --state-dir for jobs.start.");
    EXPECT_EQ(error_message(bare.call("jobs.list")), "Runtime Core requires --state-dir for jobs.list.");
    const json::Value logs = bare.call("jobs.logs", json::Value(json::Object{{"jobId", uuid_job_id(1)}}));
    // Logs and status report the missing directory under their own failure codes, while jobs.start
    // has state_not_configured; the message has the same form for all of them.
    EXPECT_EQ(error_code(logs), "job_logs_failed");
    EXPECT_EQ(error_message(logs), "Runtime Core requires --state-dir for jobs.logs.");
    const json::Value view = bare.call("jobs.status", json::Value(json::Object{{"jobId", uuid_job_id(1)}}));
    EXPECT_EQ(error_code(view), "job_status_failed");
    EXPECT_EQ(error_message(view), "Runtime Core requires --state-dir for jobs.status.");
  }
  // Without a runner only the start is refused. The same process then answers jobs.status and
  // jobs.logs below, which need just the state directory.
  Norvane no_runner(ProcessOptions{.args = {"--state-dir", state_dir}});
  const json::Value start = no_runner.call("jobs.start", json::Value(start_params(uuid_job_id(1), "r", "echo")));
  EXPECT_EQ(error_code(start), "runner_not_configured");
  EXPECT_EQ(error_message(start), "Runtime Core requires --job-runner for jobs.start.");

  struct Case {
    const char* method;
    std::optional<json::Value> params;
    std::string code, message;
  };
  // A valid id with spaces around it is trimmed and then not found. An id of the wrong shape gives
  // job_status_failed from jobs.status but unknown_job from jobs.logs, with the same message.
  const std::vector<Case> cases = {
      {"jobs.status", std::nullopt, "invalid_job_status", "params must be an object."},
      {"jobs.status", json::Value(json::Object{{"jobId", 5}}), "invalid_job_status", "jobId must be a string."},
      {"jobs.status", json::Value(json::Object{{"jobId", " "}}), "invalid_job_status",
       "jobId is required for reliable job deduplication."},
      {"jobs.status", json::Value(json::Object{{"jobId", " " + uuid_job_id(9) + " "}}), "unknown_job",
       "Unknown jobId: " + uuid_job_id(9)},
      {"jobs.status", json::Value(json::Object{{"jobId", "job_x"}}), "job_status_failed", "Invalid jobId: job_x"},
      {"jobs.logs", json::Value("x"), "invalid_job_logs", "params must be an object."},
      {"jobs.logs", json::Value(json::Object{{"jobId", uuid_job_id(9)}}), "unknown_job", "Unknown jobId: " + uuid_job_id(9)},
      {"jobs.logs", json::Value(json::Object{{"jobId", "job_x"}}), "unknown_job", "Invalid jobId: job_x"},
  };
  for (const Case& c : cases) {
    const json::Value response = no_runner.call(c.method, c.params);
    EXPECT_EQ(error_code(response), c.code) << c.method << " " << c.message;
    EXPECT_EQ(error_message(response), c.message) << c.method;
  }
  // The job is crafted while norvane is already running, so the directory is read at the time of
  // the request. With an empty log the cursor 10 is lowered to 0, the end, and nothing more is to
  // come.
  const json::Value empty_log = [&] {
    craft_job(uuid_job_id(8), {{"createdAt", timestamp()}});
    return result_of(no_runner.call("jobs.logs", json::Value(json::Object{{"jobId", uuid_job_id(8)}, {"cursor", 10}})));
  }();
  EXPECT_EQ(to_compact(empty_log),
            "{\"cursor\":0,\"hasMore\":false,\"jobId\":\"" + uuid_job_id(8) + "\",\"nextCursor\":0,\"text\":\"\",\"totalBytes\":0}");
}

}  // namespace
}  // namespace veltane::e2e
