// Each loader against the hostile files every platform can make: a file one byte larger than its
// format's bound (sparse, so the test stays cheap) is refused with the bound named, before any
// of it is read; a directory still gives the system's error, as it always did.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "guarded_loaders_test.hpp"
#include "system_text.hpp"

namespace veltane::testing {
namespace {

namespace fs = std::filesystem;

TEST(GuardedLoaders, AFileLargerThanItsFormatAllowsIsRefusedWithItsBound) {
  for (const GuardedLoader& loader : guarded_loaders()) {
    SCOPED_TRACE(loader.name);
    TempTree tree;
    loader.prepare(tree);
    const std::string path = loaded_path(tree, loader.file);
    tree.write(loader.file, "{}");
    fs::resize_file(path, loader.limit + 1);
    EXPECT_EQ(loader.load(tree),
              loader.prefix(path) + path + " is larger than the limit of " + std::to_string(loader.limit) + " bytes");
    // At the bound itself the file is read (and then refused for what it holds, not its size).
    fs::resize_file(path, loader.limit);
    EXPECT_EQ(loader.load(tree).find("is larger than the limit"), std::string::npos) << loader.load(tree);
  }
}

TEST(GuardedLoaders, ADirectoryInTheFilesPlaceIsTheSystemsErrorAsBefore) {
  for (const GuardedLoader& loader : guarded_loaders()) {
    SCOPED_TRACE(loader.name);
    TempTree tree;
    loader.prepare(tree);
    tree.mkdir(loader.file);
    const std::string path = loaded_path(tree, loader.file);
    EXPECT_EQ(loader.load(tree), loader.prefix(path) + os_error_text(21, 5));
  }
}

}  // namespace
}  // namespace veltane::testing
