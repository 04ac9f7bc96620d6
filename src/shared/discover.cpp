#include "shared/discover.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "support/text/text.hpp"

namespace veltane::shared {

namespace {

constexpr std::array<std::string_view, 10> kIgnoredDirectories = {
    ".hg", ".git", ".svn", "dist", "build", ".next", ".turbo", ".cache", "node_modules", ".veltane",
};

bool is_ignored_directory(std::string_view name) {
  return std::find(kIgnoredDirectories.begin(), kIgnoredDirectories.end(), name) != kIgnoredDirectories.end();
}

// Standard output of a git run that exited with 0; nullopt when git could not be started or
// failed. Its standard error is not looked at.
std::optional<std::string> run_git(const std::vector<std::string>& args) {
  // The work tree belongs to the caller, who can write its .git/config: a configured
  // file-system monitor is a command that git would start, so discovery turns it off.
  std::vector<std::string> full{"-c", "core.fsmonitor=false"};
  full.insert(full.end(), args.begin(), args.end());
  auto run = os::run_captured("git", full);
  if (!run || run->exit_code != 0) return std::nullopt;
  return std::move(run->out);
}

// Names made of non-empty "/"-separated parts other than "." and "..", without "\\" or ":",
// as git prints them: relative, without a prefix or a root on either flavour.
bool is_plain(std::string_view name) {
  std::size_t part_start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const char c = i < name.size() ? name[i] : '/';
    if (c == '\\' || c == ':') return false;
    if (c != '/') continue;
    const std::string_view part = name.substr(part_start, i - part_start);
    if (part.empty() || part == "." || part == "..") return false;
    part_start = i + 1;
  }
  return true;
}

// Decides os::path::is_under(join(top, name), bound) for plain names with the relation of
// `top` to `bound` worked out once: every name lies under a bound at or above the top, none
// under a bound elsewhere, and under a bound inside the top exactly when the name begins with
// the bound's names below the top.
class UnderBound {
 public:
  UnderBound(const std::string& top, const std::string& bound) {
    const auto top_parts = os::path::components(top);
    const auto bound_parts = os::path::components(bound);
    if (os::path::is_under(top, bound)) {
      relation_ = Relation::All;
    } else if (os::path::is_under(bound, top)) {
      relation_ = Relation::Below;
      for (std::size_t i = top_parts.size(); i < bound_parts.size(); ++i) {
        if (bound_parts[i].kind != os::path::ComponentKind::Normal) relation_ = Relation::General;
        below_.emplace_back(bound_parts[i].text);
      }
    } else {
      relation_ = Relation::None;
    }
  }

  // False when only the general test can tell.
  bool decided() const { return relation_ != Relation::General; }

  bool accepts(std::string_view plain_name) const {
    if (relation_ != Relation::Below) return relation_ == Relation::All;
    std::string_view rest = plain_name;
    for (const std::string& part : below_) {
      if (rest.substr(0, part.size()) != part) return false;
      rest.remove_prefix(part.size());
      if (rest.empty()) return &part == &below_.back();
      if (rest.front() != '/') return false;
      rest.remove_prefix(1);
    }
    return true;
  }

 private:
  enum class Relation { All, None, Below, General };
  Relation relation_ = Relation::General;
  std::vector<std::string> below_;
};

std::optional<std::vector<std::string>> list_with_git(const std::string& root, const std::string& target) {
  const auto top_output = run_git({"-C", root, "rev-parse", "--show-toplevel"});
  if (!top_output) return std::nullopt;
  const std::string top(text::trim_white_space(text::decode_lossy(*top_output)));
  const auto listing = run_git({"-C", top, "ls-files", "-z", "--cached", "--others", "--exclude-standard"});
  if (!listing) return std::nullopt;

  // Tens of thousands of names: a plain name joins the top as the top and one separator
  // (fixed by the top alone) followed by the name, and is filtered without parsing paths.
  // "/" separates nothing inside a verbatim top, so there the general rules serve.
  const UnderBound under_root(top, root);
  const UnderBound under_target(top, target);
  const bool fast = !os::path::is_verbatim(top) && under_root.decided() && under_target.decided();
  const std::string joined_prefix = os::path::join(top, "");
  std::vector<std::string> files;
  std::string_view rest = *listing;
  std::string decoded;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    const std::string_view piece = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    if (piece.empty()) continue;
    std::string_view name = piece;
    if (!text::is_valid_utf8(piece)) {
      decoded = text::decode_lossy(piece);
      name = decoded;
    }
    if (fast && is_plain(name)) {
      if (!under_root.accepts(name) || !under_target.accepts(name)) continue;
      std::string path;
      path.reserve(joined_prefix.size() + name.size());
      path.append(joined_prefix).append(name);
      files.push_back(std::move(path));
    } else {
      std::string path = os::path::join(top, name);
      if (os::path::is_under(path, root) && os::path::is_under(path, target)) files.push_back(std::move(path));
    }
  }
  return files;
}

}  // namespace

std::vector<std::string> discover_workspace_files(const std::string& root, const std::string& target) {
  const auto md = os::metadata(target);
  if (!md) return {};
  if (!md->is_dir && !md->is_symlink) return {target};
  if (auto files = list_with_git(root, target)) return std::move(*files);
  std::vector<std::string> files;
  collect_files_recursively(target, files);
  return files;
}

void collect_files_recursively(const std::string& dir, std::vector<std::string>& out) {
  auto entries = os::read_dir(dir, os::UnreadableEntry::Skip);
  if (!entries) return;
  for (const os::DirEntry& entry : *entries) {
    if (entry.is_symlink) continue;
    if (!entry.is_dir) {
      out.push_back(os::path::join(dir, entry.name));
    } else if (!is_ignored_directory(entry.name)) {
      collect_files_recursively(os::path::join(dir, entry.name), out);
    }
  }
}

}  // namespace veltane::shared
