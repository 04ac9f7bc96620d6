#include "norvane/jobs/store.hpp"

#include <sqlite3.h>

#include <initializer_list>
#include <memory>
#include <utility>

#include "support/os/durable.hpp"
#include "shared/state_directory.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::jobs {

namespace {

using Message = std::unexpected<std::string>;

// Two uniqueness rules carry the store: the primary key gives a pair at most one job, and the
// index on job_id gives a job at most one pair. Every open runs this batch, so each statement has
// "if not exists" and leaves existing tables and rows alone.
constexpr std::string_view kSchema = R"(create table if not exists job_requests (
    workspace_id text not null,
    request_id text not null,
    job_id text not null,
    command_fingerprint text not null,
    execution_fingerprint text not null,
    owner_id text not null,
    oauth_client_id text not null,
    created_at text not null,
    primary key (workspace_id, request_id)
);
create unique index if not exists job_requests_job_id_idx
    on job_requests(job_id);
create index if not exists job_requests_created_at_idx
    on job_requests(created_at desc);)";

// The conflict target names the primary key alone. A second claim of the same pair inserts nothing
// and succeeds, while a new pair with a job id already in the table still fails on the unique
// index and reaches the caller as an error.
constexpr std::string_view kClaimInsert = R"(insert into job_requests (
    workspace_id,
    request_id,
    job_id,
    command_fingerprint,
    execution_fingerprint,
    owner_id,
    oauth_client_id,
    created_at
) values (?, ?, ?, ?, ?, ?, ?, ?)
on conflict(workspace_id, request_id) do nothing)";

// Any uniqueness conflict is absorbed here, the job id index's too.
constexpr std::string_view kReconcilingInsert = R"(insert into job_requests (
    workspace_id,
    request_id,
    job_id,
    command_fingerprint,
    execution_fingerprint,
    owner_id,
    oauth_client_id,
    created_at
) values (?, ?, ?, ?, ?, ?, ?, ?)
on conflict do nothing)";

// select_existing reads these three columns by position, so their order here must match its array.
constexpr std::string_view kExistingRowSelect = R"(select job_id, command_fingerprint, execution_fingerprint
from job_requests
where workspace_id = ? and request_id = ?)";

// scan_rows reads these four columns by position; a reordering here must be repeated there, as all
// four are text and a swap would raise no error.
constexpr std::string_view kRowScan = R"(select workspace_id, request_id, job_id, created_at
from job_requests)";

// The job id is part of the condition so that a pair deleted and claimed again for another job
// after the caller read it keeps its new row.
constexpr std::string_view kStaleDelete = R"(delete from job_requests
where workspace_id = ? and request_id = ? and job_id = ?)";

// The unique index on job_id means this removes at most one row.
constexpr std::string_view kRetentionDelete = "delete from job_requests where job_id = ?";

// How long a call waits on another connection's lock before it fails with a busy error.
constexpr int kBusyTimeoutMillis = 5000;

// SQLite's message for the connection's last failure, or the text of the result code when the
// connection has none to give.
std::string db_error(sqlite3* db, int rc) {
  // The handle is null when sqlite3_open_v2 could not allocate a connection; then the result code
  // is all there is to describe.
  if (db != nullptr) {
    const char* message = sqlite3_errmsg(db);
    if (message != nullptr && *message != '\0') return message;
  }
  return sqlite3_errstr(rc);
}

