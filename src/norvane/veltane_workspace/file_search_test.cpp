#include "norvane/veltane_workspace/file_search.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "norvane/veltane_workspace/required_literal.hpp"
#include "support/text/text.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::workspace {
namespace {

// Flattens each record to "path:line:text", so one vector comparison covers order, line numbers
// and text. The limit flag is left out.
std::vector<std::string> rendered(const SearchOutcome& outcome) {
  std::vector<std::string> out;
  for (const auto& r : outcome.records) out.push_back(r.path + ":" + std::to_string(r.line) + ":" + r.text);
  return out;
}

// The literal prefilter must find exactly what matching every line finds: wrapping a pattern
// in a group hides its literals, so the same search runs line by line.
TEST(Search, LiteralPrefilterFindsWhatLineByLineMatchingFinds) {
  veltane::testing::TempTree tree;
  tree.write("a.c",
            "static inline int f(void);\n"
            "int static;\n"
            "static\tinline\r\n"
            "  static   inline x\n"
            "\n"
            "caf\xc3\xa9 static \xff inline\n"
            "foo\n"
            "foofoo foo\r\n"
            "bar foo\n"
            "x.y xzy\n"
            "static inline");  // last line without a line feed
  tree.write("b.h", "no match here\nfoo\nstatic\ninline\n");
  const std::vector<std::string> files{"a.c", "b.h"};
  const std::vector<std::string> roots{tree.root()};
  const char* patterns[] = {"static\\s+inline", "foo$", "^bar", "foo", "x\\.y", "caf\u00e9", "inline$",
                            "static \\ufffd", "\\s{2}static", "[]*foo", "foo[]?", "[^]*inline",
                            "(?<\u00e9>x)?static", "\\k<$n>(?<$n>s)tatic"};
  for (const char* pattern : patterns) {
    ASSERT_FALSE(required_literal(text::utf8_to_utf16(pattern)).empty()) << pattern;
    auto fast = search_workspace(pattern, files, tree.root(), roots);
    auto plain = search_workspace(std::string("(?:") + pattern + ")", files, tree.root(), roots);
    ASSERT_TRUE(fast && plain) << pattern;
    EXPECT_FALSE(rendered(*fast).empty()) << pattern;
    EXPECT_EQ(rendered(*fast), rendered(*plain)) << pattern;
  }
  auto crlf = search_workspace("inline$", files, tree.root(), roots);
  ASSERT_TRUE(crlf);
  // Not line 3, whose carriage return stays at its end.
  EXPECT_EQ(rendered(*crlf), (std::vector<std::string>{"a.c:6:caf\xc3\xa9 static \xEF\xBF\xBD inline",
                                                       "a.c:11:static inline", "b.h:4:inline"}));
}

TEST(Search, StopsAtTheRecordLimitAcrossFiles) {
  veltane::testing::TempTree tree;
  std::string lines;
  for (int i = 0; i < 300; ++i) lines += "hit " + std::to_string(i) + "\n";
  tree.write("one.txt", lines);
  tree.write("two.txt", lines);
  auto outcome = search_workspace("hit", {"one.txt", "two.txt"}, tree.root(), {tree.root()});
  ASSERT_TRUE(outcome);
  ASSERT_EQ(outcome->records.size(), kSearchRecordLimit);
  EXPECT_TRUE(outcome->limit_reached);
  EXPECT_EQ(outcome->records.back().path, "two.txt");
  EXPECT_EQ(outcome->records.back().line, 200u);
  EXPECT_EQ(outcome->records.back().text, "hit 199");
}

// The records of one search for "hit", and of the same search with its literals hidden, below
// `tree`'s root.
void expect_hits(const veltane::testing::TempTree& tree, const std::vector<std::string>& files,
                 const std::vector<std::string>& expected) {
  for (const char* pattern : {"hit", "(?:hit)"}) {
    SCOPED_TRACE(pattern);
    auto outcome = search_workspace(pattern, files, tree.root(), {tree.root()});
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->limit_reached);
    EXPECT_EQ(rendered(*outcome), expected);
  }
}

// A file holding a NUL is passed over even after its lines matched, up to the record limit,
// and the search goes on with the next file; the read buffer serves files both larger and
// smaller than before.
TEST(Search, PassesOverBinaryFilesAfterTheirMatches) {
  veltane::testing::TempTree tree;
  std::string many;
  for (int i = 0; i < 600; ++i) many += "hit\n";
  tree.write("binary.bin", many + std::string("\0", 1));
  tree.write("big.txt", std::string(200000, 'x') + "\nhit big\n");
  tree.write("dir/small.txt", "hit small\n");
  expect_hits(tree, {"binary.bin", "dir/small.txt", "big.txt", "dir/small.txt"},
              {"dir/small.txt:1:hit small", "big.txt:2:hit big", "dir/small.txt:1:hit small"});
}

// Links that stay inside the directory are read through the full check.
TEST(Search, FollowsLinksThatStayInside) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  veltane::testing::TempTree tree;
  tree.write("big.txt", std::string(200000, 'x') + "\nhit big\n");
  tree.write("dir/small.txt", "hit small\n");
  std::filesystem::create_symlink(tree.path("dir/small.txt"), tree.path("link.txt"));
  std::filesystem::create_directory_symlink(tree.path("dir"), tree.path("dirlink"));
  expect_hits(tree, {"big.txt", "link.txt", "dirlink/small.txt", "dir/small.txt"},
              {"big.txt:2:hit big", "link.txt:1:hit small", "dirlink/small.txt:1:hit small",
               "dir/small.txt:1:hit small"});
}

}  // namespace
}  // namespace veltane::workspace
