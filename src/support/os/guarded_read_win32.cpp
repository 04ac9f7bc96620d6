#include <windows.h>
#include <winternl.h>

#include "support/os/guarded_read_platform.hpp"
#include "support/os/wide_win32.hpp"

namespace veltane::os::platform {

using win32::handle_of;
using win32::kNameSurrogate;
using win32::kShareAll;
using win32::kStoppedOnSymlink;
using win32::native_of;
using win32::widen;

namespace {

OpenFailure opening(Error error) { return OpenFailure{std::move(error), false}; }
OpenFailure inspecting(Error error) { return OpenFailure{std::move(error), true}; }

// How the file was opened when a final link is refused: as the reparse point itself.
enum class Opened : std::uint8_t { Plain, AsReparsePoint };

// Learns what was opened. Only a disk file is regular: a pipe, the console or a device such as
// NUL is never read. `reopen` is asked for the file again, following reparse points, when a
// reparse point that is no link (a placeholder, say: a file as far as links go) was opened as
// itself.
template <typename Reopen>
std::expected<GuardedOpen, OpenFailure> inspect(HANDLE h, Opened how, const Reopen& reopen) {
  GuardedOpen opened{Handle::adopt(native_of(h)), false, 0};
  if (::GetFileType(h) != FILE_TYPE_DISK) return opened;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::unexpected(inspecting(Error::last()));
  if (how == Opened::AsReparsePoint && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      return std::unexpected(inspecting(Error::last()));
    }
    if ((tag.ReparseTag & kNameSurrogate) != 0) return std::unexpected(opening(Error::from_code(kStoppedOnSymlink)));
    opened.handle = Handle();
    return reopen();
  }
  // A directory does not open here (no backup semantics); should one come through, it is no file.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::unexpected(opening(Error::from_code(ERROR_ACCESS_DENIED)));
  }
  opened.regular = true;
  opened.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return opened;
}

std::expected<GuardedOpen, OpenFailure> open_by_path(const std::string& path, Opened how) {
  const std::wstring wide = widen(path);
  // Opening a file, a device or a pipe's client end never waits; a busy pipe fails at once.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (how == Opened::AsReparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(opening(Error::last()));
  return inspect(h, how, [&] { return open_by_path(path, Opened::Plain); });
}

std::expected<GuardedOpen, OpenFailure> open_relative(const Handle& dir, const std::string& name, Opened how) {
  std::wstring wide = widen(name);
  if (wide.size() * sizeof(wchar_t) > 0xFFFE) return std::unexpected(opening(Error::from_code(ERROR_FILENAME_EXCED_RANGE)));
  UNICODE_STRING object_name;
  object_name.Buffer = wide.data();
  object_name.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  object_name.MaximumLength = object_name.Length;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, handle_of(dir.native()), nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const ULONG options = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                        (how == Opened::AsReparsePoint ? FILE_OPEN_REPARSE_POINT : 0);
  const NTSTATUS status = ::NtCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &attributes, &io, nullptr,
                                         FILE_ATTRIBUTE_NORMAL, kShareAll, FILE_OPEN, options, nullptr, 0);
  if (status < 0) return std::unexpected(opening(Error::from_code(static_cast<int>(::RtlNtStatusToDosError(status)))));
  return inspect(h, how, [&] { return open_relative(dir, name, Opened::Plain); });
}

Opened opened_for(FinalLink link) { return link == FinalLink::Refuse ? Opened::AsReparsePoint : Opened::Plain; }

}  // namespace

std::expected<GuardedOpen, OpenFailure> open_guarded_path(const std::string& path, FinalLink link, Use) {
  if (path.find('\0') != std::string::npos) return std::unexpected(opening(Error::from_code(ERROR_INVALID_PARAMETER)));
  return open_by_path(path, opened_for(link));
}

std::expected<GuardedOpen, OpenFailure> open_guarded_at(const Handle& dir, const std::string& name, FinalLink link,
                                                        Use) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    return std::unexpected(opening(Error::from_code(ERROR_INVALID_PARAMETER)));
  }
  return open_relative(dir, name, opened_for(link));
}

// Windows opens a handle that blocks, and a path through a subdirectory in one open would follow a
// reparse point on the way: the caller opens the subdirectory first.
std::optional<std::expected<GuardedOpen, OpenFailure>> open_guarded_beneath(const Handle&, const std::string&,
                                                                            const std::string&, Use) {
  return std::nullopt;
}

bool would_block(const Error&) { return false; }

std::expected<void, Error> make_blocking(const Handle&) { return {}; }

}  // namespace veltane::os::platform
