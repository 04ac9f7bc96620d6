#include "norvane/veltane_capability_providers/manifest.hpp"

#include <set>
#include <utility>

#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/text/text.hpp"

namespace veltane::providers {

namespace {

// Both slashes count on every platform, so a manifest gets the same answer wherever it is checked.
bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_identifier_start(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_identifier_char(char c) { return is_identifier_start(c) || c == '.' || c == '_' || c == '-'; }

// Valid UTF-8 holds a control character of C0, DEL or C1.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < text.size()) {
      // U+0085 is C2 85 and is caught here, while U+00A0 is C2 A0 and is not a control character.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<ProviderManifest, std::string> parse_provider_manifest(std::string_view text) {
  auto manifest = json::read_record<ProviderManifest>(text);
  // The message has no path in it; read_provider_manifest adds one, since it knows the file.
  if (!manifest) return std::unexpected(manifest.error().text());
  return std::move(*manifest);
}

std::expected<ProviderManifest, std::string> read_provider_manifest(const std::string& path) {
  auto bytes = os::read_guarded(path, kManifestMaxBytes, os::FinalLink::Refuse);
  if (!bytes) {
    return std::unexpected("Unable to read Provider manifest " + text::decode_lossy(path) + ": " +
                           bytes.error().display());
  }
  if (!text::is_valid_utf8(*bytes)) {
    return std::unexpected("Unable to read Provider manifest " + text::decode_lossy(path) +
                           ": stream did not contain valid UTF-8");
  }
  auto manifest = parse_provider_manifest(*bytes);
  if (!manifest) {
    return std::unexpected("Invalid Capability Provider manifest " + text::decode_lossy(path) + ": " +
                           manifest.error());
  }
  return manifest;
}

std::expected<void, std::string> check_provider_identifier(std::string_view text, std::string_view field) {
  // Counts bytes, which equal characters for any text that passes, because the accepted characters
  // are all ASCII.
  if (text.empty() || text.size() > 128) return std::unexpected(std::string(field) + " must contain 1-128 characters.");
  if (!is_identifier_start(text[0])) {
    return std::unexpected(std::string(field) + " must start with a lowercase ASCII letter or digit.");
  }
  // The first character has already met the stricter rule, so "a.b" passes and ".ab" does not.
  for (const char c : text.substr(1)) {
    if (!is_identifier_char(c)) {
      return std::unexpected(std::string(field) +
                             " may contain only lowercase ASCII letters, digits, '.', '_' or '-'.");
    }
  }
  return {};
}

std::expected<void, std::string> check_display_text(std::string_view text, std::string_view field) {
  // The size is taken before trimming, in bytes: 510 spaces followed by "abc" make 513 and are
  // refused, although three characters would remain.
  if (text.size() > 512 || text::trim_white_space(text).empty()) {
    return std::unexpected(std::string(field) + " must contain 1-512 non-whitespace characters.");
  }
  return {};
}

// Covers two leading separators and a drive with a root, such as "C:/x". It answers false for "/x"
// and "C:x", which check_entrypoint_path refuses separately.
bool is_absolute_provider_path(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return true;
  return path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2]);
}

std::expected<void, std::string> check_entrypoint_path(std::string_view entrypoint) {
  if (auto display = check_display_text(entrypoint, "entrypoint"); !display) return display;
  if (is_absolute_provider_path(entrypoint)) {
    return std::unexpected(std::string("Capability Provider entrypoint must be relative to packageRoot."));
  }
  const std::unexpected<std::string> escapes(std::string("Capability Provider entrypoint must not escape packageRoot."));
  // A root without a drive, or a drive without a root (two separators and a drive with a
  // root were refused above).
  if (is_separator(entrypoint[0])) return escapes;
  if (entrypoint.size() >= 2 && is_ascii_letter(entrypoint[0]) && entrypoint[1] == ':') return escapes;
  bool first = true;
  std::size_t start = 0;
  while (start <= entrypoint.size()) {
    std::size_t end = start;
    while (end < entrypoint.size() && !is_separator(entrypoint[end])) ++end;
    const std::string_view component = entrypoint.substr(start, end - start);
    if (!component.empty()) {
      if (component == "..") return escapes;
      if (component == "." && first) return escapes;
      first = false;
    }
    start = end + 1;
  }
  // The entrypoint becomes a path and the program started, which a NUL would end early.
  if (entrypoint.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("Capability Provider entrypoint must not contain a NUL character."));
  }
  return {};
}

