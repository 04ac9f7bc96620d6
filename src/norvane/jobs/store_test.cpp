/*
 * Runs the job store against database files on disk, each test in a temporary tree of its own, so
 * no rows pass from one test to another. Requests get a fixed owner and client and fingerprints of
 * one repeated character, and results are mostly judged by reading the table back through the
 * store. RawDb opens a second connection to the same file, to inspect the schema or to plant a
 * state that the store's own calls would not produce.
 */
#include "norvane/jobs/store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "expected.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::jobs {
namespace {

using testing::TempTree;

// A changed request is made by passing another character: identity("w", "r", 'c', 'b') differs
// from the default in the command fingerprint alone, 64 times 'c' in place of 64 times 'a'.
JobRequestIdentity identity(std::string workspace, std::string request, char command = 'a', char execution = 'b') {
  return JobRequestIdentity{.request_id = std::move(request),
                            .workspace_id = std::move(workspace),
                            .owner_id = "owner",
                            .oauth_client_id = "client",
                            .command_fingerprint = std::string(64, command),
                            .execution_fingerprint = std::string(64, execution)};
}

// A second connection of its own to the same file, as another process would have.
class RawDb {
 public:
  // EXPECT is used because gtest's ASSERT macros return a value, which a constructor does not
  // allow. sqlite3_open creates a missing file, and OpenFailures relies on that to build its old
  // table.
  explicit RawDb(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
  ~RawDb() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    // Stays null unless sqlite3_exec reports an error; the text then belongs to the caller and
    // goes back through sqlite3_free, which accepts null.
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
  }
  // The first column of every row, joined by "|".
  std::string column(const std::string& sql) {
    std::string out;
    // If preparing fails, the statement stays null: stepping it gives an error code rather than a
    // row, finalizing it does nothing, and the result is an empty string.
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      if (!out.empty()) out += "|";
      out += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

JobStore open_store(const std::string& dir) {
  auto store = open_job_state_db(dir);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error());
  return std::move(*store);
}

std::vector<JobRequestRow> rows(JobStore& store) {
  auto scanned = store.scan_rows();
  EXPECT_TRUE(scanned.has_value()) << (scanned ? "" : scanned.error().message);
  return scanned ? *scanned : std::vector<JobRequestRow>{};
}

TEST(JobStore, OpeningCreatesTheDirectoryAndTheSchemaAndReopeningKeepsRows) {
  TempTree tmp;
  const std::string dir = tmp.path("state/nested");
  {
    JobStore store = open_store(dir);
    ASSERT_TRUE(std::holds_alternative<Claimed>(*claim_job_request(store, identity("w", "r"), "job_1", "t1")));
  }
  RawDb raw(dir + "/veltane.sqlite");
  // SQLite itself adds sqlite_autoindex entries for primary key and unique constraints; the filter
  // leaves the table and the named indexes.
  EXPECT_EQ(raw.column("select name from sqlite_master where name not like 'sqlite_autoindex%' order by name"),
            "job_requests|job_requests_created_at_idx|job_requests_job_id_idx");
  // WAL mode is recorded in the file, so this separate connection can see it; the busy timeout and
  // the synchronous and foreign key settings belong to one connection and cannot be checked from
  // here.
  EXPECT_EQ(raw.column("pragma journal_mode"), "wal");
  // The column order matters to AValueThatIsNotTextIsAReadError, whose raw insert gives its values
  // by position.
  EXPECT_EQ(raw.column("select name from pragma_table_info('job_requests') order by cid"),
            "workspace_id|request_id|job_id|command_fingerprint|execution_fingerprint|owner_id|oauth_client_id|created_at");

  JobStore again = open_store(dir);
  EXPECT_EQ(rows(again), (std::vector<JobRequestRow>{{"w", "r", "job_1", "t1"}}));
  auto found = find_job_request(again, "w", "r");
  ASSERT_OK(found);
  EXPECT_EQ(*found, (ExistingJobRequest{"job_1", std::string(64, 'a'), std::string(64, 'b')}));
  auto missing = find_job_request(again, "w", "other");
  ASSERT_OK(missing);
  EXPECT_FALSE(*missing);
}

TEST(JobStore, ClaimOutcomes) {
  TempTree tmp;
  JobStore store = open_store(tmp.path());
  ASSERT_TRUE(std::holds_alternative<Claimed>(*claim_job_request(store, identity("w", "r"), "job_1", "t1")));
  const ExistingJobRequest first{"job_1", std::string(64, 'a'), std::string(64, 'b')};

  // Only the fingerprints are compared: another job id, owner, client and time is the same request.
  JobRequestIdentity resent = identity("w", "r");
  resent.owner_id = "someone else";
  resent.oauth_client_id = "other client";
  auto same = claim_job_request(store, resent, "job_2", "t2");
  ASSERT_OK(same);
  ASSERT_TRUE(std::holds_alternative<SameRequest>(*same));
  EXPECT_EQ(std::get<SameRequest>(*same).existing, first);

  // Each candidate changes one fingerprint and keeps the other, so comparing only one of the two
  // would fail here. The reported row is the stored one with job_1, not the one offered.
  for (const auto& changed : {identity("w", "r", 'c', 'b'), identity("w", "r", 'a', 'c')}) {
    auto conflict = claim_job_request(store, changed, "job_3", "t3");
    ASSERT_OK(conflict);
    ASSERT_TRUE(std::holds_alternative<Conflict>(*conflict));
    EXPECT_EQ(std::get<Conflict>(*conflict).existing, first);
  }

  // The same request id in another workspace is another request.
  ASSERT_TRUE(std::holds_alternative<Claimed>(*claim_job_request(store, identity("w2", "r"), "job_4", "t4")));
  EXPECT_EQ(rows(store), (std::vector<JobRequestRow>{{"w", "r", "job_1", "t1"}, {"w2", "r", "job_4", "t4"}}));
}

TEST(JobStore, AJobIdHeldByAnotherRequestIsAClaimFailure) {
  TempTree tmp;
  JobStore store = open_store(tmp.path());
  ASSERT_OK(claim_job_request(store, identity("w", "r1"), "job_1", "t"));
  // The pair (w, r2) is new, so this is no resend: the insert breaks the uniqueness of job_id and
  // must surface as an error, since there is no row of that pair to report as SameRequest or
  // Conflict.
  auto claimed = claim_job_request(store, identity("w", "r2"), "job_1", "t");
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), "Unable to claim job request: UNIQUE constraint failed: job_requests.job_id");
  EXPECT_EQ(rows(store).size(), 1u);
}

