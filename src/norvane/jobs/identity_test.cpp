#include "norvane/jobs/identity.hpp"

#include <gtest/gtest.h>

#include <string>

#include "expected.hpp"
#include "support/digest/sha256.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"

namespace veltane::jobs {
namespace {

// Malformed test text is recorded as a failure and then yields no params. The text null is
// different: it parses, and gives a present value that holds JSON null.
std::optional<json::Value> params(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::optional<json::Value>(std::move(*parsed)) : std::nullopt;
}

// The identity members every case below shares; `extra` holds the members under test.
std::optional<json::Value> identity_params(std::string_view extra) {
  // The opening text has no closing brace, so `extra` is a bare member list without braces or a
  // leading comma. An empty `extra` leaves the four identity members alone.
  std::string text = R"({"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c")";
  if (!extra.empty()) text += "," + std::string(extra);
  text += "}";
  return params(text);
}

// For requests that are expected to parse. After a failure it returns an identity with empty
// fingerprints, and two such results would compare equal, so the expectation in here is what
// exposes a refused request.
JobRequestIdentity identity_of(std::string_view extra) {
  auto identity = parse_job_request_identity(identity_params(extra));
  EXPECT_TRUE(identity.has_value()) << extra << ": " << (identity ? "" : identity.error());
  return identity ? *identity : JobRequestIdentity{};
}

// Fixes member order, spacing and the null kind byte for byte, since a digest alone would not show
// where two texts differ.
TEST(CanonicalTexts, TheWorkedExamples) {
  // The display command and the command are equal here, so the same words appear once in the
  // command text and once inside the bash form.
  JobCommand npm{.cwd = "D:/repo", .display_command = "npm test", .command = "npm test"};
  EXPECT_EQ(job_command_text(npm), R"({"kind":null,"cwd":"D:/repo","command":"npm test"})");
  EXPECT_EQ(job_execution_text(npm), R"({"kind":null,"cwd":"D:/repo","execution":{"type":"bash","command":"npm test"}})");

  // The argument "b c" contains a space and must stay one array entry. With no stdin given, the
  // text ends in an explicit null.
  JobCommand tool{.kind = "build", .cwd = "D:/w", .executable = "tool.exe", .arguments = {"-a", "b c"}};
  EXPECT_EQ(job_execution_text(tool),
            R"({"kind":"build","cwd":"D:/w","execution":{"type":"process","executable":"tool.exe","arguments":["-a","b c"],"stdin":null}})");

  // The cwd holds a single backslash, written twice for C++. The raw string on the next line shows
  // two because JSON escapes it.
  JobCommand backslash{.cwd = "C:\\w", .display_command = "x", .command = "x"};
  EXPECT_EQ(job_command_text(backslash), R"({"kind":null,"cwd":"C:\\w","command":"x"})");
}

TEST(CanonicalTexts, StringEscapes) {
  // Pairs of raw command and expected JSON spelling. The zero byte needs the constructor with a
  // length, because a plain literal would end at it and give an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb\"c", R"(a\nb\"c)"},                       // line feed and quotation mark
      {std::string("\x01", 1), R"(\u0001)"},           // other controls: \u00XX in lower case
      {"\x1f", R"(\u001f)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\b\t\f\r", R"(\b\t\f\r)"},                     // the five short escapes
      {"\\", R"(\\)"},
      {"/\x7f", "/\x7f"},                              // solidus and DEL unchanged
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // non-ASCII stays UTF-8
  };
  for (const auto& [command, escaped] : cases) {
    // Kind and cwd are held constant, so the escaped command is the only part of the text that
    // varies between cases.
    JobCommand job{.cwd = "", .command = command};
    // The piece added after the escaped text closes the string, the bash form and the outer object
    // in turn.
    EXPECT_EQ(job_execution_text(job), R"({"kind":null,"cwd":"","execution":{"type":"bash","command":")" + escaped + "\"}}")
        << escaped;
  }
}

