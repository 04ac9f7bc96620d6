/*
 * Hands byte searches to the C library's memmem and turns its hit into an offset, null becoming
 * npos.
 */
#include <string.h>

#include "support/os/memory.hpp"

namespace veltane::os {

std::size_t find_bytes(std::string_view haystack, std::string_view needle) {
  const void* hit = ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data()) : std::string_view::npos;
}

}  // namespace veltane::os
