#include "shared/powershell.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/os/environment.hpp"
#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

// Written out again instead of taken from the header, so that a change to the shared list is
// noticed.
const std::vector<std::string> kFixed = {"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                         "-Command"};

// Keeps PATH and SystemRoot as they were, and gives the test a PATH directory of its own.
class PowerShellLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = os::env_var("PATH");
    saved_root_ = os::env_var("SystemRoot");
    dir_ = tree_.root();
  }
  void TearDown() override {
    restore("PATH", saved_path_);
    restore("SystemRoot", saved_root_);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    // A variable that was unset is removed again, not set to an empty text.
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  std::string install_pwsh() const {
    const std::string path = dir_ + "/pwsh";
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // permissions change.
    std::ofstream(path) << "#!/bin/sh\n";
    // Gives the file the execute permission expected of a program; the tests never run it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::optional<std::string> saved_path_;
  std::optional<std::string> saved_root_;
  veltane::testing::TempTree tree_;
  std::string dir_;
};

TEST_F(PowerShellLookup, SystemRootTrimmedOfWhiteSpaceNamesTheProgram) {
  ::setenv("PATH", dir_.c_str(), 1);
  // A `pwsh` on PATH must not matter while SystemRoot is usable.
  install_pwsh();
  const struct {
    std::string root;
    std::string program;
  } cases[] = {
      {"/win", "/win/System32/WindowsPowerShell/v1.0/powershell.exe"},
      {" \t/win dir\n", "/win dir/System32/WindowsPowerShell/v1.0/powershell.exe"},
      // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are White_Space too.
      {"\u3000/win\u00a0", "/win/System32/WindowsPowerShell/v1.0/powershell.exe"},
  };
  for (const auto& c : cases) {
    const PowerShellInvocation invocation = powershell_invocation_for(c.root);
    EXPECT_EQ(invocation.program, c.program) << c.root;
    EXPECT_EQ(invocation.args, kFixed);
  }
  ::setenv("SystemRoot", "/from/env", 1);
  EXPECT_EQ(powershell_invocation().program, "/from/env/System32/WindowsPowerShell/v1.0/powershell.exe");
}

TEST_F(PowerShellLookup, UnsetBlankOrUnreadableSystemRootFallsBackToPwsh) {
  const std::string pwsh = install_pwsh();
  // All of these count as unset: two are white space, one of them outside ASCII, and the last has
  // a byte that is not valid UTF-8.
  const std::optional<std::string> roots[] = {std::nullopt, "", " \t ", "\u2003", "\xff/win"};
  for (const auto& root : roots) {
    ::setenv("PATH", ("relative:" + dir_).c_str(), 1);
    // PATH begins with a relative entry here, and the lookup must still arrive at the file in
    // `dir_`.
    EXPECT_EQ(powershell_invocation_for(root).program, pwsh) << root.value_or("(unset)");
    // Not found anywhere: the bare name, whose start then fails with a clear message.
    ::setenv("PATH", "/veltane/no/such/dir", 1);
    const PowerShellInvocation missing = powershell_invocation_for(root);
    EXPECT_EQ(missing.program, "pwsh");
    // The arguments stay complete even when no program was found.
    EXPECT_EQ(missing.args, kFixed);
  }
  ::unsetenv("SystemRoot");
  ::setenv("PATH", dir_.c_str(), 1);
  // The form without a parameter must take the same fallback when the variable is really unset.
  EXPECT_EQ(powershell_invocation().program, pwsh);
}

}  // namespace
}  // namespace veltane::shared
