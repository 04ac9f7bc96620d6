#pragma once
// Reads JSON text into a Value, with error texts and positions that reach callers verbatim:
// "{description} at line {line} column {column}". `Parser` exposes the reading steps one by one
// so that typed records can be read with the same errors and positions.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/value.hpp"

namespace veltane::json {

// At most this many nested arrays and objects; one more fails with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 127;

enum class ErrorCode : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
};

// "EOF while parsing a value", "expected `,` or `]`", ...
std::string_view describe(ErrorCode code);

struct Position {
  std::size_t line = 1;    // 1-based; counts line feeds
  std::size_t column = 0;  // bytes since the last line feed; 0 at the start of a line
};

struct ParseError {
  std::string description;  // e.g. "EOF while parsing a value"
  std::size_t line = 0;     // 1-based
  std::size_t column = 0;   // 1-based byte column; 0 when the error is at the start of a line
  // "{description} at line {line} column {column}"
  std::string text() const;
};

// Parses exactly one JSON value surrounded by optional JSON white space. `text` is bytes: a
// string holding ill-formed UTF-8 fails with "invalid unicode code point" after its closing quote.
std::expected<Value, ParseError> parse(std::string_view text);

// parse() of a text meant to hold an object: the object, or nullopt for any other JSON value.
// With `only`, for a reader that looks at a few members of many documents, the text is read and
// fails exactly as parse() reads it, but only the members whose keys `only` lists are built (the
// later of two equal keys counting).
std::expected<std::optional<Object>, ParseError> parse_object(
    std::string_view text, std::optional<std::span<const std::string_view>> only = std::nullopt);

// A cursor over JSON text. Errors carry one of two positions: `position()`, just after the last
// byte consumed (where a malformed token is noticed once read), and `peek_position()`, at the
// next byte (where an unexpected byte is seen before it is consumed); at the end of the input
// both are the end. Computing a position scans the text up to it, so it is meant for errors.
//
// Reading an object member by member:
//   begin_object(); bool first = true; std::string key;
//   while (next_key(first, key)) { parse_colon(); ...read the value...; }
//   end_object();
// and an array the same way with begin_array / next_element / end_array.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ == text_.size(); }
  // Nesting depth of the arrays and objects begun and not yet ended.
  std::size_t depth() const { return depth_; }

  Position position() const { return position_at(pos_); }
  Position peek_position() const;
  Position position_at(std::size_t offset) const;
  ParseError error(ErrorCode code) const { return error_at(describe(code), position()); }
  ParseError peek_error(ErrorCode code) const { return error_at(describe(code), peek_position()); }
  static ParseError error_at(std::string_view description, Position where);

  // Skips JSON white space (space, tab, line feed, carriage return) and returns the next byte
  // without consuming it, or -1 at the end of the input.
  int peek_non_white_space();
  // Consumes the byte that peek_non_white_space() returned.
  void skip_byte() { ++pos_; }

  // One whole value starting at the next non-white-space byte.
  std::expected<Value, ParseError> parse_value();
  // The same value read and checked as parse_value() reads it, with the same errors, but not
  // built.
  std::expected<void, ParseError> skip_value();
  // An object (its opening brace next) read and checked as parse_value() reads it, with the same
  // errors, of which only the members whose keys `wanted` lists are built, into `kept` in the
  // order read.
  std::expected<void, ParseError> read_members(std::span<const std::string_view> wanted,
                                               std::vector<Object::Member>& kept);
  // A string whose opening quote is the next byte.
  std::expected<std::string, ParseError> parse_string();
  // Only white space may remain.
  std::expected<void, ParseError> finish();

  // The next non-white-space byte must be the opening bracket (the caller has looked). Counts
  // one nesting level, failing beyond kMaxDepth.
  std::expected<void, ParseError> begin_object();
  // Moves past the separator to the next member and reads its key; false at the closing brace,
  // which stays for end_object().
  std::expected<bool, ParseError> next_key(bool& first, std::string& key);
  std::expected<void, ParseError> parse_colon();
  std::expected<void, ParseError> end_object();

  std::expected<void, ParseError> begin_array();
  // Moves past the separator to the next element; false at the closing bracket, which stays
  // for end_array().
  std::expected<bool, ParseError> next_element(bool& first);
  std::expected<void, ParseError> end_array();

 private:
  bool fail(ParseError e) {
    failure_ = std::move(e);
    return false;
  }
  std::unexpected<ParseError> failure() { return std::unexpected(std::move(failure_)); }

  bool read_value(Value& out);
  bool read_ident(std::string_view rest);
  bool read_number(bool positive, std::size_t start, Value& out);
  bool read_string_body(std::string& out);
  bool skip_plain_run();
  bool read_string_view(std::string_view& out);
  bool skip(int c);
  bool read_wanted_members(std::span<const std::string_view> wanted, std::vector<Object::Member>& kept);
  bool read_escape(std::string& out);
  bool read_hex(std::uint16_t& out);
  bool enter();
  // The separator before the next member and its key's opening quote (`more`), or the closing
  // brace (not consumed); then the key, read into a string or seen as a view.
  bool step_to_key(bool& first, bool& more);
  bool step_key(bool& first, std::string& key, bool& more);
  bool step_key_view(bool& first, std::string_view& key, bool& more);
  bool step_colon();
  bool step_object_end();
  bool step_element(bool& first, bool& more);
  // The separator before the next member or element: the byte after it; kClosed when `close`
  // ends the container instead (not consumed); kFailed after reporting an error.
  static constexpr int kClosed = -2;
  static constexpr int kFailed = -3;
  int step_separator(bool& first, int close, ErrorCode eof, ErrorCode expected);
  bool step_array_end();

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  ParseError failure_;
  // The elements and members read so far of the arrays and objects still open, innermost last.
  std::vector<Value> elements_;
  std::vector<Object::Member> members_;
  // What reading a string as a view needs built: the decoding of one with escapes.
  std::string scratch_;
};

}  // namespace veltane::json