TEST(JobStore, ReconcilingInsertAbsorbsEveryConflict) {
  TempTree tmp;
  JobStore store = open_store(tmp.path());
  ASSERT_OK(claim_job_request(store, identity("w", "r"), "job_1", "t1"));
  // The first two inserts collide on the pair and on the job id in turn, and both must succeed
  // without adding a row; in a claim, the second collision is an error.
  EXPECT_OK(store.insert_reconciled(identity("w", "r", 'x', 'y'), "job_2", "t2"));  // same pair
  EXPECT_OK(store.insert_reconciled(identity("w", "other"), "job_1", "t3"));        // same job id
  EXPECT_OK(store.insert_reconciled(identity("w", "new"), "job_5", "t5"));
  EXPECT_EQ(rows(store), (std::vector<JobRequestRow>{{"w", "r", "job_1", "t1"}, {"w", "new", "job_5", "t5"}}));
  auto found = find_job_request(store, "w", "new");
  ASSERT_OK(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->command_fingerprint, std::string(64, 'a'));
}

TEST(JobStore, DeletesMatchOnlyWhatTheyName) {
  TempTree tmp;
  JobStore store = open_store(tmp.path());
  ASSERT_OK(claim_job_request(store, identity("w", "r1"), "job_1", "t"));
  ASSERT_OK(claim_job_request(store, identity("w", "r2"), "job_2", "t"));
  ASSERT_OK(claim_job_request(store, identity("w", "r3"), "job_3", "t"));

  // Of the three rows, one goes by its full triple and one by its job id alone, which leaves r2;
  // the calls that match nothing still succeed.
  EXPECT_OK(store.delete_stale("w", "r1", "job_other"));  // the job id differs: kept
  EXPECT_OK(store.delete_stale("x", "r1", "job_1"));      // the workspace differs: kept
  EXPECT_OK(store.delete_stale("w", "r1", "job_1"));
  EXPECT_OK(store.delete_job_id("job_3"));
  EXPECT_OK(store.delete_job_id("job_missing"));
  EXPECT_EQ(rows(store), (std::vector<JobRequestRow>{{"w", "r2", "job_2", "t"}}));
  // A deleted request can be claimed anew.
  EXPECT_TRUE(std::holds_alternative<Claimed>(*claim_job_request(store, identity("w", "r1"), "job_9", "t")));
}