// Covers the choice between the two forms with commands that the start parser would partly refuse:
// neither a command nor an executable, and both at once.
TEST(CanonicalTexts, ExecutionForms) {
  // No command and no executable: the process form without the executable piece.
  EXPECT_EQ(job_execution_text(JobCommand{.cwd = "d"}),
            R"({"kind":null,"cwd":"d","execution":{"type":"process","arguments":[],"stdin":null}})");
  // A command wins over an executable; arguments and stdin are not part of the bash form.
  JobCommand both{.kind = "", .cwd = "d", .command = "c", .executable = "e", .arguments = {"a"}, .stdin_text = "s"};
  // An empty kind is written as "" and not as null, which keeps it distinct from no kind.
  EXPECT_EQ(job_execution_text(both), R"({"kind":"","cwd":"d","execution":{"type":"bash","command":"c"}})");
  // Empty values that are present must survive: the first argument stays as "" in the array, and
  // the empty stdin is written as "" instead of null.
  JobCommand with_stdin{.cwd = "d", .executable = "e", .arguments = {"", "x"}, .stdin_text = ""};
  EXPECT_EQ(job_execution_text(with_stdin),
            R"({"kind":null,"cwd":"d","execution":{"type":"process","executable":"e","arguments":["","x"],"stdin":""}})");
}

// Literal digests catch a change in the canonical text or in the hashing even if both sides of a
// computed comparison would change together. A new value here means that fingerprints already
// stored no longer match.
TEST(Identity, FingerprintsOfTheWorkedExamples) {
  const JobRequestIdentity npm = identity_of(R"("cwd":"D:/repo","displayCommand":"npm test","command":"npm test")");
  EXPECT_EQ(npm.command_fingerprint, "fe209cf9878bf560e51f1e5ce2d830f87e81038a5f2d33839df90cfaf2605bc3");
  EXPECT_EQ(npm.execution_fingerprint, "8f35dc1e30a15bb92c4afa36aec388172f6aeb2feaa1013051da755582a11e48");
  // The display command is empty and enters only the command text, so the execution digest checked
  // below does not depend on it.
  const JobRequestIdentity tool = identity_of(
      R"("kind":"build","cwd":"D:/w","displayCommand":"","executable":"tool.exe","arguments":["-a","b c"])");
  EXPECT_EQ(tool.execution_fingerprint, "c6070475ad983b5fd71b8b009952cbdbc45f2c7683da0f05aa4c4db76d848f92");
}

// The trimmed characters include a tab and U+3000, the ideographic space, so trimming must go
// beyond ASCII blanks. Both are JSON escapes that the reader decodes before the parser sees them.
TEST(Identity, TrimmedMembersAndTheJsonResult) {
  auto identity = parse_job_request_identity(params(
      R"({"requestId":" r\t","workspaceId":"\u3000w","ownerId":"o ","oauthClientId":"c","cwd":"d","displayCommand":"x"})"));
  ASSERT_OK(identity);
  EXPECT_EQ(identity->request_id, "r");
  EXPECT_EQ(identity->workspace_id, "w");
  // The expected text takes the fingerprints from the result itself, so this comparison checks
  // only the keys, their order and the other four values.
  EXPECT_EQ(json::to_compact(job_request_identity_json(*identity)),
            R"({"commandFingerprint":")" + identity->command_fingerprint + R"(","executionFingerprint":")" +
                identity->execution_fingerprint +
                R"(","oauthClientId":"c","ownerId":"o","requestId":"r","workspaceId":"w"})");
  // Checks the digest separately, against a canonical text written out by hand.
  EXPECT_EQ(identity->command_fingerprint, digest::sha256_hex(R"({"kind":null,"cwd":"d","command":"x"})"));
}

