#pragma once
// What the neutral guarded read asks of each platform: one open that never blocks (a FIFO or a
// device in a file's place is opened without waiting, or not opened at all), that refuses a
// final link when asked, and that reports what it opened.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "support/os/error.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/handle.hpp"

namespace veltane::os::platform {

// What was opened: a regular file (with its size when opened), or something else (nothing of it
// is read). A file opened as regular by the open itself may come without its size (`sized`
// false): it is read until a read gives less than it asked for, which a regular file does only
// at its end.
struct GuardedOpen {
  Handle handle;
  bool regular = false;
  std::uint64_t size = 0;
  bool sized = true;
};

// Who reads an opened regular file: a caller it is handed to, which reads it as an ordinary
// blocking file, or the guarded read itself, which makes it blocking only when a read says it
// would block (on POSIX it is opened without waiting, and a regular file on a local file system
// never waits anyway, so the usual read costs no further call).
enum class Use : std::uint8_t { ReadHere, HandOut };

// A failure of the open itself, or (`inspecting`) of the query of the opened handle. A directory
// fails with the system's error for reading one.
std::expected<GuardedOpen, OpenFailure> open_guarded_path(const std::string& path, FinalLink link, Use use);
// `name` must be one plain entry name of the directory `dir` is open on.
std::expected<GuardedOpen, OpenFailure> open_guarded_at(const Handle& dir, const std::string& name, FinalLink link,
                                                        Use use);
// The entry `name` of the subdirectory `subdir` of `dir` (both plain names) in one open, where the
// system can open such a path without entering any link or mount on the way; nullopt where it
// cannot (a link met, the final entry's included, a mount, or no such open), and the caller then
// opens `subdir` and `name` in turn. Where the system can also refuse at the open anything but a
// regular file, a file read here comes without its size; anything else that open refuses is
// left to the two opens, which tell a directory from the rest as they always have.
std::optional<std::expected<GuardedOpen, OpenFailure>> open_guarded_beneath(const Handle& dir,
                                                                            const std::string& subdir,
                                                                            const std::string& name, Use use);

// Whether a read failed only because its handle does not block; and making a handle block.
bool would_block(const Error& error);
std::expected<void, Error> make_blocking(const Handle& file);

}  // namespace veltane::os::platform
