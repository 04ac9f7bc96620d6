#pragma once
// What the neutral standard-input reader asks of each platform's stdio file: whether a
// termination signal (or console control event) has ended the input, and one read.

#include <cstddef>
#include <expected>
#include <optional>

#include "support/os/error.hpp"

namespace veltane::os::platform {

bool termination_requested();

// One read of standard input into `buffer`: the byte count (0 at the end of input), or no value
// when a termination signal arrived while it waited.
std::expected<std::optional<std::size_t>, Error> read_stdin_chunk(char* buffer, std::size_t size);

}  // namespace veltane::os::platform