// Several cases hold more than one bad member, which shows the order of the checks and not just
// their wording. With stdin 2 and arguments 3, only stdin may be named.
TEST(Identity, FirstFailureInRuleOrder) {
  // The params are built while the table is, so a typing error in a JSON literal is reported
  // before the loop starts.
  const std::pair<std::optional<json::Value>, std::string> cases[] = {
      {std::nullopt, "params must be an object."},
      {params("[]"), "params must be an object."},
      {params("null"), "params must be an object."},
      {params(R"({"requestId":7})"), "requestId must be a string."},
      {params(R"({"requestId":"   "})"), "requestId is required for reliable job deduplication."},
      {params(R"({"requestId":"r","workspaceId":null})"), "workspaceId must be a string."},
      {params(R"({"requestId":"r","workspaceId":"w","ownerId":"o"})"), "oauthClientId must be a string."},
      {identity_params(""), "cwd must be a string."},
      {identity_params(R"("cwd":"","displayCommand":null)"), "displayCommand must be a string."},
      // The identity texts come before the command members, whatever their order in the object.
      {params(R"({"kind":1,"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":""})"),
       "oauthClientId is required for reliable job deduplication."},
      {identity_params(R"("cwd":"","displayCommand":"","kind":1)"), "kind must be a string when provided."},
      {identity_params(R"("cwd":"","displayCommand":"","command":false,"kind":{})"), "kind must be a string when provided."},
      {identity_params(R"("cwd":"","displayCommand":"","command":[])"), "command must be a string when provided."},
      {identity_params(R"("cwd":"","displayCommand":"","executable":2)"), "executable must be a string when provided."},
      {identity_params(R"("cwd":"","displayCommand":"","stdin":2,"arguments":3)"), "stdin must be a string when provided."},
      {identity_params(R"("cwd":"","displayCommand":"","arguments":["a",1])"), "arguments entries must be strings."},
      {identity_params(R"("cwd":"","displayCommand":"","arguments":"a")"), "arguments must be an array when provided."},
  };
  for (const auto& [p, message] : cases) {
    auto identity = parse_job_request_identity(p);
    // This has to stop the test on an accepted request, because reading error() of a result that
    // holds a value is undefined.
    ASSERT_FALSE(identity.has_value()) << message;
    EXPECT_EQ(identity.error(), message);
  }
}

// Varies one aspect at a time against the `plain` baseline and states for both digests, where it
// matters, whether they may move.
TEST(Identity, WhatTheFingerprintsDependOn) {
  const std::string base = R"("cwd":"d","displayCommand":"x","command":"c")";
  const JobRequestIdentity plain = identity_of(base);
  // Absent and null kind are the same; an empty kind is a string.
  EXPECT_EQ(identity_of(base + R"(,"kind":null)").command_fingerprint, plain.command_fingerprint);
  // Null writes null and the empty string writes "", so the two texts differ by those characters.
  EXPECT_NE(identity_of(base + R"(,"kind":"")").command_fingerprint, plain.command_fingerprint);
  // The cwd is not trimmed.
  const JobRequestIdentity spaced = identity_of(R"("cwd":" d ","displayCommand":"x","command":"c")");
  // The cwd stands in both canonical texts, so adding spaces around it has to move both digests.
  EXPECT_NE(spaced.command_fingerprint, plain.command_fingerprint);
  EXPECT_NE(spaced.execution_fingerprint, plain.execution_fingerprint);
  // Command jobs ignore stdin and arguments; the display command changes only the command text.
  const JobRequestIdentity extras = identity_of(base + R"(,"stdin":"in","arguments":["a"],"executable":"e")");
  // The extra executable, arguments and stdin are accepted because this parser does not apply the
  // start rule against giving both a command and an executable.
  EXPECT_EQ(extras.command_fingerprint, plain.command_fingerprint);
  EXPECT_EQ(extras.execution_fingerprint, plain.execution_fingerprint);
  const JobRequestIdentity display = identity_of(R"("cwd":"d","displayCommand":"y","command":"c")");
  // Changing the display command from x to y shows up in the command text alone, so the execution
  // digest must stay equal.
  EXPECT_NE(display.command_fingerprint, plain.command_fingerprint);
  EXPECT_EQ(display.execution_fingerprint, plain.execution_fingerprint);
  // Executable jobs: no stdin (null) and an empty stdin differ; null arguments are no arguments.
  const std::string exe = R"("cwd":"d","displayCommand":"x","executable":"e")";
  // The first text ends in "stdin":null and the second in "stdin":"", which a process could not be
  // told apart by, yet the digests keep them distinct.
  EXPECT_NE(identity_of(exe).execution_fingerprint, identity_of(exe + R"(,"stdin":"")").execution_fingerprint);
  EXPECT_EQ(identity_of(exe).execution_fingerprint, identity_of(exe + R"(,"arguments":null,"stdin":null)").execution_fingerprint);
  // Neither is accepted here and fingerprinted as the bare process form.
  EXPECT_EQ(identity_of(R"("cwd":"d","displayCommand":"x")").execution_fingerprint,
            digest::sha256_hex(R"({"kind":null,"cwd":"d","execution":{"type":"process","arguments":[],"stdin":null}})"));
}

