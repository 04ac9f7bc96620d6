// Files norvane and pellick load, replaced by files larger than their formats allow: each
// request is answered at once with the loader's message naming the bound, later requests are
// answered as ever, and the runner ends on its error path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "guarded_files_support.hpp"
#include "pellick_harness.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
namespace fs = std::filesystem;

// The bounds of the formats, as norvane names them.
std::uint64_t bound_of(const std::string& file) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (file.ends_with("job.json")) return 16 * kMiB;
  if (file.ends_with("capability-provider-registry.json")) return 64 * kMiB;
  return 4 * kMiB;
}

TEST(GuardedFiles, AFileLargerThanItsFormatAllowsIsRefusedAndLaterRequestsAreAnswered) {
  TempTree tree;
  lay_out_jobs(tree);
  for (const LoadedFile& loaded : loaded_files()) {
    // Sparse: the size is the system's answer, not bytes written.
    fs::resize_file(tree.write("state/" + loaded.file, "{}"), bound_of(loaded.file) + 1);
  }
  Norvane n({.args = {"--state-dir", tree.path("state")}});
  expect_each_refused(n, tree, [](const std::string& path) {
    return path + " is larger than the limit of " + std::to_string(bound_of(path)) + " bytes";
  });
  EXPECT_EQ(n.wait(), 0);
}

TEST_F(Pellick, ARunnerInputLargerThanItsBoundEndsOnTheErrorPath) {
  const std::string input = dir.write("runner-input.json", "{}");
  fs::resize_file(input, 16 * 1024 * 1024 + 1);
  JsonLinesProgram p(pellick_path(), options({input}));
  const Ended r = finish(p);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, input + " is larger than the limit of 16777216 bytes\n");
}

}  // namespace
}  // namespace veltane::e2e
