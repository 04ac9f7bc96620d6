#pragma once
// What the neutral guarded read asks of each platform: one open that never blocks (a FIFO or a
// device in a file's place is opened without waiting, or not opened at all), that refuses a
// final link when asked, and that reports what it opened.

#include <cstdint>
#include <expected>
#include <string>

#include "support/os/error.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/handle.hpp"

namespace veltane::os::platform {

// What was opened: a regular file (its handle then reads as an ordinary blocking file, with its
// size when opened), or something else (nothing of it is read).
struct GuardedOpen {
  Handle handle;
  bool regular = false;
  std::uint64_t size = 0;
};

// A failure of the open itself, or (`inspecting`) of the query of the opened handle. A directory
// fails with the system's error for reading one.
std::expected<GuardedOpen, OpenFailure> open_guarded_path(const std::string& path, FinalLink link);
// `name` must be one plain entry name of the directory `dir` is open on.
std::expected<GuardedOpen, OpenFailure> open_guarded_at(const Handle& dir, const std::string& name, FinalLink link);

}  // namespace veltane::os::platform
