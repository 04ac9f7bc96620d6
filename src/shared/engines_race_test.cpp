// The sandbox must hold while the file system changes under it: a directory inside the root is
// swapped for a link to the outside, over and over, while the engines work through it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "shared/engines.hpp"
#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

using veltane::testing::TempTree;
namespace fs = std::filesystem;

constexpr int kIterations = 3000;

class EnginesRace : public ::testing::Test {
 protected:
  void SetUp() override {
    t.write("w/inner/data.txt", "INSIDE TOKEN-A");
    t.mkdir("w/inner/deep");
    // The outside holds the same names, so a lapse would read, list, edit or create there.
    t.write("outside/data.txt", "OUTSIDE-SECRET TOKEN-A");
    t.write("outside/secret-marker", "OUTSIDE-SECRET");
    t.mkdir("outside/deep");
    t.link("w/staged-link", t.path("outside"));
    outside_before = outside();
  }

  std::map<std::string, std::string> outside() const {
    auto all = t.snapshot();
    std::erase_if(all, [&](const auto& kv) { return !kv.first.starts_with(t.path("outside")); });
    return all;
  }

  // Runs `step` kIterations times while another thread swaps w/inner between the directory
  // and the link to the outside; `step` returns true when it saw an outside byte.
  int leaks_while_swapping(const std::function<bool()>& step) {
    // Exchanging the two entries atomically keeps "inner" present at every moment, as a
    // directory or as the link, which is the sharpest form of the swap; where the file system
    // cannot exchange, a cycle of plain renames serves.
    const std::string inner = t.path("w/inner");
    const std::string staged = t.path("w/staged-link");
    const std::string parked = t.path("w/parked");
    const bool exchange = ::renameat2(0, inner.c_str(), 0, staged.c_str(), RENAME_EXCHANGE) == 0 &&
                          ::renameat2(0, inner.c_str(), 0, staged.c_str(), RENAME_EXCHANGE) == 0;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
      std::error_code ec;
      while (!stop.load(std::memory_order_relaxed)) {
        if (exchange) {
          ::renameat2(0, inner.c_str(), 0, staged.c_str(), RENAME_EXCHANGE);
          continue;
        }
        fs::rename(inner, parked, ec);
        fs::rename(staged, inner, ec);
        fs::rename(inner, staged, ec);
        fs::rename(parked, inner, ec);
      }
    });
    int leaks = 0;
    for (int i = 0; i < kIterations; ++i) leaks += step() ? 1 : 0;
    stop = true;
    swapper.join();
    return leaks;
  }

  TempTree t;
  std::map<std::string, std::string> outside_before;
  const std::vector<std::string> roots{t.path("w")};
  const std::string cwd = t.path("w");
};

TEST_F(EnginesRace, ReadNeverReturnsAnOutsideByte) {
  EXPECT_EQ(leaks_while_swapping([&] {
              auto r = read_workspace_file("inner/data.txt", cwd, roots, {}, {});
              return r && r->find("OUTSIDE") != std::string::npos;
            }),
            0);
  EXPECT_EQ(outside(), outside_before);
}

TEST_F(EnginesRace, ListNeverShowsAnOutsideEntry) {
  EXPECT_EQ(leaks_while_swapping([&] {
              auto l = list_workspace_directory("inner", cwd, roots);
              if (!l) return false;
              for (const DirectoryEntry& e : *l) {
                if (e.name == "secret-marker") return true;
              }
              return false;
            }),
            0);
  EXPECT_EQ(outside(), outside_before);
}

TEST_F(EnginesRace, EditNeverReadsOrChangesAnOutsideFile) {
  EXPECT_EQ(leaks_while_swapping([&] {
              auto e = edit_workspace_file("inner/data.txt", {{"TOKEN-A", "TOKEN-B"}}, cwd, roots);
              if (!e) e = edit_workspace_file("inner/data.txt", {{"TOKEN-B", "TOKEN-A"}}, cwd, roots);
              return t.read("outside/data.txt") != "OUTSIDE-SECRET TOKEN-A";
            }),
            0);
  EXPECT_EQ(outside(), outside_before);
}

TEST_F(EnginesRace, WriteNeverCreatesOrChangesAnOutsideFile) {
  EXPECT_EQ(leaks_while_swapping([&] {
              (void)write_workspace_file("inner/data.txt", "W", cwd, roots);
              (void)write_workspace_file("inner/written.txt", "W", cwd, roots);
              (void)write_workspace_file("inner/deep/made/new.txt", "W", cwd, roots);
              return t.read("outside/data.txt") != "OUTSIDE-SECRET TOKEN-A" || t.exists("outside/written.txt") ||
                     t.exists("outside/deep/made");
            }),
            0);
  EXPECT_EQ(outside(), outside_before);
}

}  // namespace
}  // namespace veltane::shared