// One compiled statement, finalized when it goes out of scope: no statement outlives its call.
class Statement {
 public:
  // The length is passed along, so the text needs no terminating NUL. Just the first statement in
  // it is compiled, since the tail pointer is null; several statements together go through
  // execute_batch.
  static std::expected<Statement, std::string> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return Message(db_error(db, rc));
    }
    return Statement(db, stmt);
  }

  // The source is left with a null statement, which sqlite3_finalize ignores, so the compiled
  // statement is finalized once however often it is moved.
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Binds the texts to the positional parameters 1, 2, ... in order. SQLITE_STATIC is sound
  // because every caller's texts outlive the statement.
  std::expected<void, std::string> bind_texts(std::initializer_list<std::string_view> texts) {
    // Parameters count from 1, whereas the columns read by text_column count from 0.
    int index = 1;
    for (std::string_view t : texts) {
      // A null pointer would bind SQL NULL instead of the empty text.
      const char* bytes = t.data() != nullptr ? t.data() : "";
      const int rc = sqlite3_bind_text64(stmt_, index++, bytes, static_cast<sqlite3_uint64>(t.size()),
                                         SQLITE_STATIC, SQLITE_UTF8);
      if (rc != SQLITE_OK) return Message(db_error(db_, rc));
    }
    return {};
  }

  // True when a row is available, false when the statement has finished.
  std::expected<bool, std::string> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is copied out at once, because the next SQLite call on this connection may
    // replace it.
    return Message(db_error(db_, rc));
  }

  // Runs the statement to its end, ignoring any rows it yields.
  std::expected<void, std::string> run() {
    for (;;) {
      auto more = step();
      if (!more) return Message(std::move(more.error()));
      if (!*more) return {};
    }
  }

  // A column of the current row, which must hold text.
  std::expected<std::string, std::string> text_column(int index) const {
    // The type is looked at before the value is fetched, because sqlite3_column_text would itself
    // convert an integer to text and give null for SQL NULL. Either is refused here by column
    // name.
    if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) {
      const char* name = sqlite3_column_name(stmt_, index);
      return Message(std::string("column ") + (name ? name : std::to_string(index)) + " does not hold text");
    }
    // The text is fetched before its byte count, the order SQLite asks for, since fetching may
    // convert the value. Taking the count instead of searching for a NUL keeps text with embedded
    // NULs whole.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    // The column is known to hold text, so null here means memory ran out.
    if (bytes == nullptr) return Message(db_error(db_, SQLITE_NOMEM));
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Compiles, binds and runs a statement that yields no rows that matter.
std::expected<void, std::string> execute(sqlite3* db, std::string_view sql,
                                         std::initializer_list<std::string_view> texts) {
  // The caller's list, and temporaries made for it, live until this call returns, which is longer
  // than the local statement that points into them.
  auto statement = Statement::prepare(db, sql);
  if (!statement) return Message(std::move(statement.error()));
  if (auto bound = statement->bind_texts(texts); !bound) return bound;
  return statement->run();
}

// A batch of statements without parameters.
std::expected<void, std::string> execute_batch(sqlite3* db, std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a string_view does not promise, hence the copy.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // SQLite allocates the message, so it is copied before sqlite3_free releases it; freeing null
  // does nothing.
  std::string error = message != nullptr ? std::string(message) : db_error(db, rc);
  sqlite3_free(message);
  return Message(std::move(error));
}

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, Closer>;

std::expected<Connection, std::string> open_connection(const std::string& path) {
  // SQLite takes the file name as UTF-8 text ending at the first NUL.
  if (path.find('\0') != std::string::npos) return Message("path holds a NUL character");
  if (!text::is_valid_utf8(path)) return Message("path is not valid UTF-8");

  // NOMUTEX drops SQLite's lock around the connection, so two threads must not use one store at
  // the same time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  bool extended_by_flag = false;
#ifdef SQLITE_OPEN_EXRESCODE
  // The macro shows what the header knows, this test what the library loaded at run time knows:
  // 3037000 is version 3.37.0. With an older library the flag stays off and extended codes are
  // switched on after the open.
  if (sqlite3_libversion_number() >= 3037000) {
    flags |= SQLITE_OPEN_EXRESCODE;
    extended_by_flag = true;
  }
#endif
  // With URI names on, a relative state directory that begins with "file:" would be read as a URI
  // (with query parameters that change how the database opens); "./" keeps it a plain path.
  const std::string name = path.starts_with("file:") ? "./" + path : path;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  // Ownership is taken before the result is checked, because a failed open usually still gives a
  // handle, needed for its message and then to be closed.
  Connection db(raw);
  if (rc != SQLITE_OK) return Message(db_error(db.get(), rc));
  if (!extended_by_flag) {
    if (const int erc = sqlite3_extended_result_codes(db.get(), 1); erc != SQLITE_OK) {
      return Message(db_error(db.get(), erc));
    }
  }
  if (const int brc = sqlite3_busy_timeout(db.get(), kBusyTimeoutMillis); brc != SQLITE_OK) {
    return Message(db_error(db.get(), brc));
  }
  return db;
}

