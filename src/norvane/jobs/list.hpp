#pragma once
// The views of every job in the state directory, filtered by workspace and activity, newest
// first: what jobs.list answers and jobs.active_count counts. Every job directory gets its view
// (which may record a dead runner's end) in one visit of the jobs directory, so a list costs
// time in proportion to the number of job directories; only the views it answers are laid out.
//
// Messages of list_jobs: "Unable to list jobs directory: {}", "Unable to read jobs directory entry: {}", and any
//   message of load_job_status.
// jobs.list: `invalid_job_list` ("params must be an object."), `job_list_failed` ("Runtime Core
//   requires --state-dir for jobs.list." or any message of list_jobs). jobs.active_count:
//   `job_list_failed`, with the same messages.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::core {
struct CoreContext;
}

namespace veltane::jobs {

inline constexpr std::string_view kInvalidJobListCode = "invalid_job_list";
inline constexpr std::string_view kJobListFailedCode = "job_list_failed";

inline constexpr std::size_t kDefaultListLimit = 20;
inline constexpr std::size_t kMaxListLimit = 100;

// `params` members, each optional and never an error: `workspaceId` (a string filters),
// `activeOnly` (a boolean), `limit` (a finite number, truncated and clamped to 1..100; else 20).
std::expected<std::vector<json::Object>, std::string> list_jobs(const std::string& state_dir,
                                                                const json::Object* params);

json::Value handle_jobs_list(core::CoreContext& context, const json::Value& request_id,
                             const std::optional<json::Value>& params);
// The number of starting or running jobs over all workspaces, at most 100.
json::Value handle_jobs_active_count(core::CoreContext& context, const json::Value& request_id);

}  // namespace veltane::jobs
