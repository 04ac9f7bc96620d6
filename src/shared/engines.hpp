#pragma once
// The file work behind the workspace tools: read a window of a text file, write a file, apply
// exact-text edits, list a directory. Every path goes through the sandbox, and what is then
// opened is checked again, so a directory swapped for a link meanwhile cannot lead outside.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltane::shared {

// Sandbox failures come back unchanged from every engine. The engines' own messages:
//   "Failed to read {canonical}: {reason}"    read, edit (unreadable, or not UTF-8 for edit)
//   "Failed to create {parent}: {reason}"     write, creating the missing directories
//   "Failed to write {target}: {reason}"      write, edit
//   "Failed to list {canonical}: {reason}"    list
//   "Path escapes allowed roots through a symbolic link: {resolved}"  when what was opened
//       lies outside the roots although the path had resolved inside them
// A reason is an OS error as "{} (os error {})", or "stream did not contain valid UTF-8".

// The lines offset..offset+limit-1 (1-based; offset 0 counts as 1) of the file decoded
// leniently, joined with "\n", followed by "\n\n[{n} more lines in file. Use offset={next} to
// continue.]" when lines remain after the window. The file is read once, in pieces, keeping
// only the window's bytes: memory follows the window, not the file.
std::expected<std::string, std::string> read_workspace_file(std::string_view path, std::string_view cwd,
                                                            const std::vector<std::string>& roots,
                                                            std::optional<std::uint64_t> offset,
                                                            std::optional<std::uint64_t> limit);

// Creates missing parent directories, then creates the file or rewrites it in place with
// `content`. The space is reserved before the first byte changes, so a full disk leaves the old
// content. Returns the path written.
std::expected<std::string, std::string> write_workspace_file(std::string_view path, std::string_view content,
                                                             std::string_view cwd,
                                                             const std::vector<std::string>& roots);

struct EditRequest {
  std::string old_text;
  std::string new_text;
};

struct EditOutcome {
  std::string path;
  std::uint64_t first_changed_line;
};

// Applies the edits to a valid UTF-8 file and rewrites it whole, in place.
std::expected<EditOutcome, std::string> edit_workspace_file(std::string_view path,
                                                            const std::vector<EditRequest>& edits,
                                                            std::string_view cwd,
                                                            const std::vector<std::string>& roots);

struct TextEditResult {
  std::string text;
  std::uint64_t first_changed_line;
};

// Every edit is located in `text` as given, never in the text changed by another edit.
// "Edit {n} oldText was not found in the file.", "Edit {n} oldText is not unique in the file.",
// "Edit blocks overlap in the original file; merge them into one edit." and
// "Edits did not change the file.".
std::expected<TextEditResult, std::string> apply_text_edits(std::string_view text,
                                                            const std::vector<EditRequest>& edits);

struct DirectoryEntry {
  std::string name;
  bool directory;  // false for a link, even to a directory
};

// Entries in the order the directory enumeration yields them.
std::expected<std::vector<DirectoryEntry>, std::string> list_workspace_directory(
    std::string_view path, std::string_view cwd, const std::vector<std::string>& roots);

// Opens `canonical_path`, checks that the opened file lies inside the roots and reads all its
// bytes. Fails with the escape message naming `display_path` when the opened file lies
// outside, and with "Failed to read {canonical_path}: {reason}" when it cannot be opened or
// read.
std::expected<std::string, std::string> read_file_within_roots(const std::string& canonical_path,
                                                               const std::vector<std::string>& roots,
                                                               std::string_view display_path);

}  // namespace veltane::shared
