#include "norvane/jobs/reconcile.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "norvane/jobs/files.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/os/durable.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"
#include "support/try.hpp"

namespace veltane::jobs {

namespace {

using Message = std::unexpected<std::string>;

struct DurableJobRecord {
  std::string job_id;
  JobRequestIdentity identity;
  std::string created_at;
};

// A time that cannot be parsed gives false and so counts as old, as does an age equal to the
// grace: with 5000 ms, 4999 is young and 5000 is not.
bool younger_than(std::string_view created_at, std::chrono::milliseconds grace) {
  std::optional<std::uint64_t> age = rfc3339_age_millis(created_at);
  return age && *age < static_cast<std::uint64_t>(grace.count());
}

// A string member with text that needs no trimming; a padded value is a defect, not something
// to repair.
const std::string* trimmed_text_member(const json::Object& object, std::string_view name) {
  // The returned pointer refers into `object`, so callers copy the text before the object changes.
  const json::Value* value = object.find(name);
  if (value == nullptr || !value->is_string()) return nullptr;
  const std::string& text = value->as_string();
  if (text.empty() || text::trim_white_space(text) != text) return nullptr;
  return &text;
}

// The record of a well-formed job.json; nothing for any defect.
std::optional<std::pair<DurableJobRecord, bool>> read_record(const json::Object& object) {
  DurableJobRecord record;
  const std::string* job_id = trimmed_text_member(object, "jobId");
  if (job_id == nullptr || !is_valid_job_id(*job_id)) return std::nullopt;
  record.job_id = *job_id;
  // The two arrays are paired by index; a field added to one must be added to the other at the
  // same place.
  std::string* targets[] = {&record.identity.request_id,          &record.identity.workspace_id,
                            &record.identity.owner_id,            &record.identity.oauth_client_id,
                            &record.identity.command_fingerprint, &record.identity.execution_fingerprint};
  constexpr std::string_view kNames[] = {"requestId",     "workspaceId",        "ownerId",
                                         "oauthClientId", "commandFingerprint", "executionFingerprint"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    const std::string* text = trimmed_text_member(object, kNames[i]);
    if (text == nullptr) return std::nullopt;
    *targets[i] = *text;
  }
  const json::Value* claimed = object.find("requestClaimed");
  if (claimed == nullptr || !claimed->is_bool()) return std::nullopt;
  // Any string passes, even one that is no time; younger_than then treats it as old.
  const json::Value* created_at = object.find("createdAt");
  if (created_at == nullptr || !created_at->is_string()) return std::nullopt;
  record.created_at = created_at->as_string();
  return std::pair{std::move(record), claimed->as_bool()};
}

std::expected<void, std::string> drop_stale_rows(const std::string& state_directory, JobStore& store,
                                                 std::chrono::milliseconds grace) {
  auto rows = store.scan_rows();
  if (!rows) {
    const char* prefix = rows.error().stage == ScanFailure::Stage::Prepare ? "Unable to prepare job request scan: "
                                                                           : "Unable to decode job request row: ";
    return Message(prefix + rows.error().message);
  }
  for (const JobRequestRow& row : *rows) {
    // A job id that yields no paths is handled like a missing job.json: age alone decides about
    // its row.
    if (auto paths = job_paths(state_directory, row.job_id); paths && os::metadata(paths->metadata_file)) continue;
    if (younger_than(row.created_at, grace)) continue;
    if (auto deleted = store.delete_stale(row.workspace_id, row.request_id, row.job_id); !deleted) {
      return Message("Unable to remove stale job request: " + deleted.error());
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> reconcile_job_requests(const std::string& state_directory, JobStore& store,
                                                        std::chrono::milliseconds grace) {
  const std::string jobs_dir = os::path::join(state_directory, kJobsDirectoryName);
  if (auto prepared = prepare_jobs_directory(jobs_dir); !prepared) return Message(std::move(prepared.error()));
  VELTANE_TRY(dropped, drop_stale_rows(state_directory, store, grace));

  // The jobs directory is opened once and each job's metadata read relative to it into one
  // buffer, without opening the job's directory, as the job visits of the request methods read it.
  auto dir = os::open_directory(jobs_dir);
  if (!dir) return Message("Unable to list jobs directory: " + dir.error().display());
  auto entries = os::read_dir(*dir, os::UnreadableEntry::Skip);
  if (!entries) return Message("Unable to list jobs directory: " + entries.error().display());

  std::vector<DurableJobRecord> claimed;
  std::string text;
  const std::string metadata_name(kJobMetadataFileName);
  for (const os::DirEntry& entry : *entries) {
    if (!entry.is_dir || entry.is_symlink) continue;
    if (!entry.name.starts_with("job_")) continue;
    auto paths = job_paths(state_directory, entry.name);
    if (!paths) continue;
    if (!os::read_guarded_in(*dir, entry.name, metadata_name, kJobMetadataMaxBytes, os::FinalLink::Follow, text)) {
      continue;
    }
    if (!text::is_valid_utf8(text)) continue;
    auto parsed = parse_job_metadata(text);
    if (!parsed) continue;
    auto found = read_record(*parsed);
    if (!found) continue;
    auto& [record, request_claimed] = *found;

    if (request_claimed) {
      claimed.push_back(std::move(record));
      continue;
    }
    VELTANE_TRY(existing, find_job_request(store, record.identity.workspace_id, record.identity.request_id));
    if (*existing && (*existing)->job_id == record.job_id) {
      VELTANE_TRY(written, mark_request_claimed(*paths, std::move(*parsed)));
      claimed.push_back(std::move(record));
    } else if (!younger_than(record.created_at, grace)) {
      // A directory that cannot be removed now is tried again at the next start-up.
      (void)os::remove_directory_all(paths->job_dir);
    }
  }

  std::ranges::stable_sort(claimed, [](const DurableJobRecord& a, const DurableJobRecord& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.job_id < b.job_id;
  });
  for (const DurableJobRecord& record : claimed) {
    if (auto inserted = store.insert_reconciled(record.identity, record.job_id, record.created_at); !inserted) {
      return Message("Unable to reconcile current job request: " + inserted.error());
    }
  }
  return {};
}

}  // namespace veltane::jobs
