/*
 * Wraps Linux file system calls in functions that report a failed call as an Error inside
 * std::expected. Opens by path go mainly through open_fd and opens below a directory handle
 * through open_at; both add O_CLOEXEC, retry on EINTR and pass the descriptor to Handle. Listings
 * run on a duplicated descriptor, so closing the stream leaves the handle usable, and recursive
 * removal steps between open directories instead of rebuilding paths. The regular-file and
 * private-directory functions check type, owner and mode on the opened descriptor, so the object
 * checked is the one used. The only state kept between calls is the flag that openat2 is missing.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

#include "support/os/file.hpp"

namespace veltane::os {

namespace {

Error invalid_input() { return Error::from_code(EINVAL); }

// A std::string may hold a NUL, but c_str() ends there for the kernel: "a\0b" would act on "a".
// Paths are therefore refused with EINVAL before such a call.
bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A name for the *_at calls must be one entry of the directory itself: anything that could
// walk elsewhere (a separator, ".", "..") would bypass the check made on the directory.
bool is_plain_name(const std::string& name) {
  // Only whole names are refused, so "..x" and ".hidden" pass while "a/b" and ".." do not.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && !has_nul(name);
}

int fd_of(const Handle& handle) { return static_cast<int>(handle.native()); }

Handle adopt_fd(int fd) { return Handle::adopt(fd); }

// A FIFO, socket or device leaves all three flags false. After stat() is_symlink is false too,
// since stat() follows links; lstat() is what can set it.
Metadata from_stat(const struct stat& st) {
  Metadata m;
  m.is_dir = S_ISDIR(st.st_mode);
  m.is_file = S_ISREG(st.st_mode);
  m.is_symlink = S_ISLNK(st.st_mode);
  m.size = static_cast<std::uint64_t>(st.st_size);
  return m;
}

// readlink neither terminates the text nor reports truncation, so a result that fills the buffer
// counts as possibly cut. A 256-byte target fills the first buffer, which doubles to 512, and the
// second call returns 256 < 512 and is accepted.
std::expected<std::string, Error> read_link_raw(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(Error::last());
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Needs /proc mounted. Reading this link gives the object's path, and opening it opens the object
// itself; handle_path uses the first, reopen_for_read the second.
std::string proc_fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// closedir also closes the descriptor under the stream, so a descriptor given to fdopendir must
// not be closed separately.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Enumerates `dir`, which the stream owns.
std::expected<std::vector<DirEntry>, Error> enumerate(std::unique_ptr<DIR, DirCloser> dir,
                                                     UnreadableEntry unreadable = UnreadableEntry::Fail) {
  // `unreadable` matters only for entries whose type the file system does not report. With Fail,
  // one such entry that cannot be examined discards the whole listing; with Skip it is left out.
  std::vector<DirEntry> out;
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end.
    // Without this reset a stale errno would turn a complete listing into an error.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(Error::last());
      return out;
    }
    // Copied because the next readdir may overwrite the entry.
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    // Some file systems do not fill in d_type, so the type is looked up relative to the stream's
    // own directory. AT_SYMLINK_NOFOLLOW makes a link show as a link, just as DT_LNK does in the
    // other branch.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (unreadable == UnreadableEntry::Skip) continue;
        return std::unexpected(Error::last());
      }
      e.is_dir = S_ISDIR(st.st_mode);
      e.is_symlink = S_ISLNK(st.st_mode);
    } else {
      e.is_dir = entry->d_type == DT_DIR;
      e.is_symlink = entry->d_type == DT_LNK;
    }
    out.push_back(std::move(e));
  }
}

// Takes over `fd` in either case: the stream closes it on success, and this function closes it
// when fdopendir fails.
std::expected<std::vector<DirEntry>, Error> enumerate_fd(int fd, UnreadableEntry unreadable = UnreadableEntry::Fail) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved before close, which may change errno.
    const Error error = Error::last();
    ::close(fd);
    return std::unexpected(error);
  }
  // A duplicate shares the original's position; start from the beginning whatever it was.
  ::rewinddir(dir);
  return enumerate(std::unique_ptr<DIR, DirCloser>(dir), unreadable);
}

// `mode` counts only when `flags` contains O_CREAT, and the umask is applied to it: 0666 under
// umask 022 creates a file with 0644.
std::expected<Handle, Error> open_fd(const std::string& path, int flags, mode_t mode = 0) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::last());
  return adopt_fd(fd);
}

// Like open_fd, but `name` must be a single entry of `dir`. A final symbolic link is still
// followed unless the caller passes O_NOFOLLOW.
std::expected<Handle, Error> open_at(const Handle& dir, const std::string& name, int flags, mode_t mode = 0) {
  if (!is_plain_name(name)) return std::unexpected(invalid_input());
  int fd;
  do {
    fd = ::openat(fd_of(dir), name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::last());
  return adopt_fd(fd);
}

}  // namespace

std::expected<Metadata, Error> metadata(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(Error::last_lookup());
  return from_stat(st);
}

// Describes a symbolic link itself, so a dangling link succeeds here while metadata() fails on it.
std::expected<Metadata, Error> symlink_metadata(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::last_lookup());
  return from_stat(st);
}

std::expected<std::string, Error> read_file(const std::string& path) {
  auto file = open_fd(path, O_RDONLY | O_NOCTTY);
  if (!file) return std::unexpected(file.error());
  return read_all(*file);
}

std::expected<std::vector<DirEntry>, Error> read_dir(const std::string& path, UnreadableEntry unreadable) {
  auto dir = open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  // `dir` keeps its own descriptor; this copy belongs to the stream and is closed with it.
  const int fd = ::fcntl(fd_of(*dir), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::last());
  return enumerate_fd(fd, unreadable);
}

std::expected<Metadata, Error> handle_metadata(const Handle& handle) {
  struct stat st;
  if (::fstat(fd_of(handle), &st) != 0) return std::unexpected(Error::last());
  return from_stat(st);
}

std::expected<std::string, Error> canonicalize(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  // With a null buffer realpath allocates the result, which must be released with free. The path
  // has to exist, since resolving looks up each component.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(Error::last());
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::expected<std::string, Error> current_dir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      // getcwd writes a terminated string into a larger buffer, so the text is cut at the first
      // NUL. ERANGE means the buffer was too small and is the only error that leads to another
      // try.
      buf.resize(buf.find('\0'));
      return buf;
    }
    if (errno != ERANGE) return std::unexpected(Error::last());
    buf.resize(buf.size() * 2);
  }
}

// O_PATH yields a descriptor that names the object without opening its contents, so no read
// permission on the object is needed and read() on it fails. reopen_for_read turns it into a
// readable one.
std::expected<Handle, Error> open_reference(const std::string& path) { return open_fd(path, O_PATH); }

std::expected<Handle, Error> reopen_for_read(const Handle& reference) {
  // The /proc link of a descriptor opens the very object it refers to, wherever the path that
  // led there points by now.
  return open_fd(proc_fd_path(fd_of(reference)), O_RDONLY | O_NOCTTY);
}

std::expected<Handle, Error> open_directory(const std::string& path) {
  return open_fd(path, O_RDONLY | O_DIRECTORY);
}

// O_NOFOLLOW makes a symbolic link under `name` fail instead of leading out of `dir`.
std::expected<Handle, Error> open_directory_at(const Handle& dir, const std::string& name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

std::expected<void, Error> create_directory_at(const Handle& dir, const std::string& name) {
  if (!is_plain_name(name)) return std::unexpected(invalid_input());
  if (::mkdirat(fd_of(dir), name.c_str(), 0777) != 0) return std::unexpected(Error::last());
  return {};
}

std::expected<Handle, Error> create_truncated_at(const Handle& dir, const std::string& name) {
  // O_NONBLOCK: opening a FIFO must not wait for a reader (it has no effect on regular files).
  return open_at(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
}

// O_NOFOLLOW covers the last component only; links earlier in the path are still followed. With
// O_NONBLOCK, a FIFO that has no reader fails at once with ENXIO.
std::expected<Handle, Error> create_truncated(const std::string& path) {
  return open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
}

std::expected<std::string, Error> handle_path(const Handle& handle) {
  return read_link_raw(proc_fd_path(fd_of(handle)));
}

// Reads from the handle's current position to the end, so bytes consumed earlier are not returned
// again.
std::expected<std::string, Error> read_all(const Handle& file) {
  std::string out;
  struct stat st;
  // The size is only a hint for reserving memory. A failed fstat or a size of 0 is ignored, and
  // the loop below still reads until read() returns 0, which also covers pipes and files that grow
  // meanwhile.
  if (::fstat(fd_of(file), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_of(file), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, Error> write_all(const Handle& file, std::string_view data) {
  // write() may take only part of the data. If 10 bytes are offered and 4 accepted, the next round
  // offers the remaining 6. Empty data succeeds without a call, and after an error the bytes
  // already written stay in the file.
  while (!data.empty()) {
    const ssize_t n = ::write(fd_of(file), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last());
    }
    // Without this exit, a write that accepts nothing would repeat forever.
    if (n == 0) return std::unexpected(Error::write_zero());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::vector<DirEntry>, Error> read_dir(const Handle& dir, UnreadableEntry unreadable) {
  // The stream takes ownership of its descriptor, so it gets a duplicate.
  const int fd = ::fcntl(fd_of(dir), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::last());
  return enumerate_fd(fd, unreadable);
}

// O_EXCL makes the open fail with EEXIST if the name is taken, even by a dangling symbolic link,
// so success means this call created the file.
std::expected<Handle, Error> create_exclusive(const std::string& path) {
  return open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
}

std::expected<Handle, Error> open_for_read(const std::string& path) { return open_fd(path, O_RDONLY | O_NOCTTY); }

// O_APPEND moves to the current end on each write, so the handle's earlier position does not
// decide where data lands.
std::expected<Handle, Error> open_for_append(const std::string& path) {
  return open_fd(path, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY, 0666);
}

// Existing contents are cut off at the open, before the first byte is written, so a failed write
// leaves the file short. Unlike create_truncated, this follows a symbolic link at `path`.
std::expected<void, Error> write_file(const std::string& path, std::string_view data) {
  auto file = open_fd(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0666);
  if (!file) return std::unexpected(file.error());
  return write_all(*file, data);
}

std::expected<void, Error> sync(const Handle& file) {
  int rc;
  do {
    rc = ::fsync(fd_of(file));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(Error::last());
  return {};
}

// fsync on a directory flushes its entries, which makes a preceding create or rename in it
// durable; syncing the file alone does not cover its name.
std::expected<void, Error> sync_directory(const std::string& path) {
  auto dir = open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return sync(*dir);
}

// Replaces an existing `to` in one step, so others opening that name get the old file or the new
// one. Both names must be on the same mounted file system, otherwise rename fails with EXDEV.
std::expected<void, Error> rename_replace(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(invalid_input());
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::last());
  return {};
}

std::expected<void, Error> remove_file(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error::last());
  return {};
}

// The umask can take further bits away: 0777 becomes 0755 under umask 022. An existing directory
// is an error here, in contrast to create_directory_all.
std::expected<void, Error> create_directory(const std::string& path, bool private_dir) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  if (::mkdir(path.c_str(), private_dir ? 0700 : 0777) != 0) return std::unexpected(Error::last());
  return {};
}

// O_NOFOLLOW refuses a link as the last component, so the mode of a link's target is not changed.
std::expected<void, Error> restrict_directory_to_owner(const std::string& path) {
  auto dir = open_fd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY);
  if (!dir) return std::unexpected(dir.error());
  struct stat st;
  if (::fstat(fd_of(*dir), &st) != 0) return std::unexpected(Error::last());
  // Checked on the directory opened, not on its path: root could change anyone's mode.
  if (st.st_uid != ::geteuid()) return std::unexpected(Error::from_code(EPERM));
  if (::fchmod(fd_of(*dir), 0700) != 0) return std::unexpected(Error::last());
  return {};
}

std::expected<void, Error> create_directory_all(const std::string& path) {
  if (has_nul(path) || path.empty()) return std::unexpected(invalid_input());
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash, so no empty prefix is tried. "/a/b" gives "/a"
    // with pos 2, then pos becomes npos, substr returns the full path and the loop ends after it.
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0777) == 0) continue;
    const int err = errno;
    struct stat st;
    // An existing directory, or a link to one, counts as made. If the stat fails, the original
    // EEXIST is reported, which is why `err` was saved before it.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::unexpected(Error::from_code(ENOTDIR));
    }
    return std::unexpected(Error::from_code(err));
  }
  return {};
}

namespace {

// The identity of a directory: what a step back up through ".." must arrive at.
struct DirId {
  // An inode number is unique only within its device, so both fields must be compared.
  dev_t dev;
  ino_t ino;
};

std::expected<DirId, Error> dir_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::last());
  return DirId{st.st_dev, st.st_ino};
}

// The first entry of the directory that cannot simply be unlinked (a directory, or an entry
// that refused), after unlinking every other one it meets; no value once the directory is empty.
std::expected<std::optional<std::string>, Error> unlink_entries(int dir) {
  // The duplicate shares its read position with `dir` and is not rewound. That works because
  // remove_contents_at passes a directory it has just opened on each round; a handle already read
  // to the end would look empty.
  const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(Error::last());
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    const Error error = Error::last();
    ::close(fd);
    return std::unexpected(error);
  }
  std::unique_ptr<DIR, DirCloser> owner(stream);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(Error::last());
      return std::optional<std::string>();
    }
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) continue;
    // Another process removed the entry first, which is the wanted result.
    if (errno == ENOENT) continue;
    // unlink on a directory gives EISDIR on Linux and EPERM under POSIX. EPERM can also come from
    // a file that may not be deleted; the caller's O_DIRECTORY open then fails and ends the
    // removal.
    if (errno != EISDIR && errno != EPERM) return std::unexpected(Error::last());
    return std::optional<std::string>(name);
  }
}

// Removes everything inside the directory `top` refers to, never following a link. It walks
// down and back up holding one directory (and briefly its stream and one child) open at any
// depth: each step down records the directory it left, and each step back up through ".." must
// arrive at that very directory, so a directory moved elsewhere meanwhile stops the removal
// (ENOTEMPTY) instead of leading it out of the tree.
std::expected<void, Error> remove_contents_at(int top) {
  const int first = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
  if (first < 0) return std::unexpected(Error::last());
  Handle current = adopt_fd(first);
  struct Level {
    std::string name;
    DirId parent;
  };
  // Names and parent identities of the levels between `top` and `current`, deepest last. For d/f
  // inside `top`: the first round stops at d and pushes it, the second unlinks f and finds d
  // empty, pops, steps up and removes d, and the third finds `top` empty and returns.
  std::vector<Level> below;
  for (;;) {
    auto pending = unlink_entries(fd_of(current));
    if (!pending) return std::unexpected(pending.error());
    if (*pending) {
      // O_NOFOLLOW with O_DIRECTORY refuses an entry swapped for a link after unlink_entries met
      // it.
      const int child = ::openat(fd_of(current), (*pending)->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) return std::unexpected(Error::last());
      Handle next = adopt_fd(child);
      // Taken while `current` is still the parent, before the step down replaces it.
      auto id = dir_id(fd_of(current));
      if (!id) return std::unexpected(id.error());
      below.push_back(Level{std::move(**pending), *id});
      current = std::move(next);
      continue;
    }
    // Back at the starting level with nothing left. `top` itself stays; remove_directory_all
    // removes it by path.
    if (below.empty()) return {};
    const Level done = std::move(below.back());
    below.pop_back();
    const int up = ::openat(fd_of(current), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (up < 0) return std::unexpected(Error::last());
    Handle parent = adopt_fd(up);
    auto id = dir_id(fd_of(parent));
    if (!id) return std::unexpected(id.error());
    if (id->dev != done.parent.dev || id->ino != done.parent.ino) return std::unexpected(Error::from_code(ENOTEMPTY));
    current = std::move(parent);
    // The removal is relative to the parent just verified. The next round reads that parent from
    // the beginning through its new descriptor, so remaining siblings are found.
    if (::unlinkat(fd_of(current), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(Error::last());
    }
  }
}

}  // namespace

std::expected<void, Error> remove_directory_all(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    // A directory that is already absent counts as removed, so repeating the call succeeds.
    if (errno == ENOENT) return {};
    return std::unexpected(Error::last());
  }
  auto removed = remove_contents_at(dir);
  ::close(dir);
  if (!removed) return removed;
  // Fails with ENOTEMPTY if something was added after the contents were cleared.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::last());
  return {};
}

std::expected<void, Error> remove_directory(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  if (::rmdir(path.c_str()) != 0) return std::unexpected(Error::last());
  return {};
}

std::expected<std::string, Error> read_link(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  return read_link_raw(path);
}

std::string temp_dir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  return base != nullptr && *base != '\0' ? std::string(base) : std::string("/tmp");
}

std::expected<Handle, Error> open_for_overwrite_at(const Handle& dir, const std::string& name) {
  // O_NONBLOCK: opening a FIFO must not wait for a reader (it has no effect on regular files).
  return open_at(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
}

// Without O_TRUNC the old bytes stay in place: writing 3 bytes over a 10-byte file leaves the last
// 7 until truncate_to shortens it.
std::expected<Handle, Error> open_for_overwrite(const std::string& path) {
  return open_fd(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666);
}

std::expected<void, Error> reserve_size(const Handle& file, std::uint64_t size) {
  // fallocate rejects a zero length with EINVAL, so nothing to reserve is answered here.
  if (size == 0) return {};
  // off_t is signed; a larger value would turn negative in the cast below.
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(Error::from_code(EFBIG));
  }
  int rc;
  do {
    // KEEP_SIZE: the length and the bytes stay as they are until the write itself.
    rc = ::fallocate(fd_of(file), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  // A file system without fallocate is accepted, so success does not promise that the space is
  // reserved. Other errors, such as ENOSPC, are passed on.
  if (rc != 0 && errno != EOPNOTSUPP) return std::unexpected(Error::last());
  return {};
}

// Works both ways: a larger size extends the file with bytes that read as zero. The handle's
// position does not move.
std::expected<void, Error> truncate_to(const Handle& file, std::uint64_t size) {
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(Error::from_code(EFBIG));
  }
  int rc;
  do {
    rc = ::ftruncate(fd_of(file), static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(Error::last());
  return {};
}

std::expected<void, Error> seek_to(const Handle& file, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(Error::from_code(EINVAL));
  }
  if (::lseek(fd_of(file), static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(Error::last());
  return {};
}

// May return fewer bytes than asked for. With a nonzero `size`, 0 means the end of the file.
std::expected<std::size_t, Error> read_some(const Handle& file, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_of(file), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(Error::last());
  }
}

std::expected<EntryAccess, Error> entry_access(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::last_lookup());
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644. Because of lstat, a link reports its own mode and owner.
  return EntryAccess{static_cast<std::uint32_t>(st.st_mode & 07777), st.st_uid == ::geteuid()};
}

// Three outcomes: a regular file with its size, an empty optional for something that opened but is
// not a regular file, or a failure whose flag is false if the open failed and true if the later
// fstat did.
std::expected<std::optional<OpenedFile>, OpenFailure> open_regular_for_read(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; reads of a regular file
  // ignore the flag.
  auto file = open_fd(path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) return std::unexpected(OpenFailure{file.error(), false});
  struct stat st;
  if (::fstat(fd_of(*file), &st) != 0) return std::unexpected(OpenFailure{Error::last(), true});
  if (!S_ISREG(st.st_mode)) return std::optional<OpenedFile>();
  return std::optional<OpenedFile>(OpenedFile{std::move(*file), static_cast<std::uint64_t>(st.st_size)});
}

namespace {

// The component walk that stands in for openat2 where the kernel lacks it: each directory is
// opened below the one before with O_NOFOLLOW, so that no link is followed anywhere.
int open_walking_without_links(const std::string& path, int flags) {
  // Returns a raw descriptor the caller must take over, or -1 with errno set. `dir` is the one
  // directory held open and is closed before each step goes on.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::size_t at = 0;
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    // For "/a//b" the first round has at 1, end 2, next 4 and name "a"; the second starts at 4
    // with name "b" and reaches the end, so it is the last component.
    const std::string name = path.substr(at, end - at);
    std::size_t next = end;
    while (next < path.size() && path[next] == '/') ++next;
    const bool last = next >= path.size();
    if (name.empty() || name == "." || name == "..") {
      ::close(dir);
      errno = EINVAL;
      return -1;
    }
    int fd;
    do {
      // Intermediate components need only O_PATH, so search permission is enough for them; just
      // the last one is opened with the caller's flags.
      fd = ::openat(dir, name.c_str(), (last ? flags : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // close may overwrite the errno that the caller reads when `fd` is -1.
    const int saved = errno;
    ::close(dir);
    if (fd < 0 || last) {
      errno = saved;
      return fd;
    }
    dir = fd;
    at = next;
  }
}

}  // namespace

std::expected<std::optional<OpenedFile>, OpenFailure> open_regular_without_links(const std::string& path) {
  // Finds "." or ".." as a whole component: in "/a/./b" the dot at 3 has slashes on both sides,
  // while in "/a/.b" it is followed by "b" and passes. Reading at - 1 requires a path that starts
  // with '/', so the test below checks that first.
  const auto dot_component = [&](std::string_view dots) {
    for (std::size_t at = path.find(dots); at != std::string::npos; at = path.find(dots, at + 1)) {
      const std::size_t end = at + dots.size();
      if (path[at - 1] == '/' && (end == path.size() || path[end] == '/')) return true;
    }
    return false;
  };
  if (has_nul(path) || path.empty() || path.front() != '/' || dot_component(".") || dot_component("..")) {
    return std::unexpected(OpenFailure{invalid_input(), false});
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  // Whether the kernel has openat2 is the kernel's, not a request's, so it is learned once.
  static std::atomic<bool> openat2_missing{false};
  int fd = -1;
  bool walk = openat2_missing.load(std::memory_order_relaxed);
  if (!walk) {
    // Must start zeroed: openat2 rejects a nonzero mode when no file is being created.
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // Applies to all components, whereas O_NOFOLLOW would refuse a link only in the last one.
    how.resolve = RESOLVE_NO_SYMLINKS;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    // Only ENOSYS is remembered. EPERM may concern this one file, so it causes a walk for this
    // call and openat2 is tried again next time. Relaxed order is enough because the flag guards
    // no other data; a late reader just makes one more failing call.
    if (fd < 0 && errno == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    // A seccomp filter may refuse the call itself with EPERM.
    walk = fd < 0 && (errno == ENOSYS || errno == EPERM);
  }
  if (walk) fd = open_walking_without_links(path, flags);
  if (fd < 0) return std::unexpected(OpenFailure{Error::last(), false});
  Handle file = adopt_fd(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure{Error::last(), true});
  if (!S_ISREG(st.st_mode)) return std::optional<OpenedFile>();
  return std::optional<OpenedFile>(OpenedFile{std::move(file), static_cast<std::uint64_t>(st.st_size)});
}

}  // namespace veltane::os

namespace veltane::os {

namespace {

// The umask may have taken bits of `mode` away; the mode is then set exactly.
std::expected<void, Error> set_mode_exactly(int fd, mode_t mode) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(Error::last());
  // Skips the change when the mode already matches. Under umask 0200 a file requested with 0600
  // starts as 0400 and is set to 0600 here.
  if ((st.st_mode & 07777) == mode) return {};
  if (::fchmod(fd, mode) != 0) return std::unexpected(Error::last());
  return {};
}

// Passes a failed open through unchanged, so the create functions can wrap their open call
// directly.
std::expected<Handle, Error> created_private(std::expected<Handle, Error> file) {
  if (!file) return file;
  if (auto set = set_mode_exactly(fd_of(*file), 0600); !set) return std::unexpected(set.error());
  return file;
}

}  // namespace

// O_EXCL ensures that the mode is set on a file this call created, not on one already there.
// Asking for 0600 at the open means the file never has wider access, even before the mode is set
// exactly.
std::expected<Handle, Error> create_private_at(const Handle& dir, const std::string& name) {
  return created_private(open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600));
}

std::expected<Handle, Error> create_private(const std::string& path) {
  return created_private(open_fd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY, 0600));
}

std::expected<void, Error> create_private_directory_at(const Handle& dir, const std::string& name) {
  if (!is_plain_name(name)) return std::unexpected(invalid_input());
  if (::mkdirat(fd_of(dir), name.c_str(), 0700) != 0) return std::unexpected(Error::last());
  // The new directory is opened so that its mode can be set through a descriptor; O_NOFOLLOW
  // refuses a link put in its place since mkdirat.
  auto made = open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!made) return std::unexpected(made.error());
  return set_mode_exactly(fd_of(*made), 0700);
}

std::expected<Handle, Error> open_for_read_at(const Handle& dir, const std::string& name) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; reads of a regular file
  // ignore the flag.
  return open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
}

std::expected<Handle, Error> open_for_append_at(const Handle& dir, const std::string& name) {
  auto file = open_at(dir, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
  if (!file) return file;
  // Writes to the log must block when a pipe or device is in its place.
  const int flags = ::fcntl(fd_of(*file), F_GETFL);
  // F_SETFL replaces the changeable flags as a whole, so the current ones are read first; setting
  // 0 would also clear O_APPEND.
  if (flags < 0 || ::fcntl(fd_of(*file), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(Error::last());
  return file;
}

std::expected<bool, Error> owned_by_current_user(const Handle& handle) {
  struct stat st;
  if (::fstat(fd_of(handle), &st) != 0) return std::unexpected(Error::last());
  return st.st_uid == ::geteuid();
}

// Makes `path` a directory of the current user with mode 0700, creating it if `create` is set. The
// Stage in a failure tells which step stopped; unusable input counts as Create.
std::expected<void, PrivateDirectoryFailure> ensure_private_directory(const std::string& path, bool create) {
  using Stage = PrivateDirectoryFailure::Stage;
  if (has_nul(path) || path.empty()) return std::unexpected(PrivateDirectoryFailure{Stage::Create, invalid_input()});
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return std::unexpected(PrivateDirectoryFailure{Stage::Create, Error::last_lookup()});
    // A missing directory is a success when creation was not asked for, so success alone does not
    // prove that it exists.
    if (!create) return {};
    // The parents as before, with the default access; only the directory itself is private.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // Trailing slashes are gone by now, otherwise the last slash would not separate the parent.
    // "/x/y//" becomes "/x/y" and the parent "/x"; for "/y" or "y" there is no parent to create.
    const std::size_t slash = trimmed.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto made = create_directory_all(trimmed.substr(0, slash)); !made) {
        return std::unexpected(PrivateDirectoryFailure{Stage::Create, made.error()});
      }
    }
    // EEXIST means something appeared since the stat. It is not trusted as it is: the open, owner
    // and mode steps below apply to it as well.
    if (::mkdir(trimmed.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(PrivateDirectoryFailure{Stage::Create, Error::last()});
    }
  }
  auto dir = open_fd(path, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    // Something other than a directory in its place is what creating it would have met.
    const Stage stage = dir.error().code == ENOTDIR ? Stage::Create : Stage::Open;
    return std::unexpected(PrivateDirectoryFailure{stage, dir.error()});
  }
  // Ownership is tested before the mode is touched, because a privileged process could change a
  // directory belonging to someone else.
  auto owned = owned_by_current_user(*dir);
  if (!owned) return std::unexpected(PrivateDirectoryFailure{Stage::Open, owned.error()});
  if (!*owned) return std::unexpected(PrivateDirectoryFailure{Stage::NotOwned, Error::from_code(EPERM)});
  if (auto set = set_mode_exactly(fd_of(*dir), 0700); !set) {
    return std::unexpected(PrivateDirectoryFailure{Stage::Restrict, set.error()});
  }
  return {};
}

}  // namespace veltane::os

namespace veltane::os {

// Has the same three outcomes as open_regular_for_read, so a directory at `path` gives an empty
// optional, not an error.
std::expected<std::optional<OpenedFile>, OpenFailure> open_program(const std::string& path) {
  return open_regular_for_read(path);
}

}  // namespace veltane::os
