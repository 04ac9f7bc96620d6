#include "norvane/jobs/reconcile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <variant>
#include <string>
#include <vector>

#include "expected.hpp"
#include "job_id.hpp"
#include "shared/jobs/paths.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::jobs {
namespace {

using testing::TempTree;

// Far beyond the 5 second grace, so only a rule other than age can keep what carries it.
constexpr std::string_view kOld = "2000-01-01T00:00:00.000Z";

std::string job_id(char c) { return "job_" + std::string(36, c); }

// Nanoseconds since the epoch less whole seconds: ago(10) lies past the grace, ago(0) is the
// present moment.
std::string ago(std::uint64_t seconds) {
  return utc_timestamp_text_at(os::unix_time_nanos() - seconds * 1'000'000'000ULL);
}

// Workspace, owner and client are fixed, so two identities with the same request name compete for
// the same row.
JobRequestIdentity identity(std::string request, char command = 'a') {
  return JobRequestIdentity{.request_id = std::move(request),
                            .workspace_id = "ws",
                            .owner_id = "owner",
                            .oauth_client_id = "client",
                            .command_fingerprint = std::string(64, command),
                            .execution_fingerprint = std::string(64, 'e')};
}

// Takes its identity from identity(), so the directory and a row made by claim() meet under the
// same workspace and request. Reconciliation does not read status and displayCommand, which stand
// for the other members of a job.json.
json::Object metadata(const std::string& id, const std::string& request, bool claimed, std::string_view created_at) {
  const JobRequestIdentity who = identity(request);
  return json::Object{{"jobId", id},
                      {"requestId", who.request_id},
                      {"workspaceId", who.workspace_id},
                      {"ownerId", who.owner_id},
                      {"oauthClientId", who.oauth_client_id},
                      {"commandFingerprint", who.command_fingerprint},
                      {"executionFingerprint", who.execution_fingerprint},
                      {"createdAt", std::string(created_at)},
                      {"requestClaimed", claimed},
                      {"status", "starting"},
                      {"displayCommand", "echo hi"}};
}

// Each test gets a fresh tree and a store opened on its `state` directory. The write helpers and
// claim() set up files and rows, reconcile() runs the code, and bindings() and exists() show the
// outcome.
class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_job_state_db(tree.path("state"));
    ASSERT_OK(opened);
    store.emplace(std::move(*opened));
  }

  std::string state() const { return tree.path("state"); }
  std::string job_file(const std::string& id) const { return "state/jobs/" + id + "/job.json"; }
  void write_job(const json::Object& object) {
    // The directory is named after the object's own jobId, which must be there and be a string;
    // write_raw is for contents where it is not.
    tree.write(job_file(object.find("jobId")->as_string()), json::to_pretty(json::Value(object)) + "\n");
  }
  void write_raw(const std::string& dir_name, std::string_view text) { tree.write(job_file(dir_name), text); }
  bool exists(const std::string& relative) const { return os::symlink_metadata(tree.path(relative)).has_value(); }
  void claim(const std::string& request, const std::string& id, std::string_view created_at, char command = 'a') {
    // A failed ASSERT here ends only this helper; the test itself goes on with whatever the store
    // then holds.
    auto outcome = claim_job_request(*store, identity(request, command), id, created_at);
    ASSERT_OK(outcome);
    ASSERT_TRUE(std::holds_alternative<Claimed>(*outcome));
  }
  // request id -> job id of every row.
  std::map<std::string, std::string> bindings() {
    auto rows = store->scan_rows();
    EXPECT_TRUE(rows.has_value());
    std::map<std::string, std::string> out;
    if (rows) {
      for (const auto& row : *rows) out[row.request_id] = row.job_id;
    }
    return out;
  }
  void reconcile() { ASSERT_OK(reconcile_job_requests(state(), *store, kReconcileGrace)); }

