#pragma once
// Files and directories through the platform: metadata with and without following links,
// whole-file reads, directory listings and canonical paths, plus descriptor-relative
// primitives that let a caller check the object it actually opened rather than a path that
// may have changed since it was resolved.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/os/error.hpp"
#include "support/os/handle.hpp"

namespace veltane::os {

struct Metadata {
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;
  std::uint64_t size = 0;
};

// "Not found" covers a missing entry and a path running through a non-directory (ENOENT,
// ENOTDIR on POSIX); both come back with ErrorKind::NotFound from the metadata queries. The
// classification is Error::not_found's (error_posix.cpp).
inline bool is_not_found(const Error& error) { return error.not_found(); }

// Every path-taking call refuses a path holding a NUL byte with EINVAL rather than acting on a
// truncated name.

// Follows links.
std::expected<Metadata, Error> metadata(const std::string& path);
// Describes a link itself.
std::expected<Metadata, Error> symlink_metadata(const std::string& path);
// The whole file as bytes.
std::expected<std::string, Error> read_file(const std::string& path);

// Types as the entry itself reports them, links not followed.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_symlink = false;
};

// What enumeration does with an entry whose type cannot be learned (it vanished, say).
enum class UnreadableEntry : std::uint8_t { Fail, Skip };

// Entries in the platform's enumeration order, without "." and "..".
std::expected<std::vector<DirEntry>, Error> read_dir(const std::string& path,
                                                     UnreadableEntry unreadable = UnreadableEntry::Fail);
// The absolute path with every link resolved; the path must exist.
std::expected<std::string, Error> canonicalize(const std::string& path);
std::expected<std::string, Error> current_dir();

// A reference to the object `path` names (links followed) that allows no I/O and has no side
// effect on the object: opening it does not block on a FIFO or wake a device.
std::expected<Handle, Error> open_reference(const std::string& path);
// The same object as `reference`, opened for reading.
std::expected<Handle, Error> reopen_for_read(const Handle& reference);
// A directory opened for enumeration and as the base of the *_at calls; links followed.
std::expected<Handle, Error> open_directory(const std::string& path);
// The directory `name` inside `dir`; fails when `name` is a link.
std::expected<Handle, Error> open_directory_at(const Handle& dir, const std::string& name);
// Creates the directory `name` inside `dir` (mode 0777 before the umask); an existing entry
// gives ErrorKind::AlreadyExists.
std::expected<void, Error> create_directory_at(const Handle& dir, const std::string& name);
// Creates or truncates the file `name` inside `dir` for writing; fails when `name` is a link.
std::expected<Handle, Error> create_truncated_at(const Handle& dir, const std::string& name);
// Creates or truncates `path` for writing without following a final link.
std::expected<Handle, Error> create_truncated(const std::string& path);

// The path of the object the handle refers to, as the system reports it now.
std::expected<std::string, Error> handle_path(const Handle& handle);
std::expected<std::string, Error> read_all(const Handle& file);
std::expected<void, Error> write_all(const Handle& file, std::string_view data);
// Metadata of the object an open handle refers to.
std::expected<Metadata, Error> handle_metadata(const Handle& handle);

// The entries of an opened directory, as read_dir gives them.
std::expected<std::vector<DirEntry>, Error> read_dir(const Handle& dir,
                                                     UnreadableEntry unreadable = UnreadableEntry::Fail);

// Whole files and the durable-replacement steps that state files are written with. A write that
// accepts no byte fails with Error::write_zero(); an interrupted write is repeated.

// Creates `path` for writing; an existing entry (a link included) gives ErrorKind::AlreadyExists.
std::expected<Handle, Error> create_exclusive(const std::string& path);
// Opens an existing file for reading.
std::expected<Handle, Error> open_for_read(const std::string& path);
// Opens `path` for appending, creating it when missing.
std::expected<Handle, Error> open_for_append(const std::string& path);
// Creates or truncates `path` and writes `data` (no flush to disk).
std::expected<void, Error> write_file(const std::string& path, std::string_view data);
// Flushes the file's data to disk.
std::expected<void, Error> sync(const Handle& file);
// Flushes a directory's entries to disk, so that a rename inside it survives a power loss.
std::expected<void, Error> sync_directory(const std::string& path);
// Renames `from` over `to`, replacing an existing target.
std::expected<void, Error> rename_replace(const std::string& from, const std::string& to);
std::expected<void, Error> remove_file(const std::string& path);
// Creates one directory; `private_dir` gives mode 0700 (owner only), otherwise 0777 before the
// umask. An existing entry gives ErrorKind::AlreadyExists.
std::expected<void, Error> create_directory(const std::string& path, bool private_dir = false);
// Makes the existing directory `path` owner only as create_directory(path, true) would have
// made it: mode 0700 on POSIX, on Windows the protected list that grants only the owner (and the
// system). A link, anything but a directory, and a directory of another user are refused
// (ENOTDIR, ELOOP or EPERM on POSIX), whoever the caller is.
std::expected<void, Error> restrict_directory_to_owner(const std::string& path);
// Creates the directory and its missing parents; an existing directory is success.
std::expected<void, Error> create_directory_all(const std::string& path);
// Removes a directory and everything below it without following links; a missing one is success.
// Nothing stays open from one level to the next but the directory being emptied, so a tree of
// any depth goes under a low descriptor limit; on POSIX a directory moved away while it is being
// emptied stops the removal there rather than lead it out of the tree.
std::expected<void, Error> remove_directory_all(const std::string& path);
// Removes an empty directory.
std::expected<void, Error> remove_directory(const std::string& path);
// The target text of a link, unresolved.
std::expected<std::string, Error> read_link(const std::string& path);
// The system temporary directory ($TMPDIR, else /tmp on POSIX).
std::string temp_dir();

