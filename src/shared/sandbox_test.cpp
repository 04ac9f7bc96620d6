/*
 * Runs the path resolvers against a real temporary tree and compares each result in full, whether
 * path or error text. The base fixture lays out the allowed root t/w beside a sibling and an
 * outside directory; the link fixture adds symbolic links on top, so that tests needing none do
 * not depend on link support. The tests move from the purely lexical check to the canonical one,
 * then to the read and write resolvers, mostly as tables with t/w as both working directory and
 * root. The write tests also compare snapshots of the tree taken before and after.
 */
#include "shared/sandbox.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/os/path.hpp"
#include "system_text.hpp"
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
    // The default root list. Tests about relative, missing or linked roots pass a list of their
    // own.
    roots = {t.path("w")};
  }

  // The full path of `relative` below the tree, with this platform's separators, as the
  // resolvers return it.
  std::string at(std::string_view relative) const { return os::path::normalize_path_lexically(t.path(relative)); }
  std::string escape(const std::string& p) const { return "Path escapes allowed roots through a symbolic link: " + p; }

  // GoogleTest builds a new fixture object for each test, so no test sees files or links left by
  // another.
  TempTree t;
  std::vector<std::string> roots;
};

// Links inside and outside the root, dangling and looping ones.
class SandboxLinkTest : public SandboxTest {
 protected:
  void SetUp() override {
    VELTANE_SKIP_WITHOUT_SYMLINKS();
    SandboxTest::SetUp();
    t.link("w/to-outside-dir", t.path("outside"));
    t.link("w/to-outside-file", t.path("outside/secret.txt"));
    // A relative target is read from the link's own directory, so this one leads to t/w/a.txt.
    t.link("w/to-inside-file", "a.txt");
    // Two hops: chain-1 leads to chain-2, which leads outside. Looking at the first target alone
    // would find a name still inside t/w.
    t.link("w/chain-1", "chain-2");
    t.link("w/chain-2", t.path("outside/secret.txt"));
    t.link("w/dangling", t.path("outside/missing"));
    // Points at itself, so following it never reaches a file.
    t.link("w/loop", "loop");
    t.link("outside/back-in", t.path("w/a.txt"));
    t.link("root-link", t.path("w"));
  }
};