  // Declared before the store, so the store is destroyed first, while the tree object still
  // exists.
  TempTree tree;
  std::optional<JobStore> store;
};

TEST_F(Reconcile, EmptyStoreCreatesTheJobsDirectoryAndNothingElse) {
  reconcile();
  auto meta = os::metadata(tree.path("state/jobs"));
  ASSERT_OK(meta);
  EXPECT_TRUE(meta->is_dir);
  auto entries = os::read_dir(tree.path("state/jobs"));
  ASSERT_OK(entries);
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(bindings().empty());
}

TEST_F(Reconcile, RowsWithoutAJobAreDeletedOnlyAfterTheGrace) {
  // Only the existence of job.json counts for a row, not its content or its age.
  write_raw(job_id('1'), "not json");
  claim("with-job", job_id('1'), kOld);
  claim("old", job_id('2'), ago(10));
  claim("young", job_id('3'), ago(0));
  claim("no-age", job_id('4'), "yesterday");
  // "x" is no job id and leads to no job.json, so only the age separates this row from
  // "bad-id-young".
  claim("bad-id-old", "x", ago(10));
  claim("bad-id-young", "y", ago(0));
  claim("dir-without-metadata", job_id('5'), kOld);
  // A directory alone does not save the row: it has no job.json and the row is old.
  tree.mkdir("state/jobs/" + job_id('5'));
  reconcile();
  EXPECT_EQ(bindings(), (std::map<std::string, std::string>{
                            {"with-job", job_id('1')}, {"young", job_id('3')}, {"bad-id-young", "y"}}));
}

TEST_F(Reconcile, ClaimedDirectoryGetsItsRowBackInAnEmptyStore) {
  write_job(metadata(job_id('a'), "req", true, kOld));
  reconcile();
  auto found = find_job_request(*store, "ws", "req");
  ASSERT_OK(found);
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, (ExistingJobRequest{job_id('a'), std::string(64, 'a'), std::string(64, 'e')}));
  auto rows = store->scan_rows();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1U);
  EXPECT_EQ((*rows)[0].created_at, kOld);
}

TEST_F(Reconcile, OfTwoDirectoriesClaimingOneRequestTheEarliestWins) {
  struct Case {
    std::string name;
    std::string first_created, second_created;
    char winner;
  };
  // The first stamp belongs to job a, the second to job b. In the last case a's stamp begins with
  // b's "2024", and the shorter text sorts first, so b wins.
  const std::vector<Case> cases = {
      {"smaller createdAt wins over smaller jobId", "2024-01-02T00:00:00.000Z", "2024-01-01T00:00:00.000Z", 'b'},
      {"equal createdAt: smaller jobId wins", "2024-01-01T00:00:00.000Z", "2024-01-01T00:00:00.000Z", 'a'},
      {"a prefix sorts first", "2024-01-01T00:00:00.000Z", "2024", 'b'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree and store for each case, since a row left by an earlier case would keep the
    // request.
    TempTree local;
    auto opened = open_job_state_db(local.path("state"));
    ASSERT_OK(opened);
    const std::string loser = c.winner == 'a' ? job_id('b') : job_id('a');
    local.write("state/jobs/" + job_id('a') + "/job.json",
                json::to_pretty(json::Value(metadata(job_id('a'), "req", true, c.first_created))));
    local.write("state/jobs/" + job_id('b') + "/job.json",
                json::to_pretty(json::Value(metadata(job_id('b'), "req", true, c.second_created))));
    const std::string loser_text = local.read("state/jobs/" + loser + "/job.json");
    ASSERT_OK(reconcile_job_requests(local.path("state"), *opened, kReconcileGrace));
    auto found = find_job_request(*opened, "ws", "req");
    ASSERT_OK(found);
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->job_id, job_id(c.winner));
    EXPECT_EQ(local.read("state/jobs/" + loser + "/job.json"), loser_text);
  }
}

