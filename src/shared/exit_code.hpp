#pragma once
// How a message shows a process's exit status: "exit code: " and the code in decimal, or, for a
// code with its highest bit set (a Windows status such as 0xC0000005), "0x" and the code in
// lower-case hexadecimal.

#include <charconv>
#include <cstdint>
#include <string>

namespace veltane::shared {

inline std::string exit_code_text(std::int32_t code) {
  if (code >= 0) return "exit code: " + std::to_string(code);
  char buffer[8];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::uint32_t>(code), 16).ptr;
  return "exit code: 0x" + std::string(buffer, end);
}

}  // namespace veltane::shared
