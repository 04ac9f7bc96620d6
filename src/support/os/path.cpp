/*
 * Splits, joins and compares POSIX and Windows paths purely as text, without touching the file
 * system. The Windows prefix is parsed first, because its kind decides which characters separate
 * the rest and whether a root is implied. The component list built on that feeds normalising,
 * containment, parent and file name, while joining works on the raw text. Prefixes and components
 * hold views into the caller's path, so that text must outlive them; functions that return a
 * string return a copy.
 */
#include "support/os/path.hpp"

namespace veltane::os::path {

namespace {

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool is_separator_in(char c, Flavor flavor, bool verbatim) {
  if (flavor == Flavor::Posix) return c == '/';
  // Inside a verbatim form only the backslash separates; "/" is part of a name.
  return verbatim ? c == '\\' : is_windows_separator(c);
}

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool is_verbatim(PrefixKind kind) {
  return kind == PrefixKind::Verbatim || kind == PrefixKind::VerbatimUnc || kind == PrefixKind::VerbatimDisk;
}

struct Split {
  std::string_view head;
  std::string_view rest;
};

// The text up to the next separator, and what follows that separator.
Split next_component(std::string_view text, bool verbatim) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_separator_in(text[i], Flavor::Windows, verbatim)) return {text.substr(0, i), text.substr(i + 1)};
  }
  // With no separator left the rest is empty, just as it is after a trailing separator.
  return {text, {}};
}

// Tests run from the most specific form to the least. If the server and share test came first, it
// would read \\?\C:\x as server "?" with share "C:".
std::optional<Prefix> parse_windows_prefix(std::string_view p) {
  if (p.size() >= 2 && is_windows_separator(p[0]) && is_windows_separator(p[1])) {
    // Only literal backslashes match here; the same form written with "/" is not verbatim.
    if (p.substr(0, 4) == "\\\\?\\") {
      std::string_view rest = p.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        const Split server = next_component(rest.substr(4), true);
        const Split share = next_component(server.rest, true);
        const std::size_t len = 8 + server.head.size() + (share.head.empty() ? 0 : 1 + share.head.size());
        return Prefix{PrefixKind::VerbatimUnc, p.substr(0, len), server.head, share.head, 0};
      }
      // The colon must end the text or be followed by a backslash; \\?\C:x therefore falls through
      // and becomes a plain Verbatim prefix named "C:x".
      if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':' && (rest.size() == 2 || rest[2] == '\\')) {
        return Prefix{PrefixKind::VerbatimDisk, p.substr(0, 6), {}, {}, ascii_upper(rest[0])};
      }
      const Split name = next_component(rest, true);
      return Prefix{PrefixKind::Verbatim, p.substr(0, 4 + name.head.size()), name.head, {}, 0};
    }
    if (p.size() >= 4 && p[2] == '.' && is_windows_separator(p[3])) {
      const Split name = next_component(p.substr(4), false);
      return Prefix{PrefixKind::DeviceNs, p.substr(0, 4 + name.head.size()), name.head, {}, 0};
    }
    const Split server = next_component(p.substr(2), false);
    const Split share = next_component(server.rest, false);
    // Both names are required, so \\srv alone has no prefix and is later split as a root followed
    // by "srv".
    if (!server.head.empty() && !share.head.empty()) {
      const std::size_t len = 2 + server.head.size() + 1 + share.head.size();
      return Prefix{PrefixKind::Unc, p.substr(0, len), server.head, share.head, 0};
    }
    return std::nullopt;
  }
  // The prefix text keeps the letter as written, while the drive field is upper-cased so that c:
  // and C: compare equal.
  if (p.size() >= 2 && is_ascii_alpha(p[0]) && p[1] == ':') {
    return Prefix{PrefixKind::Disk, p.substr(0, 2), {}, {}, ascii_upper(p[0])};
  }
  return std::nullopt;
}

// True only if a separator is actually written right after the prefix: C:\x has one, C:x does not.
bool has_physical_root(std::string_view p, Flavor flavor, const std::optional<Prefix>& prefix) {
  const std::size_t pos = prefix ? prefix->text.size() : 0;
  const bool verbatim = prefix && is_verbatim(prefix->kind);
  return pos < p.size() && is_separator_in(p[pos], flavor, verbatim);
}

// Kinds must match first, so C: and \\?\C: differ even for the same drive. Server, share and
// device names are compared byte for byte.
bool same_prefix(const Prefix& a, const Prefix& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case PrefixKind::Disk:
    case PrefixKind::VerbatimDisk: return a.drive == b.drive;
    case PrefixKind::Unc:
    case PrefixKind::VerbatimUnc: return a.first == b.first && a.second == b.second;
    case PrefixKind::Verbatim:
    case PrefixKind::DeviceNs: return a.first == b.first;
  }
  return false;
}

