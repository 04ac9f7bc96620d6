#pragma once
// The file search behind `veltane.workspace.search`: the pattern compiled once, each file
// resolved inside the working directory and read through one opened reference, and its lines
// matched, with the required literal finding candidate lines first.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltane::workspace {

// The search stops at this many records.
inline constexpr std::size_t kSearchRecordLimit = 500;

struct SearchRecord {
  std::uint64_t line;
  std::string path;  // display path
  std::string text;  // the whole line, decoded leniently, without its line feed
};

struct SearchOutcome {
  std::vector<SearchRecord> records;
  bool limit_reached = false;
};

// Compiles the pattern, resolves the working directory within the roots and searches each file,
// which must lie inside that directory. Missing and unreadable files, and files holding a NUL,
// are passed over; a file that leads outside the working directory fails the search.
std::expected<SearchOutcome, std::string> search_workspace(std::string_view pattern,
                                                           const std::vector<std::string>& files,
                                                           std::string_view cwd,
                                                           const std::vector<std::string>& roots);

}  // namespace veltane::workspace
