// jobs.claim and the start-up reconciliation of the job store with the job directories, as the
// controlling program sees them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// Ids of "job_" and 36 characters, a shape that can name a job directory. A claim itself takes
// other shapes too, as "x" and "some-job" below.
const std::string kJobA = "job_" + std::string(36, 'a');
const std::string kJobB = "job_" + std::string(36, 'b');

// The pieces go into the JSON unescaped, so a caller passes text that is already valid inside a
// string: " \\t " in C++ arrives as the JSON escape for a tab. The extra text follows createdAt
// and must begin with a comma; a key given there a second time, as ownerId below, is the one that
// counts.
std::string claim_params(std::string_view request, std::string_view job_id, std::string_view created_at,
                         std::string_view command = "npm test", std::string_view extra = "") {
  return R"({"requestId":")" + std::string(request) + R"(","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"D:/repo","displayCommand":"x","command":")" +
         std::string(command) + R"(","jobId":")" + std::string(job_id) + R"(","createdAt":")" + std::string(created_at) +
         "\"" + std::string(extra) + "}";
}

// The "q" here is the id of the protocol request and comes back in the answer; the requestId
// inside the params is what a job is bound to.
std::string claim_line(std::string_view params) {
  return R"({"protocolVersion":1,"requestId":"q","method":"jobs.claim","params":)" + std::string(params) + "}";
}

// The id in the answer is the one the request is bound to, which for a duplicate differs from the
// id just sent.
std::string claimed(bool deduplicated, std::string_view job_id) {
  return R"({"ok":true,"protocolVersion":1,"requestId":"q","result":{"deduplicated":)" +
         std::string(deduplicated ? "true" : "false") + R"(,"jobId":")" + std::string(job_id) + R"("}})";
}

// The message is inserted unescaped, so it must hold no quotes or backslashes.
std::string failed(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"("},"ok":false,"protocolVersion":1,"requestId":"q"})";
}

// One norvane takes four claims in a row, and the later ones rest on the first: request r1 stays
// bound to job "x" throughout.
TEST(JobsClaim, BindsARequestOnceAndDeduplicatesTheSameCommand) {
  TempTree tmp;
  Norvane n({.args = {"--state-dir", tmp.path("state")}});
  n.send_line(claim_line(claim_params("r1", "x", "2999-01-01T00:00:00.000Z")));
  EXPECT_EQ(n.read_line(), claimed(false, "x"));
  // Another job id and creation time for the same request and command: the first job.
  n.send_line(claim_line(claim_params("r1", kJobB, "2024-01-01T00:00:00.000Z")));
  EXPECT_EQ(n.read_line(), claimed(true, "x"));
  // Another command for the same request: a conflict naming the bound job.
  n.send_line(claim_line(claim_params("r1", kJobB, "2024-01-01T00:00:00.000Z", "npm run build")));
  EXPECT_EQ(n.read_line(),
            R"({"error":{"code":"request_id_conflict","details":{"existingJobId":"x","requestId":"r1","workspaceId":"w"},"message":"request_id_conflict: requestId r1 is already bound to a different command in workspace w."},"ok":false,"protocolVersion":1,"requestId":"q"})");
  // A new request with a job id that another request holds.
  n.send_line(claim_line(claim_params("r2", "x", "2024-01-01T00:00:00.000Z")));
  // Here the job id clashes and not the request, so the code is another one. The text after the
  // prefix is left open and only its beginning is compared.
  const json::Value held = parse_json(*n.read_line());
  EXPECT_EQ(held.get("error")->get("code")->as_string(), "job_claim_failed");
  EXPECT_TRUE(held.get("error")->get("message")->as_string().starts_with("Unable to claim job request: "))
      << json::to_compact(held);
  EXPECT_EQ(n.wait(), 0);
  // No job directory, nothing started.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path("state/jobs")));
}

// Several cases break more than one rule at once, and the answer shows which check comes first.
TEST(JobsClaim, RefusesBadParametersInOrder) {
  TempTree tmp;
  Norvane n({.args = {"--state-dir", tmp.path("state")}});
  // The first case has both a blank jobId and a numeric ownerId: the identity is checked first,
  // under its own code. The second keeps the blank jobId alone. The third has a jobId but no
  // createdAt, and the fourth a createdAt of white space, which counts as missing.
  const std::pair<std::string, std::string> cases[] = {
      {claim_params("r", "   ", "t", "c", R"(,"ownerId":5)"), failed("invalid_job_identity", "ownerId must be a string.")},
      {claim_params("r", "   ", "t"), failed("invalid_job_claim", "jobId is required for reliable job deduplication.")},
      {R"({"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"","displayCommand":"","command":"c","jobId":"j"})",
       failed("invalid_job_claim", "createdAt must be a string.")},
      {claim_params("r", "j", " \\t "), failed("invalid_job_claim", "createdAt is required for reliable job deduplication.")},
  };
  for (const auto& [params, expected] : cases) {
    n.send_line(claim_line(params));
    EXPECT_EQ(n.read_line(), expected) << params;
  }
  // Params that are absent altogether are reported with the identity's code, not with the claim's.
  n.send_line(R"({"protocolVersion":1,"requestId":"q","method":"jobs.claim"})");
  EXPECT_EQ(n.read_line(), failed("invalid_job_identity", "params must be an object."));
  EXPECT_EQ(n.wait(), 0);
}

