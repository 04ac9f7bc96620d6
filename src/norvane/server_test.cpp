/*
 * Checks the argument parser alone, without starting a thread or touching the file system. One
 * table fixes the failure texts and which failure wins when several apply; a second test fixes how
 * option values are taken.
 */
#include "norvane/server.hpp"

#include <gtest/gtest.h>

namespace veltane::core {
namespace {

// The expected text is the debug form, so the error kind and the escaping of quotes are compared
// along with the message.
struct ParseCase {
  std::vector<std::string> args;
  std::string expected;  // the rendered failure, or "" for success
};

// Rows with two mistakes show the order. A repeated --state-dir with " " reports the blank path,
// because that test comes before the duplicate test. A trailing --state-dir without a value wins
// over the forbidden combination, which is looked at only after the last argument.
TEST(CommandLine, FailuresAndTheirOrder) {
  const ParseCase cases[] = {
      {{"--state-dir"}, R"(Custom { kind: InvalidInput, error: "--state-dir requires a path" })"},
      {{"--job-runner"}, R"(Custom { kind: InvalidInput, error: "--job-runner requires a path" })"},
      {{"--state-dir", " \t"}, R"(Custom { kind: InvalidInput, error: "--state-dir requires a non-empty path" })"},
      // U+3000 IDEOGRAPHIC SPACE is White_Space too.
      {{"--state-dir", "\xE3\x80\x80"}, R"(Custom { kind: InvalidInput, error: "--state-dir requires a non-empty path" })"},
      {{"--state-dir", "a", "--state-dir", " "},
       R"(Custom { kind: InvalidInput, error: "--state-dir requires a non-empty path" })"},
      {{"--state-dir", "a", "--state-dir", "b"},
       R"(Custom { kind: InvalidInput, error: "--state-dir may be specified only once" })"},
      {{"--services-only", "--services-only"},
       R"(Custom { kind: InvalidInput, error: "--services-only may be specified only once" })"},
      {{"--STATE-DIR", "x"}, R"(Custom { kind: InvalidInput, error: "Unknown Runtime Core argument: --STATE-DIR" })"},
      {{"--services-only", "--job-runner", "/bin/sh"},
       R"(Custom { kind: InvalidInput, error: "--services-only cannot be combined with --job-runner" })"},
      // The first failure ends the parse: the unknown argument wins over the later combination.
      {{"--services-only", "--job-runner", "/bin/sh", "-x"},
       R"(Custom { kind: InvalidInput, error: "Unknown Runtime Core argument: -x" })"},
      {{"--job-runner", "C:\\x\"y", "--services-only", "--state-dir"},
       R"(Custom { kind: InvalidInput, error: "--state-dir requires a path" })"},
      {{}, ""},
      {{"--state-dir", " padded "}, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_command_line(c.args);
    // Brackets keep empty and blank arguments visible in a failure message, as in "[--state-dir][
    // ]".
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    if (c.expected.empty()) {
      EXPECT_TRUE(parsed.has_value()) << joined;
    } else {
      // ASSERT ends the test here, because error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(parsed.has_value()) << joined;
      EXPECT_EQ(parsed.error().debug_text(), c.expected) << joined;
    }
  }
}

TEST(CommandLine, ValuesAreTakenVerbatimEvenWhenTheyLookLikeOptions) {
  // The option consumes the next argument whatever it looks like, so the flag is never seen as
  // one.
  auto parsed = parse_command_line({"--state-dir", "--services-only"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->state_dir, "--services-only");
  EXPECT_FALSE(parsed->services_only);

  // Padding is kept and the relative "d" is accepted; whether the job runner is absolute is
  // decided later, in run_core.
  parsed = parse_command_line({"--job-runner", " /opt/p ", "--state-dir", "d"});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->job_runner, " /opt/p ");
  EXPECT_EQ(parsed->state_dir, "d");
}

}  // namespace
}  // namespace veltane::core