// Rewriting a file in place without losing it to a full disk: open without truncating, reserve
// the new size, write from the start, then cut to the new length. Links and permissions stay.

// Creates or opens the file `name` inside `dir` for writing, keeping its content; fails when
// `name` is a link.
std::expected<Handle, Error> open_for_overwrite_at(const Handle& dir, const std::string& name);
// Creates or opens `path` for writing, keeping its content, without following a final link.
std::expected<Handle, Error> open_for_overwrite(const std::string& path);
// Makes sure the file's first `size` bytes have space on disk, without changing its length or
// content, so that writing them cannot run out of space. A file system that cannot reserve
// space is no error: the write then proceeds unprotected.
std::expected<void, Error> reserve_size(const Handle& file, std::uint64_t size);
// Sets the file's length to `size`.
std::expected<void, Error> truncate_to(const Handle& file, std::uint64_t size);
// Reads at most `size` bytes into `buffer`; 0 means the end of the file. An interrupted read is
// repeated.
std::expected<std::size_t, Error> read_some(const Handle& file, char* buffer, std::size_t size);

// The permission bits of an entry (links not followed) and whether the current user owns it:
// what decides whether a shared directory may hold private files.
struct EntryAccess {
  std::uint32_t permissions = 0;
  bool owned_by_current_user = false;
};
std::expected<EntryAccess, Error> entry_access(const std::string& path);

// Opens `path` (links followed) for reading when it is a regular file, with its size as the
// open handle reports it; no value when it is anything else. The open itself never blocks, so a
// FIFO put in a file's place is refused rather than waited on.
struct OpenedFile {
  Handle handle;
  std::uint64_t size = 0;
};
// A failure of the open itself, or (`inspecting`) of the query of the opened handle.
struct OpenFailure {
  Error error;
  bool inspecting = false;
};
std::expected<std::optional<OpenedFile>, OpenFailure> open_regular_for_read(const std::string& path);

// Moves the file's position to `offset` bytes from its start.
std::expected<void, Error> seek_to(const Handle& file, std::uint64_t offset);
// open_regular_for_read for an absolute `path` none of whose components, the last included, is a
// symbolic link: the object opened is then the one the path spells out, wherever links elsewhere
// point. A link anywhere on the way fails the open (ELOOP or ENOTDIR on POSIX), as does a "."
// or ".." component.
std::expected<std::optional<OpenedFile>, OpenFailure> open_regular_without_links(const std::string& path);

}  // namespace veltane::os

namespace veltane::os {

// Owner-only objects: what norvane and the job runner keep under the state directory is the
// current user's alone, whatever the umask (POSIX) or the access list a parent hands down
// (Windows, where what is created inside a private directory inherits its owner-only list).

// Creates the file `name` inside `dir` for writing, exclusively (an existing entry, a link
// included, gives ErrorKind::AlreadyExists), with mode 0600 whatever the umask.
std::expected<Handle, Error> create_private_at(const Handle& dir, const std::string& name);
// create_private_at for a path; the final component is never followed.
std::expected<Handle, Error> create_private(const std::string& path);
// Creates the directory `name` inside `dir` with mode 0700 whatever the umask; an existing
// entry gives ErrorKind::AlreadyExists.
std::expected<void, Error> create_private_directory_at(const Handle& dir, const std::string& name);
// Opens the existing file `name` inside `dir` for reading; fails when `name` is a link, and the
// open never waits on a FIFO.
std::expected<Handle, Error> open_for_read_at(const Handle& dir, const std::string& name);
// Opens `name` inside `dir` for appending, creating it with mode 0600 when missing; fails when
// `name` is a link.
std::expected<Handle, Error> open_for_append_at(const Handle& dir, const std::string& name);
// Opens `path` (links followed) to be hashed and then started through
// SpawnOptions::program_handle: for reading, never waiting on a FIFO, and no value when it is
// not a regular file. On Windows the handle shares reading only, so that nobody may write,
// replace or delete the file while it is open.
std::expected<std::optional<OpenedFile>, OpenFailure> open_program(const std::string& path);
// Whether the current user owns the object the handle refers to (on Windows an elevated
// administrator also owns what belongs to the Administrators group, as entry_access says).
std::expected<bool, Error> owned_by_current_user(const Handle& handle);

// Where ensure_private_directory stopped.
struct PrivateDirectoryFailure {
  enum class Stage : std::uint8_t { Create, Open, NotOwned, Restrict };
  Stage stage;
  Error error;
};
// Makes `path` a directory that is the current user's alone. When it is missing and `create`
// is set, it is created (missing parents with the default access, the directory itself owner
// only); a missing one is success otherwise. The directory (links followed) is then opened and
// must belong to the current user (NotOwned otherwise), and every access of others is taken
// away: mode 0700 on POSIX; on Windows the protected owner-only list of the private
// directories, inherited by what is created inside from then on.
std::expected<void, PrivateDirectoryFailure> ensure_private_directory(const std::string& path, bool create = true);

}  // namespace veltane::os
