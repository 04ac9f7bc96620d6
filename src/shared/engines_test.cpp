/*
 * Runs the engines on a real temporary tree and compares whole results, error texts included, with
 * expected values. The edit-matching rules are checked first on plain strings, without touching a
 * file. EnginesTest then builds a root `w` with a directory beside it that is out of bounds, and
 * its helpers call the engines with `w` as both working directory and root. EngineRefusalTest
 * extends that fixture: requests that must be refused are stored as callables, and the tree is
 * snapshotted around each one. Expected paths go through `at`, so they match what the engines
 * report on the platform at hand.
 */
#include "shared/engines.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <set>

#include "support/os/path.hpp"
#include "support/text/text.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

using veltane::testing::os_error_text;
using veltane::testing::TempTree;
namespace fs = std::filesystem;

// As offset or limit this is the extreme value: a window end computed as offset plus limit would
// wrap around. The window test also prints it in its trace label in place of an absent offset or
// limit.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The order in which edits are given must not matter for where they land, but it decides which
// error is reported: lookup failures come first, by edit number, and overlap is reported only once
// every edit has been found.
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
    // Both sides must agree on success or failure before either is dereferenced below. A mismatch
    // prints whichever text or error came back and ends the whole test, so later rows do not run.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << (got ? got->text : got.error());
    if (got) {
      EXPECT_EQ(got->text, c.expected->text);
      EXPECT_EQ(got->first_changed_line, c.expected->first_changed_line);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

// GoogleTest builds this fixture anew for each test, so files written by one test are not seen by
// another.
class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("w/a.txt", "alpha\n");
    t.write("w/sub/b.txt", "beta");
    t.mkdir("w/empty");
    // A sibling of the only root, so any engine that reaches it has left the sandbox.
    t.write("outside/secret.txt", "OUTSIDE");
    roots = {t.path("w")};
  }
  // Relative names resolve against `w`. Omitted arguments stay empty optionals, which is a
  // different request from passing 0: a limit of 0 asks for no lines, no limit asks for all of
  // them.
  std::expected<std::string, std::string> read(const std::string& p, std::optional<std::uint64_t> offset = {},
                                               std::optional<std::uint64_t> limit = {}) {
    return read_workspace_file(p, t.path("w"), roots, offset, limit);
  }
  // The full path of `relative` below the tree, with this platform's separators, as the
  // engines report it.
  std::string at(std::string_view relative) const { return os::path::normalize_path_lexically(t.path(relative)); }
  // The message names the path as the caller knows it, so for a link `p` is the link's own path
  // and not where it leads.
  std::string escape(const std::string& p) const { return "Path escapes allowed roots through a symbolic link: " + p; }
  // The directory's entries as the engine lists them: name and whether it is a directory.
  std::vector<std::pair<std::string, bool>> listed(const std::string& p) {
    auto entries = list_workspace_directory(p, t.path("w"), roots);
    // ASSERT macros need a function returning void, so this only records the failure and the code
    // goes on; the check below keeps the failed result from being dereferenced.
    EXPECT_TRUE(entries) << entries.error();
    std::vector<std::pair<std::string, bool>> out;
    if (entries) {
      for (const DirectoryEntry& e : *entries) out.emplace_back(e.name, e.directory);
    }
    return out;
  }
  // The same directory as the system enumerates it, its directories being `directories`.
  std::vector<std::pair<std::string, bool>> enumerated(const std::string& relative,
                                                       const std::set<std::string>& directories) {
    std::vector<std::pair<std::string, bool>> out;
    // Nothing is sorted, so the comparison relies on an unchanged directory being enumerated in
    // the same order twice.
    for (const auto& e : fs::directory_iterator(t.path(relative))) {
      const std::string name = e.path().filename().string();
      // The caller names the real directories because asking the entry would follow links, and a
      // link to a directory must be expected as false.
      out.emplace_back(name, directories.count(name) == 1);
    }
    return out;
  }

  TempTree t;
  std::vector<std::string> roots;
};

// A line feed separates lines rather than ending them, so "a\nb\n" has three lines, the last one
// empty, and a window of two still leaves "1 more lines".
TEST_F(EnginesTest, ReadCutsALineWindowWithAContinuationHint) {
  t.write("w/two.txt", "a\nb\n");
  t.write("w/five.txt", "1\n2\n3\n4\n5");
  // Without a line feed there is still one empty line, which is why a limit of 0 reports one more
  // line at offset 1.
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
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.offset.value_or(kMax)) + " " +
                 std::to_string(c.limit.value_or(kMax)));
    EXPECT_EQ(read(c.file, c.offset, c.limit), c.expected);
  }
}