// Roots match by kind alone, so "/" equals "\" and an implied root equals a written one.
bool same_component(const Component& a, const Component& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == ComponentKind::Prefix) return same_prefix(a.prefix, b.prefix);
  if (a.kind == ComponentKind::Normal) return a.text == b.text;
  return true;
}

bool ends_with_separator(std::string_view text, Flavor flavor) {
  if (text.empty()) return false;
  return flavor == Flavor::Posix ? text.back() == '/' : is_windows_separator(text.back());
}

// The check avoids a doubled separator when the output already ends in one, as "C:\" does.
void append_name(std::string& out, std::string_view name, Flavor flavor) {
  if (!out.empty() && !ends_with_separator(out, flavor)) out += separator(flavor);
  out += name;
}

}  // namespace

bool is_separator(char c, Flavor flavor) { return is_separator_in(c, flavor, /*verbatim=*/false); }

bool is_verbatim(std::string_view path, Flavor flavor) {
  const auto prefix = parse_prefix(path, flavor);
  return prefix && is_verbatim(prefix->kind);
}

std::string_view separator(Flavor flavor) { return flavor == Flavor::Windows ? "\\" : "/"; }

std::optional<Prefix> parse_prefix(std::string_view path, Flavor flavor) {
  if (flavor == Flavor::Posix) return std::nullopt;
  return parse_windows_prefix(path);
}

// Yields an optional prefix, an optional root, then the names in order. ".." is kept as written;
// resolving it is left to the callers.
std::vector<Component> components(std::string_view path, Flavor flavor) {
  std::vector<Component> out;
  const std::optional<Prefix> prefix = parse_prefix(path, flavor);
  const bool verbatim = prefix && is_verbatim(prefix->kind);
  std::size_t pos = 0;
  if (prefix) {
    out.push_back(Component{ComponentKind::Prefix, prefix->text, *prefix});
    pos = prefix->text.size();
  }
  bool has_root = false;
  if (has_physical_root(path, flavor, prefix)) {
    out.push_back(Component{ComponentKind::Root, path.substr(pos, 1), {}});
    ++pos;
    has_root = true;
  } else if (prefix && prefix->kind != PrefixKind::Disk) {
    // Every prefix kind except Disk implies a root even if no separator follows. The view is empty
    // but still points into the path at the end of the prefix.
    out.push_back(Component{ComponentKind::Root, path.substr(pos, 0), {}});
    has_root = true;
  }
  bool first = true;
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_separator_in(path[end], flavor, verbatim)) ++end;
    const std::string_view piece = path.substr(pos, end - pos);
    if (piece == ".") {
      // A leading "." of a relative path is kept so that "./a" and "a" stay distinguishable.
      if (verbatim || (first && !has_root)) out.push_back(Component{ComponentKind::CurDir, piece, {}});
    } else if (piece == "..") {
      out.push_back(Component{ComponentKind::ParentDir, piece, {}});
    } else if (!piece.empty()) {
      // Empty pieces come from repeated separators and are dropped, so "a//b" gives the same names
      // as "a/b".
      out.push_back(Component{ComponentKind::Normal, piece, {}});
    }
    first = false;
    // Steps over the separator; after the last piece this lands one past the end, which stops the
    // loop.
    pos = end + 1;
  }
  return out;
}

// On Windows neither \x (no drive) nor C:x (no root) is absolute, while \\srv\share is.
bool is_absolute(std::string_view path, Flavor flavor) {
  if (flavor == Flavor::Posix) return !path.empty() && path.front() == '/';
  const std::optional<Prefix> prefix = parse_windows_prefix(path);
  if (!prefix) return false;
  return prefix->kind != PrefixKind::Disk || has_physical_root(path, flavor, prefix);
}

std::string join(std::string_view base, std::string_view path, Flavor flavor) {
  if (flavor == Flavor::Posix) {
    if (!path.empty() && path.front() == '/') return std::string(path);
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += path;
    return out;
  }
  // Any prefix on the second path discards the base, even a drive without a root such as D:x.
  if (parse_windows_prefix(path)) return std::string(path);
  const std::optional<Prefix> base_prefix = parse_windows_prefix(base);
  // A rooted path without a prefix keeps only the base's prefix: C:\a joined with \b gives C:\b.
  if (!path.empty() && is_windows_separator(path.front())) {
    std::string out(base_prefix ? base_prefix->text : std::string_view{});
    out += path;
    return out;
  }
  std::string out(base);
  // Adding a backslash after a bare "C:" would turn a drive-relative path into a rooted one, so
  // "C:" joined with "x" stays "C:x".
  const bool bare_drive =
      base_prefix && base_prefix->kind == PrefixKind::Disk && base_prefix->text.size() == base.size();
  if (!out.empty() && !is_windows_separator(out.back()) && !bare_drive) out += '\\';
  out += path;
  return out;
}

