#include "norvane/jobs/list.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "norvane/context.hpp"
#include "norvane/jobs/status_view.hpp"
#include "norvane/protocol.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/runner_state.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"

namespace veltane::jobs {

namespace {

// Fractions are cut toward zero before clamping: 2.9 gives 2, while 0.5 and -3 give 1. The bounds
// are applied before the cast because converting a double outside the range of size_t is
// undefined.
std::size_t list_limit(const json::Value* limit) {
  if (!limit || !limit->is_number()) return kDefaultListLimit;
  const double value = std::trunc(limit->as_double());
  if (!std::isfinite(value)) return kDefaultListLimit;
  if (value < 1) return 1;
  if (value > static_cast<double>(kMaxListLimit)) return kMaxListLimit;
  return static_cast<std::size_t>(value);
}

std::string_view created_at_of(const JobView& view) {
  const json::Value* value = view.find("createdAt");
  return value && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

struct ListedJob {
  std::string name;
  std::string created_at;
  JobView view;
};

struct ListFilter {
  std::optional<std::string> workspace;
  bool active_only = false;
  std::size_t limit = kDefaultListLimit;
  // Whether the kept views are shown (made whole) or only counted (left as summaries).
  bool shown = true;
};

// Every job directory gets its view; the first `limit` of those that pass the filter, newest
// first by the client's text, equal texts in the listing's order. Views that cannot make the
// first `limit` are dropped as summaries, never built whole.
std::expected<std::vector<ListedJob>, std::string> visit_jobs(const std::string& state_dir, const ListFilter& filter) {
  std::vector<ListedJob> kept;
  const std::string jobs_dir = os::path::join(state_dir, kJobsDirectoryName);
  auto dir = os::open_directory(jobs_dir);
  if (!dir) {
    if (dir.error().not_found()) return kept;
    return std::unexpected("Unable to list jobs directory: " + dir.error().display());
  }
  auto entries = os::read_dir(*dir);
  if (!entries) return std::unexpected("Unable to read jobs directory entry: " + entries.error().display());

  JobsVisit visit(state_dir, *dir);
  for (os::DirEntry& entry : *entries) {
    std::optional<std::string> name = job_entry_name(std::move(entry));
    if (!name) continue;
    auto view = visit.view(*name);
    if (!view) return std::unexpected(std::move(view.error()));
    if (!*view) continue;
    if (filter.workspace) {
      const json::Value* w = (*view)->find("workspaceId");
      if (!w || !w->is_string() || w->as_string() != *filter.workspace) continue;
    }
    if (filter.active_only && !is_active_status((*view)->find("status"))) continue;
    // After every kept view at least as new: the place a stable sort would give it.
    const std::string_view created_at = created_at_of(**view);
    const auto at = std::upper_bound(kept.begin(), kept.end(), created_at,
                                     [](std::string_view c, const ListedJob& job) { return c > job.created_at; });
    if (static_cast<std::size_t>(at - kept.begin()) >= filter.limit) continue;
    const auto index = at - kept.begin();
    std::string created(created_at);
    if (filter.shown) {
      auto whole = visit.complete(std::move(**view));
      if (!whole) return std::unexpected(std::move(whole.error()));
      **view = std::move(*whole);
    }
    kept.insert(kept.begin() + index, ListedJob{std::move(*name), std::move(created), std::move(**view)});
    if (kept.size() > filter.limit) kept.pop_back();
  }
  return kept;
}

}  // namespace

std::expected<std::vector<json::Object>, std::string> list_jobs(const std::string& state_dir,
                                                                const json::Object* params) {
  ListFilter filter;
  if (params) {
    if (const json::Value* w = params->find("workspaceId"); w && w->is_string()) filter.workspace = w->as_string();
    if (const json::Value* a = params->find("activeOnly"); a && a->is_bool()) filter.active_only = a->as_bool();
    filter.limit = list_limit(params->find("limit"));
  }
  auto kept = visit_jobs(state_dir, filter);
  if (!kept) return std::unexpected(std::move(kept.error()));
  std::vector<json::Object> views;
  views.reserve(kept->size());
  for (ListedJob& job : *kept) views.push_back(std::move(job.view).lay_out(job_log_bytes(state_dir, job.name)));
  return views;
}

json::Value handle_jobs_list(core::CoreContext& context, const json::Value& request_id,
                             const std::optional<json::Value>& params) {
  const json::Object* object = nullptr;
  if (params && !params->is_null()) {
    if (!params->is_object()) return core::error_response(request_id, kInvalidJobListCode, "params must be an object.");
    object = &params->as_object();
  }
  if (!context.state_directory) {
    return core::error_response(request_id, kJobListFailedCode, "Runtime Core requires --state-dir for jobs.list.");
  }
  auto views = list_jobs(*context.state_directory, object);
  if (!views) return core::error_response(request_id, kJobListFailedCode, views.error());
  json::Array result;
  result.reserve(views->size());
  for (auto& view : *views) result.emplace_back(std::move(view));
  return core::success_response(request_id, json::Value(std::move(result)));
}

json::Value handle_jobs_active_count(core::CoreContext& context, const json::Value& request_id) {
  if (!context.state_directory) {
    return core::error_response(request_id, kJobListFailedCode, "Runtime Core requires --state-dir for jobs.list.");
  }
  // The list of active jobs, limit 100, counted: its views need not be whole.
  auto kept = visit_jobs(*context.state_directory, ListFilter{std::nullopt, true, kMaxListLimit, false});
  if (!kept) return core::error_response(request_id, kJobListFailedCode, kept.error());
  return core::success_response(request_id, json::Value(static_cast<std::uint64_t>(kept->size())));
}

}  // namespace veltane::jobs
