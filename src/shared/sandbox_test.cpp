/*
 * Checks the path rules against real files and links in a temporary tree that is set up again for
 * each test. The table tests run a path through one resolver and compare the whole result, so the
 * exact failure text is pinned along with the accepted path. Lexical, existing-path and write
 * resolution get much the same inputs, which shows where they differ: a link out of the root
 * passes the lexical check and fails the other two. Canonical results are compared with paths
 * built from the tree, so the tree's own root must be free of links.
 */
#include "shared/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

using veltane::testing::TempTree;

// t/w is the allowed root; t/wx shares its prefix; t/outside is beyond every root.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("w/a.txt", "alpha");
    t.write("w/sub/b.txt", "beta");
    t.write("wx/secret.txt", "OUTSIDE");
    t.write("outside/secret.txt", "OUTSIDE");
    t.link("w/to-outside-dir", t.path("outside"));
    t.link("w/to-outside-file", t.path("outside/secret.txt"));
    // A relative target is read from the link's own directory, so this one leads to `w/a.txt`.
    t.link("w/to-inside-file", "a.txt");
    // Two hops are needed to leave the root: `chain-1` leads to `chain-2`, which leads to the file
    // outside.
    t.link("w/chain-1", "chain-2");
    t.link("w/chain-2", t.path("outside/secret.txt"));
    t.link("w/dangling", t.path("outside/missing"));
    // Points at itself: the link entry can be looked up, but following it never reaches a file.
    t.link("w/loop", "loop");
    t.link("outside/back-in", t.path("w/a.txt"));
    t.link("root-link", t.path("w"));
    roots = {t.path("w")};
  }

  // `p` is the path the message shows: the lexically resolved one, not the place the link leads
  // to.
  std::string escape(const std::string& p) const { return "Path escapes allowed roots through a symbolic link: " + p; }

  TempTree t;
  std::vector<std::string> roots;
};

