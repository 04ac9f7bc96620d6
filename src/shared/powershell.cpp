/*
 * Chooses the PowerShell program and pairs it with the fixed arguments. A usable SystemRoot wins
 * on every platform; without one, Windows takes the default directory and other systems look up
 * `pwsh`.
 */
#include "shared/powershell.hpp"

#include "support/os/environment.hpp"
#include "support/os/process.hpp"
#include "support/text/text.hpp"

namespace veltane::shared {

PowerShellInvocation powershell_invocation_for(const std::optional<std::string>& system_root) {
  PowerShellInvocation invocation;
  invocation.args.assign(kPowerShellFixedArguments.begin(), kPowerShellFixedArguments.end());
  // A value that is not UTF-8 cannot be read as text: it counts as unset, as on Windows.
  if (system_root && text::is_valid_utf8(*system_root)) {
    // A view into the caller's string, copied when the path is built.
    const std::string_view root = text::trim_white_space(*system_root);
    if (!root.empty()) {
      // The path is only put together here; whether a program exists there shows at the start.
      invocation.program = std::string(root) + std::string(kPowerShellBelowSystemRoot);
      return invocation;
    }
  }
  if constexpr (os::path::kNative == os::path::Flavor::Windows) {
    invocation.program = std::string(kDefaultSystemRoot) + std::string(kPowerShellBelowSystemRoot);
    return invocation;
  }
  auto found = os::find_program("pwsh");
  invocation.program = found ? *found : std::string("pwsh");
  return invocation;
}

PowerShellInvocation powershell_invocation() { return powershell_invocation_for(os::env_var("SystemRoot")); }

}  // namespace veltane::shared
