/*
 * Checks display_path_under_root against a table of path and root pairs, for paths below, equal to
 * and outside the root.
 */
#include "norvane/veltane_workspace/display_path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltane::workspace {
namespace {

TEST(DisplayPath, RelativeToTheRootWithSlashes) {
  struct Case {
    const char* path;
    const char* root;
    std::string expected;
  };
  // "/w/./a" leaves "./a" after the text prefix, which is refused there, so the component walk
  // yields "a".
  const Case cases[] = {
      {"/w/src/a.txt", "/w", "src/a.txt"},
      {"/w", "/w", ""},
      {"/w/", "/w", ""},
      {"/w//a", "/w", "a"},
      {"/w/./a", "/w", "a"},
      {"/w/src/a.txt", "/w/", "src/a.txt"},
      {"/x/y", "/", "x/y"},
      {"/", "/", ""},
      {"/workshop/x", "/w", "/workshop/x"},  // components, not text prefixes
      {"/wx", "/w", "/wx"},
      {"/other/a", "/w", "/other/a"},
      {"/w/a\\b", "/w", "a/b"},
      {"/w/\xff.txt", "/w", "\xEF\xBF\xBD.txt"},
  };
  // EXPECT_EQ lets later rows run after a mismatch; the streamed path and root identify the
  // failing one.
  for (const auto& c : cases) EXPECT_EQ(display_path_under_root(c.path, c.root), c.expected) << c.path << " " << c.root;
}

}  // namespace
}  // namespace veltane::workspace
