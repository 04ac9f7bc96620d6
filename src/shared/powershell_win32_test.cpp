#include "shared/powershell.hpp"

#include <gtest/gtest.h>

#include "support/os/process.hpp"

namespace veltane::shared {
namespace {

// SystemRoot decides where Windows PowerShell is; a blank or missing one means C:\Windows.
TEST(PowerShellInvocationWindows, ProgramBelowSystemRootOrItsFallback) {
  const struct {
    std::optional<std::string> root;
    std::string program;
  } cases[] = {
      {"D:\\Win", "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"  D:\\Win \t", "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {std::nullopt, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {"   ", "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
      {std::string("\xff"), "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"},
  };
  for (const auto& c : cases) {
    const PowerShellInvocation invocation = powershell_invocation_for(c.root);
    EXPECT_EQ(invocation.program, c.program) << c.root.value_or("<unset>");
    EXPECT_EQ(invocation.args.size(), 6u);
    EXPECT_EQ(invocation.args.back(), "-Command");
  }
}

}  // namespace
}  // namespace veltane::shared

namespace veltane::shared {
namespace {

// The tests' PowerShell below a test SystemRoot runs a command text and gives back its output
// and exit code, found exactly where the invocation points.
TEST(PowerShellInvocationWindows, TheStandInRunsACommandText) {
  PowerShellInvocation invocation = powershell_invocation_for(std::string(VELTANE_SYSROOT_DIR));
  invocation.args.push_back(std::string(kUtf8OutputPrelude) + "echo hello& exit 7");
  auto ran = os::run_captured(invocation.program, invocation.args);
  ASSERT_TRUE(ran) << invocation.program << ": " << ran.error().display();
  EXPECT_EQ(ran->exit_code, 7);
  EXPECT_EQ(ran->out.substr(0, 5), "hello");
}

}  // namespace
}  // namespace veltane::shared
