/*
 * Implements the file operations on Win32, with NtCreateFile for opens relative to a directory
 * handle. A path is checked for NUL, widened and opened, the raw handle is adopted by a Handle,
 * and later steps work on that handle rather than on the path, so a check and the use after it
 * concern one object. Links are refused by opening the reparse point itself and then looking at
 * its tag. Failures travel back as std::expected values. For private directories ownership is
 * established first, and only then is the access list replaced.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstring>
#include <memory>
#include <string>

#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os {

using win32::handle_of;
using win32::kNameSurrogate;
using win32::kShareAll;
using win32::kStoppedOnSymlink;
using win32::narrow;
using win32::native_of;
using win32::widen;

namespace {

// Owner only: a protected list that grants the owner (and the system) full access, inherits
// nothing from the parent and is handed down to every file and directory created inside.
constexpr const wchar_t* kOwnerOnlySddl = L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)";

Error invalid_input() { return Error::from_code(ERROR_INVALID_PARAMETER); }

// Win32 path calls stop at the first NUL, so a string such as a.txt, NUL, .x would silently act on
// a.txt.
bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Accepts one path component and nothing that could lead elsewhere. Both separators count on
// Windows, and a colon would address a named stream of a file (a.txt:s) instead of an entry of its
// own.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find(':') == std::string::npos && !has_nul(name);
}

HANDLE h_of(const Handle& handle) { return handle_of(handle.native()); }

// Being a reparse point is not enough: only tags with the name-surrogate bit, such as symbolic
// links and mount points, stand for another object. Other reparse points are treated as the file
// or directory they are.
bool is_link(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (reparse_tag & kNameSurrogate) != 0;
}

// FILE_FLAG_BACKUP_SEMANTICS has to be among the flags for a directory to open, and without
// FILE_FLAG_OPEN_REPARSE_POINT links are followed. The null security attributes keep the handle
// from being inherited by child processes. The lookup argument only chooses how the error is
// built.
std::expected<Handle, Error> open_path(const std::string& path, DWORD access, DWORD disposition, DWORD flags,
                                       bool lookup = false) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  const std::wstring wide = widen(path);
  const HANDLE h = ::CreateFileW(wide.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(lookup ? Error::last_lookup() : Error::last());
  return Handle::adopt(native_of(h));
}

// Yields 0 for an object that is no reparse point, which is_link reads as no link.
DWORD reparse_tag_of(HANDLE h, DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return 0;
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return 0;
  return info.ReparseTag;
}

// Exactly one of the three flags ends up set. links_as_links has an effect only if the handle was
// opened with FILE_FLAG_OPEN_REPARSE_POINT; otherwise the handle already stands for the link's
// target.
std::expected<Metadata, Error> metadata_of(HANDLE h, bool links_as_links) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(Error::last());
  Metadata m;
  m.is_symlink = links_as_links && is_link(info.dwFileAttributes, reparse_tag_of(h, info.dwFileAttributes));
  m.is_dir = !m.is_symlink && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  m.is_file = !m.is_symlink && !m.is_dir;
  // The two 32-bit halves are joined: high 1 and low 5 give 4294967296 + 5 = 4294967301. The cast
  // comes before the shift because shifting a 32-bit value by 32 is undefined.
  m.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return m;
}

// The final path of an opened object, in the long-path form the system reports it in.
std::expected<std::string, Error> final_path(HANDLE h) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::unexpected(Error::last());
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    // When the buffer is too small, n is the size needed, terminator included; on success it
    // leaves the terminator out. A path of 300 characters first gives 301, the buffer grows to
    // 302, and the next call returns 300, which passes the test above. It is a loop because the
    // object may be renamed to something longer in between.
    buffer.resize(n + 1);
  }
}

std::string child_path(const std::string& dir, const std::string& name) { return path::join(dir, name); }

// The entries of the directory `h` is open on, read through the handle itself.
std::expected<std::vector<DirEntry>, Error> enumerate_handle(HANDLE h, UnreadableEntry) {
  std::vector<DirEntry> out;
  // One buffer per thread keeps 64 KiB off the stack, which matters as remove_tree recurses
  // through read_dir. Sharing it works because the names are copied into out before this function
  // returns. The entries hold 64-bit fields, hence the alignment.
  alignas(8) static thread_local unsigned char buffer[64 * 1024];
  // The restart class rewinds the handle, so the same handle can be listed again and again. It
  // must be used for the first call only; if it stayed, each call would return the first batch and
  // the loop would not end.
  FILE_INFO_BY_HANDLE_CLASS info_class = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(h, info_class, buffer, sizeof buffer)) {
      // Running out of entries is reported as an error by the call but is the normal end here.
      if (::GetLastError() == ERROR_NO_MORE_FILES) return out;
      return std::unexpected(Error::last());
    }
    info_class = FileIdBothDirectoryInfo;
    std::size_t offset = 0;
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + offset);
      // FileName is not terminated and its length is in bytes: 16 bytes make a name of 8
      // characters.
      const std::wstring_view name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        DirEntry e;
        e.name = narrow(name);
        // For a reparse point the extended-attribute size holds its reparse tag.
        e.is_symlink = is_link(entry->FileAttributes, entry->EaSize);
        e.is_dir = !e.is_symlink && (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        out.push_back(std::move(e));
      }
      // Offsets count from the current entry, not from the buffer's start, and 0 marks the last
      // entry of the batch. The outer loop then asks for the next batch.
      if (entry->NextEntryOffset == 0) break;
      offset += entry->NextEntryOffset;
    }
  }
}

// Backup semantics lets ordinary files open as well, and FILE_LIST_DIRECTORY is the same right as
// reading a file's data, so the type has to be checked after opening. With
// FILE_FLAG_OPEN_REPARSE_POINT in extra_flags a link has is_dir false and is refused the same way.
std::expected<Handle, Error> open_dir_handle(const std::string& path, DWORD extra_flags) {
  auto dir = open_path(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | extra_flags);
  if (!dir) return dir;
  auto meta = metadata_of(h_of(*dir), (extra_flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0);
  if (!meta) return std::unexpected(meta.error());
  if (!meta->is_dir) return std::unexpected(Error::from_code(ERROR_DIRECTORY));
  return dir;
}

// Opens `name` inside the directory `dir` is open on, relative to that handle itself: the
// object opened is the directory's entry wherever the directory's path leads by now. A final
// link is opened as itself (the callers refuse it).
std::expected<Handle, Error> open_at(const Handle& dir, const std::string& name, ACCESS_MASK access,
                                     ULONG disposition, ULONG options) {
  // The name must be checked here, as the native call gets it as it stands, without the clean-up
  // Win32 applies to paths.
  if (!is_plain_name(name)) return std::unexpected(invalid_input());
  std::wstring wide = widen(name);
  // UNICODE_STRING keeps its length in bytes in a 16-bit field. 0xFFFE is the largest even value,
  // 32767 characters; a longer name would wrap round in the cast and address another entry.
  if (wide.size() * sizeof(wchar_t) > 0xFFFE) return std::unexpected(Error::from_code(ERROR_FILENAME_EXCED_RANGE));
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  // The handle as root directory is what makes the lookup relative. The structure only points at
  // object_name and, through it, at wide, so both have to live until the call returns.
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, h_of(dir), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status =
      ::NtCreateFile(&h, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll, disposition,
                     options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  // NtCreateFile reports through its return value, not through GetLastError; negative values are
  // failures. FILE_SYNCHRONOUS_IO_NONALERT, which needs the SYNCHRONIZE right, lets the handle be
  // used with ReadFile and WriteFile without an OVERLAPPED.
  if (status < 0) return std::unexpected(Error::from_code(static_cast<int>(::RtlNtStatusToDosError(status))));
  return Handle::adopt(native_of(h));
}

// A name-surrogate reparse point opened as itself counts as a link and is refused, as a
// final link is on POSIX.
std::expected<Handle, Error> refuse_link(Handle handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h_of(handle), &info)) return std::unexpected(Error::last());
  // The attributes come from the handle already open, so the entry cannot be exchanged between
  // this check and the handle's use.
  if (is_link(info.dwFileAttributes, reparse_tag_of(h_of(handle), info.dwFileAttributes))) {
    return std::unexpected(Error::from_code(kStoppedOnSymlink));
  }
  return handle;
}

// Opens a file for writing without following a final link: a name-surrogate reparse point in
// the way is refused as a link would be on POSIX.
std::expected<Handle, Error> open_for_write_no_link(const std::string& path, DWORD disposition) {
  // The callers pass OPEN_ALWAYS, which leaves existing data alone. A truncating disposition would
  // act during the open, before the link check below has had its say.
  auto file = open_path(path, GENERIC_WRITE, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!file) return file;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h_of(*file), &info) &&
      is_link(info.dwFileAttributes, reparse_tag_of(h_of(*file), info.dwFileAttributes))) {
    return std::unexpected(Error::from_code(ERROR_CANT_ACCESS_FILE));
  }
  return file;
}

// Wrap the API call directly: any other call in between could replace the thread's last-error
// code.
std::expected<void, Error> check(BOOL ok) {
  if (!ok) return std::unexpected(Error::last());
  return {};
}

}  // namespace

std::expected<Metadata, Error> metadata(const std::string& path) {
  auto h = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, true);
  if (!h) return std::unexpected(h.error());
  return metadata_of(h_of(*h), false);
}

// The open flag and the true argument belong together: the flag stops at the link, the argument
// makes metadata_of report it as one.
std::expected<Metadata, Error> symlink_metadata(const std::string& path) {
  auto h = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                     true);
  if (!h) return std::unexpected(h.error());
  return metadata_of(h_of(*h), true);
}

// Without backup semantics a directory already fails to open here, so read_all does not meet one.
std::expected<std::string, Error> read_file(const std::string& path) {
  auto file = open_path(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!file) return std::unexpected(file.error());
  return read_all(*file);
}

std::expected<std::vector<DirEntry>, Error> read_dir(const std::string& path, UnreadableEntry unreadable) {
  auto dir = open_dir_handle(path, 0);
  if (!dir) return std::unexpected(dir.error());
  return enumerate_handle(h_of(*dir), unreadable);
}

std::expected<Metadata, Error> handle_metadata(const Handle& handle) { return metadata_of(h_of(handle), false); }

// Links are followed and the target must exist. The result carries the long-path prefix, which
// open_regular_without_links strips before it compares.
std::expected<std::string, Error> canonicalize(const std::string& path) {
  // No access rights are needed to learn an object's final path; backup semantics lets a
  // directory be opened too.
  auto h = open_path(path, 0, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return std::unexpected(h.error());
  return final_path(h_of(*h));
}

std::expected<std::string, Error> current_dir() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    if (n == 0) return std::unexpected(Error::last());
    if (n < buffer.size()) {
      buffer.resize(n);
      return narrow(buffer);
    }
    // Here n already counts the terminator, so nothing is added: a directory of 300 characters
    // gives 301, and the next call returns 300. The loop copes with another thread changing the
    // directory meanwhile.
    buffer.resize(n);
  }
}

// The handle may look at attributes but not read data; reopen_for_read turns it into a readable
// one.
std::expected<Handle, Error> open_reference(const std::string& path) {
  return open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
}

std::expected<Handle, Error> reopen_for_read(const Handle& reference) {
  // Opens the object behind the reference again, not its path, so a rename in the meantime makes
  // no difference.
  const HANDLE h = ::ReOpenFile(h_of(reference), GENERIC_READ, kShareAll, 0);
  if (h != INVALID_HANDLE_VALUE) return Handle::adopt(native_of(h));
  // Without ReOpenFile the object's final path names the very same file.
  auto place = final_path(h_of(reference));
  if (!place) return std::unexpected(place.error());
  return open_path(*place, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

std::expected<Handle, Error> open_directory(const std::string& path) { return open_dir_handle(path, 0); }

std::expected<Handle, Error> open_directory_at(const Handle& dir, const std::string& name) {
  auto opened = open_at(dir, name, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, FILE_OPEN, FILE_DIRECTORY_FILE);
  if (!opened) return opened;
  return refuse_link(std::move(*opened));
}

// FILE_CREATE fails on any existing entry. The handle the call yields is not passed on; a caller
// that needs one uses open_directory_at, which checks for a link.
std::expected<void, Error> create_directory_at(const Handle& dir, const std::string& name) {
  auto made = open_at(dir, name, FILE_LIST_DIRECTORY, FILE_CREATE, FILE_DIRECTORY_FILE);
  if (!made) return std::unexpected(made.error());
  return {};
}

std::expected<Handle, Error> create_truncated_at(const Handle& dir, const std::string& name) {
  auto file = open_for_overwrite_at(dir, name);
  if (!file) return file;
  // The cut comes only after open_for_overwrite_at has refused a link. Truncating as part of the
  // open would change the object before that check.
  if (auto cut = truncate_to(*file, 0); !cut) return std::unexpected(cut.error());
  return file;
}

std::expected<Handle, Error> create_truncated(const std::string& path) {
  auto file = open_for_write_no_link(path, OPEN_ALWAYS);
  if (!file) return file;
  if (auto cut = truncate_to(*file, 0); !cut) return std::unexpected(cut.error());
  return file;
}

std::expected<std::string, Error> handle_path(const Handle& handle) { return final_path(h_of(handle)); }

// Reads from the handle's current position, not from the start of the file.
std::expected<std::string, Error> read_all(const Handle& file) {
  std::string out;
  LARGE_INTEGER size{};
  // The size is merely a hint for the reservation. The loop below goes on until a read yields 0
  // bytes, so pipes, and files that grow or shrink while being read, work too.
  if (::GetFileType(h_of(file)) == FILE_TYPE_DISK && ::GetFileSizeEx(h_of(file), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    auto n = read_some(file, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// WriteFile counts in 32 bits and may write less than asked, so the data goes out in pieces. For
// 3221225472 bytes the first request is for 2147483647 and, if that is written in full, the second
// for 1073741825. Empty data succeeds without a call.
std::expected<void, Error> write_all(const Handle& file, std::string_view data) {
  while (!data.empty()) {
    const DWORD wanted = data.size() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h_of(file), data.data(), wanted, &n, nullptr)) return std::unexpected(Error::last());
    // A write that succeeds without progress would otherwise repeat for ever.
    if (n == 0) return std::unexpected(Error::write_zero());
    data.remove_prefix(n);
  }
  return {};
}

std::expected<std::vector<DirEntry>, Error> read_dir(const Handle& dir, UnreadableEntry unreadable) {
  return enumerate_handle(h_of(dir), unreadable);
}

// CREATE_NEW makes the test for an existing file and the creation one step, so of two callers
// racing for a name only one gets a handle.
std::expected<Handle, Error> create_exclusive(const std::string& path) {
  return open_path(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
}

std::expected<Handle, Error> open_for_read(const std::string& path) {
  return open_path(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
}

// A missing file is created. With GENERIC_WRITE instead of FILE_APPEND_DATA, writes would go to
// the handle's own position.
std::expected<Handle, Error> open_for_append(const std::string& path) {
  // Append-only access: every write lands at the current end, whoever else writes the file.
  return open_path(path, FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
}

// The old content is gone as soon as the file opens, so a failed write leaves the file empty or
// partly written. Replacement that keeps the old file until the new one is complete goes through
// create_exclusive, sync and rename_replace.
std::expected<void, Error> write_file(const std::string& path, std::string_view data) {
  auto file = open_path(path, GENERIC_WRITE, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!file) return std::unexpected(file.error());
  return write_all(*file, data);
}

std::expected<void, Error> sync(const Handle& file) { return check(::FlushFileBuffers(h_of(file))); }

std::expected<void, Error> sync_directory(const std::string& path) {
  // A directory's entries cannot be flushed on Windows; the replacing move writes through
  // instead. The directory must still be there.
  auto dir = open_dir_handle(path, 0);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

// Replaces an existing target file. MOVEFILE_COPY_ALLOWED is absent, so a move to another volume
// fails instead of turning into a copy; the temporary file therefore has to lie on the target's
// volume.
std::expected<void, Error> rename_replace(const std::string& from, const std::string& to) {
  if (has_nul(from) || has_nul(to)) return std::unexpected(invalid_input());
  const std::wstring wfrom = widen(from);
  const std::wstring wto = widen(to);
  return check(::MoveFileExW(wfrom.c_str(), wto.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

// A read-only file is not deleted; only remove_tree clears that attribute first.
std::expected<void, Error> remove_file(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  const std::wstring wide = widen(path);
  return check(::DeleteFileW(wide.c_str()));
}

// For a private directory the owner-only list is handed over with the creation itself, so there is
// no moment at which the directory exists with the list inherited from its parent.
std::expected<void, Error> create_directory(const std::string& path, bool private_dir) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  const std::wstring wide = widen(path);
  if (!private_dir) return check(::CreateDirectoryW(wide.c_str(), nullptr));
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(Error::last());
  }
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  const BOOL ok = ::CreateDirectoryW(wide.c_str(), &attributes);
  // Taken before LocalFree, which may overwrite the last-error code.
  const Error error = ok ? Error{} : Error::last();
  ::LocalFree(descriptor);
  if (!ok) return std::unexpected(error);
  return {};
}

// Works from the deepest existing ancestor down. For x/y/z with only x present, the call for z
// recurses to y and then to x, which returns at once; y and z are then created on the way back. An
// existing directory is a success, an existing file an error.
std::expected<void, Error> create_directory_all(const std::string& path) {
  if (has_nul(path) || path.empty()) return std::unexpected(invalid_input());
  if (auto meta = metadata(path); meta) {
    if (meta->is_dir) return {};
    return std::unexpected(Error::from_code(ERROR_DIRECTORY));
  }
  if (auto up = path::parent(path); up && !up->empty()) {
    if (auto made = create_directory_all(*up); !made) return made;
  }
  const std::wstring wide = widen(path);
  if (::CreateDirectoryW(wide.c_str(), nullptr)) return {};
  const Error error = Error::last();
  // Another process may have created the directory after the first look, which is as good as
  // creating it here. A file that has taken the name still gives the error.
  if (error.kind == ErrorKind::AlreadyExists) {
    if (auto meta = metadata(path); meta && meta->is_dir) return {};
  }
  return std::unexpected(error);
}

namespace {

// Removes what `path` names without following a link: a link (to a directory or a file) goes
// itself, a directory goes with everything below it. Read-only entries are made writable first.
std::expected<void, Error> remove_tree(const std::string& path) {
  const std::wstring wide = widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const Error error = Error::last_lookup();
    // What is already gone counts as removed, here and below, so the call can be repeated and
    // copes with others deleting in the same tree.
    if (error.not_found()) return {};
    return std::unexpected(error);
  }
  // Windows refuses to delete a read-only entry.
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The attributes describe the entry itself, so a link to a directory shows both bits. It is not
  // listed, and what it leads to stays untouched.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && directory) {
    auto entries = read_dir(path);
    if (!entries) {
      if (entries.error().not_found()) return {};
      return std::unexpected(entries.error());
    }
    // The listing is complete before the first deletion, so removing entries cannot disturb the
    // enumeration.
    for (const DirEntry& entry : *entries) {
      if (auto removed = remove_tree(child_path(path, entry.name)); !removed) return removed;
    }
  }
  // A link to a directory keeps the directory attribute and has to go through RemoveDirectoryW,
  // which takes away the link alone.
  const BOOL ok = directory ? ::RemoveDirectoryW(wide.c_str()) : ::DeleteFileW(wide.c_str());
  if (!ok) {
    const Error error = Error::last_lookup();
    if (!error.not_found()) return std::unexpected(error);
  }
  return {};
}

}  // namespace

// remove_tree widens the path without a check of its own, so NUL is refused here once for the
// whole recursion.
std::expected<void, Error> remove_directory_all(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  return remove_tree(path);
}

std::expected<void, Error> remove_directory(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  const std::wstring wide = widen(path);
  return check(::RemoveDirectoryW(wide.c_str()));
}

namespace {

// The layout of a symbolic link's or mount point's reparse data (ntifs.h, which user-mode
// headers lack).
struct ReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  // Offsets and lengths are in bytes, and the offsets count from the start of the name area, not
  // from the start of this structure.
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
};

}  // namespace

// Reports the target stored in the link without checking that it exists. The substitute name is
// returned, not the print name.
std::expected<std::string, Error> read_link(const std::string& path) {
  auto h = open_path(path, FILE_READ_ATTRIBUTES, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h) return std::unexpected(h.error());
  alignas(8) unsigned char buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  if (!::DeviceIoControl(h_of(*h), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer, sizeof buffer, &got, nullptr)) {
    return std::unexpected(Error::last());
  }
  ReparseData data;
  std::memcpy(&data, buffer, sizeof data);
  // The header takes 16 bytes, so a mount point's names begin at 16 and, after four bytes of
  // flags, a symbolic link's at 20. Other tags have a different layout and are refused.
  std::size_t names = sizeof data;
  if (data.tag == IO_REPARSE_TAG_SYMLINK) names += sizeof(ULONG);  // the flags of a symbolic link
  else if (data.tag != IO_REPARSE_TAG_MOUNT_POINT) return std::unexpected(Error::from_code(ERROR_NOT_A_REPARSE_POINT));
  const std::size_t start = names + data.substitute_offset;
  // Keeps the copy inside the bytes actually received. A symbolic link with offset 0 and length 40
  // starts at 20 and needs got to be at least 60.
  if (start + data.substitute_length > got) return std::unexpected(Error::from_code(ERROR_INVALID_DATA));
  std::wstring target(data.substitute_length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buffer + start, data.substitute_length);
  // The object manager's \??\ prefix is the long-path prefix \\?\ in Win32 terms.
  if (target.starts_with(L"\\??\\")) target[1] = L'\\';
  return narrow(target);
}

std::string temp_dir() {
  std::wstring buffer(MAX_PATH + 1, L'\0');
  const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
  if (n == 0 || n >= buffer.size()) return "C:\\Windows\\Temp";
  buffer.resize(n);
  // Without its trailing separator, as paths are joined here; a drive root keeps it.
  if (buffer.size() > 3 && (buffer.back() == L'\\' || buffer.back() == L'/')) buffer.pop_back();
  return narrow(buffer);
}

// Existing content stays in place and a missing file is created. Writing less than the old length
// leaves the old tail, so the caller has to cut the file with truncate_to.
std::expected<Handle, Error> open_for_overwrite_at(const Handle& dir, const std::string& name) {
  auto file = open_at(dir, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_OPEN_IF, FILE_NON_DIRECTORY_FILE);
  if (!file) return file;
  return refuse_link(std::move(*file));
}

std::expected<Handle, Error> open_for_overwrite(const std::string& path) {
  return open_for_write_no_link(path, OPEN_ALWAYS);
}

std::expected<void, Error> reserve_size(const Handle& file, std::uint64_t size) {
  if (size == 0) return {};
  FILE_STANDARD_INFO standard{};
  // With enough space allocated there is nothing to do. It also keeps the request below from
  // lowering the allocation, which could cut the file's data.
  if (::GetFileInformationByHandleEx(h_of(file), FileStandardInfo, &standard, sizeof standard) &&
      static_cast<std::uint64_t>(standard.AllocationSize.QuadPart) >= size) {
    return {};
  }
  // The allocation size reserves clusters without moving the end of the file.
  FILE_ALLOCATION_INFO allocation{};
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(size);
  if (::SetFileInformationByHandle(h_of(file), FileAllocationInfo, &allocation, sizeof allocation)) return {};
  const Error error = Error::last();
  // Only a full disk is passed on. Other refusals, for instance from a file system without this
  // request, count as success, so success does not prove that the space is reserved.
  if (error.code == ERROR_DISK_FULL || error.code == ERROR_HANDLE_DISK_FULL) return std::unexpected(error);
  return {};
}

// Moves the end of the file either way: a larger size extends it. The handle's position stays put,
// so after cutting a file to 0 a writer at offset 10 goes on at 10 unless seek_to is called.
std::expected<void, Error> truncate_to(const Handle& file, std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return check(::SetFileInformationByHandle(h_of(file), FileEndOfFileInfo, &end, sizeof end));
}

std::expected<void, Error> seek_to(const Handle& file, std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  return check(::SetFilePointerEx(h_of(file), to, nullptr, FILE_BEGIN));
}

// May deliver fewer bytes than asked for. 0 means the end, so a caller should not pass a size of
// 0, whose result looks the same.
std::expected<std::size_t, Error> read_some(const Handle& file, char* buffer, std::size_t size) {
  const DWORD wanted = size > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(size);
  DWORD n = 0;
  if (!::ReadFile(h_of(file), buffer, wanted, &n, nullptr)) {
    // A pipe whose writers have all gone has simply ended.
    if (::GetLastError() == ERROR_BROKEN_PIPE || ::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return std::unexpected(Error::last());
  }
  return n;
}

namespace {

// The security identifier of the user this process runs as.
std::unique_ptr<unsigned char[]> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  // The first call fails by design and only reports the size. The buffer begins with a TOKEN_USER
  // whose Sid points further into the same buffer, so it must stay alive while that pointer is
  // used.
  auto buffer = std::make_unique<unsigned char[]>(size ? size : 1);
  const BOOL ok = ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  ::CloseHandle(token);
  if (!ok) return nullptr;
  return buffer;
}

}  // namespace

std::expected<EntryAccess, Error> entry_access(const std::string& path) {
  if (has_nul(path)) return std::unexpected(invalid_input());
  const std::wstring wide = widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(Error::last_lookup());
  EntryAccess access;
  // Windows keeps no permission bits; the read-only attribute is the nearest thing.
  access.permissions = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0555 : 0777;
  // owner will point into descriptor, so the comparisons below have to come before LocalFree.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                           nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return std::unexpected(Error::from_code(static_cast<int>(rc)));
  const auto user = current_user_sid();
  if (user && owner != nullptr) {
    const auto* token_user = reinterpret_cast<const TOKEN_USER*>(user.get());
    access.owned_by_current_user = ::EqualSid(owner, token_user->User.Sid) != FALSE;
    if (!access.owned_by_current_user) {
      // An elevated administrator's new files belong to the Administrators group.
      BOOL member = FALSE;
      // CheckTokenMembership counts only groups enabled in the token. An administrator running
      // without elevation holds the group for denial only and is therefore not taken for the
      // owner.
      if (::CheckTokenMembership(nullptr, owner, &member) && member &&
          ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
        access.owned_by_current_user = true;
      }
    }
  }
  ::LocalFree(descriptor);
  return access;
}

namespace {
// Declared ahead because restrict_directory_to_owner needs it before its definition further down.
std::expected<void, Error> restrict_to_owner(HANDLE h);
}  // namespace

std::expected<void, Error> restrict_directory_to_owner(const std::string& path) {
  // The entry itself, a link included, opened to change its list.
  auto dir = open_path(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!dir) return std::unexpected(dir.error());
  auto meta = metadata_of(h_of(*dir), true);
  if (!meta) return std::unexpected(meta.error());
  // Tested on the handle whose list is changed at the end, so the link and type checks apply to
  // the very object that gets restricted.
  if (meta->is_symlink) return std::unexpected(Error::from_code(ERROR_CANT_RESOLVE_FILENAME));
  if (!meta->is_dir) return std::unexpected(Error::from_code(ERROR_DIRECTORY));
  // The owner is read by the path: the entry lies in a directory of the caller's own (the
  // user's temporary directory for the lease parent), where nobody else can swap it.
  auto access = entry_access(path);
  if (!access) return std::unexpected(access.error());
  if (!access->owned_by_current_user) return std::unexpected(Error::from_code(ERROR_ACCESS_DENIED));
  return restrict_to_owner(h_of(*dir));
}

// Has three outcomes: an error, an empty optional for something that is no regular file, and the
// open file with its size. Links are followed. In the failures made here the flag is false if the
// open itself failed and true if the opened object could not be examined.
std::expected<std::optional<OpenedFile>, OpenFailure> open_regular_for_read(const std::string& path) {
  // Backup semantics so that a directory opens too and is told apart below, as on POSIX.
  auto file = open_path(path, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!file) return std::unexpected(OpenFailure{file.error(), false});
  // Pipes, consoles and devices such as NUL are not disk files and end here.
  if (::GetFileType(h_of(*file)) != FILE_TYPE_DISK) return std::optional<OpenedFile>();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h_of(*file), &info)) return std::unexpected(OpenFailure{Error::last(), true});
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::optional<OpenedFile>();
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return std::optional<OpenedFile>(OpenedFile{std::move(*file), size});
}

}  // namespace veltane::os

namespace veltane::os {

// Refuses links anywhere on the path, not just at its end. Dot components are rejected up front,
// because the comparison below needs a path that spells out each directory it passes.
std::expected<std::optional<OpenedFile>, OpenFailure> open_regular_without_links(const std::string& path) {
  if (has_nul(path) || !path::is_absolute(path)) return std::unexpected(OpenFailure{invalid_input(), false});
  for (const path::Component& c : path::components(path)) {
    if (c.kind == path::ComponentKind::CurDir || c.kind == path::ComponentKind::ParentDir) {
      return std::unexpected(OpenFailure{invalid_input(), false});
    }
  }
  auto opened = open_regular_for_read(path);
  if (!opened || !*opened) return opened;
  // The object's final path equals the path spelt out (names without case, as the file system
  // compares them) only when no link or junction lay on the way.
  auto place = final_path(h_of((*opened)->handle));
  if (!place) return std::unexpected(OpenFailure{place.error(), true});
  const std::wstring real = widen(path::strip_verbatim_prefix(*place));
  const std::wstring asked = widen(path::normalize_path_lexically(path::strip_verbatim_prefix(path)));
  // For c:\Data\A.txt the final path may be \\?\C:\data\a.txt, which matches once the prefix is
  // stripped and case is ignored. If data were a junction to D:\store, the final path would be
  // D:\store\a.txt and the file is refused. The comparison follows the open, so it speaks of the
  // object actually held.
  if (::CompareStringOrdinal(real.data(), static_cast<int>(real.size()), asked.data(), static_cast<int>(asked.size()),
                             TRUE) != CSTR_EQUAL) {
    return std::unexpected(OpenFailure{Error::from_code(ERROR_CANT_RESOLVE_FILENAME), false});
  }
  return opened;
}

}  // namespace veltane::os

namespace veltane::os {

namespace {

// An unknown user or a missing owner counts as not owned.
bool owner_is_current_user(PSID owner) {
  const auto user = current_user_sid();
  if (!user || owner == nullptr) return false;
  const auto* token_user = reinterpret_cast<const TOKEN_USER*>(user.get());
  if (::EqualSid(owner, token_user->User.Sid)) return true;
  // An elevated administrator's new files belong to the Administrators group.
  BOOL member = FALSE;
  return ::CheckTokenMembership(nullptr, owner, &member) && member &&
         ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

// The handle needs READ_CONTROL; owned_by_current_user relies on getting ERROR_ACCESS_DENIED
// without it.
std::expected<bool, Error> handle_owned_by_current_user(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc =
      ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return std::unexpected(Error::from_code(static_cast<int>(rc)));
  const bool owned = owner_is_current_user(owner);
  ::LocalFree(descriptor);
  return owned;
}

// Gives the object the owner-only list unless it has it already (setting it again would walk
// everything below to hand it down anew).
std::expected<void, Error> restrict_to_owner(HANDLE h) {
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR held = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current, nullptr, &held) ==
      ERROR_SUCCESS) {
    LPWSTR text = nullptr;
    bool same = false;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(held, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                               nullptr)) {
      // A list set through SetSecurityInfo also carries the auto-inherited flag ("PAI").
      std::wstring seen(text);
      // Erasing two characters from index 3 turns D:PAI( into D:P(, the form the constant has. Any
      // other difference merely means that the list is set again.
      if (seen.starts_with(L"D:PAI(")) seen.erase(3, 2);
      same = seen == kOwnerOnlySddl;
    }
    if (text != nullptr) ::LocalFree(text);
    ::LocalFree(held);
    if (same) return {};
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(Error::last());
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  DWORD rc = ERROR_SUCCESS;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted)) rc = ::GetLastError();
  if (rc == ERROR_SUCCESS) {
    // The protected flag cuts the object off from its parent's entries, which would otherwise be
    // merged in. The handle needs WRITE_DAC, and list points into descriptor, which is why that is
    // freed only afterwards.
    rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                           nullptr, list, nullptr);
  }
  ::LocalFree(descriptor);
  if (rc != ERROR_SUCCESS) return std::unexpected(Error::from_code(static_cast<int>(rc)));
  return {};
}

}  // namespace

std::expected<Handle, Error> create_private_at(const Handle& dir, const std::string& name) {
  // The new file inherits the list of its directory, which is owner-only under the state
  // directory; FILE_CREATE fails on any existing entry, a link included.
  return open_at(dir, name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_CREATE, FILE_NON_DIRECTORY_FILE);
}

// With FILE_FLAG_OPEN_REPARSE_POINT a link already at this name counts as the existing entry, so
// CREATE_NEW fails instead of creating the link's target. No list is given: the file gets what its
// directory hands down.
std::expected<Handle, Error> create_private(const std::string& path) {
  return open_path(path, GENERIC_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
}

// Privacy rests on the entries inherited from dir; no list is set here.
std::expected<void, Error> create_private_directory_at(const Handle& dir, const std::string& name) {
  return create_directory_at(dir, name);
}

// READ_CONTROL is requested along with reading so that owned_by_current_user can query this handle
// without opening the object again.
std::expected<Handle, Error> open_for_read_at(const Handle& dir, const std::string& name) {
  auto file = open_at(dir, name, GENERIC_READ | READ_CONTROL, FILE_OPEN, FILE_NON_DIRECTORY_FILE);
  if (!file) return file;
  return refuse_link(std::move(*file));
}

std::expected<Handle, Error> open_for_append_at(const Handle& dir, const std::string& name) {
  auto file = open_at(dir, name, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_OPEN_IF,
                      FILE_NON_DIRECTORY_FILE);
  if (!file) return file;
  return refuse_link(std::move(*file));
}

std::expected<bool, Error> owned_by_current_user(const Handle& handle) {
  auto owned = handle_owned_by_current_user(h_of(handle));
  // Only a missing right is worth another try; an answer or any other error is final.
  if (owned || owned.error().code != ERROR_ACCESS_DENIED) return owned;
  // A handle opened without the right to read its owner: the same object opened again with it.
  const HANDLE again = ::ReOpenFile(h_of(handle), READ_CONTROL, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
  if (again != INVALID_HANDLE_VALUE) {
    owned = handle_owned_by_current_user(again);
    ::CloseHandle(again);
    return owned;
  }
  // Without ReOpenFile the object's final path names the very same object.
  auto place = final_path(h_of(handle));
  if (!place) return std::unexpected(place.error());
  // The final path is opened as itself, so a link that has since taken its place is not followed.
  auto reference = open_path(*place, READ_CONTROL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!reference) return std::unexpected(reference.error());
  return handle_owned_by_current_user(h_of(*reference));
}

// Checks or creates the directory, then its owner, then narrows its list; the stage in the failure
// tells how far it got. An existing directory is narrowed too. With create false a missing
// directory is a success and nothing is made.
std::expected<void, PrivateDirectoryFailure> ensure_private_directory(const std::string& path, bool create) {
  using Stage = PrivateDirectoryFailure::Stage;
  if (has_nul(path) || path.empty()) return std::unexpected(PrivateDirectoryFailure{Stage::Create, invalid_input()});
  if (auto meta = metadata(path); !meta) {
    if (!meta.error().not_found()) return std::unexpected(PrivateDirectoryFailure{Stage::Create, meta.error()});
    if (!create) return {};
    // Missing parents are ordinary directories with inherited lists; only the last one is private.
    if (auto up = path::parent(path); up && !up->empty()) {
      if (auto made = create_directory_all(*up); !made) {
        return std::unexpected(PrivateDirectoryFailure{Stage::Create, made.error()});
      }
    }
    // Losing a race for the name is accepted, because the owner check below decides whether the
    // directory found there will do.
    if (auto made = create_directory(path, true); !made && made.error().kind != ErrorKind::AlreadyExists) {
      return std::unexpected(PrivateDirectoryFailure{Stage::Create, made.error()});
    }
  } else if (!meta->is_dir) {
    return std::unexpected(PrivateDirectoryFailure{Stage::Create, Error::from_code(ERROR_DIRECTORY)});
  }
  constexpr DWORD kFlags = FILE_FLAG_BACKUP_SEMANTICS;
  auto dir = open_path(path, FILE_READ_ATTRIBUTES | READ_CONTROL | WRITE_DAC, OPEN_EXISTING, kFlags);
  // Without the right to change its list the owner is still learned, to say whose it is.
  const bool may_change = dir.has_value();
  if (!dir) dir = open_path(path, FILE_READ_ATTRIBUTES | READ_CONTROL, OPEN_EXISTING, kFlags);
  if (!dir) return std::unexpected(PrivateDirectoryFailure{Stage::Open, dir.error()});
  auto owned = handle_owned_by_current_user(h_of(*dir));
  if (!owned) return std::unexpected(PrivateDirectoryFailure{Stage::Open, owned.error()});
  // Comes before the may_change test, so a directory of another user is reported as NotOwned and
  // not as a failed restriction.
  if (!*owned) return std::unexpected(PrivateDirectoryFailure{Stage::NotOwned, Error::from_code(ERROR_ACCESS_DENIED)});
  if (!may_change) {
    return std::unexpected(PrivateDirectoryFailure{Stage::Restrict, Error::from_code(ERROR_ACCESS_DENIED)});
  }
  if (auto set = restrict_to_owner(h_of(*dir)); !set) {
    return std::unexpected(PrivateDirectoryFailure{Stage::Restrict, set.error()});
  }
  return {};
}

}  // namespace veltane::os

namespace veltane::os {

// Sorts its results as open_regular_for_read does, but calls CreateFileW itself because open_path
// shares everything. The open fails while another handle has the file open for writing, and the
// protection lasts only as long as the returned handle, so keep it until the process has started.
std::expected<std::optional<OpenedFile>, OpenFailure> open_program(const std::string& path) {
  if (has_nul(path)) return std::unexpected(OpenFailure{invalid_input(), false});
  const std::wstring wide = widen(path);
  // Reading shared, writing and deleting not: while this handle is open the file can be
  // neither changed nor renamed over, and the process started from its path is the file read.
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(OpenFailure{Error::last(), false});
  // Adopted at once so that the early returns below do not lose it; h stays usable beside it while
  // file owns the handle.
  Handle file = Handle::adopt(native_of(h));
  if (::GetFileType(h) != FILE_TYPE_DISK) return std::optional<OpenedFile>();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(OpenFailure{Error::last(), true});
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::optional<OpenedFile>();
  const std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return std::optional<OpenedFile>(OpenedFile{std::move(file), size});
}

}  // namespace veltane::os
