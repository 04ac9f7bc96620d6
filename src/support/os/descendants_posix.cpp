#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "support/os/descendants.hpp"

namespace veltane::os {

namespace {

// What /proc/<pid>/stat says of a process: its state letter, parent and process group.
struct ProcStat {
  char state = '\0';
  std::uint32_t parent = 0;
  std::uint32_t group = 0;
};

// Reads a whole small /proc file (stat is one short line); nullopt when the process is gone.
std::optional<std::string> read_small_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<ProcStat> read_stat(std::uint32_t pid) {
  auto text = read_small_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (command) S ppid pgrp ...": the command may itself hold ')', so the fields follow the
  // last one.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcStat stat;
  unsigned long parent = 0;
  unsigned long group = 0;
  if (std::sscanf(text->c_str() + close + 2, "%c %lu %lu", &stat.state, &parent, &group) != 3) return std::nullopt;
  stat.parent = static_cast<std::uint32_t>(parent);
  stat.group = static_cast<std::uint32_t>(group);
  return stat;
}

// Every numeric entry of /proc: the ids of the processes that exist now.
std::vector<std::uint32_t> all_processes() {
  std::vector<std::uint32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    const unsigned long pid = std::strtoul(name, &end, 10);
    if (*end != '\0' || pid > static_cast<unsigned long>(INT_MAX)) continue;
    pids.push_back(static_cast<std::uint32_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

bool ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Whether the environment file of `pid` holds `entry` as one whole entry: at the start or
// after a NUL, and followed by a NUL. Read in pieces with the last bytes kept, so that an
// entry across two reads is still found and the whole block is never held.
bool environment_holds(std::uint32_t pid, std::string_view entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The window starts with a NUL standing for the start of the block.
  std::string needle;
  needle.reserve(entry.size() + 2);
  needle.push_back('\0');
  needle.append(entry);
  needle.push_back('\0');
  std::string window(1, '\0');
  char buffer[16384];
  bool found = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.append(buffer, static_cast<std::size_t>(n));
    if (window.find(needle) != std::string::npos) {
      found = true;
      break;
    }
    if (window.size() > needle.size()) window.erase(0, window.size() - needle.size() + 1);
  }
  ::close(fd);
  // The block's last entry ends with a NUL of its own, so the needle's closing NUL is there.
  return found;
}

}  // namespace

bool adopt_orphaned_descendants() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

std::vector<std::uint32_t> own_descendants() {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::unordered_map<std::uint32_t, char> states;
  for (const std::uint32_t pid : all_processes()) {
    auto stat = read_stat(pid);
    if (!stat) continue;
    children[stat->parent].push_back(pid);
    states[pid] = stat->state;
  }
  std::vector<std::uint32_t> found;
  std::vector<std::uint32_t> queue{self};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto it = children.find(queue[i]);
    if (it == children.end()) continue;
    for (const std::uint32_t child : it->second) {
      if (child == self) continue;
      queue.push_back(child);
      if (!ended(states[child])) found.push_back(child);
    }
  }
  return found;
}

std::vector<std::uint32_t> processes_with_environment_entry(std::string_view entry) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint32_t> found;
  for (const std::uint32_t pid : all_processes()) {
    // An ended process has no environment left to read.
    if (pid != self && environment_holds(pid, entry)) found.push_back(pid);
  }
  return found;
}

bool environment_marks_visible() { return true; }

std::uint32_t process_group_of(std::uint32_t pid) {
  auto stat = read_stat(pid);
  return stat ? stat->group : 0;
}

std::expected<void, Error> signal_process(std::uint32_t pid, bool forced) {
  // Ids 0 and beyond pid_t would name our own group or every process to kill().
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::unexpected(Error::from_code(EINVAL));
  if (::kill(static_cast<pid_t>(pid), forced ? SIGKILL : SIGTERM) != 0 && errno != ESRCH && errno != EPERM) {
    return std::unexpected(Error::last());
  }
  return {};
}

void reap_adopted_children(std::uint32_t keep) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const std::uint32_t pid : all_processes()) {
    if (pid == keep) continue;
    auto stat = read_stat(pid);
    if (!stat || stat->parent != self || !ended(stat->state)) continue;
    int status = 0;
    // By its own id: a child that is not ended yet, or not ours after all, is left alone.
    while (::waitpid(static_cast<pid_t>(pid), &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

ProcessContainer ProcessContainer::create() { return ProcessContainer(); }

std::expected<void, Error> ProcessContainer::terminate() { return {}; }

bool ProcessContainer::holds_running_process() const { return false; }

}  // namespace veltane::os
