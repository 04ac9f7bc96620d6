#include "support/os/error.hpp"

#include <gtest/gtest.h>

namespace veltane::os {
namespace {

TEST(Failure, TheThreeRenderings) {
  const std::pair<Failure, std::string> cases[] = {
      {Failure::custom(ErrorKind::InvalidInput, "--state-dir requires a path"),
       R"(Custom { kind: InvalidInput, error: "--state-dir requires a path" })"},
      {Failure::invalid_utf8(), R"(Error { kind: InvalidData, message: "stream did not contain valid UTF-8" })"},
      // An error that carries no system code is not shown as one.
      {Failure::system(Error{0, ErrorKind::WriteZero, "failed to write whole buffer"}),
       R"(Error { kind: WriteZero, message: "failed to write whole buffer" })"},
  };
  for (const auto& [failure, expected] : cases) EXPECT_EQ(failure.debug_text(), expected);
}

TEST(Failure, MessagesAreEscapedInsideTheirQuotes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(C:\x "y")", R"("C:\\x \"y\"")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string_view("nul\0", 4), R"("nul\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"c1\xC2\x85 nbsp\xC2\xA0 \xE2\x82\xAC", "\"c1\\u{85} nbsp\xC2\xA0 \xE2\x82\xAC\""},
      {"it's", R"("it's")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_debug(text), expected) << text;
}

}  // namespace
}  // namespace veltane::os
