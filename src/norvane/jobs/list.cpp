/*
 * Lists the jobs found under the state directory as status views, and counts the active ones.
 * list_jobs scans the job directories, loads a view by directory name, filters, sorts newest first
 * and then cuts to the limit. Both handlers go through it and wrap its views, their number or its
 * message in a response.
 */
#include "norvane/jobs/list.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "norvane/jobs/status_view.hpp"
#include "norvane/protocol.hpp"
#include "shared/jobs/paths.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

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

// A view whose status is absent or not a string counts as inactive.
bool is_active(const json::Object& view) {
  const json::Value* status = view.find("status");
  return status && status->is_string() &&
         (status->as_string() == kStatusStarting || status->as_string() == "running");
}

// The result points into `view`. A missing creation time becomes an empty text, which sorts behind
// all non-empty ones.
std::string_view created_at_of(const json::Object& view) {
  const json::Value* value = view.find("createdAt");
  return value && value->is_string() ? std::string_view(value->as_string()) : std::string_view();
}

}  // namespace

std::expected<std::vector<json::Object>, std::string> list_jobs(core::CoreContext& context,
                                                                const json::Object* params) {
  if (!context.state_directory) {
    return std::unexpected(std::string("Runtime Core requires --state-dir for jobs.list."));
  }
  std::optional<std::string> workspace_filter;
  bool active_only = false;
  std::size_t limit = kDefaultListLimit;
  if (params) {
    // Filters of the wrong type are ignored, not refused, so the listing then runs as if they had
    // not been given.
    if (const json::Value* w = params->find("workspaceId"); w && w->is_string()) workspace_filter = w->as_string();
    if (const json::Value* a = params->find("activeOnly"); a && a->is_bool()) active_only = a->as_bool();
    limit = list_limit(params->find("limit"));
  }

  std::vector<json::Object> views;
  const std::string jobs_dir = os::path::join(*context.state_directory, kJobsDirectoryName);
  auto dir = os::open_directory(jobs_dir);
  if (!dir) {
    // A missing jobs directory means no jobs, so the result is an empty list and not an error.
    if (dir.error().not_found()) return views;
    return std::unexpected("Unable to list jobs directory: " + dir.error().display());
  }
  auto entries = os::read_dir(*dir);
  if (!entries) return std::unexpected("Unable to read jobs directory entry: " + entries.error().display());

  for (const os::DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.is_symlink) continue;
    const std::string name = text::decode_lossy(entry.name);
    if (!name.starts_with("job_")) continue;
    auto view = load_job_status(context, name);
    // An error for one job fails the whole listing, while an empty result only skips that entry.
    if (!view) return std::unexpected(std::move(view.error()));
    if (!*view) continue;
    if (workspace_filter) {
      const json::Value* w = (*view)->find("workspaceId");
      if (!w || !w->is_string() || w->as_string() != *workspace_filter) continue;
    }
    if (active_only && !is_active(**view)) continue;
    views.push_back(std::move(**view));
  }

  // Newest first by the client's text; equal texts keep the listing's order.
  std::stable_sort(views.begin(), views.end(),
                   [](const json::Object& a, const json::Object& b) { return created_at_of(a) > created_at_of(b); });
  // Cutting after the sort keeps the newest: with five matches and a limit of 2, the three oldest
  // are dropped.
  if (views.size() > limit) views.resize(limit);
  return views;
}

json::Value handle_jobs_list(core::CoreContext& context, const json::Value& request_id,
                             const std::optional<json::Value>& params) {
  // Absent and null params both leave this null, which makes list_jobs use its defaults.
  const json::Object* object = nullptr;
  if (params && !params->is_null()) {
    if (!params->is_object()) return core::error_response(request_id, kInvalidJobListCode, "params must be an object.");
    object = &params->as_object();
  }
  auto views = list_jobs(context, object);
  if (!views) return core::error_response(request_id, kJobListFailedCode, views.error());
  json::Array result;
  result.reserve(views->size());
  for (auto& view : *views) result.emplace_back(std::move(view));
  return core::success_response(request_id, json::Value(std::move(result)));
}

json::Value handle_jobs_active_count(core::CoreContext& context, const json::Value& request_id) {
  // The count is taken after the cut, so the limit is set to the maximum; the default would
  // otherwise cap the number.
  const json::Object params{{"activeOnly", true}, {"limit", static_cast<std::uint64_t>(kMaxListLimit)}};
  auto views = list_jobs(context, &params);
  if (!views) return core::error_response(request_id, kJobListFailedCode, views.error());
  return core::success_response(request_id, json::Value(static_cast<std::uint64_t>(views->size())));
}

}  // namespace veltane::jobs
