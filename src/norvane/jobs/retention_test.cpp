#include "norvane/jobs/retention.hpp"

#include <gtest/gtest.h>

#include <string>

#include "expected.hpp"
#include "shared/jobs/timestamps.hpp"
#include "temp_tree.hpp"

namespace veltane::jobs {
namespace {

using testing::TempTree;

std::string job_id(char digit) { return "job_" + std::string(36, digit); }

// A job with a runner state of `status` completed at `completed_at`.
void finished_job(const TempTree& tree, const std::string& id, std::string_view status,
                  std::string_view completed_at) {
  tree.write("state/jobs/" + id + "/job.json",
             R"({"jobId":")" + id + R"(","createdAt":"2000-01-01T00:00:00.000Z","status":"starting"})");
  tree.write("state/jobs/" + id + "/state.json", R"({"completedAt":")" + std::string(completed_at) +
                                                     R"(","startedAt":"s","status":")" + std::string(status) + "\"}");
}

TEST(RetentionSweep, OnlyFinishedJobsPastTheRetentionGoWithoutAStore) {
  TempTree tree;
  // No jobs directory yet: nothing to sweep.
  ASSERT_OK(sweep_retained_jobs(tree.path("state"), nullptr));

  const std::string long_ago = "2000-01-01T00:00:00.000Z";
  finished_job(tree, job_id('1'), "succeeded", long_ago);
  finished_job(tree, job_id('2'), "succeeded", utc_timestamp_text());
  finished_job(tree, job_id('3'), "running", long_ago);
  finished_job(tree, job_id('4'), "failed", "not a timestamp");
  finished_job(tree, job_id('5'), "timed_out", long_ago);
  tree.mkdir("state/jobs/not_a_job");
  ASSERT_OK(sweep_retained_jobs(tree.path("state"), nullptr));

  EXPECT_FALSE(tree.exists("state/jobs/" + job_id('1')));
  EXPECT_TRUE(tree.exists("state/jobs/" + job_id('2')));
  EXPECT_TRUE(tree.exists("state/jobs/" + job_id('3')));
  EXPECT_TRUE(tree.exists("state/jobs/" + job_id('4')));
  EXPECT_FALSE(tree.exists("state/jobs/" + job_id('5')));
  EXPECT_TRUE(tree.exists("state/jobs/not_a_job"));
}

// The sweep decides from the shown state alone where that settles the view; where it does not,
// the whole view decides, as for a job whose state holds no completedAt.
TEST(RetentionSweep, AStateSettlesOnlyWhatTheWholeViewWouldShow) {
  TempTree tree;
  const std::string long_ago = "2000-01-01T00:00:00.000Z";
  const auto dir = [&](char digit) { return "state/jobs/" + job_id(digit); };
  const auto metadata = [&](char digit, const std::string& extra) {
    tree.write(dir(digit) + "/job.json", R"({"jobId":")" + job_id(digit) +
                                             R"(","createdAt":"2000-01-01T00:00:00.000Z","status":"starting")" +
                                             extra + "}");
  };
  // An old completion without a job.json: no view, nothing to prune.
  tree.write(dir('1') + "/state.json", R"({"completedAt":")" + long_ago + R"(","status":"succeeded"})");
  // An old completion beside a job.json that does not parse: the view fails and is passed over.
  tree.write(dir('2') + "/job.json", "{not json");
  tree.write(dir('2') + "/state.json", R"({"completedAt":")" + long_ago + R"(","status":"succeeded"})");
  // No completedAt in the state: the metadata's shows, and is old.
  metadata('3', R"(,"completedAt":")" + long_ago + "\"");
  tree.write(dir('3') + "/state.json", R"({"status":"failed"})");
  // A recent completedAt in the state hides an old one in the metadata.
  metadata('4', R"(,"completedAt":")" + long_ago + "\"");
  tree.write(dir('4') + "/state.json", R"({"completedAt":")" + utc_timestamp_text() + R"(","status":"failed"})");
  // A state that says starting counts as active; one without a status does not.
  metadata('5', "");
  tree.write(dir('5') + "/state.json", R"({"completedAt":")" + long_ago + R"(","status":"starting"})");
  metadata('6', "");
  tree.write(dir('6') + "/state.json", R"({"completedAt":")" + long_ago + R"("})");
  // A state that does not parse: the view fails.
  metadata('7', "");
  tree.write(dir('7') + "/state.json", "[");
  ASSERT_OK(sweep_retained_jobs(tree.path("state"), nullptr));

  const struct {
    char job;
    bool kept;
  } cases[] = {{'1', true}, {'2', true}, {'3', false}, {'4', true}, {'5', true}, {'6', false}, {'7', true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    EXPECT_EQ(tree.exists(dir(c.job)), c.kept);
  }
}

}  // namespace
}  // namespace veltane::jobs
