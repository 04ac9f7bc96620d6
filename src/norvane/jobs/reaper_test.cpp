#include "norvane/jobs/reaper.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace veltane::jobs {
namespace {

// A state file may name any number; one that cannot name a child's group is refused by the
// platform layer, and that refusal ends nothing and is no error, as taskkill's status is not.
TEST(TerminateProcessTree, AnIdThatNamesNoGroupIsNoError) {
  for (const std::uint32_t id : {0U, 4294967295U, 2147483648U}) {
    EXPECT_TRUE(terminate_process_tree(id, false)) << id;
    EXPECT_TRUE(terminate_process_tree(id, true)) << id;
  }
}

}  // namespace
}  // namespace veltane::jobs
