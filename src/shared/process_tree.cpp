/*
 * Ends a whole process group through the os layer, given its leader's id.
 */
#include "shared/process_tree.hpp"

#include "support/os/process.hpp"

namespace veltane::shared {

std::expected<void, os::Error> kill_process_tree(std::uint32_t pid, bool forced) {
  return os::kill_process_group(pid, forced);
}

}  // namespace veltane::shared
