// The six workspace tools as the controlling program sees them through norvane: parameter
// validation and its order, read windows and the Base64 mode, write, edit, list, search and
// discovery, and the sandbox refusing paths that lead outside the allowed roots.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "program.hpp"
#include "support/json/value.hpp"
#include "support/os/process.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"
#include "workspace_fixture.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

namespace fs = std::filesystem;

// UTF-8 for U+FFFD, the replacement character that stands in for an undecodable byte.
const std::string kReplacement = "\xEF\xBF\xBD";

// Runs git in `dir`; false when git cannot be started here.
bool git(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-C", dir};
  full.insert(full.end(), args.begin(), args.end());
  const auto run = os::run_captured("git", full);
  if (!run) return false;
  EXPECT_EQ(run->exit_code, 0) << "git " << args.front() << ": " << run->err;
  return true;
}

// Comparing as sets ignores order, and duplicates collapse, so a file listed twice would go
// unnoticed.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Many rows are wrong in more than one way, and the message expected shows which check comes
// first. Reordering the validation therefore breaks rows even when the set of checks stays the
// same.
TEST_F(Workspace, ParameterMessagesInValidationOrder) {
  dir.write("a.txt", "a");
  struct Case {
    const char* method;
    std::optional<json::Value> params;
    std::string message;
  };
  // An empty cwd is reported ahead of empty allowedRoots, a missing path ahead of a bad mode, and
  // missing files ahead of the broken pattern "(". A member set to null is not the same as an
  // absent one: offset null and mode null are refused. The limit 1.0 is refused as well, since a
  // number written as a float does not count as an integer.
  const std::vector<Case> cases = {
      {"veltane.workspace.list", json::Value(nullptr), "veltane.workspace.list params must be an object."},
      {"veltane.workspace.read", std::nullopt, "veltane.workspace.read params must be an object."},
      {"veltane.workspace.discover", json::Value(json::Array{}), "veltane.workspace.discover params must be an object."},
      {"veltane.workspace.write", params({{"cwd", ""}, {"allowedRoots", json::Array{}}}), "cwd must be a non-empty string."},
      {"veltane.workspace.edit", params({{"allowedRoots", json::Array{}}}), "allowedRoots must be a non-empty array of strings."},
      {"veltane.workspace.search", params({{"allowedRoots", json::Array{dir.path(), ""}}}),
       "allowedRoots must contain only non-empty strings."},
      {"veltane.workspace.read", params({{"mode", "TEXT"}}), "path must be a non-empty string."},
      {"veltane.workspace.read", params({{"path", "a.txt"}, {"mode", "TEXT"}}), "Unsupported workspace read mode: TEXT"},
      {"veltane.workspace.read", params({{"path", "a.txt"}, {"mode", nullptr}}), "mode must be a string when provided."},
      {"veltane.workspace.read", params({{"path", "a.txt"}, {"offset", nullptr}}),
       "offset must be a non-negative integer when provided."},
      {"veltane.workspace.read", params({{"path", "a.txt"}, {"offset", -1}}),
       "offset must be a non-negative integer when provided."},
      {"veltane.workspace.read", params({{"path", "a.txt"}, {"limit", 1.0}}),
       "limit must be a non-negative integer when provided."},
      {"veltane.workspace.read", params({{"path", "a.txt"}, {"limit", "1"}}),
       "limit must be a non-negative integer when provided."},
      {"veltane.workspace.write", params({{"path", "a.txt"}}), "content must be a string."},
      {"veltane.workspace.write", params({{"path", ""}, {"content", ""}}), "path must be a non-empty string."},
      {"veltane.workspace.edit", params({{"path", "a.txt"}}), "edits must be a non-empty array."},
      {"veltane.workspace.edit", params({{"path", "a.txt"}, {"edits", json::Array{}}}), "edits must be a non-empty array."},
      {"veltane.workspace.edit", params({{"path", "a.txt"}, {"edits", "x"}}), "edits must be a non-empty array."},
      {"veltane.workspace.edit", params({{"path", "a.txt"}, {"edits", json::Array{5}}}), "Each edit must be an object."},
      {"veltane.workspace.edit",
       params({{"path", "a.txt"}, {"edits", json::Array{json::Object{{"oldText", ""}, {"newText", "x"}}}}}),
       "oldText must be a non-empty string."},
      {"veltane.workspace.edit",
       params({{"path", "a.txt"},
               {"edits", json::Array{json::Object{{"oldText", "a"}, {"newText", "b"}}, json::Object{{"oldText", "a"}}}}}),
       "newText must be a string."},
      {"veltane.workspace.list", params(), "path must be a non-empty string."},
      {"veltane.workspace.search", params({{"files", json::Array{}}}), "pattern must be a string."},
      {"veltane.workspace.search", params({{"pattern", "("}}), "files must be an array of strings."},
      {"veltane.workspace.search", params({{"pattern", "a"}, {"files", "a.txt"}}), "files must be an array of strings."},
      {"veltane.workspace.search", params({{"pattern", "("}, {"files", json::Array{"a.txt", ""}}}),
       "files must contain only non-empty strings."},
      {"veltane.workspace.search", params({{"pattern", "a"}, {"files", json::Array{1}}}),
       "files must contain only non-empty strings."},
      // The pattern is compiled before the working directory is resolved.
      {"veltane.workspace.search", params({{"cwd", "/no/such/dir"}, {"pattern", "("}, {"files", json::Array{}}}),
       "missing closing parenthesis at offset 1"},
      {"veltane.workspace.search", params({{"cwd", "/no/such/dir"}, {"pattern", "a"}, {"files", json::Array{}}}),
       "Path does not exist or cannot be resolved safely: ."},
      {"veltane.workspace.discover", params({{"path", 5}}), "path must be a string when provided."},
      {"veltane.workspace.discover", params({{"cwd", "/no/such/dir"}}), "Path does not exist or cannot be resolved safely: ."},
      // A blank cwd is not trimmed: it names a directory " " relative to norvane's own.
      {"veltane.workspace.read", params({{"cwd", " "}, {"path", "a.txt"}}),
       "Path does not exist or cannot be resolved safely: a.txt"},
  };
  // The method and its parameters are printed with a failure because the same message occurs in
  // several rows; "-" stands for a call without parameters.
  for (const auto& c : cases) EXPECT_EQ(error(c.method, c.params), c.message) << c.method << " " << (c.params ? to_compact(*c.params) : "-");
}

