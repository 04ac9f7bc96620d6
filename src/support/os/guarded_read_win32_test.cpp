#include "support/os/guarded_read.hpp"

#include <gtest/gtest.h>

namespace veltane::os {
namespace {

TEST(GuardedReadWin32, ADeviceIsNotARegularFile) {
  // The null device opens at once and is never read.
  for (FinalLink link : {FinalLink::Follow, FinalLink::Refuse}) {
    auto bytes = read_guarded("NUL", 1024, link);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().kind, GuardedReadError::Kind::NotRegular);
    EXPECT_EQ(bytes.error().display(), "NUL is not a regular file");
  }
}

}  // namespace
}  // namespace veltane::os
