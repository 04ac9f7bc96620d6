#include "shared/discover.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

using veltane::testing::TempTree;

void git(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", dir});
  auto run = os::run_captured("git", args);
  // A fatal assertion leaves only this helper, not its caller, but it does keep the next line from
  // reading a run that never started.
  ASSERT_TRUE(run) << run.error().display();
  ASSERT_EQ(run->exit_code, 0) << run->err;
}

// Paths relative to `base` (which they all lie under), in their order, with "/" between names.
std::vector<std::string> relative(const std::vector<std::string>& paths, const std::string& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    EXPECT_EQ(p.rfind(base + std::string(os::path::separator()), 0), 0u) << p;
    std::string name = p.substr(base.size() + 1);
    if (veltane::testing::kWindows) std::replace(name.begin(), name.end(), '\\', '/');
    out.push_back(std::move(name));
  }
  return out;
}

// The full path of `relative` below `tree`, with this platform's separators.
std::string at(const TempTree& tree, std::string_view relative) {
  return os::path::normalize_path_lexically(tree.path(relative));
}

// Duplicates vanish here, so a test that cares about them also needs a size or vector comparison.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A git working tree with tracked, untracked and ignored files, including a tracked file
// under a directory that the walk would skip and a sibling whose name extends "src".
class GitTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!os::run_captured("git", {"--version"})) GTEST_SKIP() << "git cannot be run here";
    tree.write("a.txt", "a");
    tree.write("src/b.txt", "b");
    tree.write("src/deep/c.txt", "c");
    tree.write("srcx/d.txt", "d");
    tree.write("node_modules/pkg/index.js", "x");
    tree.write("build/out.txt", "o");
    tree.write(".gitignore", "ignored.txt\nignored-dir/\n");
    git(tree.root(), {"init", "-q"});
    git(tree.root(), {"add", "-A"});
    tree.write("untracked.txt", "u");
    tree.write("src/new.txt", "n");
    tree.write("ignored.txt", "i");
    tree.write("ignored-dir/e.txt", "e");
  }

  // git's own listing, for the order.
  std::vector<std::string> git_order() {
    // The listing options must match those in discovery, or the order comparison loses its
    // meaning.
    auto run = os::run_captured("git", {"-C", tree.root(), "ls-files", "-z", "--cached", "--others", "--exclude-standard"});
    std::vector<std::string> names;
    // The view points into the output held by `run`, which therefore has to outlive the loop.
    std::string_view rest = run ? std::string_view(run->out) : std::string_view();
    while (!rest.empty()) {
      const std::size_t nul = rest.find('\0');
      names.emplace_back(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    return names;
  }

  TempTree tree;
};

TEST_F(GitTree, AConfiguredFileSystemMonitorIsNeverStarted) {
  // The caller owns the work tree and can write its .git/config.
  const std::string marker = tree.path("monitor-ran");
  // The command would leave the marker behind and then fail, so the marker's absence shows that
  // git did not start it. The inner quotes keep a path with spaces in one shell word.
  git(tree.root(), {"config", "core.fsmonitor", "touch '" + marker + "'; false"});
  const auto files = relative(discover_workspace_files(tree.root(), tree.root()), tree.root());
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(as_set(files).count("untracked.txt"), 1u);
}

TEST_F(GitTree, ListsTrackedAndUntrackedButNotIgnoredFilesInGitsOrder) {
  const auto files = relative(discover_workspace_files(tree.root(), tree.root()), tree.root());
  // build/out.txt and node_modules/pkg/index.js prove that git's listing was used, since the walk
  // skips both directories.
  EXPECT_EQ(as_set(files), (std::set<std::string>{".gitignore", "a.txt", "build/out.txt", "node_modules/pkg/index.js",
                                                   "src/b.txt", "src/deep/c.txt", "src/new.txt", "srcx/d.txt",
                                                   "untracked.txt"}));
  // Also catches a name listed twice, which the set comparison above would hide.
  EXPECT_EQ(files, git_order());
}

TEST_F(GitTree, KeepsOnlyFilesUnderBothRootAndTarget) {
  struct Case {
    std::string root;
    std::string target;
    std::set<std::string> expected;  // relative to the tree
  };
  // With target "src", the name "srcx/d.txt" matches the prefix "src" but leaves "x/d.txt", which
  // does not begin with "/", so it is rejected. With root "src" and the whole tree as target, the
  // root does the narrowing instead. For "src/deep" and "srcx" git succeeds with an empty list,
  // which counts as an answer and so does not start the walk.
  const Case cases[] = {
      {"", "src", {"src/b.txt", "src/deep/c.txt", "src/new.txt"}},  // not srcx/
      {"src", "src", {"src/b.txt", "src/deep/c.txt", "src/new.txt"}},
      {"src", "", {"src/b.txt", "src/deep/c.txt", "src/new.txt"}},
      {"src", "src/deep", {"src/deep/c.txt"}},
      {"src/deep", "src/deep", {"src/deep/c.txt"}},
      {"src/deep", "srcx", {}},  // a target outside the root: nothing, and no walk either
      {"srcx", "src", {}},
      {"", "missing", {}},
  };
  for (const auto& c : cases) {
    const std::string root = c.root.empty() ? tree.root() : tree.path(c.root);
    const std::string target = c.target.empty() ? tree.root() : tree.path(c.target);
    // Names are taken relative to the tree, not to `root`, so the expected sets read alike in each
    // case.
    EXPECT_EQ(as_set(relative(discover_workspace_files(root, target), tree.root())), c.expected)
        << "root " << c.root << " target " << c.target;
  }
}

TEST_F(GitTree, AFileTargetIsListedAloneAndAMissingOneGivesNothing) {
  // A file target is returned before git is asked, so ignore rules do not apply to it.
  EXPECT_EQ(discover_workspace_files(tree.root(), tree.path("ignored.txt")),
            std::vector<std::string>{tree.path("ignored.txt")});
  EXPECT_TRUE(discover_workspace_files(tree.root(), tree.path("nothing/here")).empty());
}

// Outside any working tree: a directory named .git that is not a repository makes git fail,
// so the walk serves.
class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("top.txt", "t");
    tree.write(".git/config", "not a repository");
    tree.write("node_modules/pkg/index.js", "x");
    tree.write("src/node_modules/deep.js", "x");
    tree.write("src/main.c", "m");
    // The ignored names compare exactly; the names cased otherwise lie apart from the ignored
    // ones, which a file system that compares names without case would take for the same.
    tree.write("other/Build/kept.txt", "k");
    tree.write("other/NODE_MODULES/kept.js", "k");
    tree.write("build/skipped.txt", "s");
    tree.write("src/dist/skipped.js", "s");
    for (const char* name : {".hg", ".svn", ".next", ".turbo", ".cache", ".veltane"}) {
      tree.write(std::string(name) + "/skipped", "s");
    }
    tree.write("dist.txt", "a file named like an ignored directory");
  }

  std::vector<std::string> walked() { return relative(discover_workspace_files(tree.root(), tree.root()), tree.root()); }

  TempTree tree;
};