TEST_F(Workspace, ReadWindowsAndHints) {
  dir.write("ab.txt", "a\nb\n");  // three lines: a, b and the empty one
  struct Case {
    std::optional<std::uint64_t> offset;
    std::optional<std::uint64_t> limit;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "a\nb\n"},
      {std::nullopt, 2, "a\nb\n\n[1 more lines in file. Use offset=3 to continue.]"},
      {3, std::nullopt, ""},
      {0, 1, "a\n\n[2 more lines in file. Use offset=2 to continue.]"},
      {1, 1, "a\n\n[2 more lines in file. Use offset=2 to continue.]"},
      {2, 0, "\n\n[2 more lines in file. Use offset=2 to continue.]"},
      {2, 1, "b\n\n[1 more lines in file. Use offset=3 to continue.]"},
      {99, std::nullopt, ""},
      {99, 0, ""},
      {2, 18446744073709551615ull, "b\n"},
  };
  for (const auto& c : cases) {
    std::string label = "offset " + (c.offset ? std::to_string(*c.offset) : "-") + " limit " +
                        (c.limit ? std::to_string(*c.limit) : "-");
    json::Value v = params({{"path", "ab.txt"}});
    if (c.offset) v.as_object().set("offset", *c.offset);
    if (c.limit) v.as_object().set("limit", *c.limit);
    const json::Value r = result("veltane.workspace.read", v);
    EXPECT_EQ(r, json::Value(json::Object{{"text", c.text}})) << label;
  }
  dir.write("bad.txt", "ok\xff\xfe!");
  EXPECT_EQ(read_text({{"path", "bad.txt"}}), "ok" + kReplacement + kReplacement + "!");
  EXPECT_EQ(error("veltane.workspace.read", params({{"path", "missing.txt"}})),
            "Path does not exist or cannot be resolved safely: missing.txt");
  EXPECT_EQ(error("veltane.workspace.read", params({{"path", outside.write("o.txt", "o")}})),
            "Path escapes allowed roots through a symbolic link: " + outside.path("o.txt"));
}

