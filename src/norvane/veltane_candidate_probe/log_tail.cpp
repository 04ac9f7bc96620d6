#include "norvane/veltane_candidate_probe/log_tail.hpp"

#include <algorithm>
#include <charconv>

#include "support/os/file.hpp"
#include "support/text/text.hpp"

namespace veltane::candidate_probe {

namespace {

constexpr std::size_t kTailCharacters = 2000;
// The first window read from the end of the log: 2000 characters of up to four bytes each with
// room to spare. It grows only when redaction has shrunk it below 2000 characters.
constexpr std::uint64_t kTailWindowBytes = 16 * 1024;
constexpr std::string_view kUnavailable = "candidate log unavailable";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes [from, to) of the file; fewer when it has been cut short meanwhile.
std::expected<std::string, os::Error> read_range(const os::Handle& file, std::uint64_t from, std::uint64_t to) {
  if (auto moved = os::seek_to(file, from); !moved) return std::unexpected(moved.error());
  std::string out(static_cast<std::size_t>(to - from), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = os::read_some(file, out.data() + got, out.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  return out;
}

// Every occurrence of `secret` replaced by kRedacted in one pass, leftmost first, never
// overlapping: the same text as replacing them one after the other.
std::string redact(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (std::size_t hit = text.find(secret); hit != std::string_view::npos; hit = text.find(secret, at)) {
    out.append(text, at, hit - at);
    out += kRedacted;
    at = hit + secret.size();
  }
  out.append(text, at);
  return out;
}

// Where the last kTailCharacters characters of `text` begin, counting back from its end; no
// value when `text` holds fewer and more of the log lies before it.
std::optional<std::size_t> tail_start(std::string_view text, bool whole_log) {
  std::size_t start = text.size();
  for (std::size_t count = 0; count < kTailCharacters; ++count) {
    if (start == 0) return whole_log ? std::optional<std::size_t>(0) : std::nullopt;
    do {
      --start;
    } while (start > 0 && is_continuation(text[start]));
  }
  // A character cut at the window's start is no character of the tail.
  if (!whole_log && is_continuation(text[start])) return std::nullopt;
  return start;
}

}  // namespace

std::string candidate_log_tail(const std::string& log_path, std::string_view secret) {
  // Opened without waiting and only as a regular file: the log lies in a directory the
  // Runtime writes to, which may have put anything in its place.
  auto opened = os::open_regular_for_read(log_path);
  if (!opened || !*opened) return std::string(kUnavailable);
  const os::Handle& file = (*opened)->handle;
  const std::uint64_t size = (*opened)->size;
  // Only the end of the log is read, however long it is. The text shown is what redacting the
  // whole log and keeping its last 2000 characters gives: the window starts where no occurrence
  // of the secret runs across it, so redaction inside it matches redaction of the whole, and
  // it grows until it holds 2000 characters after redaction.
  for (std::uint64_t window = kTailWindowBytes;; window *= 2) {
    std::uint64_t start = size > window ? size - window : 0;
    std::string bytes;
    for (;;) {
      const std::uint64_t before = secret.empty() ? 0 : std::min<std::uint64_t>(start, secret.size() - 1);
      auto read = read_range(file, start - before, size);
      if (!read) return std::string(kUnavailable);
      // An occurrence beginning in the `before` bytes runs across `start`; the earliest such
      // one moves the start back to its beginning, and the check is made again there.
      const std::size_t hit = before == 0 ? std::string::npos : read->find(secret);
      if (hit < before) {
        start -= before - hit;
        continue;
      }
      bytes = read->substr(std::min<std::size_t>(static_cast<std::size_t>(before), read->size()));
      break;
    }
    const bool whole_log = start == 0;
    // Validity as far as the log is read. Up to three bytes of a character cut at the window's
    // start are skipped; a fourth continuation byte is invalid in any text.
    std::size_t first = 0;
    while (!whole_log && first < bytes.size() && first < 3 && is_continuation(bytes[first])) ++first;
    if (!text::is_valid_utf8(std::string_view(bytes).substr(first))) return std::string(kUnavailable);
    const std::string redacted = redact(bytes, secret);
    if (auto at = tail_start(redacted, whole_log)) return redacted.substr(*at);
  }
}

}  // namespace veltane::candidate_probe
