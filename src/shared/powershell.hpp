#pragma once
// The PowerShell program and its fixed leading arguments, shared by the foreground command
// runner and the job runner, and the prelude with which the job runner makes a job's output
// UTF-8.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/os/path.hpp"

namespace veltane::shared {

inline constexpr std::array<std::string_view, 6> kPowerShellFixedArguments = {
    "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command"};

// Put directly before a job's command text, which follows it unchanged.
inline constexpr std::string_view kUtf8OutputPrelude =
    "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false); $OutputEncoding = [Console]::OutputEncoding; ";

// Where PowerShell lives below the Windows directory that `SystemRoot` names.
inline constexpr std::string_view kPowerShellBelowSystemRoot =
    os::path::kNative == os::path::Flavor::Windows ? "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"
                                                   : "/System32/WindowsPowerShell/v1.0/powershell.exe";
// What stands in for a blank or missing `SystemRoot` on Windows.
inline constexpr std::string_view kDefaultSystemRoot = "C:\\Windows";

struct PowerShellInvocation {
  std::string program;
  // The fixed leading arguments; the caller appends the command text as one more.
  std::vector<std::string> args;
};

// PowerShell below `SystemRoot` when that variable is set and not blank (Unicode White_Space
// trimmed); otherwise, on Windows, below "C:\Windows", and elsewhere `pwsh` found by the program
// lookup, or the bare name "pwsh" when the lookup finds nothing, so that the start fails with
// a clear error. Never fails.
PowerShellInvocation powershell_invocation();

// The same, for a given value of `SystemRoot` (nullopt when unset).
PowerShellInvocation powershell_invocation_for(const std::optional<std::string>& system_root);

}  // namespace veltane::shared