// The text of t/wx/secret.txt begins with that of t/w, so a plain string prefix test would accept
// it; the comparison has to stop at a separator. The root itself counts as inside.
TEST_F(SandboxTest, LexicalCheckComparesWholeComponents) {
  const struct {
    std::string path;
    std::string cwd;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"a.txt", t.path("w"), at("w/a.txt")},
      {t.path("w"), "/", at("w")},
      {"sub//b.txt/", t.path("w"), at("w/sub/b.txt")},
      {t.path("wx/secret.txt"), "/", std::unexpected("Path is outside allowed roots: " + at("wx/secret.txt"))},
      {"../outside/secret.txt", t.path("w"),
       std::unexpected("Path is outside allowed roots: " + at("outside/secret.txt"))},
      // Purely lexical: a link is not followed (none need exist), and ".." applies to the text.
      {"to-outside-dir/secret.txt", t.path("w"), at("w/to-outside-dir/secret.txt")},
      {"to-outside-dir/../a.txt", t.path("w"), at("w/a.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Compares the whole expected object, so the exact wording of a refusal is checked as well as
    // the fact of it.
    EXPECT_EQ(resolve_within_allowed_roots(c.path, c.cwd, roots), c.expected);
  }
  // A relative root is read against the request's cwd in the lexical check.
  EXPECT_EQ(resolve_within_allowed_roots("w/a.txt", t.root(), {"w"}), at("w/a.txt"));
}

TEST_F(SandboxTest, CanonicalCheckSkipsMissingRootsAndReadsRelativeRootsAgainstTheProcess) {
  const std::string candidate = at("w/a.txt");
  EXPECT_EQ(ensure_canonical_within_roots("shown", candidate, {t.path("missing"), t.path("w")}), candidate);
  // With its only root skipped, the list allows nothing: an unusable root leads to refusal, not to
  // an unchecked pass. The message carries the display text, not the candidate.
  EXPECT_EQ(ensure_canonical_within_roots("shown", candidate, {t.path("missing")}), std::unexpected(escape("shown")));
  EXPECT_EQ(ensure_canonical_within_roots("shown", at("wx/secret.txt"), roots), std::unexpected(escape("shown")));

  // From here on the process's directory is t/outside, which differs from every request cwd used
  // below, so the two can be told apart.
  const testing::CurrentDirectory in_outside(t.path("outside"));
  const std::string relative = os::path::join("..", "w");
  EXPECT_EQ(ensure_canonical_within_roots("shown", candidate, {relative}), candidate);
  // "../w" names t/w from t/outside and from t/w alike; the check after this one, with root "w",
  // is what separates the two readings.
  EXPECT_EQ(resolve_existing_path_safely("a.txt", t.path("w"), {relative}), candidate);
  // Read against the request's cwd, "w" would be t/w; against the process it is t/outside/w.
  EXPECT_EQ(resolve_existing_path_safely("w/a.txt", t.root(), {"w"}), std::unexpected(escape(candidate)));
}

// The candidate's text does not start with t/root-link. It matches because the root is
// canonicalised first, which turns it into t/w.
TEST_F(SandboxLinkTest, ARootThatIsALinkCoversWhatItsTargetHolds) {
  EXPECT_EQ(ensure_canonical_within_roots("shown", at("w/a.txt"), {t.path("root-link")}), at("w/a.txt"));
}

// The two refusals name different things: a missing path is shown as passed, an escaping one as
// resolved. The explicit length 6 keeps the NUL inside the string; built from the bare literal it
// would end after "a".
TEST_F(SandboxTest, ExistingPathResolution) {
  const struct {
    std::string path;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"a.txt", at("w/a.txt")},
      {"sub", at("w/sub")},
      {".", at("w")},
      {"sub///b.txt//", at("w/sub/b.txt")},
      {"missing.txt", std::unexpected("Path does not exist or cannot be resolved safely: missing.txt")},
      {std::string("a\0.txt", 6),
       std::unexpected("Path does not exist or cannot be resolved safely: " + std::string("a\0.txt", 6))},
      {"../wx/secret.txt", std::unexpected(escape(at("wx/secret.txt")))},
      {"../outside/secret.txt", std::unexpected(escape(at("outside/secret.txt")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_existing_path_safely(c.path, t.path("w"), roots), c.expected);
  }
}

// Dangling and looping links fail while being canonicalised, before any root comparison, hence the
// "does not exist" text. Escape messages name the link as requested, not the outside target it
// leads to.
TEST_F(SandboxLinkTest, ExistingPathResolutionThroughLinks) {
  const struct {
    std::string path;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"to-inside-file", at("w/a.txt")},
      {t.path("root-link/a.txt"), at("w/a.txt")},
      // No lexical check comes first: a path outside that leads inside is accepted.
      {t.path("outside/back-in"), at("w/a.txt")},
      {"dangling", std::unexpected("Path does not exist or cannot be resolved safely: dangling")},
      {"loop", std::unexpected("Path does not exist or cannot be resolved safely: loop")},
      {"to-outside-file", std::unexpected(escape(at("w/to-outside-file")))},
      {"to-outside-dir", std::unexpected(escape(at("w/to-outside-dir")))},
      {"to-outside-dir/secret.txt", std::unexpected(escape(at("w/to-outside-dir/secret.txt")))},
      {"chain-1", std::unexpected(escape(at("w/chain-1")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_existing_path_safely(c.path, t.path("w"), roots), c.expected);
  }
  // A root given through a link accepts paths written either way.
  EXPECT_EQ(resolve_existing_path_safely("a.txt", t.path("root-link"), {t.path("root-link")}), at("w/a.txt"));
}

TEST_F(SandboxTest, WritePathResolution) {
  const auto snapshot = t.snapshot();
  // Unlike the read resolver, the write resolver shows the resolved path here, so the expected
  // text goes through at(), again with an explicit length to keep the NUL.
  const std::string unsafe_nul = "Path cannot be resolved safely: " + at(std::string("w/a\0.txt", 8));
  const struct {
    std::string path;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"a.txt", at("w/a.txt")},
      {"new.txt", at("w/new.txt")},
      {"x/y/new.txt", at("w/x/y/new.txt")},
      {"sub/New.TXT", at("w/sub/New.TXT")},
      // Below a file: the missing part is composed; creating it fails later, in the writer.
      {"a.txt/x", at("w/a.txt/x")},
      {std::string("a\0.txt", 6), std::unexpected(unsafe_nul)},
      {"../wx/new.txt", std::unexpected(escape(at("wx/new.txt")))},
      {"../outside/new.txt", std::unexpected(escape(at("outside/new.txt")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_path_for_write_safely(c.path, t.path("w"), roots), c.expected);
  }
  // Resolving x/y/new.txt must not create x or y; the refused requests must leave the tree alone
  // too.
  EXPECT_EQ(t.snapshot(), snapshot);

  auto target = resolve_write_target("x/y/new.txt", t.path("w"), roots);
  // Stops the test on failure, since the lines below dereference the result.
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->existing_ancestor, at("w"));
  // Only t/w exists on the way to x/y/new.txt, so three names remain, in the order in which a
  // writer has to create them.
  EXPECT_EQ(target->missing_names, (std::vector<std::string>{"x", "y", "new.txt"}));
  EXPECT_EQ(target->resolved, at("w/x/y/new.txt"));
}

// A dangling link is refused even as the last name, because creating a file through it could
// create t/outside/missing. Below it the message still names the link, whereas below a loop it
// names the whole resolved path.
TEST_F(SandboxLinkTest, WritePathResolutionThroughLinks) {
  const auto snapshot = t.snapshot();
  const struct {
    std::string path;
    std::expected<std::string, std::string> expected;
  } cases[] = {
      {"to-inside-file", at("w/a.txt")},
      {t.path("root-link/x/new.txt"), at("w/x/new.txt")},
      {"dangling", std::unexpected("Unresolvable symbolic link in path: " + at("w/dangling"))},
      {"dangling/x/new.txt", std::unexpected("Unresolvable symbolic link in path: " + at("w/dangling"))},
      {"loop", std::unexpected("Unresolvable symbolic link in path: " + at("w/loop"))},
      {"loop/new.txt", std::unexpected("Path cannot be resolved safely: " + at("w/loop/new.txt"))},
      {"to-outside-dir/new.txt", std::unexpected(escape(at("w/to-outside-dir/new.txt")))},
      {"to-outside-dir/x/new.txt", std::unexpected(escape(at("w/to-outside-dir/x/new.txt")))},
      {"to-outside-file", std::unexpected(escape(at("w/to-outside-file")))},
      {"chain-1", std::unexpected(escape(at("w/chain-1")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_path_for_write_safely(c.path, t.path("w"), roots), c.expected);
  }
  EXPECT_EQ(t.snapshot(), snapshot);
}

}  // namespace
}  // namespace veltane::shared
