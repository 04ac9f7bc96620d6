#pragma once
// The job store: the SQLite database "veltane.sqlite" in the state directory, whose one table
// `job_requests` binds a request (workspace id, request id) to exactly one job, so that a
// re-sent request lands on the job the first one created and a changed one is a conflict.
// Used only on norvane's main thread; every statement is compiled anew for each call and
// commits on its own.
//
// Messages ("{}" is SQLite's message for the failing call, or the system error for the
// directory):
//   open_job_state_db: "Unable to create Runtime Core state directory: {}",
//     "Unable to open Runtime Core SQLite state: {}", "Unable to configure SQLite busy timeout: {}",
//     "Unable to enable SQLite WAL mode: {}", "Unable to configure SQLite synchronous mode: {}",
//     "Unable to enable SQLite foreign keys: {}", "Unable to ensure job_requests schema: {}".
//   claim_job_request: "Unable to claim job request: {}" (also for a job id that another
//     request holds), "Concurrent job claim disappeared before it could be read.",
//     "Unable to read existing job request: {}".
//   find_job_request: "Unable to read existing job request: {}".
// The statements run for retention and reconciliation give the bare database error text; their
// callers word the message.

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <optional>

#include "norvane/jobs/identity.hpp"

struct sqlite3;

namespace veltane::jobs {

inline constexpr std::string_view kJobStoreFileName = "veltane.sqlite";

// The row bound to a request, as a claim or a lookup finds it.
struct ExistingJobRequest {
  std::string job_id;
  std::string command_fingerprint;
  std::string execution_fingerprint;
  friend bool operator==(const ExistingJobRequest&, const ExistingJobRequest&) = default;
};

struct Claimed {};
// The request id was bound already and both stored fingerprints equal the request's.
struct SameRequest {
  ExistingJobRequest existing;
};
// The request id was bound already and at least one stored fingerprint differs.
struct Conflict {
  ExistingJobRequest existing;
};
using ClaimOutcome = std::variant<Claimed, SameRequest, Conflict>;

// One row as the reconciliation scans it.
struct JobRequestRow {
  std::string workspace_id;
  std::string request_id;
  std::string job_id;
  std::string created_at;
  friend bool operator==(const JobRequestRow&, const JobRequestRow&) = default;
};

// Why the row scan failed: the statement could not be prepared, or a row could not be
// stepped to or read. `message` is the database error text.
struct ScanFailure {
  enum class Stage { Prepare, Read } stage;
  std::string message;
};

// One open connection to the database file; closing it is the destructor's.
class JobStore {
 public:
  JobStore(JobStore&& other) noexcept;
  JobStore& operator=(JobStore&& other) noexcept;
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;
  ~JobStore();

  // Retention: deletes the row holding `job_id`, if any.
  std::expected<void, std::string> delete_job_id(std::string_view job_id);
  // Every row's four texts, in the table's natural order, all read before returning.
  std::expected<std::vector<JobRequestRow>, ScanFailure> scan_rows();
  // Deletes the row only when all three texts match.
  std::expected<void, std::string> delete_stale(std::string_view workspace_id, std::string_view request_id,
                                                std::string_view job_id);
  // Inserts the row unless its request or its job id is already present, in which case
  // nothing changes and it is no error.
  std::expected<void, std::string> insert_reconciled(const JobRequestIdentity& identity, std::string_view job_id,
                                                     std::string_view created_at);

 private:
  friend std::expected<JobStore, std::string> open_job_state_db(const std::string& state_directory);
  friend std::expected<ClaimOutcome, std::string> claim_job_request(JobStore& store,
                                                                    const JobRequestIdentity& identity,
                                                                    std::string_view job_id,
                                                                    std::string_view created_at);
  friend std::expected<std::optional<ExistingJobRequest>, std::string> find_job_request(
      JobStore& store, std::string_view workspace_id, std::string_view request_id);
  explicit JobStore(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
};

// Creates the state directory (with its ancestors), opens or creates the database in it, sets
// the busy timeout and pragmas and ensures the schema. An existing database keeps its rows.
// A failure leaves nothing open (directories created stay).
std::expected<JobStore, std::string> open_job_state_db(const std::string& state_directory);

// Binds (workspace id, request id) of `identity` to `job_id`, or reports the job it is bound to.
// Only the fingerprints are compared: another owner, client, creation time or job id with the
// same fingerprints is the same request.
std::expected<ClaimOutcome, std::string> claim_job_request(JobStore& store, const JobRequestIdentity& identity,
                                                           std::string_view job_id, std::string_view created_at);

// The row of the pair, or nothing when there is none.
std::expected<std::optional<ExistingJobRequest>, std::string> find_job_request(JobStore& store,
                                                                               std::string_view workspace_id,
                                                                               std::string_view request_id);

}  // namespace veltane::jobs
