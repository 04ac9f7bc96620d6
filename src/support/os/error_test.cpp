#include "support/os/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace veltane::os {
namespace {

TEST(Failure, TheThreeRenderings) {
  const std::pair<Failure, std::string> cases[] = {
      {Failure::custom(ErrorKind::InvalidInput, "--state-dir requires a path"),
       R"(Custom { kind: InvalidInput, error: "--state-dir requires a path" })"},
      {Failure::system(Error::from_code(ENOENT)), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {Failure::system(Error::from_code(EACCES)), R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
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

// One classification of "not found" for every caller: a missing entry and a path that runs
// through a non-directory; only a path lookup also gives the latter the NotFound kind.
TEST(Error, NotFoundCoversMissingEntriesAndNonDirectoriesOnTheWay) {
  EXPECT_TRUE(Error::from_code(ENOENT).not_found());
  EXPECT_TRUE(Error::from_code(ENOTDIR).not_found());
  EXPECT_FALSE(Error::from_code(EACCES).not_found());
  EXPECT_FALSE(Error::write_zero().not_found());
  EXPECT_EQ(Error::from_code(ENOTDIR).kind, ErrorKind::Other);
  errno = ENOTDIR;
  EXPECT_EQ(Error::last_lookup().kind, ErrorKind::NotFound);
  errno = EACCES;
  EXPECT_EQ(Error::last_lookup().kind, ErrorKind::PermissionDenied);
}

}  // namespace
}  // namespace veltane::os