TEST(JobStore, ARowThatVanishesBetweenInsertAndSelect) {
  TempTree tmp;
  JobStore store = open_store(tmp.path());
  // Another process's trigger drops every insert, so the claim inserts nothing and then finds
  // no row, as when a concurrent delete ran between the two statements.
  RawDb(tmp.path("veltane.sqlite")).exec("create trigger drop_all before insert on job_requests begin select raise(ignore); end;");
  // raise(ignore) drops the insert without an error, so the claim goes on to its lookup instead of
  // failing with the insert's message.
  auto claimed = claim_job_request(store, identity("w", "r"), "job_1", "t");
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), "Concurrent job claim disappeared before it could be read.");
}

TEST(JobStore, AValueThatIsNotTextIsAReadError) {
  TempTree tmp;
  JobStore store = open_store(tmp.path());
  // x'00' is a blob, and SQLite does not convert blobs to a column's text type, so job_id holds a
  // value that is not text. The claim below meets the same row because the pair (w, r) is taken.
  RawDb(tmp.path("veltane.sqlite")).exec("insert into job_requests values ('w', 'r', x'00', 'a', 'b', 'o', 'c', 't')");
  auto found = find_job_request(store, "w", "r");
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "Unable to read existing job request: column job_id does not hold text");
  auto claimed = claim_job_request(store, identity("w", "r"), "job_1", "t");
  ASSERT_FALSE(claimed.has_value());
  EXPECT_EQ(claimed.error(), "Unable to read existing job request: column job_id does not hold text");
  auto scanned = store.scan_rows();
  ASSERT_FALSE(scanned.has_value());
  EXPECT_EQ(scanned.error().stage, ScanFailure::Stage::Read);
  EXPECT_EQ(scanned.error().message, "column job_id does not hold text");
}

TEST(JobStore, OpenFailures) {
  TempTree tmp;
  tmp.write("file", "");
  tmp.mkdir("dir-db/veltane.sqlite");
  tmp.write("garbage/veltane.sqlite", std::string(4096, 'x'));
  {
    RawDb old(tmp.mkdir("old-table") + "/veltane.sqlite");
    old.exec("create table job_requests (x text)");
  }
  const std::pair<std::string, std::string> cases[] = {
      {os::path::join(tmp.path("file"), "state"),
       "Unable to create Runtime Core state directory: " + testing::os_error_text(20, 267)},
      {tmp.path("dir-db"), "Unable to open Runtime Core SQLite state: unable to open database file"},
      {tmp.path("bad-\xff"), "Unable to open Runtime Core SQLite state: path is not valid UTF-8"},
      {tmp.path("garbage"), "Unable to enable SQLite WAL mode: file is not a database"},
      {tmp.path("old-table"), "Unable to ensure job_requests schema: no such column: job_id"},
  };
  for (const auto& [dir, message] : cases) {
    auto store = open_job_state_db(dir);
    ASSERT_FALSE(store.has_value()) << dir;
    EXPECT_EQ(store.error(), message) << dir;
  }
  // The directories created before a failure stay.
  EXPECT_TRUE(os::metadata(tmp.path("bad-\xff")).has_value());
}

}  // namespace
}  // namespace veltane::jobs