TEST_F(Reconcile, ExistingRowKeepsItsJobAgainstAnEarlierDirectory) {
  claim("req", job_id('b'), "2024-06-01T00:00:00.000Z");
  // Job a sorts first by five months, but its insert meets the row of b, which stays.
  write_job(metadata(job_id('a'), "req", true, "2024-01-01T00:00:00.000Z"));
  write_job(metadata(job_id('b'), "req", true, "2024-06-01T00:00:00.000Z"));
  reconcile();
  EXPECT_EQ(bindings(), (std::map<std::string, std::string>{{"req", job_id('b')}}));
}

TEST_F(Reconcile, UnclaimedDirectoryWithItsOwnRowIsFinished) {
  claim("req", job_id('a'), kOld);
  json::Object written = metadata(job_id('a'), "req", false, kOld);
  // A member reconciliation does not know; the comparison below fails if the rewrite drops it.
  written.set("runnerPid", json::Value(1234));
  write_job(written);
  reconcile();
  auto reread = json::parse(tree.read(job_file(job_id('a'))));
  ASSERT_TRUE(reread.has_value());
  json::Object expected = written;
  expected.set("requestClaimed", json::Value(true));
  EXPECT_EQ(reread->as_object(), expected);
  EXPECT_EQ(bindings(), (std::map<std::string, std::string>{{"req", job_id('a')}}));
}

TEST_F(Reconcile, UnclaimedDirectoryWithoutItsRowIsRemovedAfterTheGrace) {
  struct Case {
    std::string name;
    std::string created_at;
    bool bound_elsewhere;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"unbound and old", ago(10), false, false},
      {"unbound without age", "not a time", false, false},
      {"unbound and young", ago(0), false, true},
      {"bound to another job and old", ago(6), true, false},
      {"bound to another job and young", ago(0), true, true},
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = testing::job_id(next++);
    const std::string request = "req-" + id;
    // The other job's row is kept by its own young age.
    if (c.bound_elsewhere) claim(request, "job-held-elsewhere-" + id, utc_timestamp_text());
    write_job(metadata(id, request, false, c.created_at));
    reconcile();
    EXPECT_EQ(exists("state/jobs/" + id), c.kept);
    auto found = find_job_request(*store, "ws", request);
    ASSERT_OK(found);
    EXPECT_EQ(found->has_value(), c.bound_elsewhere);
    if (c.kept) {
      auto reread = json::parse(tree.read(job_file(id)));
      ASSERT_TRUE(reread.has_value());
      EXPECT_EQ(*reread->as_object().find("requestClaimed"), json::Value(false));
    }
  }
}

// Each of these would be removed as an old unclaimed job (or inserted as a claimed one) if it
// were read as a record.
TEST_F(Reconcile, MalformedMetadataLeavesTheDirectoryUntouched) {
  struct Case {
    std::string name;
    std::string text;
  };
  auto with = [](std::string_view key, json::Value value, bool claimed = false) {
    json::Object object = metadata(job_id('0'), "req", claimed, kOld);
    object.set(std::string(key), std::move(value));
    return json::to_pretty(json::Value(object));
  };
  auto without = [](std::string_view key) {
    json::Object object = metadata(job_id('0'), "req", false, kOld);
    object.erase(key);
    return json::to_pretty(json::Value(object));
  };
  const std::vector<Case> cases = {
      {"not JSON", "{\"jobId\":"},
      {"an array", "[]"},
      {"not UTF-8", "{\"note\":\"\xff\"}"},
      {"requestId with a trailing space", with("requestId", json::Value("req "))},
      {"workspaceId with a leading space, claimed", with("workspaceId", json::Value(" ws"), true)},
      {"empty ownerId", with("ownerId", json::Value(""))},
      {"oauthClientId a number", with("oauthClientId", json::Value(3))},
      {"commandFingerprint missing", without("commandFingerprint")},
      {"executionFingerprint null, claimed", with("executionFingerprint", json::Value(), true)},
      {"requestClaimed the string true", with("requestClaimed", json::Value("true"))},
      {"requestClaimed missing", without("requestClaimed")},
      {"createdAt a number", with("createdAt", json::Value(0))},
      {"createdAt missing", without("createdAt")},
      {"jobId not of the job id form", with("jobId", json::Value("job_x"))},
      {"jobId padded", with("jobId", json::Value(" " + job_id('0')))},
      {"jobId missing, claimed", [] {
         json::Object object = metadata(job_id('0'), "req", true, kOld);
         object.erase("jobId");
         return json::to_pretty(json::Value(object));
       }()},
  };
  int next = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testing::job_id(next++);
    write_raw(dir, c.text);
    reconcile();
    ASSERT_TRUE(exists(job_file(dir)));
    EXPECT_EQ(tree.read(job_file(dir)), c.text);
    EXPECT_TRUE(bindings().empty());
  }
  // The directory name and the record's job id are not compared: a well-formed record in a
  // directory of another valid name is reconciled.
  write_job(metadata(job_id('f'), "good", false, kOld));
  std::filesystem::rename(tree.path("state/jobs/" + job_id('f')), tree.path("state/jobs/" + job_id('e')));
  reconcile();
  EXPECT_FALSE(exists("state/jobs/" + job_id('e')));
}