TEST_F(Workspace, ReadBase64GivesTheBytesAndTheResolvedPath) {
  dir.write("sub/bin.dat", std::string("\0\xff\xfb" "abc", 6));
  // offset is not read in this mode, so -1 passes.
  const json::Value r = result("veltane.workspace.read",
                               params({{"cwd", native_path(dir, "sub/..")}, {"path", "sub/bin.dat"}, {"mode", "base64"}, {"offset", -1}}));
  EXPECT_EQ(r, json::Value(json::Object{{"base64", "AP/7YWJj"}, {"path", native_path(dir, "sub/bin.dat")}}));
  EXPECT_EQ(result("veltane.workspace.read", params({{"path", dir.write("empty", "")}, {"mode", "base64"}})).get("base64")->as_string(), "");
  EXPECT_EQ(error("veltane.workspace.read", params({{"path", "sub"}, {"mode", "base64"}})),
            "Failed to read " + dir.path("sub") + ": " + os_error_text(21, 5));
}

TEST_F(Workspace, WriteCreatesDirectoriesAndCountsBytes) {
  EXPECT_EQ(result("veltane.workspace.write", params({{"path", "x/y/z.txt"}, {"content", "\u00e9"}})),
            json::Value(json::Object{{"bytes", 2}, {"path", native_path(dir, "x/y/z.txt")}}));
  EXPECT_EQ(dir.read("x/y/z.txt"), "\u00e9");
  dir.write("full.txt", "old content");
  EXPECT_EQ(result("veltane.workspace.write", params({{"path", "full.txt"}, {"content", ""}})),
            json::Value(json::Object{{"bytes", 0}, {"path", dir.path("full.txt")}}));
  EXPECT_EQ(dir.read("full.txt"), "");
  EXPECT_EQ(error("veltane.workspace.write", params({{"path", outside.path("new.txt")}, {"content", "x"}})),
            "Path escapes allowed roots through a symbolic link: " + outside.path("new.txt"));
  EXPECT_FALSE(outside.exists("new.txt"));
}

TEST_F(Workspace, EditUniquenessOverlapAndFirstChangedLine) {
  struct Edit {
    const char* old_text;
    const char* new_text;
  };
  struct Case {
    std::string before;
    std::vector<Edit> edits;
    std::string after;    // unchanged on failure
    std::string outcome;  // "line N" or the message
  };
  const Case cases[] = {
      {"aaa", {{"aa", "X"}}, "Xa", "line 1"},  // the overlapping second occurrence is not seen
      {"abcd", {{"cd", "Y"}, {"ab", "X"}}, "XY", "line 1"},  // touching ranges
      {"l1\nl2\nl3\n", {{"l3", "x"}, {"l2", "y"}}, "l1\ny\nx\n", "line 2"},
      {"a\r\nb", {{"\r\nb", "!"}}, "a!", "line 1"},
      {"abc", {{"abc", "X"}, {"cd", "Y"}}, "abc", "Edit 2 oldText was not found in the file."},
      {"abcd", {{"abc", "X"}, {"cd", "Y"}}, "abcd", "Edit blocks overlap in the original file; merge them into one edit."},
      {"ab ab", {{"zz", "X"}, {"ab", "Y"}}, "ab ab", "Edit 1 oldText was not found in the file."},
      {"ab ab", {{"ab", "X"}}, "ab ab", "Edit 1 oldText is not unique in the file."},
      {"same", {{"same", "same"}}, "same", "Edits did not change the file."},
  };
  for (const auto& c : cases) {
    dir.write("e.txt", c.before);
    json::Array edits;
    for (const auto& e : c.edits) edits.emplace_back(json::Object{{"oldText", e.old_text}, {"newText", e.new_text}});
    const json::Value response = n.call("veltane.workspace.edit", params({{"path", "e.txt"}, {"edits", std::move(edits)}}));
    std::string outcome;
    if (const json::Value* r = response.get("result")) {
      outcome = "line " + std::to_string(r->get("firstChangedLine")->as_uint());
      EXPECT_EQ(r->get("path")->as_string(), dir.path("e.txt"));
    } else {
      outcome = response.get("error")->get("message")->as_string();
    }
    EXPECT_EQ(outcome, c.outcome) << c.before;
    EXPECT_EQ(dir.read("e.txt"), c.after) << c.before;
  }
  dir.write("bad.txt", "a\xff");
  EXPECT_EQ(error("veltane.workspace.edit",
                  params({{"path", "bad.txt"}, {"edits", json::Array{json::Object{{"oldText", "a"}, {"newText", "b"}}}}})),
            "Failed to read " + dir.path("bad.txt") + ": stream did not contain valid UTF-8");
}

