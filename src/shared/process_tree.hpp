#pragma once
// Ending a started process together with everything it started, used for foreground commands,
// providers and by the job runner. The process must have been started as the leader of a new
// process group; that group is what kill_process_tree ends. A ProcessTree reaches further:
// every process started under the leader, also one that left the group or whose parent has
// exited.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "support/os/error.hpp"
#include "support/os/process.hpp"
#include "support/os/descendants.hpp"

namespace veltane::shared {

// Asks the tree of `pid` to end, or ends it by force. A tree that is already gone is a
// success: the question is only whether it still runs afterwards.
std::expected<void, os::Error> kill_process_tree(std::uint32_t pid, bool forced);

// The environment variable that marks every process of one of norvane's trees; each tree has
// a value of its own.
inline constexpr std::string_view kTreeMarkName = "VELTANE_PROCESS_TREE";

// One started tree and how all of its processes are found. Beside the leader's process group
// (taskkill /T on Windows):
// - Marked: every process that carries the tree's environment mark, which the leader gets at
//   its start and passes on to whatever it starts (POSIX). Used by norvane, whose other
//   children and their orphans are not the tree's.
// - Descendants: every descendant of this process, which has made itself the reaper of its
//   orphans (adopt_orphaned_descendants), so that they all stay below it (Linux). Used by the
//   job runner, whose one tree is everything below it.
// and on Windows a job object that holds the leader and everything it starts, ended by the
// forced stop after taskkill.
class ProcessTree {
 public:
  enum class Reach : std::uint8_t { Marked, Descendants };

  explicit ProcessTree(Reach reach);
  ProcessTree(ProcessTree&&) noexcept = default;
  ProcessTree& operator=(ProcessTree&&) noexcept = default;

  // Readies the leader's start: the mark in its environment (norvane's own, with the mark
  // added) and the container. Call just before spawn, with the options spawn gets.
  void prepare(os::SpawnOptions& options);
  // The leader has started with this id.
  void started(std::uint32_t leader) { leader_ = leader; }

  // Soft: asks the group and every other process of the tree to end. Forced: ends them, then
  // looks again and again (a process may have started another meanwhile) until none is left
  // or `forced_bound` has passed; then ends the container. Only the group's failure is
  // returned (the callers put it in their messages); the rest is best effort. The leader must
  // not have been reaped yet, so that its group id is still the tree's.
  std::expected<void, os::Error> stop(bool forced);
  // Whether any process of the tree other than the leader is still running (on Windows: any
  // process of its container, the leader once it has exited).
  bool members_left() const { return !members().empty() || container_->holds_running_process(); }

  std::chrono::milliseconds forced_bound{2000};

 private:
  std::vector<std::uint32_t> members() const;

  Reach reach_;
  std::string mark_;  // "NAME=value"; empty when this platform cannot see marks
  std::unique_ptr<os::ProcessContainer> container_;
  std::uint32_t leader_ = 0;
};

}  // namespace veltane::shared
