// claim_job_request per call on a store that holds 10,000 rows, on a real database file: a new
// request (one insert) and a re-sent request (the insert that changes nothing, then the
// select). The reference is the same insert through a statement compiled once and reused, in
// the same run, which shows what compiling every statement anew costs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "norvane/jobs/store.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"

#include "bench_support.hpp"

namespace {

using namespace veltane;

constexpr int kRows = 10'000;

[[noreturn]] void die(const std::string& what) { bench::die("jobs_store_bench", what); }

jobs::JobRequestIdentity identity(const std::string& request_id) {
  return jobs::JobRequestIdentity{.request_id = request_id,
                                  .workspace_id = "workspace",
                                  .owner_id = "owner",
                                  .oauth_client_id = "client",
                                  .command_fingerprint = std::string(64, 'a'),
                                  .execution_fingerprint = std::string(64, 'b')};
}

std::string job_id(long n) {
  std::string digits = std::to_string(n);
  return "job_" + std::string(36 - digits.size(), '0') + digits;
}

// A fresh state directory with a store of kRows claimed requests, removed at the end.
class Fixture {
 public:
  Fixture() {
    dir_ = os::temp_dir() + "/veltane-jobs-store-bench-" + std::to_string(os::current_process_id()) + "-" +
           std::to_string(os::unix_time_nanos());
    auto store = jobs::open_job_state_db(dir_);
    if (!store) die(store.error());
    store_.emplace(std::move(*store));
    for (int i = 0; i < kRows; ++i) {
      auto claimed = jobs::claim_job_request(*store_, identity("seed-" + std::to_string(i)), job_id(i), "t");
      if (!claimed) die(claimed.error());
    }
  }
  ~Fixture() {
    store_.reset();
    (void)os::remove_directory_all(dir_);
  }
  jobs::JobStore& store() { return *store_; }
  std::string db_path() const { return dir_ + "/veltane.sqlite"; }

 private:
  std::string dir_;
  std::optional<jobs::JobStore> store_;
};

void BM_ClaimNewRequest(benchmark::State& state) {
  Fixture fixture;
  long n = kRows;
  for (auto _ : state) {
    const std::string request = "new-" + std::to_string(n);
    const std::string job = job_id(n++);
    auto claimed = jobs::claim_job_request(fixture.store(), identity(request), job, "t");
    if (!claimed || !std::holds_alternative<jobs::Claimed>(*claimed)) die("new claim not claimed");
    // Keep the table at kRows rows.
    state.PauseTiming();
    if (!fixture.store().delete_job_id(job)) die("retention delete");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ClaimNewRequest);

void BM_ClaimSameRequest(benchmark::State& state) {
  Fixture fixture;
  long i = 0;
  for (auto _ : state) {
    const long seed = i++ % kRows;
    auto claimed = jobs::claim_job_request(fixture.store(), identity("seed-" + std::to_string(seed)),
                                           job_id(kRows + seed), "t2");
    if (!claimed || !std::holds_alternative<jobs::SameRequest>(*claimed)) die("re-sent claim not the same request");
  }
}
BENCHMARK(BM_ClaimSameRequest);

// Reference: the claim insert of a new row with one statement compiled once, on a second
// connection to the same kind of store.
void BM_ReferencePreparedInsert(benchmark::State& state) {
  Fixture fixture;
  sqlite3* db = nullptr;
  if (sqlite3_open(fixture.db_path().c_str(), &db) != SQLITE_OK) die("open");
  sqlite3_exec(db, "pragma synchronous = NORMAL", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* remove = nullptr;
  const char* insert_sql =
      "insert into job_requests (workspace_id, request_id, job_id, command_fingerprint, execution_fingerprint, "
      "owner_id, oauth_client_id, created_at) values (?, ?, ?, ?, ?, ?, ?, ?) "
      "on conflict(workspace_id, request_id) do nothing";
  if (sqlite3_prepare_v2(db, insert_sql, -1, &insert, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
  if (sqlite3_prepare_v2(db, "delete from job_requests where job_id = ?", -1, &remove, nullptr) != SQLITE_OK) {
    die(sqlite3_errmsg(db));
  }
  const jobs::JobRequestIdentity base = identity("");
  long n = kRows;
  for (auto _ : state) {
    const std::string request = "new-" + std::to_string(n);
    const std::string job = job_id(n++);
    const std::string_view texts[] = {base.workspace_id, request, job, base.command_fingerprint,
                                      base.execution_fingerprint, base.owner_id, base.oauth_client_id, "t"};
    for (int i = 0; i < 8; ++i) {
      const std::string_view t = texts[i];
      sqlite3_bind_text(insert, i + 1, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
    }
    if (sqlite3_step(insert) != SQLITE_DONE || sqlite3_changes(db) != 1) die("reference insert");
    sqlite3_reset(insert);
    state.PauseTiming();
    sqlite3_bind_text(remove, 1, job.data(), static_cast<int>(job.size()), SQLITE_STATIC);
    if (sqlite3_step(remove) != SQLITE_DONE) die("reference delete");
    sqlite3_reset(remove);
    state.ResumeTiming();
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(remove);
  sqlite3_close(db);
}
BENCHMARK(BM_ReferencePreparedInsert);

}  // namespace

BENCHMARK_MAIN();
