#pragma once
// Reading what /proc says of other processes in tests. A process may end while its files are
// read (the read then fails with ESRCH), so nothing here throws: a vanished process reads as
// empty text.

#include <cstdint>
#include <cstdio>
#include <string>

namespace veltane::testing {

// The whole file, or what could be read of it; empty when it cannot be opened.
inline std::string read_proc_file(const std::string& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return text;
  char buffer[4096];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    text.append(buffer, n);
    if (n < sizeof buffer) break;
  }
  std::fclose(file);
  return text;
}

// The first line of /proc/<pid>/stat after the command name, starting with the state letter;
// empty when the process is gone.
inline std::string proc_stat_after_name(std::uint64_t pid) {
  const std::string line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return {};
  return line.substr(close + 2, line.find('\n') == std::string::npos ? std::string::npos : line.find('\n') - close - 2);
}

// The process's state letter, or '\0' when it is gone.
inline char process_state(std::uint64_t pid) {
  const std::string rest = proc_stat_after_name(pid);
  return rest.empty() ? '\0' : rest[0];
}

// Gone, or a zombie that its parent has not reaped yet.
inline bool process_gone_or_zombie(std::uint64_t pid) {
  const char state = process_state(pid);
  return state == '\0' || state == 'Z';
}

}  // namespace veltane::testing