const std::set<std::string> kWalked{"top.txt", "src/main.c", "other/Build/kept.txt", "other/NODE_MODULES/kept.js",
                                    "dist.txt"};

TEST_F(Walk, SkipsIgnoredDirectoriesByExactName) {
  const auto files = walked();
  EXPECT_EQ(as_set(files), kWalked);
  EXPECT_EQ(files.size(), 5u);
}

TEST_F(Walk, NeverFollowsLinks) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  TempTree outside;
  outside.write("secret.txt", "s");
  outside.write("dir/inner.txt", "i");
  tree.link("link-to-file.txt", outside.path("secret.txt"));
  tree.link("link-to-dir", outside.path("dir"));
  tree.link("src/link-inside", tree.path("src/main.c"));
  const auto files = walked();
  EXPECT_EQ(as_set(files), kWalked);
  EXPECT_EQ(files.size(), 5u);
}

TEST_F(Walk, WalksTheTargetOnly) {
  EXPECT_EQ(discover_workspace_files(tree.root(), tree.path("src")), std::vector<std::string>{at(tree, "src/main.c")});
}

TEST_F(Walk, CollectAppendsAndPassesOverWhatIsNoDirectory) {
  std::vector<std::string> out{"kept"};
  collect_files_recursively(tree.path("missing"), out);
  collect_files_recursively(tree.path("top.txt"), out);  // not a directory
  EXPECT_EQ(out, std::vector<std::string>{"kept"});
  collect_files_recursively(at(tree, "other/Build"), out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", at(tree, "other/Build/kept.txt")}));
}

}  // namespace
}  // namespace veltane::shared
