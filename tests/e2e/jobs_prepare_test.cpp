// jobs.prepare and the job store's start-up, as the controlling program sees them.
#include <gtest/gtest.h>

#include <string>

#include "program.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"
#include "support/json/value.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// The answer holds the identity fields and two fingerprints, one for the command and one for its
// execution. Both are fixed values: a change in how they are computed would stop stored jobs from
// matching their requests.
TEST(JobsPrepare, AnswersTheIdentityWithItsFingerprints) {
  Norvane n;  // no state directory: jobs.prepare needs none
  // The requestId " r " comes back as "r". A numeric jobId and a timeoutSeconds of text are no
  // obstacle, since neither is checked here.
  n.send_line(R"({"protocolVersion":1,"requestId":"p1","method":"jobs.prepare","params":{"requestId":" r ","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"D:/repo","displayCommand":"npm test","command":"npm test","jobId":7,"timeoutSeconds":"x"}})");
  EXPECT_EQ(n.read_line(),
            R"({"ok":true,"protocolVersion":1,"requestId":"p1","result":{"commandFingerprint":"fe209cf9878bf560e51f1e5ce2d830f87e81038a5f2d33839df90cfaf2605bc3","executionFingerprint":"8f35dc1e30a15bb92c4afa36aec388172f6aeb2feaa1013051da755582a11e48","oauthClientId":"c","ownerId":"o","requestId":"r","workspaceId":"w"}})");
  // Both a command and an executable are accepted here.
  const json::Value both = n.call("jobs.prepare", parse_json(R"({"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"D:/repo","displayCommand":"npm test","command":"npm test","executable":"x"})"));
  EXPECT_EQ(both.get("result")->get("executionFingerprint")->as_string(),
            "8f35dc1e30a15bb92c4afa36aec388172f6aeb2feaa1013051da755582a11e48");
  EXPECT_EQ(n.wait(), 0);
}

// Every case gets the same code, so the message alone tells which check refused the request.
TEST(JobsPrepare, EveryFailureIsInvalidJobIdentity) {
  TempTree tmp;
  Norvane n({.args = {"--state-dir", tmp.path()}});
  // The first text is spliced in after the method: "" leaves params out, and null is refused in
  // the same way. The later cases carry just the fields needed to reach the check they are about.
  // Empty texts for cwd and displayCommand pass, so it is kind or arguments that is refused there.
  const std::pair<std::string, std::string> cases[] = {
      {"", "params must be an object."},
      {R"(,"params":null)", "params must be an object."},
      {R"(,"params":{"requestId":7})", "requestId must be a string."},
      {R"(,"params":{"requestId":"   "})", "requestId is required for reliable job deduplication."},
      {R"(,"params":{"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c"})", "cwd must be a string."},
      {R"(,"params":{"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"","displayCommand":"","kind":1})",
       "kind must be a string when provided."},
      {R"(,"params":{"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"","displayCommand":"","arguments":["a",1]})",
       "arguments entries must be strings."},
      {R"(,"params":{"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"","displayCommand":"","arguments":"a"})",
       "arguments must be an array when provided."},
  };
  for (const auto& [params, message] : cases) {
    n.send_line(R"({"protocolVersion":1,"requestId":"q","method":"jobs.prepare")" + params + "}");
    EXPECT_EQ(n.read_line(), R"({"error":{"code":"invalid_job_identity","message":")" + message +
                                 R"("},"ok":false,"protocolVersion":1,"requestId":"q"})")
        << params;
  }
  EXPECT_EQ(n.wait(), 0);
}

// The two modes run one after the other in separate directories, and each norvane has ended before
// its database file is looked at.
TEST(JobStoreStartUp, CreatesTheDatabaseUnlessServicesOnly) {
  TempTree tmp;
  {
    Norvane services({.args = {"--services-only", "--state-dir", tmp.path("services")}});
    EXPECT_EQ(services.call("health").get("ok")->as_bool(), true);
    EXPECT_EQ(services.wait(), 0);
  }
  EXPECT_EQ(tmp.read("services/veltane.sqlite"), "");
  {
    // Neither "state" nor "deeper" exists yet, so norvane has to create the whole path before it
    // can open the database.
    Norvane n({.args = {"--state-dir", tmp.path("state/deeper")}});
    EXPECT_EQ(n.call("health").get("ok")->as_bool(), true);
    EXPECT_EQ(n.wait(), 0);
  }
  // The header of an SQLite file is these 15 characters and a zero byte; the zero byte is left out
  // of the comparison.
  EXPECT_EQ(tmp.read("state/deeper/veltane.sqlite").substr(0, 15), "SQLite format 3");
}

// In each case norvane must end with 1, the exact text on stderr and nothing on stdout.
TEST(JobStoreStartUp, AStateDirectoryThatCannotHoldTheDatabaseEndsStartUp) {
  TempTree tmp;
  // A directory with the name of the database file: the state directory itself is fine, but the
  // database cannot be opened.
  tmp.mkdir("dir-db/veltane.sqlite");
  const std::string file = tmp.write("file", "");
  // The second case puts the state directory below a plain file, so creating it fails before the
  // database is reached. The third has two faults, an unusable store and a relative runner path,
  // and the store's message is the one expected.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--state-dir", tmp.path("dir-db")},
       "Error: Custom { kind: Other, error: \"Unable to open Runtime Core SQLite state: unable to open database file\" }\n"},
      // ERROR_DIRECTORY on Windows.
      {{"--state-dir", os::path::join(file, "sub")},
       "Error: Custom { kind: Other, error: \"Unable to create Runtime Core state directory: " + os_error_text(20, 267) +
           "\" }\n"},
      // The store is opened before the job runner is checked.
      {{"--job-runner", "relative", "--state-dir", tmp.path("dir-db")},
       "Error: Custom { kind: Other, error: \"Unable to open Runtime Core SQLite state: unable to open database file\" }\n"},
  };
  for (const auto& [args, expected] : cases) {
    Norvane n({.args = args});
    EXPECT_EQ(n.wait(), 1);
    EXPECT_EQ(n.stderr_text(), expected);
    EXPECT_EQ(n.remaining_stdout(), "");
  }
  // With a usable state directory the job runner check still follows, after the store exists.
  Norvane n({.args = {"--job-runner", "relative", "--state-dir", tmp.path("fresh")}});
  EXPECT_EQ(n.wait(), 1);
  EXPECT_EQ(n.stderr_text(), "Error: Custom { kind: Other, error: \"Runtime Core --job-runner must be an absolute path.\" }\n");
  // The database is there although the start failed, which shows that the store was opened before
  // the runner's path was refused.
  EXPECT_EQ(tmp.read("fresh/veltane.sqlite").substr(0, 15), "SQLite format 3");
}

}  // namespace
}  // namespace veltane::e2e
