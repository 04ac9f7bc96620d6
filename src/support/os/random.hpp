#pragma once
// Unpredictable bytes from the operating system, for secrets that must not be derivable from
// anything another local user can see.

#include <cstddef>
#include <expected>
#include <string>

#include "support/os/error.hpp"

namespace veltane::os {

// `count` bytes from the system's cryptographic random source.
std::expected<std::string, Error> random_bytes(std::size_t count);

}  // namespace veltane::os