TEST_F(EnginesTest, ReadWindowOfAFileLargerThanOneReadIsCutFromAllOfIt) {
  // About 2 MB of lines ending in CRLF, some holding a sequence cut short, so that the reads the
  // engine makes end inside lines, pairs and sequences; the window and the hint still come from
  // the whole file.
  std::vector<std::string> lines;
  std::string bytes;
  for (int i = 0; i < 40000; ++i) {
    // Every seventh line holds only two bytes of a three-byte sequence, which the carriage return
    // then cuts short. The carriage return belongs to the line, since only the line feed
    // separates.
    std::string line = "line " + std::to_string(i) + (i % 7 == 0 ? " \xE2\x82" : " \xE2\x82\xAC") + "\r";
    bytes += line + "\n";
    // Decoding line by line gives the same text as decoding the whole file, because neither a
    // carriage return nor a line feed can continue a UTF-8 sequence.
    lines.push_back(text::decode_lossy(line));
  }
  lines.emplace_back();  // the empty line after the final line feed
  t.write("w/big.txt", bytes);
  // Takes a zero-based, half-open range, so offset 9001 with limit 1000 corresponds to
  // joined(9000, 10000).
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i > from ? "\n" : "") + lines[i];
    return out;
  };
  // This is 40001, counting the empty last line, so the hint after 10000 lines must announce 30001
  // more.
  const std::size_t m = lines.size();
  const std::string hint_after_10000 = "\n\n[" + std::to_string(m - 10000) + " more lines in file. Use offset=10001 to continue.]";
  EXPECT_EQ(read("big.txt"), joined(0, m));
  EXPECT_EQ(read("big.txt", 9001, 1000), joined(9000, 10000) + hint_after_10000);
  EXPECT_EQ(read("big.txt", {}, 10000), joined(0, 10000) + hint_after_10000);
  EXPECT_EQ(read("big.txt", 39990, {}), joined(39989, m));
  // Offset m selects the empty last line and m + 1 lies past the end; both give an empty string,
  // and neither may add a hint.
  EXPECT_EQ(read("big.txt", m, 5), "");
  EXPECT_EQ(read("big.txt", m + 1, 5), "");
  EXPECT_EQ(read("big.txt", 20001, 0), "\n\n[" + std::to_string(m - 20000) + " more lines in file. Use offset=20001 to continue.]");
}

TEST_F(EnginesTest, ReadDecodesLenientlyButEditNeedsValidUtf8) {
  // The bytes ff and fe can never occur in UTF-8 and become one replacement character each; the
  // final c3 opens a two-byte sequence that the end of the file cuts off, which adds a third.
  t.write("w/bad.txt", "ok\xff\xfe!\xc3");
  EXPECT_EQ(read("bad.txt"), "ok\xEF\xBF\xBD\xEF\xBF\xBD!\xEF\xBF\xBD");
  // The text "ok" is present, so only the encoding stops this edit. Since an edit rewrites the
  // whole file, going on with a lenient decoding would have stored replacement characters over the
  // original bytes.
  EXPECT_EQ(edit_workspace_file("bad.txt", {{"ok", "no"}}, t.path("w"), roots),
            std::unexpected("Failed to read " + at("w/bad.txt") + ": stream did not contain valid UTF-8"));
  EXPECT_EQ(t.read("w/bad.txt"), "ok\xff\xfe!\xc3");
}

TEST_F(EnginesTest, ReadAndListReportSystemErrorsWithTheCanonicalPath) {
  EXPECT_EQ(read("sub"), std::unexpected("Failed to read " + at("w/sub") + ": " + os_error_text(21, 5)));
  EXPECT_EQ(list_workspace_directory("a.txt", t.path("w"), roots),
            std::unexpected("Failed to list " + at("w/a.txt") + ": " + os_error_text(20, 267)));
  // This function takes a canonical path and a display path. An open or read failure names the
  // canonical one, while the escape error in the next check names the display one.
  EXPECT_EQ(read_file_within_roots(at("w/gone.txt"), roots, "shown"),
            std::unexpected("Failed to read " + at("w/gone.txt") + ": " + os_error_text(2, 2)));
  EXPECT_EQ(read_file_within_roots(at("outside/secret.txt"), roots, "shown"), std::unexpected(escape("shown")));
  EXPECT_EQ(read_file_within_roots(at("w/a.txt"), roots, "shown"), "alpha\n");
}

