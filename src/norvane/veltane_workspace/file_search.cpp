#include "norvane/veltane_workspace/file_search.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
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

  using PathMaker = std::function<std::string()>;

  // Adds the file's matching lines to `outcome`; false once the record limit is reached. The
  // display path is made by `display` when the first line matches.
  std::expected<bool, std::string> search(std::string_view bytes, const PathMaker& display, SearchOutcome& outcome) {
    display_.reset();
    if (finder_.empty()) return search_every_line(bytes, display, outcome);
    return search_literal_lines(bytes, display, outcome);
  }

 private:
  // Matches one line and records it; false once the record limit is reached.
  template <typename Number>
  std::expected<bool, std::string> consider(std::string_view line, const Number& number, const PathMaker& display,
                                            SearchOutcome& outcome) {
    VELTANE_TRY(matched, matcher_.matches_utf8(line));
    if (!*matched) return true;
    if (!display_) display_ = display();
    outcome.records.push_back(SearchRecord{number(), *display_, text::decode_lossy(line)});
    if (outcome.records.size() >= kSearchRecordLimit) {
      outcome.limit_reached = true;
      return false;
    }
    return true;
  }

  std::expected<bool, std::string> search_every_line(std::string_view bytes, const PathMaker& display,
                                                     SearchOutcome& outcome) {
    std::uint64_t number = 1;
    std::size_t start = 0;
    for (;;) {
      const std::size_t feed = bytes.find('\n', start);
      const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed;
      const std::string_view line = bytes.substr(start, end - start);
      if (matcher_.may_match_utf8(line)) {
        auto more = consider(line, [&] { return number; }, display, outcome);
        if (!more || !*more) return more;
      }
      if (feed == std::string_view::npos) return true;
      start = feed + 1;
      ++number;
    }
  }

  // Only lines holding the literal can match, so the engine runs on those alone. Line numbers
  // are counted only up to lines that match.
  std::expected<bool, std::string> search_literal_lines(std::string_view bytes, const PathMaker& display,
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
    return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  }

  LineMatcher& matcher_;
  LiteralFinder finder_;
  std::optional<std::string> display_;  // the current file's, once made
};

// Reads a file that the lexical path names with no link on the way, from the descriptor the
// open gave, into a buffer sized from that descriptor's own size and reused from file to file.
class FileReader {
 public:
  // The bytes; nullopt when the file could not be read.
  std::optional<std::string_view> read(const os::OpenedFile& file) {
    // One byte more than the size shows a file that grew.
    reserve(static_cast<std::size_t>(file.size) + 1, 0);
    std::size_t filled = 0;
    for (;;) {
      auto n = os::read_some(file.handle, buffer_.get() + filled, capacity_ - filled);
      if (!n) return std::nullopt;
      filled += *n;
      // Once the size is read, a read that stops short of the buffer's end is at the file's end.
      if (*n == 0 || (filled < capacity_ && filled >= file.size)) return std::string_view(buffer_.get(), filled);
      if (filled == capacity_) reserve(capacity_ * 2, filled);
    }
  }

 private:
  void reserve(std::size_t size, std::size_t keep) {
    if (capacity_ >= size) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    if (keep > 0) std::memcpy(bigger.get(), buffer_.get(), keep);
    buffer_ = std::move(bigger);
    capacity_ = size;
  }

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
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
  FileReader reader;
  SearchOutcome outcome;
  for (const std::string& file : files) {
    VELTANE_TRY(lexical, shared::resolve_within_allowed_roots(file, *root, search_roots));
    auto entry = os::symlink_metadata(*lexical);
    if (!entry) continue;
    std::string_view bytes;
    std::optional<std::string> checked;
    // The root is canonical and the lexical path lies under it, so a file opened through that
    // path with no link anywhere on the way lies inside the root as it is now. Anything else
    // (a link, or a link put in on the way since) takes the full check.
    std::optional<os::OpenedFile> opened;
    bool direct = false;
    if (entry->is_file) {
      if (auto plain = os::open_regular_without_links(*lexical)) {
        direct = true;
        opened = std::move(*plain);
      }
    }
    if (direct) {
      if (!opened) continue;  // not a regular file by now
      auto read = reader.read(*opened);
      if (!read) continue;
      bytes = *read;
    } else {
      VELTANE_TRY(content, read_search_file(file, *lexical, search_roots));
      if (!*content) continue;
      checked = std::move(**content);
      bytes = *checked;
    }
    // Files holding a NUL are not text; only a file that gave records is looked at for one.
    const std::size_t before = outcome.records.size();
    const auto not_text = [&] { return std::memchr(bytes.data(), '\0', bytes.size()) != nullptr; };
    auto more = searcher.search(bytes, [&] { return display_path_under_root(*lexical, *root); }, outcome);
    if (!more) {
      if (not_text()) {
        outcome.records.erase(outcome.records.begin() + static_cast<std::ptrdiff_t>(before), outcome.records.end());
        continue;
      }
      return std::unexpected(std::move(more.error()));
    }
    if (outcome.records.size() > before && not_text()) {
      outcome.records.erase(outcome.records.begin() + static_cast<std::ptrdiff_t>(before), outcome.records.end());
      outcome.limit_reached = false;
      continue;
    }
    if (!*more) break;
  }
  return outcome;
}

}  // namespace veltane::workspace
