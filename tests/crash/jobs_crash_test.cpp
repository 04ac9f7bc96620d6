// norvane killed at random moments while it starts jobs, changes the provider registry and
// runs Runtime slot operations, and restarted on the same state directory each time. After every
// start-up the job store and the job directories must agree as the start-up reconciliation
// promises, no job file may be torn, no job may run twice, and a request sent again must land on
// the job it got first; the registry and the slot state load, and hold what the last answered
// change left (or, when a change was cut short, that or a whole new version). The kill is SIGKILL
// on POSIX and a forced termination of norvane alone on Windows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "job_id.hpp"
#include "program.hpp"
#include "providers_package.hpp"
#include "crash_support.hpp"
#include "support/json/reader.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"
#include "timestamp.hpp"

namespace veltane::crash {
namespace {
using namespace veltane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kMinimumKills = 200;
constexpr auto kGrace = 5000ms;

// The job of a request: it appends a line to the request's file in its working directory, the
// runs directory. The file is named by the request id alone, so that no argument needs quoting
// (cmd.exe does not read its command line as the C runtime quotes it).
std::pair<std::string, json::Array> append_run_command(const std::string& request) {
  if (kWindows) return {"cmd.exe", json::Array{"/c", "echo", "run>>" + request}};
  return {"/bin/sh", json::Array{"-c", "echo run >> \"$0\"", request}};
}

struct Row {
  std::string workspace_id, request_id, job_id;
};

std::vector<Row> read_rows(const std::string& database) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT workspace_id, request_id, job_id FROM job_requests", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db);
  } else {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i))); };
      rows.push_back({text(0), text(1), text(2)});
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

const std::vector<std::string> kStateFiles = {"capability-provider-registry.json", "runtime-slot-state.json"};

