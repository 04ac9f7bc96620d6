// The errno translation: codes, kinds and the system's messages.
#include <cerrno>

#include <gtest/gtest.h>

#include "support/os/error.hpp"

namespace veltane::os {
namespace {

TEST(FailurePosix, SystemErrorsShowErrnoAndItsMessage) {
  EXPECT_EQ(Failure::system(Error::from_code(ENOENT)).debug_text(),
            R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
  EXPECT_EQ(Failure::system(Error::from_code(EACCES)).debug_text(),
            R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");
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