// An accepted id with digits, hexadecimal letters in both cases and a run of hyphens. The refused
// ids further down are small changes to it.
constexpr std::string_view kJobId = "job_0123456789abcdefABCDEF-------------0";

// Builds a request that lacks only a command or an executable, which `extra` has to supply. The
// cwd has spaces around it so that a trimmed value would be noticed.
std::string start_params(std::string_view extra) {
  return R"({"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":" d ","displayCommand":"x","jobId":")" +
         std::string(kJobId) + R"(","createdAt":"2024-01-01T00:00:00.000Z")" +
         (extra.empty() ? "" : "," + std::string(extra)) + "}";
}

// Checks that start parameters arrive unchanged where they should, such as the spaced cwd and the
// empty stdin, and trimmed where the rules say so.
TEST(JobStart, AcceptedParameters) {
  auto start = parse_job_start_params(params(start_params(R"("command":"c","stdin":"","timeoutSeconds":300)")));
  ASSERT_OK(start);
  EXPECT_EQ(start->job_id, kJobId);
  EXPECT_EQ(start->created_at, "2024-01-01T00:00:00.000Z");
  EXPECT_EQ(start->cwd, " d ");
  EXPECT_EQ(start->command, "c");
  EXPECT_FALSE(start->executable);
  EXPECT_EQ(start->stdin_text, "");
  ASSERT_TRUE(start->timeout_seconds);
  EXPECT_EQ(*start->timeout_seconds, 300.0);
  // The right side is parsed without job id, creation time, timeout or stdin. Equal digests show
  // that none of these enters the execution fingerprint of a command job.
  EXPECT_EQ(start->identity.execution_fingerprint, identity_of(R"("cwd":" d ","displayCommand":"x","command":"c")").execution_fingerprint);

  // The id and the creation time carry outer spaces that must be removed. A creation time of "t"
  // passes because only emptiness is checked, and hyphens alone are enough for the part after the
  // id's prefix.
  auto exe = parse_job_start_params(params(R"({"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"","displayCommand":"",)"
                                           R"("jobId":"  job_------------------------------------ ","createdAt":" t ","executable":"e","arguments":["a",""],"timeoutSeconds":-1.5})"));
  ASSERT_OK(exe);
  EXPECT_EQ(exe->job_id, "job_------------------------------------");
  EXPECT_EQ(exe->created_at, "t");
  EXPECT_EQ(exe->arguments, (std::vector<std::string>{"a", ""}));
  // A negative, fractional timeout is kept as it is, since parsing makes no judgement on its
  // meaning.
  EXPECT_EQ(exe->timeout_seconds, -1.5);
  EXPECT_FALSE(exe->stdin_text);

  // Zero, null and a very large number must all be accepted. Only the success of parsing is
  // checked for them.
  for (std::string_view timeout : {R"("timeoutSeconds":0)", R"("timeoutSeconds":null)", R"("timeoutSeconds":1e300)"}) {
    EXPECT_OK(parse_job_start_params(params(start_params(std::string(R"("command":"c",)") + std::string(timeout)))));
  }
}

TEST(JobStart, FirstFailureInRuleOrder) {
  // The id is inserted as raw JSON with its own quotes, so a number can be passed as well. The
  // default leaves out createdAt, which does no harm in the id cases because the id is checked
  // first.
  auto with_id = [](std::string_view id, std::string_view rest = R"("command":"c")") {
    return R"({"requestId":"r","workspaceId":"w","ownerId":"o","oauthClientId":"c","cwd":"","displayCommand":"","jobId":)" +
           std::string(id) + "," + std::string(rest) + "}";
  };
  // The refused ids differ in one point each: a prefix in capitals, a G that is no hexadecimal
  // digit, and too short a text. The short one has outer spaces in the request but none in the
  // message, because the id is trimmed before it is checked.
  const std::pair<std::string, std::string> cases[] = {
      // The identity comes first: a bad requestId is reported before a bad jobId.
      {R"({"requestId":" ","jobId":"x"})", "requestId is required for reliable job deduplication."},
      {with_id("5"), "jobId must be a string."},
      {with_id(R"("  ")"), "jobId is required for reliable job deduplication."},
      {with_id(R"("JOB_0123456789abcdefABCDEF-------------0")"), "Invalid jobId: JOB_0123456789abcdefABCDEF-------------0"},
      {with_id(R"("job_0123456789abcdefABCDEF-------------G")"), "Invalid jobId: job_0123456789abcdefABCDEF-------------G"},
      {with_id(R"(" job_0123456789abcdef ")"), "Invalid jobId: job_0123456789abcdef"},
      {with_id(R"("job_0123456789abcdefABCDEF-------------0")", R"("command":"c","createdAt":" ")"),
       "createdAt is required for reliable job deduplication."},
      {start_params(""), "Job start requires command or executable."},
      {start_params(R"("command":null,"executable":null)"), "Job start requires command or executable."},
      {start_params(R"("command":"","executable":"e")"), "Job start cannot provide both command and executable."},
      {start_params(R"("command":"c","timeoutSeconds":"300")"), "timeoutSeconds must be a number when provided."},
      {start_params(R"("command":"c","timeoutSeconds":true)"), "timeoutSeconds must be a number when provided."},
  };
  for (const auto& [text, message] : cases) {
    auto start = parse_job_start_params(params(text));
    // Stops at an accepted request for the same reason as in the identity table: error() may only
    // be read after a failure.
    ASSERT_FALSE(start.has_value()) << text;
    EXPECT_EQ(start.error(), message) << text;
  }
}

