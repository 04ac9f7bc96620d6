/*
 * Checks on real files that create_private_exclusive gives mode 0600 under three umasks, refuses a
 * path that already exists, and refuses a dangling link without creating the file it points to.
 */
#include "support/os/durable.hpp"

#include <sys/stat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_tree.hpp"

namespace veltane::os {
namespace {

// Owner-only whatever the umask: another user may never read a state file's new content.
TEST(CreatePrivateExclusive, IsOwnerOnlyUnderAnyUmaskAndNeverFollowsALink) {
  testing::TempTree tree;
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    // The umask belongs to the whole process, so it is put back right after the call, before a
    // failing assertion can leave the test.
    const mode_t previous = ::umask(mask);
    const std::string path = tree.path("f" + std::to_string(mask));
    auto file = create_private_exclusive(path);
    ::umask(previous);
    ASSERT_TRUE(file) << file.error().display();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(create_private_exclusive(path).error().kind, ErrorKind::AlreadyExists);
  }
  tree.link("dangling", tree.path("target"));
  EXPECT_EQ(create_private_exclusive(tree.path("dangling")).error().kind, ErrorKind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(tree.path("target")));
}

}  // namespace
}  // namespace veltane::os
