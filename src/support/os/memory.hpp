#pragma once
// Byte searches that use the C library's own routine where the platform has one: glibc's
// memmem is vectorised and far faster on long needles than a generic search.

#include <cstddef>
#include <string_view>

namespace veltane::os {

// The offset of the first occurrence of `needle` in `haystack`, or npos; an empty needle is
// found at 0.
std::size_t find_bytes(std::string_view haystack, std::string_view needle);

}  // namespace veltane::os
