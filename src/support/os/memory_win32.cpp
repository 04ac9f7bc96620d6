#include "support/os/memory.hpp"

namespace veltane::os {

// The Windows C runtime has no memmem.
std::size_t find_bytes(std::string_view haystack, std::string_view needle) { return haystack.find(needle); }

}  // namespace veltane::os