class CrashConsistency : public ::testing::Test {
 protected:
  // One random change of the registry or the slot state (many are refused in the state they
  // meet, which changes nothing).
  std::pair<std::string, std::optional<json::Value>> state_change(std::mt19937& random) {
    const std::string digest(64, 'a');
    switch (random() % 11) {
      case 0: return {"veltane.providers.register", e2e::registration(package, json::Value(random() % 2 == 0))};
      case 1:
        return {"veltane.providers.set_enabled",
                json::Value(json::Object{{"providerId", "demo"}, {"enabled", random() % 2 == 0}})};
      case 2: return {"veltane.providers.unregister", json::Value(json::Object{{"providerId", "demo"}})};
      case 3:
        return {"veltane.runtime_slots.initialize",
                parse_json(R"({"slot":"a","version":"1.0.0","commit":"c1"})")};
      case 4:
      case 5: {
        const bool b = random() % 2 == 0;
        const std::string identity = std::string(R"({"slot":")") + (b ? "b" : "a") + R"(","version":")" +
                                     (b ? "2.0.0" : "3.0.0") + R"(","commit":"c","buildNumber":7,"artifactDigest":")" +
                                     digest + R"("})";
        return {random() % 2 == 0 ? "veltane.runtime_slots.stage" : "veltane.runtime_slots.activate",
                parse_json(identity)};
      }
      case 6: return {"veltane.runtime_slots.discard_staged", parse_json(R"({"slot":"b"})")};
      case 7: return {"veltane.runtime_slots.commit", std::nullopt};
      case 8: return {"veltane.runtime_slots.rollback", std::nullopt};
      case 9: return {"veltane.runtime_slots.clear", std::nullopt};
      default: return {"veltane.runtime_slots.status", std::nullopt};
    }
  }

  std::map<std::string, std::optional<std::string>> state_files() const {
    std::map<std::string, std::optional<std::string>> contents;
    for (const std::string& name : kStateFiles) contents[name] = read_text(fs::path(state()) / name);
    return contents;
  }

  // After a kill: each state file is as the last answered change left it or, when a change was
  // cut short, a whole version that the next start-up loads (checked there).
  void check_state_files(bool change_in_flight) {
    if (!state_snapshot) return;
    for (const auto& [name, content] : state_files()) {
      ++state_files_checked;
      if (content == state_snapshot->at(name)) continue;
      EXPECT_TRUE(change_in_flight) << name << " changed with no change in flight: "
                                    << (content ? *content : std::string("(none)"));
    }
  }

  void check_state_loads(Norvane& n) {
    for (const char* method : {"veltane.providers.list", "veltane.runtime_slots.status"}) {
      const json::Value answer = n.call(method);
      EXPECT_TRUE(answer.get("ok")->as_bool()) << method << ": " << json::to_compact(answer);
    }
  }

  std::string state() const { return tmp.path("state"); }
  std::string runs_dir() const { return tmp.path("runs"); }
  fs::path jobs_dir() const { return fs::path(state()) / "jobs"; }

  Norvane start() {
    return Norvane({.args = {"--state-dir", state(), "--job-runner", pellick_path()}});
  }

  // The jobs.start parameters of a request; the job appends a line to its own file, so a job
  // that ran twice shows two lines.
  json::Value start_params(const std::string& request, const std::string& id) {
    const std::string created_at = timestamp_text(std::chrono::system_clock::now());
    created_at_of[id] = std::chrono::system_clock::now();
    auto [executable, arguments] = append_run_command(request);
    return json::Value(json::Object{
        {"requestId", request},
        {"workspaceId", "w"},
        {"ownerId", "o"},
        {"oauthClientId", "c"},
        {"cwd", runs_dir()},
        {"displayCommand", "record the run"},
        {"executable", executable},
        {"arguments", arguments},
        {"jobId", id},
        {"createdAt", created_at}});
  }

  // What a completed start-up promises, checked while norvane waits for requests.
  void check_reconciled_state() {
    std::map<std::pair<std::string, std::string>, std::string> row_of;
    for (const Row& row : read_rows(os::path::join(state(), "veltane.sqlite"))) {
      row_of[{row.workspace_id, row.request_id}] = row.job_id;
      if (fs::exists(jobs_dir() / row.job_id / "job.json")) continue;
      // Only a row younger than the grace may point to no job.
      auto created = created_at_of.find(row.job_id);
      ASSERT_NE(created, created_at_of.end()) << "row of an unknown job " << row.job_id;
      EXPECT_LT(std::chrono::system_clock::now() - created->second, kGrace + 5s)
          << "row of " << row.job_id << " outlived the grace without a job";
    }
    for (const auto& entry : fs::directory_iterator(jobs_dir())) {
      ++directories_checked;
      const fs::path job_json = entry.path() / "job.json";
      if (auto text = read_text(job_json)) {
        auto parsed = json::parse(*text);
        ASSERT_TRUE(parsed && parsed->is_object()) << "torn " << job_json << ": " << *text;
        const json::Object& metadata = parsed->as_object();
        ASSERT_NE(metadata.find("requestClaimed"), nullptr) << *text;
        if (metadata.find("requestClaimed")->as_bool()) {
          const std::string request = metadata.find("requestId")->as_string();
          auto row = row_of.find({"w", request});
          ASSERT_NE(row, row_of.end()) << "claimed job " << entry.path() << " has no row";
          EXPECT_EQ(row->second, entry.path().filename().string());
        }
      }
      if (auto text = read_text(entry.path() / "state.json")) {
        auto parsed = json::parse(*text);
        ASSERT_TRUE(parsed && parsed->is_object()) << "torn state of " << entry.path() << ": " << *text;
      }
    }
  }

  // Records a jobs.start answer: the first job a request got is the one it keeps.
  void take_answer(const std::string& line, const std::map<std::string, std::string>& request_of_call) {
    auto parsed = json::parse(line);
    if (!parsed || !parsed->is_object()) return;  // a line cut by the kill
    const json::Value* call = parsed->get("requestId");
    if (call == nullptr || !call->is_string()) return;
    auto request = request_of_call.find(call->as_string());
    if (request == request_of_call.end()) return;  // not a jobs.start
    ASSERT_TRUE(parsed->get("ok")->as_bool()) << line;
    const json::Value* job = parsed->get("result")->get("job");
    ASSERT_NE(job, nullptr) << line;
    const std::string answered = job->get("jobId")->as_string();
    ++answers_checked;
    auto [first, inserted] = first_job_of.try_emplace(request->second, answered);
    if (!inserted) {
      ++resends_checked;
      EXPECT_EQ(answered, first->second) << "request " << request->second << " moved to another job: " << line;
      EXPECT_TRUE(parsed->get("result")->get("deduplicated")->as_bool()) << line;
    }
  }

  TempTree tmp;
  std::map<std::string, std::chrono::system_clock::time_point> created_at_of;
  std::map<std::string, std::string> first_job_of;  // request id -> job id
  int answers_checked = 0;
  int resends_checked = 0;
  int directories_checked = 0;
  std::string package;
  // The state files as the last answered change left them, while nothing else was in flight.
  std::optional<std::map<std::string, std::optional<std::string>>> state_snapshot;
  int state_changes = 0;
  int state_files_checked = 0;
};

