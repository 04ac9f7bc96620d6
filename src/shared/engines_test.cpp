/*
 * Checks exact results and exact error texts of the text-edit, read, write, edit and list
 * functions. Edit matching is tested on plain strings, while the other tests work on a temporary
 * tree in which directory w is the allowed root and its siblings are the outside. A fixture builds
 * that tree anew before each test that uses it, so tests can change files freely. A derived
 * fixture adds links and look-alike names, and its table compares the tree before and after every
 * refused call, so a refusal with a side effect fails too.
 */
#include "shared/engines.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

using veltane::testing::TempTree;
namespace fs = std::filesystem;

// Largest offset and limit a caller can pass. Adding it to another number wraps around, so the
// read cases use it to show that the end of the window is not computed by a plain sum.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The rows also fix the order of the checks: each oldText is looked up in edit order, then ranges
// are compared for overlap, and a result equal to the input is reported last.
TEST(ApplyTextEdits, LocatesEveryEditInTheTextAsRead) {
  using Edits = std::vector<EditRequest>;
  const struct {
    const char* name;
    std::string text;
    Edits edits;
    std::expected<TextEditResult, std::string> expected;
  } cases[] = {
      {"single", "one\ntwo\nthree\n", {{"two", "2"}}, TextEditResult{"one\n2\nthree\n", 2}},
      {"overlapping occurrence is unique", "aaa", {{"aa", "b"}}, TextEditResult{"ba", 1}},
      {"touching ranges", "abcd", {{"cd", "Y"}, {"ab", "X"}}, TextEditResult{"XY", 1}},
      // The second edit's oldText exists only in the text as read, not after the first edit.
      {"located in the original", "x-y", {{"x", "y"}, {"-y", "!"}}, TextEditResult{"y!", 1}},
      {"first changed line is the smallest start", "l1\nl2\nl3\n", {{"l3", "L3"}, {"l2", "L2"}},
       TextEditResult{"l1\nL2\nL3\n", 2}},
      {"deletion", "keep\ndrop\n", {{"\ndrop", ""}}, TextEditResult{"keep\n", 1}},
      {"crlf kept as bytes", "a\r\nb", {{"\r\n", "\n"}}, TextEditResult{"a\nb", 1}},
      {"not found", "abc", {{"abc", "x"}, {"zzz", "y"}}, std::unexpected("Edit 2 oldText was not found in the file.")},
      {"not unique", "ab ab", {{"ab", "x"}}, std::unexpected("Edit 1 oldText is not unique in the file.")},
      {"first failing edit wins", "ab ab", {{"q", "x"}, {"ab", "y"}},
       std::unexpected("Edit 1 oldText was not found in the file.")},
      {"lookup failures before overlap", "abc", {{"ab", "x"}, {"bc", "y"}, {"zz", "w"}},
       std::unexpected("Edit 3 oldText was not found in the file.")},
      {"sharing a character overlaps", "abc", {{"ab", "x"}, {"bc", "y"}},
       std::unexpected("Edit blocks overlap in the original file; merge them into one edit.")},
      {"unchanged", "abc", {{"b", "b"}}, std::unexpected("Edits did not change the file.")},
      {"net unchanged", "ab", {{"a", "b"}, {"b", "a"}}, TextEditResult{"ba", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = apply_text_edits(c.text, c.edits);
    // Stops the test when success and failure are mixed up, because the comparisons below may read
    // only the member that is present.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->text : got.error());
    if (got) {
      EXPECT_EQ(got->text, c.expected->text);
      EXPECT_EQ(got->first_changed_line, c.expected->first_changed_line);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

// Only w is a root. The file in outside exists and is readable, so a refusal comes from the root
// check and not from a missing file.
class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("w/a.txt", "alpha\n");
    t.write("w/sub/b.txt", "beta");
    t.mkdir("w/empty");
    t.write("outside/secret.txt", "OUTSIDE");
    roots = {t.path("w")};
  }
  std::expected<std::string, std::string> read(const std::string& p, std::optional<std::uint64_t> offset = {},
                                               std::optional<std::uint64_t> limit = {}) {
    return read_workspace_file(p, t.path("w"), roots, offset, limit);
  }
  // The path in this message is the requested one made absolute, with ".." folded but links left
  // as named: a link w/to-outside-file is reported under that name, not under its target.
  std::string escape(const std::string& p) const { return "Path escapes allowed roots through a symbolic link: " + p; }

  TempTree t;
  std::vector<std::string> roots;
};

// Lines are the pieces between line feeds, so "a\nb\n" has three, the last one empty. With limit 2
// the window is "a\nb", one line remains and the hint names offset 3, which then reads as an empty
// string without an error.
TEST_F(EnginesTest, ReadCutsALineWindowWithAContinuationHint) {
  t.write("w/two.txt", "a\nb\n");
  t.write("w/five.txt", "1\n2\n3\n4\n5");
  t.write("w/empty.txt", "");
  // A sequence cut by a line feed decodes as a replacement on its own line.
  t.write("w/cut.txt", "x\xE2\x82\ny\xFF\n\xE2\x82\xAC");
  const struct {
    const char* file;
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::string expected;
  } cases[] = {
      {"two.txt", {}, {}, "a\nb\n"},
      {"two.txt", {}, 2, "a\nb\n\n[1 more lines in file. Use offset=3 to continue.]"},
      {"two.txt", 3, {}, ""},
      {"two.txt", 0, 1, "a\n\n[2 more lines in file. Use offset=2 to continue.]"},
      {"two.txt", 1, 1, "a\n\n[2 more lines in file. Use offset=2 to continue.]"},
      {"five.txt", 3, 0, "\n\n[3 more lines in file. Use offset=3 to continue.]"},
      {"five.txt", 2, 2, "2\n3\n\n[2 more lines in file. Use offset=4 to continue.]"},
      {"five.txt", 2, kMax, "2\n3\n4\n5"},
      {"five.txt", kMax, kMax, ""},
      {"five.txt", 99, {}, ""},
      {"empty.txt", {}, {}, ""},
      {"empty.txt", {}, 0, "\n\n[1 more lines in file. Use offset=1 to continue.]"},
      {"cut.txt", 2, 1, "y\xEF\xBF\xBD\n\n[1 more lines in file. Use offset=3 to continue.]"},
      {"cut.txt", {}, {}, "x\xEF\xBF\xBD\ny\xEF\xBF\xBD\n\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    // The label prints an absent offset or limit as the maximum value, so those two look alike in
    // a failure message.
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.offset.value_or(kMax)) + " " +
                 std::to_string(c.limit.value_or(kMax)));
    EXPECT_EQ(read(c.file, c.offset, c.limit), c.expected);
  }
}

TEST_F(EnginesTest, ReadDecodesLenientlyButEditNeedsValidUtf8) {
  t.write("w/bad.txt", "ok\xff\xfe!\xc3");
  // The bytes ff and fe each become a replacement character of their own, and so does the lone
  // lead byte c3 at the end.
  EXPECT_EQ(read("bad.txt"), "ok\xEF\xBF\xBD\xEF\xBF\xBD!\xEF\xBF\xBD");
  EXPECT_EQ(edit_workspace_file("bad.txt", {{"ok", "no"}}, t.path("w"), roots),
            std::unexpected("Failed to read " + t.path("w/bad.txt") + ": stream did not contain valid UTF-8"));
  // Writing leniently decoded text back would turn the invalid bytes into replacement characters
  // for good, so the edit has to fail with the original bytes still in place.
  EXPECT_EQ(t.read("w/bad.txt"), "ok\xff\xfe!\xc3");
}

// The expected texts include the system's own wording and error number, so they depend on the
// platform's messages.
TEST_F(EnginesTest, ReadAndListReportSystemErrorsWithTheCanonicalPath) {
  EXPECT_EQ(read("sub"), std::unexpected("Failed to read " + t.path("w/sub") + ": Is a directory (os error 21)"));
  EXPECT_EQ(list_workspace_directory("a.txt", t.path("w"), roots),
            std::unexpected("Failed to list " + t.path("w/a.txt") + ": Not a directory (os error 20)"));
  // Called directly, without the path resolution the other engines do first. The differing display
  // name shows which message uses which argument: a failed open names the canonical path, an
  // escape names the display path.
  EXPECT_EQ(read_file_within_roots(t.path("w/gone.txt"), roots, "shown"),
            std::unexpected("Failed to read " + t.path("w/gone.txt") + ": No such file or directory (os error 2)"));
  EXPECT_EQ(read_file_within_roots(t.path("outside/secret.txt"), roots, "shown"), std::unexpected(escape("shown")));
  EXPECT_EQ(read_file_within_roots(t.path("w/a.txt"), roots, "shown"), "alpha\n");
}

TEST_F(EnginesTest, WriteCreatesMissingDirectoriesAndReplacesInPlace) {
  EXPECT_EQ(write_workspace_file("x/y/one.txt", "z", t.path("w"), roots), t.path("w/x/y/one.txt"));
  EXPECT_EQ(t.read("w/x/y/one.txt"), "z");
  // Empty content is a valid write and leaves an existing file with zero bytes.
  EXPECT_EQ(write_workspace_file("a.txt", "", t.path("w"), roots), t.path("w/a.txt"));
  EXPECT_EQ(t.read("w/a.txt"), "");
  // An absolute path ignores the working directory, which here lies outside the roots, and the
  // returned path has the doubled separator removed.
  EXPECT_EQ(write_workspace_file(t.path("w/sub//c.txt"), "gamma", "/", roots), t.path("w/sub/c.txt"));
  EXPECT_EQ(t.read("w/sub/c.txt"), "gamma");

  // A link inside the roots to a file inside them is written through, at its target.
  t.link("w/alias", "sub/b.txt");
  // The returned path is the link's target, so a caller learns which file was really changed.
  EXPECT_EQ(write_workspace_file("alias", "via link", t.path("w"), roots), t.path("w/sub/b.txt"));
  EXPECT_EQ(t.read("w/sub/b.txt"), "via link");
  EXPECT_TRUE(fs::is_symlink(t.path("w/alias")));

  EXPECT_EQ(write_workspace_file("sub", "x", t.path("w"), roots),
            std::unexpected("Failed to write " + t.path("w/sub") + ": Is a directory (os error 21)"));
  // A regular file stands where a directory is needed, so the failure comes from creating the
  // parent, and the message names that parent instead of the target.
  EXPECT_EQ(write_workspace_file("a.txt/deeper/x.txt", "x", t.path("w"), roots),
            std::unexpected("Failed to create " + t.path("w/a.txt/deeper") + ": Not a directory (os error 20)"));
}

TEST_F(EnginesTest, EditRewritesTheFileAndReportsTheFirstChangedLine) {
  t.write("w/code.txt", "l1\nl2\nl3\n");
  auto outcome = edit_workspace_file("code.txt", {{"l3", "L3"}, {"l2", "L2"}}, t.path("w"), roots);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->path, t.path("w/code.txt"));
  EXPECT_EQ(outcome->first_changed_line, 2u);
  EXPECT_EQ(t.read("w/code.txt"), "l1\nL2\nL3\n");

  // The text is found, but replacing it with itself changes nothing, which counts as an error and
  // not as a successful edit.
  EXPECT_EQ(edit_workspace_file("code.txt", {{"L2", "L2"}}, t.path("w"), roots),
            std::unexpected("Edits did not change the file."));
  EXPECT_EQ(t.read("w/code.txt"), "l1\nL2\nL3\n");
  // A missing file already fails while the path is resolved, so the message repeats the path as
  // the caller gave it.
  EXPECT_EQ(edit_workspace_file("missing.txt", {{"a", "b"}}, t.path("w"), roots),
            std::unexpected("Path does not exist or cannot be resolved safely: missing.txt"));
}

TEST_F(EnginesTest, ListKeepsEnumerationOrderAndShowsLinksAsNonDirectories) {
  t.link("w/dir-link", "sub");
  t.link("w/file-link", "a.txt");
  auto listed = list_workspace_directory(".", t.path("w"), roots);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::pair<std::string, bool>> got;
  // Copied into pairs because pairs can be compared and printed by the test library, which
  // DirectoryEntry does not offer here.
  for (const DirectoryEntry& e : *listed) got.emplace_back(e.name, e.directory);
  std::vector<std::pair<std::string, bool>> expected;
  // Directory order is unspecified, so the expected order is taken from a second enumeration of
  // the same, unchanged directory. Sorting either side would hide a change of order.
  for (const auto& e : fs::directory_iterator(t.path("w"))) {
    const std::string name = e.path().filename().string();
    // Only the two real directories count; dir-link leads to sub but must be reported as a
    // non-directory.
    expected.emplace_back(name, name == "sub" || name == "empty");
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size(), 5u);

  // A trailing separator is accepted, and an empty directory gives an empty list, not an error.
  auto empty = list_workspace_directory("empty/", t.path("w"), roots);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST_F(EnginesTest, NamesThatAreNotUtf8AreShownWithReplacementCharacters) {
  // The byte e9 opens a three-byte sequence in UTF-8, and nothing valid follows it, so the name as
  // a whole is not UTF-8.
  t.write("w/caf\xe9/f.txt", "x");
  auto listed = list_workspace_directory(".", t.path("w"), roots);
  ASSERT_TRUE(listed) << listed.error();
  bool seen = false;
  for (const DirectoryEntry& e : *listed) seen = seen || e.name == "caf\xEF\xBF\xBD";
  EXPECT_TRUE(seen);
  EXPECT_EQ(list_workspace_directory("caf\xe9/f.txt", t.path("w"), roots),
            std::unexpected("Failed to list " + t.path("w/caf\xEF\xBF\xBD/f.txt") + ": Not a directory (os error 20)"));
  // Replacement characters are for display only: the file is reached with the raw byte, so a name
  // copied from a listing would not open it.
  EXPECT_EQ(read("caf\xe9/f.txt"), "x");
}

// Refused requests through links, `..`, prefix siblings and odd path texts, for each engine.
// A refusal must leave every entry and byte of the tree as it was.
class EngineRefusalTest : public EnginesTest {
 protected:
  // The base set-up must run first, as it creates w and fills roots. The directory wx shares the
  // leading characters of w, so comparing paths as plain strings would let it in. The link
  // dangling points to a missing outside file that a careless write would create, and the file w/a
  // is what a name cut at its NUL byte would open.
  void SetUp() override {
    EnginesTest::SetUp();
    t.write("wx/secret.txt", "OUTSIDE");
    t.mkdir("outside/dir");
    t.link("w/to-outside-dir", t.path("outside"));
    t.link("w/to-outside-file", t.path("outside/secret.txt"));
    t.link("w/chain-1", "chain-2");
    t.link("w/chain-2", "chain-3");
    t.link("w/chain-3", t.path("outside/secret.txt"));
    t.link("w/dir-chain", "to-outside-dir");
    t.link("w/dangling", t.path("outside/missing"));
    t.write("w/a", "truncated-name target");
  }
};

TEST_F(EngineRefusalTest, EveryEngineRefusesAndTouchesNothing) {
  // The length is given because construction from the literal alone would stop at the NUL and
  // yield just "a".
  const std::string nul_name("a\0.txt", 6);
  const std::string w = t.path("w");
  using Call = std::function<std::expected<std::string, std::string>()>;
  // These helpers give each engine the same call type so that one table can hold them all. The
  // inner lambdas copy the path, since the parameter is gone by the time the table runs them.
  const auto read_call = [&](std::string p) -> Call { return [=, this] { return read(p); }; };
  const auto list_call = [&](std::string p) -> Call {
    return [=, this]() -> std::expected<std::string, std::string> {
      auto r = list_workspace_directory(p, w, roots);
      if (!r) return std::unexpected(r.error());
      // Joins the names so that a listing that should have been refused shows its entries in the
      // failure output.
      std::string names;
      for (const auto& e : *r) names += e.name + ",";
      return names;
    };
  };
  const auto edit_call = [&](std::string p) -> Call {
    return [=, this]() -> std::expected<std::string, std::string> {
      // The secret files consist of exactly this word, so an edit that got through would match
      // once, succeed and change the file.
      auto r = edit_workspace_file(p, {{"OUTSIDE", "CHANGED"}}, w, roots);
      if (!r) return std::unexpected(r.error());
      return r->path;
    };
  };
  const auto write_call = [&](std::string p) -> Call {
    return [=, this] { return write_workspace_file(p, "CHANGED", w, roots); };
  };
  const std::string missing = "Path does not exist or cannot be resolved safely: ";
  // Engines that need an existing path repeat an unresolvable one as given. A write may name a
  // missing file, so its errors differ: for dangling/x/new.txt it names the link where resolution
  // stopped, and for a NUL it gives the absolute path.
  const struct {
    const char* name;
    Call call;
    std::string message;
  } cases[] = {
      {"read prefix sibling", read_call(t.path("wx/secret.txt")), escape(t.path("wx/secret.txt"))},
      {"list prefix sibling", list_call(t.path("wx")), escape(t.path("wx"))},
      {"edit prefix sibling", edit_call(t.path("wx/secret.txt")), escape(t.path("wx/secret.txt"))},
      {"write prefix sibling", write_call(t.path("wx/new.txt")), escape(t.path("wx/new.txt"))},
      {"read dot-dot", read_call("../outside/secret.txt"), escape(t.path("outside/secret.txt"))},
      {"list dot-dot", list_call("sub/../../outside"), escape(t.path("outside"))},
      {"edit dot-dot", edit_call("../outside/secret.txt"), escape(t.path("outside/secret.txt"))},
      {"write dot-dot", write_call("../outside/secret.txt"), escape(t.path("outside/secret.txt"))},
      {"read file link", read_call("to-outside-file"), escape(t.path("w/to-outside-file"))},
      {"list file link", list_call("to-outside-file"), escape(t.path("w/to-outside-file"))},
      {"edit file link", edit_call("to-outside-file"), escape(t.path("w/to-outside-file"))},
      {"write file link", write_call("to-outside-file"), escape(t.path("w/to-outside-file"))},
      {"read dir link", read_call("to-outside-dir/secret.txt"), escape(t.path("w/to-outside-dir/secret.txt"))},
      {"list dir link", list_call("to-outside-dir"), escape(t.path("w/to-outside-dir"))},
      {"list dir link child", list_call("to-outside-dir/dir"), escape(t.path("w/to-outside-dir/dir"))},
      {"edit dir link", edit_call("to-outside-dir/secret.txt"), escape(t.path("w/to-outside-dir/secret.txt"))},
      {"write dir link", write_call("to-outside-dir/secret.txt"), escape(t.path("w/to-outside-dir/secret.txt"))},
      {"write missing under dir link", write_call("to-outside-dir/new.txt"), escape(t.path("w/to-outside-dir/new.txt"))},
      {"write missing dirs under dir link", write_call("to-outside-dir/x/y/new.txt"),
       escape(t.path("w/to-outside-dir/x/y/new.txt"))},
      {"read chain", read_call("chain-1"), escape(t.path("w/chain-1"))},
      {"edit chain", edit_call("chain-1"), escape(t.path("w/chain-1"))},
      {"write chain", write_call("chain-1"), escape(t.path("w/chain-1"))},
      {"list dir chain", list_call("dir-chain"), escape(t.path("w/dir-chain"))},
      {"write dir chain", write_call("dir-chain/new.txt"), escape(t.path("w/dir-chain/new.txt"))},
      {"read dangling", read_call("dangling"), missing + "dangling"},
      {"write dangling target", write_call("dangling"), "Unresolvable symbolic link in path: " + t.path("w/dangling")},
      {"write dangling ancestor", write_call("dangling/x/new.txt"),
       "Unresolvable symbolic link in path: " + t.path("w/dangling")},
      {"read nul", read_call(nul_name), missing + nul_name},
      {"list nul", list_call(nul_name), missing + nul_name},
      {"edit nul", edit_call(nul_name), missing + nul_name},
      {"write nul", write_call(nul_name), "Path cannot be resolved safely: " + t.path("w/") + nul_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for every row, so a change is blamed on the call that made it.
    const auto before = t.snapshot();
    EXPECT_EQ(c.call(), std::unexpected(c.message));
    EXPECT_EQ(t.snapshot(), before);
  }
  EXPECT_EQ(t.read("outside/secret.txt"), "OUTSIDE");
  EXPECT_FALSE(t.exists("outside/missing"));
}

TEST_F(EnginesTest, RootsGivenThroughLinksRelativelyOrWithOddSeparators) {
  t.link("root-link", t.path("w"));
  const std::vector<std::string> linked{t.path("root-link")};
  EXPECT_EQ(read_workspace_file(t.path("root-link/a.txt"), "/", linked, {}, {}), "alpha\n");
  // Root and path are both resolved through the link, so the result is reported under w and not
  // under root-link.
  EXPECT_EQ(write_workspace_file("n/new.txt", "n", t.path("root-link"), linked), t.path("w/n/new.txt"));
  EXPECT_EQ(t.read("w/n/new.txt"), "n");
  auto listed = list_workspace_directory(t.path("root-link"), "/", linked);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_FALSE(listed->empty());

  const std::string relative = fs::relative(t.path("w"), fs::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  // A relative root is resolved against the current directory of the process, from which it was
  // computed above, and not against the working directory passed in.
  EXPECT_EQ(read_workspace_file("sub/b.txt", t.path("w"), {relative}, {}, {}), "beta");
  EXPECT_EQ(read_workspace_file(t.path("w") + "//sub///b.txt", "/", {t.path("w") + "//"}, {}, {}), "beta");
  // Combines a "." component in the path with a trailing separator on the relative root; the
  // returned path contains neither.
  auto edited = edit_workspace_file(t.path("w") + "/./sub/b.txt", {{"beta", "gamma"}}, "/", {relative + "/"});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->path, t.path("w/sub/b.txt"));
}

}  // namespace
}  // namespace veltane::shared

namespace veltane::shared {
namespace {

// A FIFO inside the roots must neither block the request loop nor be treated as a file.
TEST(EnginesSpecialFiles, FifosAreRefusedWithoutBlocking) {
  TempTree t;
  t.mkdir("w");
  const std::string fifo = t.path("w/pipe");
  // No process opens the other end, so a plain blocking open would hang the test here instead of
  // failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::vector<std::string> roots{t.path("w")};
  // The refusal is based on the file type and not on a failed system call, so the message carries
  // no error number.
  EXPECT_EQ(read_workspace_file("pipe", t.path("w"), roots, {}, {}).error(),
            "Failed to read " + fifo + ": not a regular file");
  EXPECT_EQ(edit_workspace_file("pipe", {{"a", "b"}}, t.path("w"), roots).error(),
            "Failed to read " + fifo + ": not a regular file");
  // Nobody reads the FIFO, so opening it for writing without blocking fails at once.
  EXPECT_EQ(write_workspace_file("pipe", "x", t.path("w"), roots).error(),
            "Failed to write " + fifo + ": No such device or address (os error 6)");
}

}  // namespace
}  // namespace veltane::shared
