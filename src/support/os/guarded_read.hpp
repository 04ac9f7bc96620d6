#pragma once
// The one way a small file the system loads (state files, receipts, manifests, registries) is
// read: opened without blocking and, where asked, without following a final link; refused unless
// it is a regular file; read to its size with a bound, so that a FIFO, a device or an endless
// file put in its place can neither stall the reader nor exhaust its memory.
//
// Texts callers see (each wraps them in its own message, as it wraps a system error):
//   "{name} is not a regular file"
//   "{name} is larger than the limit of {limit} bytes"
//   a system error's own display ("{message} (os error {code})").

#include <cstdint>
#include <expected>
#include <string>

#include "support/os/error.hpp"
#include "support/os/handle.hpp"

namespace veltane::os {

// Whether a link in the last component of the path is followed or refused. A refused link is a
// system error (ELOOP on POSIX, "stopped after reaching a symbolic link" on Windows).
enum class FinalLink : std::uint8_t { Follow, Refuse };

struct GuardedReadError {
  enum class Kind : std::uint8_t { System, NotRegular, TooLarge };

  Kind kind = Kind::System;
  // The system's error; meaningful for Kind::System only.
  Error error;
  // Whether that error came from the query of the opened file rather than from its open.
  bool inspecting = false;
  // The path or name the caller gave, shown in the renderings.
  std::string subject;
  // The bound the file exceeded; meaningful for Kind::TooLarge only.
  std::uint64_t limit = 0;

  // A missing file (or a path through a non-directory), which many loaders treat as absence.
  bool not_found() const { return kind == Kind::System && error.not_found(); }
  // The system error's display, or one of the two texts above.
  std::string display() const;

  static GuardedReadError system(Error error, std::string subject, bool inspecting = false);
  static GuardedReadError not_regular(std::string subject);
  static GuardedReadError too_large(std::string subject, std::uint64_t limit);
};

// The whole file at `path`, at most `max_bytes` bytes. A larger file fails as too large,
// whether its size says so when opened or it grows past the bound while it is read. A directory
// fails with the system's own error (as reading one always has), anything else that is not a
// regular file as not regular.
std::expected<std::string, GuardedReadError> read_guarded(const std::string& path, std::uint64_t max_bytes,
                                                          FinalLink link);

// The same for the entry `name` (one plain name, no separator) of the directory `dir` is open on
// (os::open_directory), read into `buffer`, whose storage is reused from call to call.
std::expected<void, GuardedReadError> read_guarded_at(const Handle& dir, const std::string& name,
                                                      std::uint64_t max_bytes, FinalLink link, std::string& buffer);

// The same for the entry `name` of the subdirectory `subdir` (both plain names) of the directory
// `dir` is open on: `subdir` is never entered through a link, and a link in `name` is followed
// or refused as `link` asks. One open where the system allows it, a visit of many directories
// of `dir` thus opening none of them.
std::expected<void, GuardedReadError> read_guarded_in(const Handle& dir, const std::string& subdir,
                                                      const std::string& name, std::uint64_t max_bytes,
                                                      FinalLink link, std::string& buffer);

// For a caller that streams the file itself (hashing it, say): the file opened as read_guarded
// opens it, checked to be regular and at most `max_bytes` long when opened, with that size. The
// handle reads as an ordinary blocking file; the caller bounds what it reads.
struct GuardedFile {
  Handle handle;
  std::uint64_t size = 0;
};
std::expected<GuardedFile, GuardedReadError> open_guarded(const std::string& path, std::uint64_t max_bytes,
                                                          FinalLink link);
// open_guarded for the entry `name` of the directory `dir` is open on.
std::expected<GuardedFile, GuardedReadError> open_guarded_at(const Handle& dir, const std::string& name,
                                                             std::uint64_t max_bytes, FinalLink link);
// The whole of a file that open_guarded or open_guarded_at opened (a caller that checks the open
// file before it reads it), with read_guarded's bound; `subject` names it in the errors.
std::expected<std::string, GuardedReadError> read_opened(const GuardedFile& file, std::uint64_t max_bytes,
                                                         const std::string& subject);

}  // namespace veltane::os
