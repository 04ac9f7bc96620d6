#include "shared/powershell.hpp"

#include <gtest/gtest.h>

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