std::expected<void, std::string> validate_provider_manifest(const ProviderManifest& m) {
  // Comes first, so a manifest of another schema is reported as such and not by whichever rule it
  // happens to break.
  if (m.schema != kManifestSchema) {
    return std::unexpected("Unsupported Capability Provider manifest schema: " + m.schema + ".");
  }
  if (auto r = check_provider_identifier(m.providerId, "providerId"); !r) return r;
  if (auto r = check_display_text(m.displayName, "displayName"); !r) return r;
  if (auto r = check_display_text(m.publisherDisplayName, "publisherDisplayName"); !r) return r;
  if (auto r = check_display_text(m.version, "version"); !r) return r;
  if (auto r = check_display_text(m.protocol, "protocol"); !r) return r;
  if (auto r = check_entrypoint_path(m.entrypoint); !r) return r;

  if (m.launchArguments.size() > 16) {
    return std::unexpected(std::string("Capability Provider launchArguments must contain at most 16 values."));
  }
  for (const auto& argument : m.launchArguments) {
    // The system passes program arguments as NUL-terminated strings, so a NUL inside one would cut
    // it short. An empty argument is allowed.
    if (argument.size() > 512 || argument.find('\0') != std::string::npos) {
      return std::unexpected(
          std::string("Capability Provider launchArguments values must be at most 512 bytes and contain no NUL."));
    }
  }

  if (m.healthCheck) {
    const std::string& method = m.healthCheck->method;
    if (auto r = check_display_text(method, "healthCheck.method"); !r) return r;
    // Tightens the display rule, which allows 512 bytes: a 300-byte method passes the line above
    // and is refused here.
    if (method.size() > 256 || has_control_character(method)) {
      return std::unexpected(std::string(
          "Capability Provider healthCheck.method must be at most 256 characters and contain no control characters."));
    }
  }

  if (m.capabilities.empty()) {
    return std::unexpected(std::string("Capability Provider manifest capabilities must not be empty."));
  }
  // The set holds views into the manifest's own strings, which stay valid because m is neither
  // changed nor copied here.
  std::set<std::string_view> capability_ids;
  for (const auto& capability : m.capabilities) {
    if (auto r = check_provider_identifier(capability.id, "capability.id"); !r) return r;
    if (auto r = check_display_text(capability.displayName, "capability.displayName"); !r) return r;
    if (capability.categories.empty()) {
      return std::unexpected("Capability " + capability.id + " must declare at least one category.");
    }
    for (const auto& category : capability.categories) {
      if (auto r = check_provider_identifier(category, "capability.category"); !r) return r;
    }
    // insert reports false for an id already present. The capability's own fields are checked
    // first, so a malformed repeat gets the message about its field.
    if (!capability_ids.insert(capability.id).second) {
      return std::unexpected("Duplicate Capability id: " + capability.id + ".");
    }
  }

  std::set<std::string_view> requirements;
  // An empty list passes, unlike capabilities; the same goes for bundledSkills.
  for (const auto& requirement : m.hostRequirements) {
    if (auto r = check_provider_identifier(requirement, "hostRequirement"); !r) return r;
    if (!requirements.insert(requirement).second) {
      return std::unexpected("Duplicate host requirement: " + requirement + ".");
    }
  }

  std::set<std::string_view> skill_ids;
  for (const auto& skill : m.bundledSkills) {
    if (auto r = check_provider_identifier(skill.id, "bundledSkill.id"); !r) return r;
    if (auto r = check_display_text(skill.displayName, "bundledSkill.displayName"); !r) return r;
    if (!skill_ids.insert(skill.id).second) return std::unexpected("Duplicate bundled Skill id: " + skill.id + ".");
  }
  return {};
}

json::Value provider_manifest_to_json(const ProviderManifest& manifest) {
  json::Value out = json::record_to_value(manifest);
  json::Object& object = out.as_object();
  // An empty list is left out of the output instead of being written as [], so a manifest that
  // gave [] and one that gave nothing look alike afterwards.
  if (manifest.launchArguments.empty()) object.erase("launchArguments");
  if (!manifest.healthCheck) object.erase("healthCheck");
  return out;
}

}  // namespace veltane::providers
