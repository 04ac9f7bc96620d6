#pragma once
// Ending a started process together with everything it started, used for foreground commands
// and by the job runner. The process must have been started as the leader of a new process
// group; that group is what gets ended.

#include <cstdint>
#include <expected>

#include "support/os/error.hpp"

namespace veltane::shared {

// Asks the tree of `pid` to end, or ends it by force. A tree that is already gone is a
// success: the question is only whether it still runs afterwards.
std::expected<void, os::Error> kill_process_tree(std::uint32_t pid, bool forced);

}  // namespace veltane::shared