TEST(JobsClaim, NeedsTheJobStore) {
  TempTree tmp;
  // No state directory at all, and one that is given but not used for jobs because of
  // --services-only: both get the same answer.
  const std::vector<std::string> runs[] = {{}, {"--services-only", "--state-dir", tmp.path("state")}};
  for (const auto& args : runs) {
    Norvane n({.args = args});
    n.send_line(claim_line(claim_params("r", "j", "t")));
    EXPECT_EQ(n.read_line(), failed("state_not_configured", "Runtime Core requires --state-dir for jobs.claim."));
    EXPECT_EQ(n.wait(), 0);
  }
}

// The first norvane makes three claims without job directories and ends; the second, started on
// the same state directory, reconciles before it answers. A dropped claim shows by its request
// binding to a new id, a kept one by a deduplicated answer.
TEST(JobsReconcile, StartUpDropsStaleClaimsAndKeepsYoungOnes) {
  TempTree tmp;
  {
    Norvane n({.args = {"--state-dir", tmp.path("state")}});
    n.send_line(claim_line(claim_params("stale", kJobA, "2020-01-01T00:00:00.000Z")));
    EXPECT_EQ(n.read_line(), claimed(false, kJobA));
    // The text is accepted and stored as it is. With no age to be read from it, the claim is
    // treated as stale at the next start.
    n.send_line(claim_line(claim_params("no-age", "some-job", "not a timestamp")));
    EXPECT_EQ(n.read_line(), claimed(false, "some-job"));
    // A creation time ahead of the clock has no age yet: always within the grace.
    n.send_line(claim_line(claim_params("young", kJobB, "2999-01-01T00:00:00.000Z")));
    EXPECT_EQ(n.read_line(), claimed(false, kJobB));
    EXPECT_EQ(n.wait(), 0);
  }
  Norvane n({.args = {"--state-dir", tmp.path("state")}});
  n.send_line(claim_line(claim_params("stale", "new-1", "2024-01-01T00:00:00.000Z")));
  EXPECT_EQ(n.read_line(), claimed(false, "new-1"));
  n.send_line(claim_line(claim_params("no-age", "new-2", "2024-01-01T00:00:00.000Z")));
  EXPECT_EQ(n.read_line(), claimed(false, "new-2"));
  // The same command as in the first run, so the surviving row answers with kJobB and "new-3" is
  // not bound.
  n.send_line(claim_line(claim_params("young", "new-3", "2024-01-01T00:00:00.000Z")));
  EXPECT_EQ(n.read_line(), claimed(true, kJobB));
  EXPECT_EQ(n.wait(), 0);
}

TEST(JobsReconcile, StartUpRestoresTheRowOfAClaimedJobDirectory) {
  TempTree tmp;
  // What jobs.prepare gives for the command of claim_params("r", ...).
  Norvane prepare;
  // The fingerprints in job.json must equal those of the later claim, or that claim would be a
  // conflict instead of a duplicate; so they are taken from norvane itself. This one needs no
  // state directory.
  const json::Value identity = prepare.call("jobs.prepare", parse_json(claim_params("r", kJobA, "t")));
  EXPECT_EQ(prepare.wait(), 0);
  json::Object metadata = identity.get("result")->as_object();
  // The date is as old as that of the stale claim in the test before, yet this row is restored,
  // because a job directory stands behind it.
  metadata.set("jobId", json::Value(kJobA));
  metadata.set("createdAt", json::Value("2020-01-01T00:00:00.000Z"));
  metadata.set("requestClaimed", json::Value(true));
  metadata.set("status", json::Value("starting"));
  tmp.write("state/jobs/" + kJobA + "/job.json", json::to_pretty(json::Value(metadata)) + "\n");
  // The database is new: only the directory knows the job.
  Norvane n({.args = {"--state-dir", tmp.path("state")}});
  // Asks for kJobB and gets kJobA: the binding was read back from the directory at start-up.
  n.send_line(claim_line(claim_params("r", kJobB, "2024-01-01T00:00:00.000Z")));
  EXPECT_EQ(n.read_line(), claimed(true, kJobA));
  EXPECT_EQ(n.wait(), 0);
}

// A plain file stands where the jobs directory should be made, so the reconciliation cannot begin
// and norvane ends with 1.
TEST(JobsReconcile, AFailureEndsStartUp) {
  TempTree tmp;
  tmp.write("state/jobs", "not a directory");
  Norvane n({.args = {"--state-dir", tmp.path("state")}});
  EXPECT_EQ(n.wait(), 1);
  // ERROR_DIRECTORY on Windows.
  EXPECT_EQ(n.stderr_text(), "Error: Custom { kind: Other, error: \"Unable to create jobs directory: " +
                                 os_error_text(20, 267) + "\" }\n");
  // The start fails before anything is answered, so the error goes to stderr alone.
  EXPECT_EQ(n.remaining_stdout(), "");
}

}  // namespace
}  // namespace veltane::e2e
