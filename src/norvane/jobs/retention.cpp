#include "norvane/jobs/retention.hpp"

#include <utility>
#include <vector>

#include "norvane/jobs/status_view.hpp"
#include "norvane/jobs/store.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/runner_state.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

namespace veltane::jobs {

namespace {

bool completed_long_ago(const json::Value* completed) {
  if (!completed || !completed->is_string()) return false;
  const auto age = rfc3339_age_millis(completed->as_string());
  return age && *age > kJobRetentionMillis;
}

bool is_candidate(const JobView& view) {
  return !is_active_status(view.find("status")) && completed_long_ago(view.find("completedAt"));
}

// Whether the job's shown state alone rules it out: its status and completedAt are the view's
// whatever `job.json` holds, and a job that is not pruned needs its view for nothing else (the
// sweep passes over a view that fails). A state without completedAt leaves the metadata's.
bool kept_by_state(JobsVisit& visit, const std::string& name) {
  const std::optional<json::Object> state = visit.shown_state(name);
  if (!state) return false;
  const json::Value* completed = state->find("completedAt");
  if (!completed) return false;
  return is_active_status(state->find("status")) || !completed_long_ago(completed);
}

}  // namespace

std::expected<void, std::string> sweep_retained_jobs(const std::string& state_dir, JobStore* store) {
  const std::string jobs_dir = os::path::join(state_dir, kJobsDirectoryName);
  const auto unlisted = [](const os::Error& error) -> std::expected<void, std::string> {
    if (error.not_found()) return {};
    return std::unexpected("Unable to list jobs for retention: " + error.display());
  };
  auto dir = os::open_directory(jobs_dir);
  if (!dir) return unlisted(dir.error());
  auto entries = os::read_dir(*dir, os::UnreadableEntry::Skip);
  if (!entries) return unlisted(entries.error());
  std::vector<std::string> candidates;
  JobsVisit visit(state_dir, *dir);
  for (os::DirEntry& entry : *entries) {
    std::optional<std::string> name = job_entry_name(std::move(entry));
    if (!name || kept_by_state(visit, *name)) continue;
    auto view = visit.view(*name);
    if (!view || !*view || !is_candidate(**view)) continue;
    candidates.push_back(std::move(*name));
  }
  for (const std::string& job_id : candidates) {
    auto paths = job_paths(state_dir, job_id);
    if (!paths) return std::unexpected(std::move(paths.error()));
    if (auto removed = os::remove_directory_all(paths->job_dir); !removed) {
      return std::unexpected("Unable to prune completed job " + job_id + ": " + removed.error().display());
    }
    if (store) {
      if (auto deleted = store->delete_job_id(job_id); !deleted) {
        return std::unexpected("Unable to remove retained job request: " + deleted.error());
      }
    }
  }
  return {};
}

}  // namespace veltane::jobs