TEST_F(EnginesTest, WriteCreatesMissingDirectoriesAndReplacesInPlace) {
  EXPECT_EQ(write_workspace_file("x/y/one.txt", "z", t.path("w"), roots), at("w/x/y/one.txt"));
  EXPECT_EQ(t.read("w/x/y/one.txt"), "z");
  // Empty content is a valid write: the existing file is cut to zero bytes and stays in place.
  EXPECT_EQ(write_workspace_file("a.txt", "", t.path("w"), roots), at("w/a.txt"));
  EXPECT_EQ(t.read("w/a.txt"), "");
  // An absolute path ignores the working directory, here "/", and the returned path has the
  // doubled separator collapsed.
  EXPECT_EQ(write_workspace_file(t.path("w/sub//c.txt"), "gamma", "/", roots), at("w/sub/c.txt"));
  EXPECT_EQ(t.read("w/sub/c.txt"), "gamma");

  EXPECT_EQ(write_workspace_file("sub", "x", t.path("w"), roots),
            std::unexpected("Failed to write " + at("w/sub") + ": " + os_error_text(21, 5)));
  // Here a.txt is a regular file, so the parent "a.txt/deeper" cannot be made. The failure comes
  // from the directory step and therefore names the parent, not the target.
  EXPECT_EQ(write_workspace_file("a.txt/deeper/x.txt", "x", t.path("w"), roots),
            std::unexpected("Failed to create " + at("w/a.txt/deeper") + ": " + os_error_text(20, 267)));
}

TEST_F(EnginesTest, WriteGoesThroughALinkInsideTheRootsToItsTarget) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  t.link("w/alias", "sub/b.txt");
  // The returned path is that of the file really written, not of the link that was asked for.
  EXPECT_EQ(write_workspace_file("alias", "via link", t.path("w"), roots), at("w/sub/b.txt"));
  EXPECT_EQ(t.read("w/sub/b.txt"), "via link");
  // Replacing the directory entry, for example by renaming a new file over it, would have turned
  // the link into a plain file.
  EXPECT_TRUE(fs::is_symlink(t.path("w/alias")));
}

TEST_F(EnginesTest, EditRewritesTheFileAndReportsTheFirstChangedLine) {
  t.write("w/code.txt", "l1\nl2\nl3\n");
  auto outcome = edit_workspace_file("code.txt", {{"l3", "L3"}, {"l2", "L2"}}, t.path("w"), roots);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->path, at("w/code.txt"));
  EXPECT_EQ(outcome->first_changed_line, 2u);
  EXPECT_EQ(t.read("w/code.txt"), "l1\nL2\nL3\n");

  EXPECT_EQ(edit_workspace_file("code.txt", {{"L2", "L2"}}, t.path("w"), roots),
            std::unexpected("Edits did not change the file."));
  EXPECT_EQ(t.read("w/code.txt"), "l1\nL2\nL3\n");
  // Editing never creates a file, unlike writing, and this error repeats the path exactly as given
  // because it could not be resolved.
  EXPECT_EQ(edit_workspace_file("missing.txt", {{"a", "b"}}, t.path("w"), roots),
            std::unexpected("Path does not exist or cannot be resolved safely: missing.txt"));
}

TEST_F(EnginesTest, ListKeepsEnumerationOrder) {
  const auto got = listed(".");
  EXPECT_EQ(got, enumerated("w", {"sub", "empty"}));
  EXPECT_EQ(got.size(), 3u);
  // A failed listing would come back empty too, but `listed` records that failure itself, so this
  // passes only for a directory that was really read.
  EXPECT_TRUE(listed("empty/").empty());
}

TEST_F(EnginesTest, ListShowsLinksAsNonDirectories) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  t.link("w/dir-link", "sub");
  t.link("w/file-link", "a.txt");
  const auto got = listed(".");
  // The set leaves out "dir-link", so it is expected as a non-directory although its target `sub`
  // is one.
  EXPECT_EQ(got, enumerated("w", {"sub", "empty"}));
  EXPECT_EQ(got.size(), 5u);
}

// Refused requests through links, `..`, prefix siblings and odd path texts, for each engine.
// A refusal must leave every entry and byte of the tree as it was.
class EngineRefusalTest : public EnginesTest {
 protected:
  using Call = std::function<std::expected<std::string, std::string>()>;
  // The request is stored rather than run, so that the snapshot can be taken just before it;
  // `message` is the complete error text expected.
  struct Case {
    const char* name;
    Call call;
    std::string message;
  };