// Works on the text alone, so a/link/.. becomes "a" whatever link points to. The result can be
// empty, as it is for ".".
std::string normalize_path_lexically(std::string_view path, Flavor flavor) {
  std::string_view prefix_text;
  bool root = false;
  std::vector<std::string_view> names;
  for (const Component& c : components(path, flavor)) {
    switch (c.kind) {
      case ComponentKind::Prefix: prefix_text = c.text; break;
      case ComponentKind::Root: root = true; break;
      case ComponentKind::CurDir: break;
      case ComponentKind::ParentDir:
        // A ".." with no name left to remove is dropped, so "/../a" becomes "/a".
        if (!names.empty()) names.pop_back();
        break;
      case ComponentKind::Normal: names.push_back(c.text); break;
    }
  }
  const std::string_view sep = separator(flavor);
  std::string out(prefix_text);
  // No separator is added without a root, which keeps C:x from becoming C:\x.
  if (root) out += sep;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

// An absolute path ignores both directories, and an absolute cwd ignores current_dir. Otherwise
// they are chained: "x" with cwd "sub" and current_dir "/home" gives "/home/sub/x". If current_dir
// is absent, the separator stands in for it, giving "/sub/x".
std::string resolve_lexical_path(std::string_view path, std::string_view cwd,
                                 const std::optional<std::string>& current_dir, Flavor flavor) {
  if (is_absolute(path, flavor)) return normalize_path_lexically(path, flavor);
  std::string base;
  if (is_absolute(cwd, flavor)) {
    base = std::string(cwd);
  } else {
    base = join(current_dir ? std::string_view(*current_dir) : separator(flavor), cwd, flavor);
  }
  return normalize_path_lexically(join(base, path, flavor), flavor);
}

// Comparing whole components keeps /ab from counting as under /a. A path is under itself, and an
// empty root matches every path. ".." is matched as written, not resolved.
bool is_under(std::string_view path, std::string_view root, Flavor flavor) {
  const std::vector<Component> p = components(path, flavor);
  const std::vector<Component> r = components(root, flavor);
  if (r.size() > p.size()) return false;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (!same_component(p[i], r[i])) return false;
  }
  return true;
}

// Only the disk and UNC verbatim forms are rewritten: \\?\C:\a becomes C:\a, and
// \\?\UNC\srv\share\a becomes \\srv\share\a. Anything else is returned unchanged.
std::string strip_verbatim_prefix(std::string_view path, Flavor flavor) {
  if (flavor == Flavor::Posix) return std::string(path);
  const std::vector<Component> comps = components(path, flavor);
  if (comps.empty() || comps.front().kind != ComponentKind::Prefix) return std::string(path);
  const Prefix& prefix = comps.front().prefix;
  std::string out;
  if (prefix.kind == PrefixKind::VerbatimDisk) {
    out = std::string(1, prefix.drive) + ":\\";
  } else if (prefix.kind == PrefixKind::VerbatimUnc) {
    out = "\\\\" + std::string(prefix.first) + "\\" + std::string(prefix.second);
  } else {
    return std::string(path);
  }
  for (std::size_t i = 1; i < comps.size(); ++i) {
    const Component& c = comps[i];
    // The rewritten prefix already stands for both; the separator after the share comes from
    // append_name.
    if (c.kind == ComponentKind::Root || c.kind == ComponentKind::Prefix) continue;
    append_name(out, c.text, flavor);
  }
  return out;
}

// Cuts the original text after the second-to-last component, so spelling and separators before it
// survive: "a//b/" gives "a" and "/a" gives "/". A single relative name gives an empty string,
// while a bare prefix or root has no parent.
std::optional<std::string> parent(std::string_view path, Flavor flavor) {
  const std::vector<Component> comps = components(path, flavor);
  if (comps.empty()) return std::nullopt;
  const ComponentKind last = comps.back().kind;
  if (last == ComponentKind::Prefix || last == ComponentKind::Root) return std::nullopt;
  if (comps.size() == 1) return std::string();
  const std::string_view previous = comps[comps.size() - 2].text;
  // The pointer difference is valid only because component text is a view into this same path.
  const std::size_t end = static_cast<std::size_t>(previous.data() - path.data()) + previous.size();
  return std::string(path.substr(0, end));
}

// Trailing separators are ignored, so "a/b/" gives "b"; a path ending in "..", a root or a prefix
// has no file name.
std::optional<std::string> file_name(std::string_view path, Flavor flavor) {
  const std::vector<Component> comps = components(path, flavor);
  if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
  return std::string(comps.back().text);
}

}  // namespace veltane::os::path
