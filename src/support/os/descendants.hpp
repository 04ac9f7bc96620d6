#pragma once
// Finding the processes of a started tree beyond its process group, for ending them: the
// processes that carry an inherited environment mark, or every descendant of this process
// (which can make itself the reaper of its orphans), and, on Windows, a job object that holds
// every process started in it. What the platform cannot see comes back empty.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "support/os/error.hpp"
#include "support/os/handle.hpp"

namespace veltane::os {

// From now on a descendant of this process whose parent ends is handed to this process rather
// than to the system, so that every process started under it stays its descendant (Linux:
// PR_SET_CHILD_SUBREAPER). False where the platform has no such thing (Windows keeps trees in
// job objects instead) or it was refused.
bool adopt_orphaned_descendants();

// The ids of every process below this one by parent links, ended ones left out. Empty where
// the platform has no such view.
std::vector<std::uint32_t> own_descendants();

// The ids of the processes whose environment holds `entry` ("NAME=value") as one whole entry,
// this process left out; a process whose environment cannot be read is not listed. Empty where
// the platform cannot read another process's environment (Windows).
std::vector<std::uint32_t> processes_with_environment_entry(std::string_view entry);

// Whether processes_with_environment_entry can find anything here.
bool environment_marks_visible();

// The process group of `pid`, or 0 when it is gone or cannot be told.
std::uint32_t process_group_of(std::uint32_t pid);

// Asks one process to end, or ends it. A process that is gone, or that we may not signal, is
// not an error (as for a group).
std::expected<void, Error> signal_process(std::uint32_t pid, bool forced);

// Reaps every ended child of this process except `keep`, without waiting: the children it
// adopted as the reaper of its orphans. The wait for `keep`, its own started child, is left to
// that child's owner. Nothing where the platform has no such children.
void reap_adopted_children(std::uint32_t keep);

// A container that holds a started process and every process started in it from then on, and
// can end them all at once: a job object on Windows; on POSIX it holds nothing (valid() is
// false) and terminating it does nothing.
class ProcessContainer {
 public:
  // A new, empty container; one that cannot be made is invalid, and the tree is then ended
  // by the other means alone.
  static ProcessContainer create();
  bool valid() const { return handle_.valid(); }
  const Handle& handle() const { return handle_; }
  // Ends every process in the container.
  std::expected<void, Error> terminate();
  // Whether a process in the container still runs; false for a container that holds nothing,
  // true when the system cannot tell.
  bool holds_running_process() const;

 private:
  Handle handle_;
};

}  // namespace veltane::os
