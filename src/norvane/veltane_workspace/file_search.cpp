#include "norvane/veltane_workspace/file_search.hpp"

#include <functional>
#include <optional>
#include <utility>

#include "norvane/veltane_workspace/display_path.hpp"
#include "norvane/veltane_workspace/line_matcher.hpp"
#include "norvane/veltane_workspace/literal_finder.hpp"
#include "shared/sandbox.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"
#include "support/try.hpp"

namespace veltane::workspace {

namespace {

// Resolves a search entry the way resolve_existing_path_safely does, but through one opened
// reference: the object is opened (links followed), the system names its final path, that
// path must lie inside the search root, and the bytes are then read from that very object,
// so a link swapped in after the check cannot lead the read outside. Failing to open the
// entry or leading outside fails the search with the sandbox's own messages; an object that
// then cannot be read (a directory, a FIFO, say) gives no bytes and is passed over.
std::expected<std::optional<std::string>, std::string> read_search_file(std::string_view entry,
                                                                        const std::string& lexical,
                                                                        const std::vector<std::string>& roots) {
  auto reference = os::open_reference(lexical);
  std::optional<std::string> real;
  if (reference) {
    if (auto named = os::handle_path(*reference)) real = std::move(*named);
  }
  if (!real) return std::unexpected("Path does not exist or cannot be resolved safely: " + std::string(entry));
  VELTANE_TRY(placed, shared::ensure_canonical_within_roots(lexical, os::path::strip_verbatim_prefix(*real), roots));
  // Only regular files are searched: a FIFO would block the search and a device never ends.
  auto kind = os::handle_metadata(*reference);
  if (!kind || !kind->is_file) return std::nullopt;
  auto file = os::reopen_for_read(*reference);
  if (!file) return std::nullopt;
  auto content = os::read_all(*file);
  if (!content) return std::nullopt;
  return std::move(*content);
}

// Searches the lines of one file's bytes. The bytes are worked on undecoded: line feeds, NULs
// and any valid UTF-8 text (the required literal) appear in the bytes exactly where they
// appear in the lenient decoding, and each line is decoded on its own, which gives the same
// text as decoding the whole file.
class FileSearcher {
 public:
  explicit FileSearcher(LineMatcher& matcher) : matcher_(matcher), finder_(matcher.literal()) {}

  // Adds the file's matching lines to `outcome`; false once the record limit is reached.
  std::expected<bool, std::string> search(std::string_view bytes, const std::string& display, SearchOutcome& outcome) {
    if (finder_.empty()) return search_every_line(bytes, display, outcome);
    return search_literal_lines(bytes, display, outcome);
  }

 private:
  // Matches one line and records it; false once the record limit is reached.
  std::expected<bool, std::string> consider(std::string_view line, const std::function<std::uint64_t()>& number,
                                            const std::string& display, SearchOutcome& outcome) {
    VELTANE_TRY(matched, matcher_.matches_utf8(line));
    if (!*matched) return true;
    outcome.records.push_back(SearchRecord{number(), display, text::decode_lossy(line)});
    if (outcome.records.size() >= kSearchRecordLimit) {
      outcome.limit_reached = true;
      return false;
    }
    return true;
  }

  std::expected<bool, std::string> search_every_line(std::string_view bytes, const std::string& display,
                                                     SearchOutcome& outcome) {
    std::uint64_t number = 1;
    std::size_t start = 0;
    for (;;) {
      const std::size_t feed = bytes.find('\n', start);
      const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed;
      auto more = consider(bytes.substr(start, end - start), [&] { return number; }, display, outcome);
      if (!more || !*more) return more;
      if (feed == std::string_view::npos) return true;
      start = feed + 1;
      ++number;
    }
  }

  // Only lines holding the literal can match, so the engine runs on those alone. Line numbers
  // are counted only up to lines that match.
  std::expected<bool, std::string> search_literal_lines(std::string_view bytes, const std::string& display,
                                                        SearchOutcome& outcome) {
    std::uint64_t number = 1;
    std::size_t counted = 0;  // the line feeds before this offset are counted in `number`
    std::size_t start = 0;    // always the start of a line
    while (start < bytes.size()) {
      const std::size_t at = finder_.find(bytes, start);
      if (at == std::string_view::npos) return true;
      std::size_t line_start = start;
      if (at > start) {
        const std::size_t feed = bytes.rfind('\n', at - 1);
        if (feed != std::string_view::npos && feed >= start) line_start = feed + 1;
      }
      const std::size_t feed = bytes.find('\n', at);
      const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed;
      const auto line_number = [&] {
        number += count_line_feeds(bytes.substr(counted, line_start - counted));
        counted = line_start;
        return number;
      };
      auto more = consider(bytes.substr(line_start, end - line_start), line_number, display, outcome);
      if (!more || !*more) return more;
      if (feed == std::string_view::npos) return true;
      start = feed + 1;
    }
    return true;
  }

  static std::uint64_t count_line_feeds(std::string_view text) {
    std::uint64_t n = 0;
    std::size_t at = 0;
    while ((at = text.find('\n', at)) != std::string_view::npos) {
      ++n;
      ++at;
    }
    return n;
  }

  LineMatcher& matcher_;
  LiteralFinder finder_;
};

}  // namespace

std::expected<SearchOutcome, std::string> search_workspace(std::string_view pattern,
                                                           const std::vector<std::string>& files,
                                                           std::string_view cwd,
                                                           const std::vector<std::string>& roots) {
  VELTANE_TRY(matcher, LineMatcher::compile(pattern));
  VELTANE_TRY(root, shared::resolve_existing_path_safely(".", cwd, roots));
  const std::vector<std::string> search_roots{*root};

  FileSearcher searcher(*matcher);
  SearchOutcome outcome;
  for (const std::string& file : files) {
    VELTANE_TRY(lexical, shared::resolve_within_allowed_roots(file, *root, search_roots));
    if (!os::symlink_metadata(*lexical)) continue;
    VELTANE_TRY(bytes, read_search_file(file, *lexical, search_roots));
    if (!*bytes) continue;
    if ((*bytes)->find('\0') != std::string::npos) continue;  // not text
    const std::string display = display_path_under_root(*lexical, *root);
    VELTANE_TRY(more, searcher.search(**bytes, display, outcome));
    if (!*more) break;
  }
  return outcome;
}

}  // namespace veltane::workspace
