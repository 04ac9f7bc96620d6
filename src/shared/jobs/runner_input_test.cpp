/*
 * Feeds JSON text through json::parse and then parse_runner_input, and checks either the exact
 * error message or the fields read. The failing table includes inputs with several faults at once,
 * so it fixes the order in which the checks run and not just their wording. The second test covers
 * accepted input: null optional keys, unknown keys and unusual timeout numbers.
 */
#include "shared/jobs/runner_input.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/json/reader.hpp"

namespace veltane::jobs {
namespace {

// Bare members without braces, so they can be joined to others inside one object.
constexpr const char* kPaths = R"("logFile":"l","stateFile":"s","cancelFile":"c")";

// The comma is added unconditionally, so `members` must hold at least one member and no trailing
// comma.
std::string with_paths(const std::string& members) { return "{" + members + "," + kPaths + "}"; }

TEST(ParseRunnerInput, TheFirstFailureInKeyOrderWins) {
  struct Case {
    const char* rule;
    std::string input;
    const char* message;
  };
  // Rows with two faults show which is found first: commandFile 5 beside executable 6 reports
  // commandFile, and the row lacking both a program and logFile reports logFile. Rows written
  // without with_paths leave some required paths out on purpose.
  const Case cases[] = {
      {"an array is not an input", "[]", "Job runner input must be a JSON object."},
      {"commandFile must be a string", with_paths(R"("commandFile":5,"executable":6,"cwd":"w")"),
       "Job runner commandFile must be a string."},
      {"executable must be a string", with_paths(R"("executable":true,"cwd":"w")"), "Job runner executable must be a string."},
      {"arguments before cwd", R"({"executable":"x","arguments":{}})", "Job runner arguments must be an array."},
      {"each argument a string", with_paths(R"("executable":"x","arguments":["a",1],"cwd":"w")"),
       "Job runner arguments must be strings."},
      {"timeoutSeconds a number", with_paths(R"("executable":"x","timeoutSeconds":"5","cwd":"w")"),
       "Job runner timeoutSeconds must be a number."},
      {"cwd missing", with_paths(R"("executable":"x")"), "Job runner cwd is required."},
      {"cwd null", with_paths(R"("executable":"x","cwd":null)"), "Job runner cwd is required."},
      {"cwd not a string", with_paths(R"("executable":"x","cwd":1)"), "Job runner cwd is required."},
      {"stdinFile must be a string", with_paths(R"("executable":"x","cwd":"w","stdinFile":[])"),
       "Job runner stdinFile must be a string."},
      {"logFile before stateFile", R"({"executable":"x","cwd":"w"})", "Job runner logFile is required."},
      {"stateFile before cancelFile", R"({"executable":"x","cwd":"w","logFile":"l"})", "Job runner stateFile is required."},
      {"cancelFile", R"({"executable":"x","cwd":"w","logFile":"l","stateFile":"s"})", "Job runner cancelFile is required."},
      {"the program check comes last", R"({"cwd":"w","commandFile":null})",
       "Job runner logFile is required."},
      {"a program is required", with_paths(R"("cwd":"w","commandFile":null,"executable":null)"),
       "Job runner requires commandFile or executable."},
  };
  for (const Case& c : cases) {
    auto value = json::parse(c.input);
    // Stops here if the row itself is not valid JSON, before `*value` is read.
    ASSERT_TRUE(value) << c.input;
    auto parsed = parse_runner_input(*value);
    // An ASSERT, because error() may be read only when parsing failed.
    ASSERT_FALSE(parsed) << c.rule;
    EXPECT_EQ(parsed.error(), c.message) << c.rule;
  }
}

TEST(ParseRunnerInput, NullMeansNotGivenAndUnknownKeysAreIgnored) {
  // An empty cwd is accepted although a null one is refused above, and commandFile and executable
  // may both be given; neither displaces the other.
  auto value = json::parse(with_paths(
      R"("jobId":7,"other":{},"cwd":"","commandFile":"cmd","executable":"exe","arguments":null,"timeoutSeconds":null,"stdinFile":null)"));
  ASSERT_TRUE(value);
  auto parsed = parse_runner_input(*value);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->command_file, "cmd");
  EXPECT_EQ(parsed->executable, "exe");
  // Null arguments become an empty list, since this field has no separate "not given" state as the
  // optional ones have.
  EXPECT_TRUE(parsed->arguments.empty());
  EXPECT_EQ(parsed->timeout_seconds, std::nullopt);
  EXPECT_EQ(parsed->stdin_file, std::nullopt);
  EXPECT_EQ(parsed->cwd, "");

  // The texts go in unquoted, so they are JSON numbers. Negative, fractional and huge values, the
  // last being 2^64, must all be accepted; only the presence of a value is checked, not what it
  // was converted to.
  for (const char* timeout : {"5", "-5", "0.5", "1e300", "18446744073709551616"}) {
    auto with_timeout = json::parse(with_paths(std::string(R"("cwd":"w","executable":"x","arguments":["", "b c"],"timeoutSeconds":)") + timeout));
    ASSERT_TRUE(with_timeout) << timeout;
    auto read = parse_runner_input(*with_timeout);
    ASSERT_TRUE(read) << timeout << ": " << read.error();
    EXPECT_TRUE(read->timeout_seconds.has_value()) << timeout;
    // An empty argument is kept and one with a space is not split.
    EXPECT_EQ(read->arguments, (std::vector<std::string>{"", "b c"}));
  }
}

}  // namespace
}  // namespace veltane::jobs