// A NUL would cut the text short where it reaches the system, so jobs.start refuses it after
// every other rule; the texts that never reach the system may hold one.
TEST(JobStart, ANulIsRefusedInEveryTextThatReachesTheSystem) {
  const auto with_cwd = [](std::string_view cwd, std::string_view extra) {
    std::string text = start_params(extra);
    const std::string_view given = R"("cwd":" d ")";
    text.replace(text.find(given), given.size(), R"("cwd":")" + std::string(cwd) + "\"");
    return text;
  };
  const std::pair<std::string, std::string> cases[] = {
      {start_params(R"("command":"echo before\u0000; echo after")"), "command must not contain a NUL character."},
      {start_params(R"("executable":"tool\u0000.exe")"), "executable must not contain a NUL character."},
      {start_params(R"("executable":"tool","arguments":["a","b\u0000c"])"),
       "arguments entries must not contain a NUL character."},
      {with_cwd(R"(work\u0000/missing)", R"("command":"c")"), "cwd must not contain a NUL character."},
      // The cwd comes first; every rule of the parameters before any of these.
      {with_cwd(R"(w\u0000)", R"("command":"c\u0000")"), "cwd must not contain a NUL character."},
      {start_params(R"("command":"c\u0000","timeoutSeconds":"300")"), "timeoutSeconds must be a number when provided."},
  };
  for (const auto& [text, message] : cases) {
    auto start = parse_job_start_params(params(text));
    ASSERT_FALSE(start.has_value()) << text;
    EXPECT_EQ(start.error(), message) << text;
  }
  // Standard input is written to a file and the display command only shown; the arguments of a
  // command job are never passed on.
  std::string harmless = start_params(R"("command":"c","stdin":"a\u0000b","arguments":["\u0000"],"kind":"\u0000")");
  const std::string_view display = R"("displayCommand":"x")";
  harmless.replace(harmless.find(display), display.size(), R"("displayCommand":"x\u0000")");
  EXPECT_OK(parse_job_start_params(params(harmless)));
  // jobs.prepare only computes fingerprints.
  EXPECT_OK(parse_job_request_identity(identity_params(R"("cwd":"\u0000","displayCommand":"","command":"\u0000")")));
}

// Sets the two readers side by side: the identity reader trims " j " to "j" and refuses an empty
// text, while the string reader returns a single space untouched. Both answer params that are no
// object with the message for a wrongly typed member.
TEST(IdentityParams, SingleMemberReaders) {
  EXPECT_EQ(required_identity_param(params(R"({"jobId":" j "})"), "jobId"), "j");
  EXPECT_EQ(required_identity_param(std::nullopt, "jobId").error(), "jobId must be a string.");
  EXPECT_EQ(required_identity_param(params(R"({"jobId":""})"), "jobId").error(),
            "jobId is required for reliable job deduplication.");
  EXPECT_EQ(required_string_param(params(R"({"cwd":" "})"), "cwd"), " ");
  EXPECT_EQ(required_string_param(params("[]"), "cwd").error(), "cwd must be a string.");
}

}  // namespace
}  // namespace veltane::jobs