TEST_F(SandboxTest, LexicalCheckComparesWholeComponents) {
  const struct {
    std::string path;
    std::string cwd;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"a.txt", t.path("w"), t.path("w/a.txt")},
      {t.path("w"), "/", t.path("w")},
      {"sub//b.txt/", t.path("w"), t.path("w/sub/b.txt")},
      {t.path("wx/secret.txt"), "/", std::unexpected("Path is outside allowed roots: " + t.path("wx/secret.txt"))},
      {"../outside/secret.txt", t.path("w"),
       std::unexpected("Path is outside allowed roots: " + t.path("outside/secret.txt"))},
      // Purely lexical: a link is not followed, and ".." applies to the text.
      {"to-outside-dir/secret.txt", t.path("w"), t.path("w/to-outside-dir/secret.txt")},
      {"to-outside-dir/../a.txt", t.path("w"), t.path("w/a.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Roots are absolute here, so `cwd` affects just the relative paths in the table.
    EXPECT_EQ(resolve_within_allowed_roots(c.path, c.cwd, roots), c.expected);
  }
  // A relative root is read against the request's cwd in the lexical check.
  EXPECT_EQ(resolve_within_allowed_roots("w/a.txt", t.root(), {"w"}), t.path("w/a.txt"));
}

TEST_F(SandboxTest, CanonicalCheckSkipsMissingRootsAndReadsRelativeRootsAgainstTheProcess) {
  const std::string candidate = t.path("w/a.txt");
  // The missing root comes first, so this passes only if the loop goes on to the next root after a
  // failed canonicalisation.
  EXPECT_EQ(ensure_canonical_within_roots("shown", candidate, {t.path("missing"), t.path("w")}), candidate);
  EXPECT_EQ(ensure_canonical_within_roots("shown", candidate, {t.path("missing")}), std::unexpected(escape("shown")));
  // A root that is a link covers what its target holds.
  EXPECT_EQ(ensure_canonical_within_roots("shown", candidate, {t.path("root-link")}), candidate);
  // `t/w` is a prefix of `t/wx` as text but not by components, so the file must be refused.
  EXPECT_EQ(ensure_canonical_within_roots("shown", t.path("wx/secret.txt"), roots), std::unexpected(escape("shown")));

  const std::string relative = std::filesystem::relative(t.path("w"), std::filesystem::current_path()).string();
  // These two guards make sure the root really is relative; with an absolute one the checks below
  // would pass without testing how relative roots are read.
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');
  EXPECT_EQ(ensure_canonical_within_roots("shown", candidate, {relative}), candidate);
  // The request's `cwd` is `t/w`, so a root read against it instead of the process's directory
  // would name another place and the path would be refused.
  EXPECT_EQ(resolve_existing_path_safely("a.txt", t.path("w"), {relative}), candidate);
  // Read against the request's cwd, "w" would be t/w; against the process it is not.
  if (!std::filesystem::exists("w")) {
    // The file exists, but its root is skipped as missing, so the refusal uses the escape text
    // although no link is involved.
    EXPECT_EQ(resolve_existing_path_safely("w/a.txt", t.root(), {"w"}), std::unexpected(escape(candidate)));
  }
}

TEST_F(SandboxTest, ExistingPathResolution) {
  const struct {
    std::string path;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"a.txt", t.path("w/a.txt")},
      {"sub", t.path("w/sub")},
      {".", t.path("w")},
      {"sub///b.txt//", t.path("w/sub/b.txt")},
      {"to-inside-file", t.path("w/a.txt")},
      {t.path("root-link/a.txt"), t.path("w/a.txt")},
      // No lexical check comes first: a path outside that leads inside is accepted.
      {t.path("outside/back-in"), t.path("w/a.txt")},
      {"missing.txt", std::unexpected("Path does not exist or cannot be resolved safely: missing.txt")},
      {"dangling", std::unexpected("Path does not exist or cannot be resolved safely: dangling")},
      {"loop", std::unexpected("Path does not exist or cannot be resolved safely: loop")},
      {std::string("a\0.txt", 6),
       std::unexpected("Path does not exist or cannot be resolved safely: " + std::string("a\0.txt", 6))},
      {"../wx/secret.txt", std::unexpected(escape(t.path("wx/secret.txt")))},
      {"../outside/secret.txt", std::unexpected(escape(t.path("outside/secret.txt")))},
      {"to-outside-file", std::unexpected(escape(t.path("w/to-outside-file")))},
      {"to-outside-dir", std::unexpected(escape(t.path("w/to-outside-dir")))},
      {"to-outside-dir/secret.txt", std::unexpected(escape(t.path("w/to-outside-dir/secret.txt")))},
      {"chain-1", std::unexpected(escape(t.path("w/chain-1")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The not-found text repeats the path as passed, while the escape text shows it joined to
    // `t/w`, hence the two styles of expected message.
    EXPECT_EQ(resolve_existing_path_safely(c.path, t.path("w"), roots), c.expected);
  }
  // A root given through a link accepts paths written either way.
  EXPECT_EQ(resolve_existing_path_safely("a.txt", t.path("root-link"), {t.path("root-link")}), t.path("w/a.txt"));
}

TEST_F(SandboxTest, WritePathResolution) {
  // Taken before the first resolution and compared after the last, to show that working out a
  // write path leaves the tree as it was.
  const auto snapshot = t.snapshot();
  // The length 8 keeps the NUL and what follows it; without it the string would stop after `w/a`.
  const std::string unsafe_nul = "Path cannot be resolved safely: " + t.path(std::string("w/a\0.txt", 8));
  // The link cases differ by where the climb stops. For `dangling/x/new.txt` two names are
  // missing, then the link itself is found and cannot be followed, so the message names the link.
  // For `loop/new.txt` the first lookup already has to pass through the loop and fails with
  // something other than not found, so the message names the whole path.
  const struct {
    std::string path;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"a.txt", t.path("w/a.txt")},
      {"new.txt", t.path("w/new.txt")},
      {"x/y/new.txt", t.path("w/x/y/new.txt")},
      {"sub/New.TXT", t.path("w/sub/New.TXT")},
      {"to-inside-file", t.path("w/a.txt")},
      {t.path("root-link/x/new.txt"), t.path("w/x/new.txt")},
      // Below a file: the missing part is composed; creating it fails later, in the writer.
      {"a.txt/x", t.path("w/a.txt/x")},
      {"dangling", std::unexpected("Unresolvable symbolic link in path: " + t.path("w/dangling"))},
      {"dangling/x/new.txt", std::unexpected("Unresolvable symbolic link in path: " + t.path("w/dangling"))},
      {"loop", std::unexpected("Unresolvable symbolic link in path: " + t.path("w/loop"))},
      {"loop/new.txt", std::unexpected("Path cannot be resolved safely: " + t.path("w/loop/new.txt"))},
      {std::string("a\0.txt", 6), std::unexpected(unsafe_nul)},
      {"to-outside-dir/new.txt", std::unexpected(escape(t.path("w/to-outside-dir/new.txt")))},
      {"to-outside-dir/x/new.txt", std::unexpected(escape(t.path("w/to-outside-dir/x/new.txt")))},
      {"to-outside-file", std::unexpected(escape(t.path("w/to-outside-file")))},
      {"chain-1", std::unexpected(escape(t.path("w/chain-1")))},
      {"../wx/new.txt", std::unexpected(escape(t.path("wx/new.txt")))},
      {"../outside/new.txt", std::unexpected(escape(t.path("outside/new.txt")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_path_for_write_safely(c.path, t.path("w"), roots), c.expected);
  }
  EXPECT_EQ(t.snapshot(), snapshot);

  // The climb drops `new.txt`, `y` and `x` before it meets `t/w`, so the three names must come
  // back outermost first, ready for a writer to create in that order.
  auto target = resolve_write_target("x/y/new.txt", t.path("w"), roots);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->existing_ancestor, t.path("w"));
  EXPECT_EQ(target->missing_names, (std::vector<std::string>{"x", "y", "new.txt"}));
  EXPECT_EQ(target->resolved, t.path("w/x/y/new.txt"));
}

}  // namespace
}  // namespace veltane::shared