TEST_F(CrashConsistency, KillsAtRandomMomentsBreakNoPromise) {
  const unsigned seed = random_seed("VELTANE_CRASH_SEED");
  SCOPED_TRACE("VELTANE_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  fs::create_directories(runs_dir());
  package = e2e::make_package(tmp, "pkg");

  int kills = 0;
  int start_up_checks = 0;
  int next_job = 0;
  int next_request = 0;
  std::vector<std::string> requests;
  while (kills < kMinimumKills) {
    Norvane n = start();
    std::map<std::string, std::string> request_of_call;
    bool change_in_flight = false;
    // One start-up in four is killed while it may still be reconciling; the others after a
    // random number of answers and a random pause, so the kill lands anywhere in a jobs.start.
    if (random() % 4 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    } else {
      const json::Value health = n.call("health");
      ASSERT_TRUE(health.get("ok")->as_bool()) << n.stderr_text();
      check_reconciled_state();
      check_state_loads(n);
      ++start_up_checks;
      if (HasFatalFailure()) return;
      const int sends = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < sends; ++i) {
        std::string request;
        if (!requests.empty() && random() % 3 == 0) {
          request = requests[random() % requests.size()];
        } else {
          request = "req-" + std::to_string(next_request++);
          requests.push_back(request);
        }
        const std::string call = "c" + std::to_string(i);
        request_of_call[call] = request;
        n.send_request(call, "jobs.start", start_params(request, job_id(next_job++)));
      }
      const bool change_state = random() % 2 == 0;
      const int awaited = change_state ? sends : static_cast<int>(random() % static_cast<unsigned>(sends + 1));
      for (int i = 0; i < awaited; ++i) {
        auto line = n.read_line(60s);
        ASSERT_TRUE(line.has_value()) << n.stderr_text();
        take_answer(*line, request_of_call);
        if (HasFatalFailure()) return;
      }
      if (change_state) {
        // Registry and slot changes one at a time, each answer read before the next is sent;
        // the last one is cut short by the kill or not.
        check_state_loads(n);
        const int changes = static_cast<int>(random() % 4);
        for (int i = 0; i < changes; ++i) {
          auto [method, params] = state_change(random);
          const json::Value answer = n.call(method, params);
          ASSERT_NE(answer.get("ok"), nullptr) << json::to_compact(answer);
          ++state_changes;
        }
        state_snapshot = state_files();
        if (random() % 4 != 0) {
          auto [method, params] = state_change(random);
          n.send_request("change", method, params);
          change_in_flight = true;
          ++state_changes;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 6000));
    }
    // It is never told to stop, so only the kill ends it.
    EXPECT_TRUE(n.kill()) << "norvane had already ended: " << n.stderr_text();
    ++kills;
    const int status = n.wait();
    EXPECT_EQ(status, kKilledStatus) << n.stderr_text();
    while (auto line = n.read_line(2s)) {
      take_answer(*line, request_of_call);
      if (HasFatalFailure()) return;
    }
    check_state_files(change_in_flight);
    state_snapshot.reset();
  }

  // Past the grace of every row, one more start-up must leave only rows with their jobs.
  std::this_thread::sleep_for(kGrace + 100ms);
  Norvane n = start();
  ASSERT_TRUE(n.call("health").get("ok")->as_bool());
  created_at_of.clear();  // no row may now be excused by its age
  check_reconciled_state();
  // Every request sent again after the last crash lands on its first job; one never answered
  // gets a job now, and keeps it when sent once more.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& request : requests) {
      const std::map<std::string, std::string> request_of_call = {{"again", request}};
      n.send_request("again", "jobs.start", start_params(request, job_id(next_job++)));
      auto line = n.read_line(60s);
      ASSERT_TRUE(line.has_value());
      take_answer(*line, request_of_call);
      if (HasFatalFailure()) return;
    }
  }
  // Wait for every job to end, then count the runs of each.
  int jobs_checked = 0;
  for (const auto& entry : fs::directory_iterator(jobs_dir())) {
    if (!fs::exists(entry.path() / "job.json")) continue;
    const std::string id = entry.path().filename().string();
    std::string status;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      const json::Value view = n.call("jobs.status", json::Value(json::Object{{"jobId", id}}));
      ASSERT_TRUE(view.get("ok")->as_bool()) << json::to_compact(view);
      status = view.get("result")->get("status")->as_string();
      if (status != "starting" && status != "running") break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(status == "succeeded" || status == "failed") << id << " ended as " << status;
    ++jobs_checked;
  }
  EXPECT_EQ(n.wait(), 0);
  // Each request's file holds one line per run of any of its jobs; the runs of a request are
  // its distinct jobs that got a runner, and a job's runner runs it once.
  const std::set<std::string> request_ids(requests.begin(), requests.end());
  int runs = 0;
  for (const auto& request : request_ids) {
    auto text = read_text(os::path::join(runs_dir(), request));
    if (!text) continue;
    int lines = 0;
    for (char c : *text) lines += c == '\n';
    runs += lines;
  }
  int started_jobs = 0;
  for (const auto& entry : fs::directory_iterator(jobs_dir())) {
    auto text = read_text(entry.path() / "state.json");
    if (!text) continue;
    auto parsed = json::parse(*text);
    if (parsed && parsed->is_object() && parsed->get("childPid") != nullptr) ++started_jobs;
  }
  // A job directory that was removed as a duplicate never got a runner, so every run belongs to
  // a job whose state records its process.
  EXPECT_EQ(runs, started_jobs);
  std::printf("kills: %d, start-up checks: %d, job directories checked: %d, jobs checked at the end: %d, "
              "answers checked: %d, re-sent requests checked: %d, runs: %d, registry and slot changes: %d, "
              "state files checked after a kill: %d\n",
              kills, start_up_checks, directories_checked, jobs_checked, answers_checked, resends_checked, runs,
              state_changes, state_files_checked);
}

}  // namespace
}  // namespace veltane::crash