  void SetUp() override {
    // This override replaces the base version, so the base must be called explicitly; it fills
    // `roots` and creates the files that the cases rely on.
    EnginesTest::SetUp();
    // The name `wx` begins with the root's name, so a check that compares path prefixes as plain
    // text, without a separator, would let it in.
    t.write("wx/secret.txt", "OUTSIDE");
    t.mkdir("outside/dir");
    // If a path containing a NUL were cut at that byte, "a\0.txt" would become "a" and reach this
    // file. Its presence makes such a cut succeed visibly instead of failing as a missing path.
    t.write("w/a", "truncated-name target");
  }

  Call read_call(std::string p) {
    // The path is copied into the callable, which outlives the parameter. The fixture is held by
    // pointer, so the callable must run while the test is alive.
    return [=, this] { return read(p); };
  }
  // Joining the names gives every engine the same result type, and shows what was listed if a
  // refusal fails to happen.
  Call list_call(std::string p) {
    return [=, this]() -> std::expected<std::string, std::string> {
      auto r = list_workspace_directory(p, t.path("w"), roots);
      if (!r) return std::unexpected(r.error());
      std::string names;
      for (const auto& e : *r) names += e.name + ",";
      return names;
    };
  }
  Call edit_call(std::string p) {
    return [=, this]() -> std::expected<std::string, std::string> {
      // The old text matches the content of the outside files, so a lapse would really change them
      // and not merely end in "not found".
      auto r = edit_workspace_file(p, {{"OUTSIDE", "CHANGED"}}, t.path("w"), roots);
      if (!r) return std::unexpected(r.error());
      return r->path;
    };
  }
  Call write_call(std::string p) {
    return [=, this] { return write_workspace_file(p, "CHANGED", t.path("w"), roots); };
  }

  void expect_refusals(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Taken anew for each case, so a change is blamed on the request that made it.
      const auto before = t.snapshot();
      EXPECT_EQ(c.call(), std::unexpected(c.message));
      EXPECT_EQ(t.snapshot(), before);
    }
    EXPECT_EQ(t.read("outside/secret.txt"), "OUTSIDE");
    // This is the target of the dangling link used below; a write that followed the link would
    // create it.
    EXPECT_FALSE(t.exists("outside/missing"));
  }
};

TEST_F(EngineRefusalTest, EveryEngineRefusesAndTouchesNothing) {
  // The explicit length is needed because a string built from the literal alone would stop at the
  // NUL.
  const std::string nul_name("a\0.txt", 6);
  const std::string missing = "Path does not exist or cannot be resolved safely: ";
  // Escape errors show the path after `..` has been worked out, so "sub/../../outside" from `w` is
  // reported as `outside`. For the NUL name, read, list and edit repeat the path as given, while
  // write has its own message with the full path.
  expect_refusals({
      {"read prefix sibling", read_call(t.path("wx/secret.txt")), escape(at("wx/secret.txt"))},
      {"list prefix sibling", list_call(t.path("wx")), escape(at("wx"))},
      {"edit prefix sibling", edit_call(t.path("wx/secret.txt")), escape(at("wx/secret.txt"))},
      {"write prefix sibling", write_call(t.path("wx/new.txt")), escape(at("wx/new.txt"))},
      {"read dot-dot", read_call("../outside/secret.txt"), escape(at("outside/secret.txt"))},
      {"list dot-dot", list_call("sub/../../outside"), escape(at("outside"))},
      {"edit dot-dot", edit_call("../outside/secret.txt"), escape(at("outside/secret.txt"))},
      {"write dot-dot", write_call("../outside/secret.txt"), escape(at("outside/secret.txt"))},
      {"read nul", read_call(nul_name), missing + nul_name},
      {"list nul", list_call(nul_name), missing + nul_name},
      {"edit nul", edit_call(nul_name), missing + nul_name},
      {"write nul", write_call(nul_name), "Path cannot be resolved safely: " + at("w/" + nul_name)},
  });
}