TEST_F(Workspace, ListMarksDirectories) {
  dir.mkdir("d/sub");
  dir.write("d/f.txt", "f");
  EXPECT_EQ(list("d"), (std::set<std::string>{"sub/", "f.txt"}));
}

TEST_F(Workspace, ListShowsLinksToDirectoriesAsNoDirectories) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  dir.mkdir("d/sub");
  dir.write("d/f.txt", "f");
  fs::create_directory_symlink(dir.path("d/sub"), dir.path("d/link"));
  EXPECT_EQ(list("d"), (std::set<std::string>{"sub/", "f.txt", "link"}));
}

TEST_F(Workspace, SearchLinesCrlfAndDisplayPaths) {
  dir.write("src/a.txt", "one end\r\ntwo end\nthree\n");
  // "$" does not match before the carriage return of a CRLF line.
  EXPECT_EQ(search("end$", {"src/a.txt"}).first, std::vector<std::string>{"src/a.txt:2:two end"});
  EXPECT_EQ(search("end\\r$", {"src/a.txt"}).first, std::vector<std::string>{"src/a.txt:1:one end\r"});
  // Absolute entries and a working directory spelt with ".." show the same relative path.
  const json::Value r = result("veltane.workspace.search", params({{"cwd", native_path(dir, "src/..")},
                                                                   {"pattern", "^t"},
                                                                   {"files", json::Array{native_path(dir, "src/a.txt")}}}));
  EXPECT_EQ(to_compact(r), R"({"limitReached":false,"matches":[{"line":2,"path":"src/a.txt","text":"two end"},)"
                           R"({"line":3,"path":"src/a.txt","text":"three"}]})");
}

TEST_F(Workspace, SearchEmptyPatternReportsEveryLine) {
  // A final newline opens one more, empty line: "x\n\ny\n" has four lines, and an empty file has
  // one. The empty pattern matches them all and makes this count visible.
  dir.write("a.txt", "x\n\ny\n");
  dir.write("empty.txt", "");
  EXPECT_EQ(search("", {"a.txt", "empty.txt"}),
            std::make_pair(std::vector<std::string>{"a.txt:1:x", "a.txt:2:", "a.txt:3:y", "a.txt:4:", "empty.txt:1:"}, false));
  // An empty file list is valid and finds nothing, unlike an empty edits array, which is refused.
  EXPECT_EQ(search("", {}), std::make_pair(std::vector<std::string>{}, false));
}

