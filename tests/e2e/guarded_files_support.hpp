#pragma once
// What the hostile-file suites share: a state directory whose loaded files are replaced by
// hostile ones, the request that makes norvane load each, and an answer awaited within a
// generous bound, so that a read that blocks fails the test instead of hanging the suite.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "temp_tree.hpp"

namespace veltane::e2e {

inline const std::string kGuardedJobId = "job_00000000-0000-0000-0000-000000000001";
inline const std::string kGuardedMetadataJobId = "job_00000000-0000-0000-0000-000000000002";

// One file norvane loads, below the state directory, and the request that loads it.
struct LoadedFile {
  std::string file;
  std::string method;
  json::Value params;
  std::string code;
  // The loader's message before the guarded read's text, for the file at `path`.
  std::function<std::string(const std::string& path)> prefix;
};

inline std::vector<LoadedFile> loaded_files() {
  const json::Value origin = testing::parse_json(
      R"({"endpointOrigin":"https://rt.example","ownerId":"a","oauthClientId":"b","confirmedAt":"2026-01-01T00:00:00Z"})");
  return {
      {"jobs/" + kGuardedJobId + "/state.json", "jobs.status", json::Value(json::Object{{"jobId", kGuardedJobId}}),
       "job_status_failed", [](const std::string&) { return std::string("Unable to read runner state: "); }},
      {"jobs/" + kGuardedMetadataJobId + "/job.json", "jobs.status",
       json::Value(json::Object{{"jobId", kGuardedMetadataJobId}}), "job_status_failed",
       [](const std::string&) { return std::string("Unable to read job metadata: "); }},
      {"runtime-slot-state.json", "veltane.runtime_slots.status", json::Value(), "veltane_runtime_slots_failed",
       [](const std::string& path) { return "Failed to read " + path + ": "; }},
      {"veltane-lifecycle-evidence.json", "veltane.lifecycle.record_connection", origin, "veltane_lifecycle_failed",
       [](const std::string& path) { return "Failed to read " + path + ": "; }},
      {"capability-provider-registry.json", "veltane.providers.list", json::Value(),
       "veltane_capability_provider_failed", [](const std::string& path) { return "Unable to read " + path + ": "; }},
  };
}

// The job directories the job files lie in, the first with its job.json.
inline void lay_out_jobs(const testing::TempTree& tree) {
  tree.write("state/jobs/" + kGuardedJobId + "/job.json", R"({"createdAt":"2026-01-01T00:00:00.000Z"})");
  tree.mkdir("state/jobs/" + kGuardedMetadataJobId);
}

// The answer to one request, awaited within a generous bound (a hang fails the test).
inline json::Value answer_within_bound(testing::Norvane& n, const std::string& id, const std::string& method,
                                       const json::Value& params) {
  n.send_request(id, method, params.is_null() ? std::nullopt : std::optional<json::Value>(params));
  return n.read_response(std::chrono::seconds(30));
}

inline std::string failure_of(const json::Value& response, const std::string& code) {
  const json::Value* error = response.get("error");
  if (!error) {
    ADD_FAILURE() << "not an error: " << testing::to_compact(response);
    return "";
  }
  EXPECT_EQ(error->get("code")->as_string(), code) << testing::to_compact(response);
  return error->get("message")->as_string();
}

// Every loaded file answered with its loader's message around `inner` (given the file's path),
// then a later request answered as ever.
inline void expect_each_refused(testing::Norvane& n, const testing::TempTree& tree,
                                const std::function<std::string(const std::string& path)>& inner) {
  int id = 0;
  for (const LoadedFile& loaded : loaded_files()) {
    SCOPED_TRACE(loaded.method + " " + loaded.file);
    const std::string path = os::path::normalize_path_lexically(tree.path("state/" + loaded.file));
    const json::Value response = answer_within_bound(n, "r" + std::to_string(++id), loaded.method, loaded.params);
    EXPECT_EQ(failure_of(response, loaded.code), loaded.prefix(path) + inner(path));
  }
  const json::Value health = answer_within_bound(n, "health", "health", json::Value());
  EXPECT_TRUE(health.get("result")) << testing::to_compact(health);
}

}  // namespace veltane::e2e