// The existing-row select for the pair: nothing when no row has it.
std::expected<std::optional<ExistingJobRequest>, std::string> select_existing(sqlite3* db,
                                                                              std::string_view workspace_id,
                                                                              std::string_view request_id) {
  // Tells three outcomes apart: an error, an empty optional when the pair has no row, and the row.
  // One step is enough, since the primary key allows a single match.
  auto statement = Statement::prepare(db, kExistingRowSelect);
  if (!statement) return Message(std::move(statement.error()));
  if (auto bound = statement->bind_texts({workspace_id, request_id}); !bound) return Message(std::move(bound.error()));
  auto row = statement->step();
  if (!row) return Message(std::move(row.error()));
  if (!*row) return std::optional<ExistingJobRequest>();
  ExistingJobRequest out;
  std::string* columns[] = {&out.job_id, &out.command_fingerprint, &out.execution_fingerprint};
  for (int i = 0; i < 3; ++i) {
    auto value = statement->text_column(i);
    if (!value) return Message(std::move(value.error()));
    *columns[i] = std::move(*value);
  }
  return std::optional<ExistingJobRequest>(std::move(out));
}

}  // namespace

JobStore::JobStore(JobStore&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

// The handle held so far is closed before the new one is taken over; the self-check keeps a store
// assigned to itself from closing its own connection.
JobStore& JobStore::operator=(JobStore&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// A moved-from store holds null and closes nothing.
JobStore::~JobStore() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<JobStore, std::string> open_job_state_db(const std::string& state_directory) {
  if (auto prepared = shared::prepare_state_directory(state_directory, "Unable to create Runtime Core state directory: ");
      !prepared) {
    return Message(std::move(prepared.error()));
  }
  const std::string db_path = os::path::join(state_directory, kJobStoreFileName);
  // SQLite gives its journal and shared-memory files the mode of the database file, so a new
  // database file is made owner-only before SQLite opens it. Whatever stands in the way is
  // left for SQLite's own open to report.
  (void)os::create_private(db_path);
  auto db = open_connection(db_path);
  if (!db) return Message("Unable to open Runtime Core SQLite state: " + db.error());
  sqlite3* raw = db->get();

  if (const int rc = sqlite3_busy_timeout(raw, kBusyTimeoutMillis); rc != SQLITE_OK) {
    return Message("Unable to configure SQLite busy timeout: " + db_error(raw, rc));
  }
  // WAL mode is recorded in the database file, but the synchronous and foreign key settings belong
  // to the connection, so they are made on every open.
  const std::pair<std::string_view, std::string_view> pragmas[] = {
      {"pragma journal_mode = WAL", "Unable to enable SQLite WAL mode: "},
      {"pragma synchronous = NORMAL", "Unable to configure SQLite synchronous mode: "},
      {"pragma foreign_keys = ON", "Unable to enable SQLite foreign keys: "},
  };
  for (const auto& [sql, failure] : pragmas) {
    if (auto done = execute(raw, sql, {}); !done) return Message(std::string(failure) + done.error());
  }
  if (auto done = execute_batch(raw, kSchema); !done) {
    return Message("Unable to ensure job_requests schema: " + done.error());
  }
  // Until this release the Connection closes the database on each early return; from here the
  // JobStore does.
  return JobStore(db->release());
}

std::expected<ClaimOutcome, std::string> claim_job_request(JobStore& store, const JobRequestIdentity& identity,
                                                           std::string_view job_id, std::string_view created_at) {
  // Values are bound by position, so this order must follow the column list of kClaimInsert;
  // insert_reconciled has the same duty towards its own statement.
  auto inserted = execute(store.db_, kClaimInsert,
                          {identity.workspace_id, identity.request_id, job_id, identity.command_fingerprint,
                           identity.execution_fingerprint, identity.owner_id, identity.oauth_client_id, created_at});
  if (!inserted) return Message("Unable to claim job request: " + inserted.error());
  // The count is 1 when the row went in and 0 when the conflict clause absorbed it. It must be
  // read before another write on this connection changes it.
  if (sqlite3_changes(store.db_) == 1) return Claimed{};

  auto existing = select_existing(store.db_, identity.workspace_id, identity.request_id);
  if (!existing) return Message("Unable to read existing job request: " + existing.error());
  // Another process may delete the row between the insert and the select.
  if (!*existing) return Message("Concurrent job claim disappeared before it could be read.");
  ExistingJobRequest& row = **existing;
  // Both fingerprints must match. If job A holds the pair, a repeat with equal fingerprints gives
  // SameRequest with A's row, while a difference in either one gives Conflict with that same row.
  // The job_id passed in is not stored in either case.
  if (row.command_fingerprint == identity.command_fingerprint &&
      row.execution_fingerprint == identity.execution_fingerprint) {
    return SameRequest{std::move(row)};
  }
  return Conflict{std::move(row)};
}

std::expected<std::optional<ExistingJobRequest>, std::string> find_job_request(JobStore& store,
                                                                               std::string_view workspace_id,
                                                                               std::string_view request_id) {
  auto existing = select_existing(store.db_, workspace_id, request_id);
  if (!existing) return Message("Unable to read existing job request: " + existing.error());
  return existing;
}

// A job id without a row is a success too, so repeating the deletion does no harm.
std::expected<void, std::string> JobStore::delete_job_id(std::string_view job_id) {
  return execute(db_, kRetentionDelete, {job_id});
}

// Rows are gathered in memory and the statement is finalized on return, so a caller can delete or
// insert while going through them. One column that does not hold text fails the whole scan and
// drops the rows read so far; the stage tells a failed compile from a failed read.
std::expected<std::vector<JobRequestRow>, ScanFailure> JobStore::scan_rows() {
  auto statement = Statement::prepare(db_, kRowScan);
  if (!statement) return std::unexpected(ScanFailure{ScanFailure::Stage::Prepare, std::move(statement.error())});
  auto read_failure = [](std::string message) {
    return std::unexpected(ScanFailure{ScanFailure::Stage::Read, std::move(message)});
  };
  std::vector<JobRequestRow> rows;
  for (;;) {
    auto more = statement->step();
    if (!more) return read_failure(std::move(more.error()));
    if (!*more) return rows;
    JobRequestRow row;
    std::string* columns[] = {&row.workspace_id, &row.request_id, &row.job_id, &row.created_at};
    for (int i = 0; i < 4; ++i) {
      auto value = statement->text_column(i);
      if (!value) return read_failure(std::move(value.error()));
      *columns[i] = std::move(*value);
    }
    rows.push_back(std::move(row));
  }
}

// Succeeds whether or not a row matched, so the result does not tell whether one was removed.
std::expected<void, std::string> JobStore::delete_stale(std::string_view workspace_id, std::string_view request_id,
                                                        std::string_view job_id) {
  return execute(db_, kStaleDelete, {workspace_id, request_id, job_id});
}

// Success does not prove that the row was added: when the pair or the job id is already present,
// the existing row stays unchanged and the call still succeeds.
std::expected<void, std::string> JobStore::insert_reconciled(const JobRequestIdentity& identity,
                                                             std::string_view job_id, std::string_view created_at) {
  return execute(db_, kReconcilingInsert,
                 {identity.workspace_id, identity.request_id, job_id, identity.command_fingerprint,
                  identity.execution_fingerprint, identity.owner_id, identity.oauth_client_id, created_at});
}

}  // namespace veltane::jobs
