#include "pellick/runner.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "temp_tree.hpp"

namespace veltane::pellick {
namespace {

using testing::TempTree;

// The error path's one way to a state file: only an input that is a JSON object holding
// `stateFile` as a string names one.
TEST(PellickRecoverStateFile, OnlyAnObjectWithAStringStateFileNamesOne) {
  struct Case {
    const char* input;
    std::optional<std::string> state_file;
  };
  const Case cases[] = {
      {R"({"stateFile": "/jobs/j/state.json"})", "/jobs/j/state.json"},
      {R"({"cwd": 3, "stateFile": "s.json", "arguments": "not checked here"})", "s.json"},
      {R"({"stateFile": 7})", std::nullopt},
      {R"({"stateFile": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["stateFile"])", std::nullopt},
      {R"({"stateFile": "s.json")", std::nullopt},
      {"{\"stateFile\": \"\xff\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    TempTree tree;
    tree.write("job/runner-input.json", c.input);
    EXPECT_EQ(recover_state_file_path(tree.path("job/runner-input.json")), c.state_file) << c.input;
  }
  TempTree tree;
  EXPECT_EQ(recover_state_file_path(tree.path("job/runner-input.json")), std::nullopt);
}

}  // namespace
}  // namespace veltane::pellick
