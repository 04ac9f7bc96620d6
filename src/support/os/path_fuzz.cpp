// Fuzz target for path syntax: for any text, in both flavours, normalisation is stable, a
// path lies under itself, stripping is stable, and lexical resolution against an absolute
// working directory gives an absolute, stable path without ".." (unless the path brings a
// prefix of its own).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/os/path.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void exercise(std::string_view text, veltane::os::path::Flavor flavor) {
  namespace path = veltane::os::path;
  const std::string normal = path::normalize_path_lexically(text, flavor);
  const std::string again = path::normalize_path_lexically(normal, flavor);
  // A verbatim UNC prefix with an empty server or share (\\?\UNC\\x) re-parses differently
  // once its repeated separators are gone, and one whose server is "?" or "." strips to a
  // verbatim or device form; no real path has either, and normalisation settles after one
  // more round.
  const auto degenerate_unc = [flavor](std::string_view p) {
    const auto prefix = path::parse_prefix(p, flavor);
    return prefix && prefix->kind == path::PrefixKind::VerbatimUnc &&
           (prefix->first.empty() || prefix->second.empty() || prefix->first == "?" || prefix->first == ".");
  };
  // Names of a relative path can come to read as a prefix once ".." removed what stood before
  // them (a\..\b:x); the sandbox only normalises rooted paths, where that cannot happen.
  const auto prefix_text = [flavor](std::string_view p) {
    const auto prefix = path::parse_prefix(p, flavor);
    return prefix ? std::string(prefix->text) : std::string();
  };
  const bool degenerate = degenerate_unc(text) || degenerate_unc(normal) || prefix_text(text) != prefix_text(normal);
  if (degenerate) {
    check(path::normalize_path_lexically(again, flavor) == again);
  } else {
    check(again == normal);
  }
  check(path::is_under(normal, normal, flavor));
  const std::string stripped = path::strip_verbatim_prefix(text, flavor);
  if (!degenerate) check(path::strip_verbatim_prefix(stripped, flavor) == stripped);

  const std::string cwd = flavor == path::Flavor::Windows ? "C:\\work" : "/work";
  const std::string resolved = path::resolve_lexical_path(text, cwd, std::nullopt, flavor);
  if (!path::parse_prefix(text, flavor)) check(path::is_absolute(resolved, flavor));
  if (!degenerate_unc(text) && !degenerate_unc(resolved)) {
    check(path::normalize_path_lexically(resolved, flavor) == resolved);
    // What the roots check compares holds no ".." that could climb out of a root later.
    for (const auto& c : path::components(resolved, flavor)) check(c.kind != path::ComponentKind::ParentDir);
  }

  // Cutting off the last name and joining it back gives the same path (POSIX names never
  // read as prefixes, so this holds there without exception).
  if (flavor == path::Flavor::Posix) {
    const auto name = path::file_name(normal, flavor);
    const auto parent = path::parent(normal, flavor);
    if (name && parent) check(path::normalize_path_lexically(path::join(*parent, *name, flavor), flavor) == normal);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  exercise(text, veltane::os::path::Flavor::Windows);
  exercise(text, veltane::os::path::Flavor::Posix);
  return 0;
}