TEST_F(Workspace, SearchStopsAtFiveHundredRecords) {
  std::string lines;
  for (int i = 1; i <= 600; ++i) lines += "match " + std::to_string(i) + "\n";
  dir.write("600.txt", lines);
  lines.clear();
  // Built second on purpose: lines still holds these 500 entries when the 499-line file is cut
  // from it below.
  for (int i = 1; i <= 500; ++i) lines += "match " + std::to_string(i) + "\n";
  dir.write("500.txt", lines);
  // Both files give the same answer. The flag is raised on reaching 500 records, not on finding a
  // 501st, so a file with exactly 500 matches also reports the limit.
  for (const char* file : {"600.txt", "500.txt"}) {
    const auto [records, limit] = search("^match", {file});
    ASSERT_EQ(records.size(), 500u) << file;
    EXPECT_TRUE(limit) << file;
    EXPECT_EQ(records.back(), std::string(file) + ":500:match 500");
  }
  // 499 records do not reach the limit; the next file's first match does.
  dir.write("499.txt", lines.substr(0, lines.rfind("match 500")));
  // Cutting before "match 500" leaves 499 matching lines, each with its newline. The empty line at
  // the end does not match "^match".
  const auto [records, limit] = search("^match", {"499.txt"});
  EXPECT_EQ(records.size(), 499u);
  EXPECT_FALSE(limit);
  const auto [more, reached] = search("^match", {"499.txt", "500.txt"});
  ASSERT_EQ(more.size(), 500u);
  EXPECT_EQ(more.back(), "500.txt:1:match 1");
  EXPECT_TRUE(reached);
}

TEST_F(Workspace, SearchPassesOverMissingUnreadableAndBinaryFiles) {
  dir.write("text.txt", "needle\n");
  dir.write("nul.bin", std::string("needle\0", 7));
  dir.mkdir("folder");
  EXPECT_EQ(search("needle", {"missing.txt", "folder", "nul.bin", "text.txt"}).first,
            std::vector<std::string>{"text.txt:1:needle"});
}

TEST_F(Workspace, SearchRefusesFilesOutsideTheWorkingDirectory) {
  dir.write("work/in.txt", "secret\n");
  dir.write("other/o.txt", "secret\n");
  outside.write("secret.txt", "secret\n");
  // Inside another allowed root is not enough: every file must lie inside the working directory.
  EXPECT_EQ(search_in_work("../other/o.txt"), "Path is outside allowed roots: " + native_path(dir, "other/o.txt"));
  EXPECT_EQ(search_in_work(outside.path("secret.txt")), "Path is outside allowed roots: " + outside.path("secret.txt"));
}

TEST_F(Workspace, SearchRefusesLinksLeadingOutsideEveryRoot) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  dir.write("work/in.txt", "secret\n");
  outside.write("secret.txt", "secret\n");
  outside.write("dir/inner.txt", "secret\n");
  fs::create_symlink(outside.path("secret.txt"), native_path(dir, "work/link.txt"));
  fs::create_directory_symlink(outside.path("dir"), native_path(dir, "work/linkdir"));
  fs::create_symlink(native_path(dir, "work/gone"), native_path(dir, "work/dangling"));
  // A link to a file, or through a link to a directory, outside every root.
  EXPECT_EQ(search_in_work("link.txt"),
            "Path escapes allowed roots through a symbolic link: " + native_path(dir, "work/link.txt"));
  EXPECT_EQ(search_in_work("linkdir/inner.txt"),
            "Path escapes allowed roots through a symbolic link: " + native_path(dir, "work/linkdir/inner.txt"));
  EXPECT_EQ(search_in_work("dangling"), "Path does not exist or cannot be resolved safely: dangling");
}

TEST_F(Workspace, SearchPatternLimitsFailTheRequest) {
  // The nested repetition in "(a+)+$" can divide 40 letters in 2^39 ways, and each fails at the
  // "!". A backtracking matcher would try them all, so the match limit has to end it, and it does
  // so with an error rather than an empty result.
  dir.write("a.txt", std::string(40, 'a') + "!\n");
  EXPECT_EQ(error("veltane.workspace.search", params({{"pattern", "(a+)+$"}, {"files", json::Array{"a.txt"}}})),
            "match limit exceeded");
  // norvane answers the next request as usual.
  EXPECT_EQ(search("a!", {"a.txt"}).first, std::vector<std::string>{"a.txt:1:" + std::string(40, 'a') + "!"});
}

