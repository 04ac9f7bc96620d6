// jobs.cancel through norvane with the real job runner (see jobs_cancel_harness.hpp): the
// refusals, and a finished job, which a cancel leaves as it is.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "jobs_cancel_harness.hpp"
#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// A program that ends at once with 0 (on Windows the fixture that echoes its arguments, given
// none).
const std::string kTrue = kWindows ? os::path::join(fixtures_dir(), "argv-echo.exe") : "/bin/true";

// The answers are compared as whole lines, so the order of the keys counts as well as code and
// message.
TEST_F(JobsCancel, RefusalsAndUnknownJobs) {
  Norvane n({.args = {"--state-dir", tmp.path("state")}});
  // The first text is spliced in after the method, so "" is a request with no params key. Blank
  // ids are refused as bad parameters, while "x" passes that check and fails on its shape. The
  // last id is sent with a space on both sides and comes back without them.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"error":{"code":"invalid_job_cancel","message":"params must be an object."},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":[])", R"({"error":{"code":"invalid_job_cancel","message":"params must be an object."},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":{})", R"({"error":{"code":"invalid_job_cancel","message":"jobId must be a string."},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":{"jobId":"  "})", R"({"error":{"code":"invalid_job_cancel","message":"jobId is required for reliable job deduplication."},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":{"jobId":"x"})", R"({"error":{"code":"job_cancel_failed","message":"Invalid jobId: x"},"ok":false,"protocolVersion":1,"requestId":"q"})"},
      {R"(,"params":{"jobId":" )" + job_id(1) + R"( "})",
       R"({"error":{"code":"unknown_job","message":"Unknown jobId: )" + job_id(1) + R"("},"ok":false,"protocolVersion":1,"requestId":"q"})"},
  };
  for (const auto& [params, expected] : cases) {
    n.send_line(R"({"protocolVersion":1,"requestId":"q","method":"jobs.cancel")" + params + "}");
    EXPECT_EQ(n.read_line(), expected) << params;
  }
  EXPECT_EQ(n.wait(), 0);
  // An empty name gives the job's directory itself: asking for an unknown job must not create it.
  EXPECT_FALSE(std::filesystem::exists(job_file(job_id(1), "")));

  // The id "x" is invalid too, yet the answer speaks of the state directory, so that check comes
  // first.
  Norvane stateless;
  stateless.send_line(R"({"protocolVersion":1,"requestId":"q","method":"jobs.cancel","params":{"jobId":"x"}})");
  EXPECT_EQ(stateless.read_line(),
            R"({"error":{"code":"job_cancel_failed","message":"Runtime Core requires --state-dir for jobs.cancel."},"ok":false,"protocolVersion":1,"requestId":"q"})");
  EXPECT_EQ(stateless.wait(), 0);
}

// Cancel must answer with the recorded end and write nothing: no marker, and not a byte changed in
// state.json.
TEST_F(JobsCancel, AFinishedJobIsAnsweredAsItIsAndGetsNoMarker) {
  Norvane n = start_norvane(pellick_path());
  const std::string id = job_id(2);
  n.call("jobs.start", cancel_start_params(id, kTrue));
  // The state may be read only after the end is recorded; before that the runner could still
  // rewrite it and the comparison below would mean nothing.
  ASSERT_EQ(wait_until_finished(n, id), "succeeded");
  const std::string state_before = tmp.read("state/jobs/" + id + "/state.json");
  const json::Value answer = n.call("jobs.cancel", job_params(id));
  EXPECT_EQ(status_of(answer), "succeeded");
  EXPECT_EQ(answer.get("result")->get("exitCode")->as_uint(), 0U);
  EXPECT_FALSE(std::filesystem::exists(job_file(id, "cancel-requested")));
  EXPECT_EQ(tmp.read("state/jobs/" + id + "/state.json"), state_before);
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
