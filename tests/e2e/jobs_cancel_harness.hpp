/*
 * Each test gets a temporary tree of its own, where a norvane process started with a chosen runner
 * keeps its state. A test starts a job with the parameters built here, then follows it through
 * jobs.status answers or through a file that the job itself creates. Both waits poll up to a
 * deadline of a minute, and a wait that runs out shows as a failed check or as a text that equals
 * no status.
 */
#pragma once
// jobs.cancel through norvane with the real job runner: starting a job from an executable and
// following it to its end. Shared by the suites of every platform and the POSIX-only one.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "job_id.hpp"
#include "program.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
#include "temp_tree.hpp"
#include "timestamp.hpp"

namespace veltane::e2e {

inline std::string now_text() { return testing::timestamp_text(std::chrono::system_clock::now()); }

// Names an executable with its arguments and no command text, so no shell stands between the
// runner and the job's process.
inline json::Value cancel_start_params(const std::string& id, const std::string& executable, json::Array arguments = {}) {
  return json::Value(json::Object{{"requestId", "req-" + id},
                                  {"workspaceId", "w"},
                                  {"ownerId", "o"},
                                  {"oauthClientId", "c"},
                                  {"cwd", std::filesystem::temp_directory_path().string()},
                                  {"displayCommand", "x"},
                                  {"executable", executable},
                                  {"arguments", json::Value(std::move(arguments))},
                                  {"jobId", id},
                                  {"createdAt", now_text()}});
}

inline json::Value job_params(const std::string& id) { return json::Value(json::Object{{"jobId", id}}); }

class JobsCancel : public ::testing::Test {
 protected:
  testing::Norvane start_norvane(const std::string& runner) {
    return testing::Norvane({.args = {"--state-dir", tmp.path("state"), "--job-runner", runner}});
  }
  std::string job_file(const std::string& id, std::string_view name) const {
    return tmp.path("state/jobs/" + id + "/" + std::string(name));
  }
  // The view may lie under "job" in the result or be the result itself. A refusal gives "error: "
  // and the whole response, which equals no status and so shows up in the failed comparison.
  static std::string status_of(const json::Value& response) {
    const json::Value* result = response.get("result");
    if (result == nullptr) return "error: " + json::to_compact(response);
    if (const json::Value* job = result->get("job")) result = job;
    return result->get("status")->as_string();
  }
  // Waits, without a fixed pause, for the job to leave "starting" and "running".
  std::string wait_until_finished(testing::Norvane& n, const std::string& id) {
    using namespace std::chrono_literals;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      const std::string status = status_of(n.call("jobs.status", job_params(id)));
      if (status != "starting" && status != "running") return status;
      std::this_thread::sleep_for(20ms);
    }
    return "still active";
  }
  // Returns void because ASSERT_TRUE leaves the function with a plain return; after a failure the
  // calling test goes on.
  static void wait_for_file(const std::string& path) {
    using namespace std::chrono_literals;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         !std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
  }

  testing::TempTree tmp;
};

}  // namespace veltane::e2e