TEST_F(EngineRefusalTest, EveryEngineRefusesLinksLeadingOutAndTouchesNothing) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  t.link("w/to-outside-dir", t.path("outside"));
  t.link("w/to-outside-file", t.path("outside/secret.txt"));
  // Three hops, of which only the last leaves the root, so checking just the first link's target
  // would not notice the escape.
  t.link("w/chain-1", "chain-2");
  t.link("w/chain-2", "chain-3");
  t.link("w/chain-3", t.path("outside/secret.txt"));
  t.link("w/dir-chain", "to-outside-dir");
  t.link("w/dangling", t.path("outside/missing"));
  const std::string missing = "Path does not exist or cannot be resolved safely: ";
  // Escape errors name the path inside the root, not the place the link leads to. The dangling
  // link differs by engine: reading reports a missing path, while writing, which accepts paths
  // that do not exist yet, names the link itself even when the request goes deeper, as in
  // "dangling/x/new.txt".
  expect_refusals({
      {"read file link", read_call("to-outside-file"), escape(at("w/to-outside-file"))},
      {"list file link", list_call("to-outside-file"), escape(at("w/to-outside-file"))},
      {"edit file link", edit_call("to-outside-file"), escape(at("w/to-outside-file"))},
      {"write file link", write_call("to-outside-file"), escape(at("w/to-outside-file"))},
      {"read dir link", read_call("to-outside-dir/secret.txt"), escape(at("w/to-outside-dir/secret.txt"))},
      {"list dir link", list_call("to-outside-dir"), escape(at("w/to-outside-dir"))},
      {"list dir link child", list_call("to-outside-dir/dir"), escape(at("w/to-outside-dir/dir"))},
      {"edit dir link", edit_call("to-outside-dir/secret.txt"), escape(at("w/to-outside-dir/secret.txt"))},
      {"write dir link", write_call("to-outside-dir/secret.txt"), escape(at("w/to-outside-dir/secret.txt"))},
      {"write missing under dir link", write_call("to-outside-dir/new.txt"), escape(at("w/to-outside-dir/new.txt"))},
      {"write missing dirs under dir link", write_call("to-outside-dir/x/y/new.txt"),
       escape(at("w/to-outside-dir/x/y/new.txt"))},
      {"read chain", read_call("chain-1"), escape(at("w/chain-1"))},
      {"edit chain", edit_call("chain-1"), escape(at("w/chain-1"))},
      {"write chain", write_call("chain-1"), escape(at("w/chain-1"))},
      {"list dir chain", list_call("dir-chain"), escape(at("w/dir-chain"))},
      {"write dir chain", write_call("dir-chain/new.txt"), escape(at("w/dir-chain/new.txt"))},
      {"read dangling", read_call("dangling"), missing + "dangling"},
      {"write dangling target", write_call("dangling"), "Unresolvable symbolic link in path: " + at("w/dangling")},
      {"write dangling ancestor", write_call("dangling/x/new.txt"),
       "Unresolvable symbolic link in path: " + at("w/dangling")},
  });
}

TEST_F(EnginesTest, RootsGivenRelativelyOrWithOddSeparators) {
  EXPECT_EQ(read_workspace_file(t.path("w") + "//sub///b.txt", "/", {t.path("w") + "//"}, {}, {}), "beta");
  // A relative root is read against the process's current directory.
  const testing::CurrentDirectory in_outside(t.path("outside"));
  const std::string relative = os::path::join("..", "w");
  EXPECT_EQ(read_workspace_file("sub/b.txt", t.path("w"), {relative}, {}, {}), "beta");
  // The working directory "/" tells the two bases apart: "../w" taken from there would be "/w",
  // whereas taken from the process's directory `outside` it is the real root.
  auto edited = edit_workspace_file(t.path("w") + "/./sub/b.txt", {{"beta", "gamma"}}, "/", {relative + "/"});
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->path, at("w/sub/b.txt"));
}

TEST_F(EnginesTest, RootsGivenThroughLinks) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  // The link stands beside `w`, so the root itself is reached only by following it.
  t.link("root-link", t.path("w"));
  const std::vector<std::string> linked{t.path("root-link")};
  EXPECT_EQ(read_workspace_file(t.path("root-link/a.txt"), "/", linked, {}, {}), "alpha\n");
  // The result is reported below the real directory `w`, so callers may get back a path that does
  // not begin with the root they passed in.
  EXPECT_EQ(write_workspace_file("n/new.txt", "n", t.path("root-link"), linked), at("w/n/new.txt"));
  EXPECT_EQ(t.read("w/n/new.txt"), "n");
  auto listed = list_workspace_directory(t.path("root-link"), "/", linked);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_FALSE(listed->empty());
}

}  // namespace
}  // namespace veltane::shared