TEST_F(Reconcile, EntriesThatAreNotJobDirectoriesAreLeftAlone) {
  const std::string old_unclaimed = json::to_pretty(json::Value(metadata(job_id('0'), "req", false, kOld)));
  tree.write("state/jobs/job_x/job.json", old_unclaimed);
  tree.write("state/jobs/JOB_" + std::string(36, '1') + "/job.json", old_unclaimed);
  tree.write("state/jobs/" + job_id('2'), old_unclaimed);
  reconcile();
  EXPECT_EQ(tree.read("state/jobs/job_x/job.json"), old_unclaimed);
  EXPECT_EQ(tree.read("state/jobs/JOB_" + std::string(36, '1') + "/job.json"), old_unclaimed);
  EXPECT_EQ(tree.read("state/jobs/" + job_id('2')), old_unclaimed);
  EXPECT_TRUE(bindings().empty());
}

// A link with a job directory's name is no job directory, even when it leads to one.
TEST_F(Reconcile, ALinkToADirectoryIsLeftAlone) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  const std::string old_unclaimed = json::to_pretty(json::Value(metadata(job_id('0'), "req", false, kOld)));
  tree.write("elsewhere/job.json", old_unclaimed);
  tree.mkdir("state/jobs");
  std::filesystem::create_directory_symlink(tree.path("elsewhere"), tree.path("state/jobs/" + job_id('3')));
  reconcile();
  EXPECT_EQ(tree.read("state/jobs/" + job_id('3') + "/job.json"), old_unclaimed);
  EXPECT_TRUE(bindings().empty());
}

TEST_F(Reconcile, StateJsonIsNeverTouched) {
  claim("req", job_id('a'), kOld);
  write_job(metadata(job_id('a'), "req", false, kOld));
  // Finishing the claim rewrites job.json in this same directory, so the test shows that its
  // neighbour keeps its bytes.
  tree.write("state/jobs/" + job_id('a') + "/state.json", "{\"status\":\"running\"}\n");
  reconcile();
  EXPECT_EQ(tree.read("state/jobs/" + job_id('a') + "/state.json"), "{\"status\":\"running\"}\n");
}

TEST_F(Reconcile, AJobsPathThatIsNotADirectoryFails) {
  // A file in its place makes creating the directory fail, which is the first step, before a row
  // or directory is looked at.
  tree.write("state/jobs", "a file");
  auto outcome = reconcile_job_requests(state(), *store, kReconcileGrace);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("Unable to create jobs directory: ")) << outcome.error();
}

}  // namespace
}  // namespace veltane::jobs
