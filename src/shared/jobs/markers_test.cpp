/*
 * Runs the timeout marker code against a temporary directory: where the marker lies, what a first
 * write holds, that a second write leaves an existing marker alone, and that a missing job
 * directory gives a not-found error.
 */
#include "shared/jobs/markers.hpp"

#include <gtest/gtest.h>

#include <string>

#include "expected.hpp"
#include "shared/jobs/timestamps.hpp"
#include "support/os/path.hpp"
#include "temp_tree.hpp"

namespace veltane::jobs {
namespace {

using testing::TempTree;

TEST(TimeoutMarker, IsCreatedOnceBesideTheStateFile) {
  TempTree tree;
  tree.mkdir("job");
  const std::string state_file = tree.path("job/state.json");
  const std::string separator(os::path::separator());
  EXPECT_EQ(timeout_marker_path(state_file), tree.path("job") + separator + "timeout-requested");
  EXPECT_EQ(timeout_marker_path("state.json"), "." + separator + "timeout-requested");

  ASSERT_OK(write_timeout_marker(state_file));
  const std::string first = tree.read("job/timeout-requested");
  // A timestamp of 24 characters and the line feed make 25.
  ASSERT_EQ(first.size(), 25U);
  EXPECT_TRUE(first.ends_with("Z\n"));
  EXPECT_TRUE(rfc3339_age_millis(first.substr(0, 24)).has_value());

  // A text that is no timestamp shows that the second call succeeds without writing; two
  // timestamps could be equal by chance.
  tree.write("job/timeout-requested", "the first marker\n");
  ASSERT_OK(write_timeout_marker(state_file));
  EXPECT_EQ(tree.read("job/timeout-requested"), "the first marker\n");

  auto missing = write_timeout_marker(tree.path("gone/state.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
}

}  // namespace
}  // namespace veltane::jobs
