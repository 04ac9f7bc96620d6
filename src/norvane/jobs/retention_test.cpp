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

}  // namespace
}  // namespace veltane::jobs
