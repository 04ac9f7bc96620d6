#pragma once
// Path syntax as text, without touching the file system: components, prefixes, joining,
// lexical normalisation and the component-wise "lies under" test. Both flavours are always
// compiled so the Windows rules are tested on every machine; the program uses kNative.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltane::os::path {

enum class Flavor { Windows, Posix };

// The build chooses the native flavour (VELTANE_WINDOWS_PATHS, set in cmake/veltane.cmake), as
// it chooses the other primitives' platform files.
inline constexpr Flavor kNative = VELTANE_WINDOWS_PATHS ? Flavor::Windows : Flavor::Posix;

// Windows prefixes. POSIX paths never have one.
enum class PrefixKind {
  Verbatim,      // \\?\name
  VerbatimUnc,   // \\?\UNC\server\share
  VerbatimDisk,  // \\?\C:
  DeviceNs,      // \\.\name
  Unc,           // \\server\share
  Disk,          // C:
};

struct Prefix {
  PrefixKind kind = PrefixKind::Disk;
  std::string_view text;    // the prefix exactly as written
  std::string_view first;   // name, server; empty for the disk kinds
  std::string_view second;  // share; empty otherwise
  char drive = 0;           // the drive letter in upper case, for the disk kinds
};

enum class ComponentKind { Prefix, Root, CurDir, ParentDir, Normal };

// One component; `text` views the path it was parsed from (an implied root has empty text,
// placed just after the prefix).
struct Component {
  ComponentKind kind = ComponentKind::Normal;
  std::string_view text;
  Prefix prefix;  // meaningful for ComponentKind::Prefix only
};

// The separator used when this module builds a path: "\" on Windows, "/" on POSIX.
std::string_view separator(Flavor flavor = kNative);

// Whether `c` separates components outside verbatim forms: "/" on POSIX, "\" and "/" on
// Windows.
bool is_separator(char c, Flavor flavor = kNative);

std::optional<Prefix> parse_prefix(std::string_view path, Flavor flavor = kNative);

// Components in order. Empty names (repeated or trailing separators) are dropped, and so is
// "." except as the first component of a relative path (and everywhere in a verbatim path).
// The verbatim, UNC and device prefixes imply a root, which is reported even when no
// separator follows them.
std::vector<Component> components(std::string_view path, Flavor flavor = kNative);

// Windows: a prefix and a root (C:\x, \\server\share\x); \x and C:x are relative.
// POSIX: begins with "/".
bool is_absolute(std::string_view path, Flavor flavor = kNative);

// `path` appended to `base`: a path with a prefix replaces the base wholly (so D:x stays
// drive-relative), one with a root but no prefix keeps the base's prefix only, any other is
// appended after one separator (none after a trailing separator or a bare drive such as C:).
std::string join(std::string_view base, std::string_view path, Flavor flavor = kNative);

// Rebuilt component by component: "." skipped, ".." removes the last name (never climbs above
// the root or past the start), repeated and trailing separators disappear, and on Windows "/"
// becomes "\" outside verbatim forms. The prefix is kept as written.
std::string normalize_path_lexically(std::string_view path, Flavor flavor = kNative);

// `path` made absolute against `cwd` and normalised. A relative `cwd` is read against
// `current_dir` (the process's current directory; nullopt when it could not be read, in
// which case the bare root separator stands in).
std::string resolve_lexical_path(std::string_view path, std::string_view cwd,
                                 const std::optional<std::string>& current_dir, Flavor flavor = kNative);

// True when `root`'s components are the first components of `path` (equal counts). Drive
// letters compare without case; everything else, names included, compares exactly.
bool is_under(std::string_view path, std::string_view root, Flavor flavor = kNative);

// Windows: \\?\C:\x becomes C:\x (letter in upper case), \\?\UNC\srv\share\x becomes
// \\srv\share\x; every other path is returned unchanged. POSIX: the identity.
std::string strip_verbatim_prefix(std::string_view path, Flavor flavor = kNative);

// Whether the path begins with a verbatim prefix (\\?\name, \\?\UNC\..., \\?\C:), inside which
// only "\" separates. Never on POSIX.
bool is_verbatim(std::string_view path, Flavor flavor = kNative);

// The path without its last component, cut from the original text; nullopt when the last
// component is a prefix or root (or the path is empty). parent("a") is "".
std::optional<std::string> parent(std::string_view path, Flavor flavor = kNative);

// The last component when it is a name (not ".", "..", a root or a prefix).
std::optional<std::string> file_name(std::string_view path, Flavor flavor = kNative);

}  // namespace veltane::os::path