// Lookbehinds of any length and back references that ECMAScript reads from right to left or
// after emptying a repeated group are answered as ECMAScript answers them, within the same
// budget as every other pattern.
TEST_F(Workspace, SearchAnswersPatternsOnlyEcmaScriptReadsSo) {
  dir.write("a.txt", "price $10.53\nabba\nab\nbab\n10.53\n" + std::string(60, 'a') + "!\n");
  EXPECT_EQ(search("(?<=\\$\\d+\\.)\\d+", {"a.txt"}).first, std::vector<std::string>{"a.txt:1:price $10.53"});
  EXPECT_EQ(search("^(?:(a)|b)*\\1$", {"a.txt"}).first, (std::vector<std::string>{"a.txt:3:ab", "a.txt:4:bab", "a.txt:7:"}));
  EXPECT_EQ(search("(.)(?<=(\\1\\1))", {"a.txt"}).first, (std::vector<std::string>{"a.txt:2:abba", "a.txt:6:" + std::string(60, 'a') + "!"}));
  EXPECT_EQ(error("veltane.workspace.search", params({{"pattern", "(?<=a+)*b"}, {"files", json::Array{"a.txt"}}})),
            "quantifier does not follow a repeatable item at offset 7");
  EXPECT_EQ(error("veltane.workspace.search", params({{"pattern", "^(?:(a)|a)*\\1$"}, {"files", json::Array{"a.txt"}}})),
            "match limit exceeded");
}

TEST_F(Workspace, DiscoverGitTrackedAndUntrackedButNotIgnored) {
  dir.write("src/a.txt", "a");
  dir.write("node_modules/pkg/index.js", "tracked although the walk would skip it");
  dir.write(".gitignore", "*.log\n");
  if (!git(dir.path(), {"init", "-q"})) GTEST_SKIP() << "git cannot be started here";
  git(dir.path(), {"add", "-A"});
  dir.write("untracked.txt", "u");
  dir.write("debug.log", "ignored");
  EXPECT_EQ(as_set(discover()),
            (std::set<std::string>{".gitignore", "src/a.txt", "node_modules/pkg/index.js", "untracked.txt"}));
  EXPECT_EQ(discover({{"path", "src"}}), std::vector<std::string>{"src/a.txt"});
  EXPECT_EQ(discover({{"path", "missing/dir"}}), std::vector<std::string>{});
  EXPECT_EQ(discover({{"path", "debug.log"}}), std::vector<std::string>{"debug.log"});
}

TEST_F(Workspace, DiscoverWalksWithoutGitSkippingIgnoredNames) {
  dir.write("top.txt", "t");
  dir.write("src/main.c", "m");
  dir.write("src/node_modules/x.js", "skipped");
  dir.write("build/out.o", "skipped");
  // Not beside "dist": on Windows the two names would be one directory.
  dir.write("Dist/kept.txt", "letter case differs");
  dir.write(".cache/c", "skipped");
  EXPECT_EQ(as_set(discover()), (std::set<std::string>{"top.txt", "src/main.c", "Dist/kept.txt"}));
}

TEST_F(Workspace, DiscoverWalksPastLinks) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  dir.write("top.txt", "t");
  outside.write("dir/inner.txt", "i");
  outside.write("secret.txt", "s");
  fs::create_directory_symlink(outside.path("dir"), dir.path("linkdir"));
  fs::create_symlink(outside.path("secret.txt"), dir.path("link.txt"));
  EXPECT_EQ(discover(), std::vector<std::string>{"top.txt"});
  // Discovering through a link to a directory outside every root is refused.
  EXPECT_EQ(error("veltane.workspace.discover", params({{"path", "linkdir"}})),
            "Path escapes allowed roots through a symbolic link: " + dir.path("linkdir"));
}

TEST_F(Workspace, DiscoverOutsideTheWorkingDirectoryShowsFullPaths) {
  dir.write("work/w.txt", "w");
  dir.write("other/deep/o.txt", "o");
  EXPECT_EQ(discover({{"cwd", dir.path("work")}, {"path", "../other"}}),
            std::vector<std::string>{shown(dir.path("other/deep/o.txt"))});
}

}  // namespace
}  // namespace veltane::e2e
