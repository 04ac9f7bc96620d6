#include "support/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/text/text.hpp"

#include "support/json/string_scan.hpp"

namespace veltane::json {

namespace {

// Bytes that end the plain run of a string: controls, the quotation mark and the backslash.
constexpr std::array<bool, 256> kStringStop = [] {
  // Bytes from 0x80 up stay false, so UTF-8 sequences pass through the scan and are judged once
  // the string is complete.
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which read_hex() turns into an error.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// From this many entries on, a container that is the only one on its stack takes the stack's
// buffer instead of a copy: a long array would otherwise be held twice at the end of its parse,
// where a large document's parse peaks. Below it, an exact copy leaves no spare capacity.
constexpr std::size_t kAdoptStackEntries = 4096;

// The room of each stack when its first container begins: a small document's entries, so that
// reading one grows neither stack step by step.
constexpr std::size_t kFirstStackRoom = 32;

// The entries of the innermost open container, from `base` to the top of the stack, as a
// vector of their own; the stack is left as it was before the container began.
template <class T>
std::vector<T> take_entries(std::vector<T>& stack, std::size_t base) {
  if (base == 0 && stack.size() >= kAdoptStackEntries) return std::exchange(stack, {});
  const auto begin = stack.begin() + static_cast<std::ptrdiff_t>(base);
  std::vector<T> out(std::make_move_iterator(begin), std::make_move_iterator(stack.end()));
  stack.erase(begin, stack.end());
  return out;
}

}  // namespace

// With no default label, a compiler that checks enum switches can point out an enumerator without
// a text. The views refer to string literals and stay valid for the whole run.
std::string_view describe(ErrorCode code) {
  switch (code) {
    case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
    case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
    case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
    case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
    case ErrorCode::ExpectedColon: return "expected `:`";
    case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case ErrorCode::ExpectedSomeIdent: return "expected ident";
    case ErrorCode::ExpectedSomeValue: return "expected value";
    case ErrorCode::InvalidEscape: return "invalid escape";
    case ErrorCode::InvalidNumber: return "invalid number";
    case ErrorCode::NumberOutOfRange: return "number out of range";
    case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case ErrorCode::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case ErrorCode::KeyMustBeAString: return "key must be a string";
    case ErrorCode::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case ErrorCode::TrailingComma: return "trailing comma";
    case ErrorCode::TrailingCharacters: return "trailing characters";
    case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
  }
  return "unknown error";
}

std::expected<std::optional<Object>, ParseError> parse_object(std::string_view text,
                                                              std::optional<std::span<const std::string_view>> only) {
  if (!only) {
    auto value = parse(text);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!value->is_object()) return std::nullopt;
    return std::move(value->as_object());
  }
  Parser parser(text);
  const bool object = parser.peek_non_white_space() == '{';
  std::vector<Object::Member> kept;
  if (object) kept.reserve(only->size());
  if (auto read = object ? parser.read_members(*only, kept) : parser.skip_value(); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto end = parser.finish(); !end) return std::unexpected(std::move(end.error()));
  if (!object) return std::nullopt;
  return Object::from_members(std::move(kept));
}

std::string ParseError::text() const {
  std::string out = description;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

std::expected<Value, ParseError> parse(std::string_view text) {
  Parser parser(text);
  auto value = parser.parse_value();
  if (!value) return value;
  if (auto end = parser.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// ---------------------------------------------------------------- positions

Position Parser::peek_position() const { return position_at(std::min(pos_ + 1, text_.size())); }

// The column is the number of bytes between the last line feed and the offset, so it names the
// byte just before the offset, counted from 1. For "[\n" and offset 2 the line is 2 and the column
// 0. peek_position() passes pos_ + 1 to make the next byte the one named.
Position Parser::position_at(std::size_t offset) const {
  const std::string_view before = text_.substr(0, std::min(offset, text_.size()));
  Position p;
  p.line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last = before.rfind('\n');
  p.column = last == std::string_view::npos ? before.size() : before.size() - last - 1;
  return p;
}

ParseError Parser::error_at(std::string_view description, Position where) {
  return ParseError{std::string(description), where.line, where.column};
}

int Parser::peek_non_white_space() {
  const std::size_t n = text_.size();
  while (pos_ < n) {
    const char c = text_[pos_];
    // The cast keeps high bytes apart from the negative results: as a signed char, 0xFF would
    // equal the -1 of the end, and 0xFE and 0xFD would equal kClosed and kFailed.
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

// ---------------------------------------------------------------- public steps

std::expected<Value, ParseError> Parser::parse_value() {
  Value out;
  // failure() moves the stored error out, so it is called once for a failed read.
  if (!read_value(out)) return failure();
  return out;
}

std::expected<void, ParseError> Parser::skip_value() {
  if (!skip(peek_non_white_space())) return failure();
  return {};
}

std::expected<void, ParseError> Parser::read_members(std::span<const std::string_view> wanted,
                                                     std::vector<Object::Member>& kept) {
  if (!read_wanted_members(wanted, kept)) return failure();
  return {};
}

std::expected<std::string, ParseError> Parser::parse_string() {
  // Steps over the quote without looking at it; the caller must have seen it there, white space
  // already skipped.
  ++pos_;
  std::string out;
  if (!read_string_body(out)) return failure();
  return out;
}

std::expected<void, ParseError> Parser::finish() {
  if (peek_non_white_space() != -1) return std::unexpected(peek_error(ErrorCode::TrailingCharacters));
  return {};
}

std::expected<void, ParseError> Parser::begin_object() {
  // enter() does not check which bracket it consumes, so this and begin_array() do the same work.
  // The steps called afterwards decide which closing byte is accepted.
  if (!enter()) return failure();
  return {};
}

// `first` is the caller's state for one container: it starts as true, and a nested container needs
// its own. At the closing brace `key` keeps its former content.
std::expected<bool, ParseError> Parser::next_key(bool& first, std::string& key) {
  bool more = false;
  if (!step_key(first, key, more)) return failure();
  return more;
}

std::expected<void, ParseError> Parser::parse_colon() {
  if (!step_colon()) return failure();
  return {};
}

std::expected<void, ParseError> Parser::end_object() {
  if (!step_object_end()) return failure();
  return {};
}

std::expected<void, ParseError> Parser::begin_array() {
  if (!enter()) return failure();
  return {};
}

// Leaves the cursor on the first byte of the element, so the caller must read a value before
// asking again.
std::expected<bool, ParseError> Parser::next_element(bool& first) {
  bool more = false;
  if (!step_element(first, more)) return failure();
  return more;
}

std::expected<void, ParseError> Parser::end_array() {
  if (!step_array_end()) return failure();
  return {};
}

// ---------------------------------------------------------------- values

bool Parser::read_value(Value& out) {
  const int c = peek_non_white_space();
  switch (c) {
    case -1:
      return fail(peek_error(ErrorCode::EofWhileParsingValue));
    case 'n':
      ++pos_;
      if (!read_ident("ull")) return false;
      out = Value(nullptr);
      return true;
    case 't':
      ++pos_;
      if (!read_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++pos_;
      if (!read_ident("alse")) return false;
      out = Value(false);
      return true;
    case '-': {
      const std::size_t start = pos_++;
      return read_number(false, start, out);
    }
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return read_number(true, pos_, out);
    case '"': {
      ++pos_;
      std::string s;
      if (!read_string_body(s)) return false;
      out = Value(std::move(s));
      return true;
    }
    case '[': {
      // Elements wait on one stack shared by every open array and then move into an array of
      // their own (see take_entries): the stack's growth is paid once for the whole parse, and
      // starts with room for a small document's.
      if (!enter()) return false;
      if (elements_.capacity() == 0) elements_.reserve(kFirstStackRoom);
      const std::size_t base = elements_.size();
      bool first = true;
      for (;;) {
        bool more = false;
        if (!step_element(first, more)) return false;
        if (!more) break;
        // A nested container leaves the stack as it found it.
        Value item;
        if (!read_value(item)) return false;
        elements_.push_back(std::move(item));
      }
      if (!step_array_end()) return false;
      out = Value(take_entries(elements_, base));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      if (members_.capacity() == 0) members_.reserve(kFirstStackRoom);
      const std::size_t base = members_.size();
      bool first = true;
      std::string key;
      for (;;) {
        bool more = false;
        if (!step_key(first, key, more)) return false;
        if (!more) break;
        if (!step_colon()) return false;
        Value item;
        if (!read_value(item)) return false;
        members_.emplace_back(std::move(key), std::move(item));
        key.clear();
      }
      if (!step_object_end()) return false;
      // The later of two equal keys counts.
      out = Value(Object::from_members(take_entries(members_, base)));
      return true;
    }
    default:
      return fail(peek_error(ErrorCode::ExpectedSomeValue));
  }
}

// read_value without the value: every step that can fail is the same one, so a skipped value
// fails where a read one fails, with the same error.
bool Parser::skip(int c) {
  switch (c) {
    case '"': {
      ++pos_;
      std::string_view ignored;
      return read_string_view(ignored);
    }
    case '[': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        bool more = false;
        if (!step_element(first, more)) return false;
        if (!more) break;
        if (!skip(peek_non_white_space())) return false;
      }
      return step_array_end();
    }
    case '{': {
      if (!enter()) return false;
      bool first = true;
      for (;;) {
        bool more = false;
        std::string_view key;
        if (!step_key_view(first, key, more)) return false;
        if (!more) break;
        if (!step_colon()) return false;
        if (!skip(peek_non_white_space())) return false;
      }
      return step_object_end();
    }
    default: {
      // A literal or a number: read as a value, which costs no allocation.
      Value scalar;
      return read_value(scalar);
    }
  }
}

// The steps of an object as read_value reads one, the values of unwanted members skipped.
bool Parser::read_wanted_members(std::span<const std::string_view> wanted, std::vector<Object::Member>& kept) {
  if (!enter()) return false;
  bool first = true;
  std::string_view key;
  for (;;) {
    bool more = false;
    if (!step_key_view(first, key, more)) return false;
    if (!more) break;
    if (!step_colon()) return false;
    const auto is_key = [&](std::string_view name) {
      return name.size() == key.size() && (key.empty() || name[0] == key[0]) && name == key;
    };
    if (std::ranges::none_of(wanted, is_key)) {
      if (!skip(peek_non_white_space())) return false;
      continue;
    }
    std::string name(key);
    Value value;
    if (!read_value(value)) return false;
    kept.emplace_back(std::move(name), std::move(value));
  }
  return step_object_end();
}

// A byte is consumed before it is compared, so a wrong one is counted: "nulx" fails at column 4,
// while "nul" ends at column 3. What follows the word is left to the next step, so "nullx" fails
// in finish() as trailing characters.
bool Parser::read_ident(std::string_view rest) {
  for (const char expected : rest) {
    if (pos_ == text_.size()) return fail(error(ErrorCode::EofWhileParsingValue));
    if (text_[pos_++] != expected) return fail(error(ErrorCode::ExpectedSomeIdent));
  }
  return true;
}

// The grammar and the error positions follow the token as it is read; the value of a literal
// with a fraction or an exponent (or an integer beyond 64 bits) is then converted as a whole,
// correctly rounded.
bool Parser::read_number(bool positive, std::size_t start, Value& out) {
  const std::size_t n = text_.size();
  // Reached with nothing left when the text ends right after a minus sign.
  if (pos_ == n) return fail(error(ErrorCode::EofWhileParsingValue));
  const char lead = text_[pos_++];
  std::uint64_t significand = 0;
  bool wide = false;  // the integer part does not fit 64 bits
  std::int64_t int_digits = 0;
  if (lead == '0') {
    // A leading zero must stand alone: "01" fails at column 2. int_digits stays 0 here, which the
    // range test below relies on.
    if (pos_ < n && is_digit(text_[pos_])) return fail(peek_error(ErrorCode::InvalidNumber));
  } else if (lead >= '1' && lead <= '9') {
    significand = static_cast<std::uint64_t>(lead - '0');
    int_digits = 1;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < n && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit
      // 5 gives exactly the largest 64-bit value and passes; a 6 lowers the bound to
      // 1844674407370955160 and sets `wide`.
      if (significand > (kMax - digit) / 10) {
        wide = true;
        break;
      }
      significand = significand * 10 + digit;
      ++pos_;
      ++int_digits;
    }
    if (wide) {
      // The digit that overflowed was not consumed, so it is counted here with the rest. The
      // significand is incomplete from now on and is not used as a value.
      while (pos_ < n && is_digit(text_[pos_])) {
        ++pos_;
        ++int_digits;
      }
    }
  } else {
    return fail(error(ErrorCode::InvalidNumber));
  }

  bool is_float = wide;
  // Tells a true zero from other numbers, so that 0e99999999999 reads as zero and is not out of
  // range.
  bool nonzero = significand != 0 || wide;
  std::int64_t fraction_zeros = 0;  // zeros after the point before the first other digit
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    const std::size_t fraction_start = pos_;
    while (pos_ < n && is_digit(text_[pos_])) {
      // In 0.001 the first other digit stands two places after fraction_start, so fraction_zeros
      // becomes 2. With a non-zero integer part the count is not needed and stays 0.
      if (!nonzero && text_[pos_] != '0') {
        nonzero = true;
        fraction_zeros = static_cast<std::int64_t>(pos_ - fraction_start);
      }
      ++pos_;
    }
    // The point needs at least one digit: "1." ends too early, "1.x" is an invalid number at the
    // x.
    if (pos_ == fraction_start) {
      return fail(peek_error(pos_ < n ? ErrorCode::InvalidNumber : ErrorCode::EofWhileParsingValue));
    }
    is_float = true;
  }

  std::int64_t exponent = 0;
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    bool positive_exp = true;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) {
      positive_exp = text_[pos_] == '+';
      ++pos_;
    }
    if (pos_ == n) return fail(error(ErrorCode::EofWhileParsingValue));
    const char first = text_[pos_++];
    if (!is_digit(first)) return fail(error(ErrorCode::InvalidNumber));
    std::int64_t exp = first - '0';
    while (pos_ < n && is_digit(text_[pos_])) {
      const int digit = text_[pos_++] - '0';
      exp = exp * 10 + digit;
      // Checked after each digit, so `exp` stays far below the 64-bit limit and the error falls on
      // the digit that crosses the bound. In 1e99999999999 that is the tenth 9, at column 12.
      if (exp > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: an error for a non-zero number growing, zero otherwise.
        if (nonzero && positive_exp) return fail(error(ErrorCode::NumberOutOfRange));
        while (pos_ < n && is_digit(text_[pos_])) ++pos_;
        out = Value(positive ? 0.0 : -0.0);
        return true;
      }
    }
    exponent = positive_exp ? exp : -exp;
    is_float = true;
  }

  if (!is_float) {
    if (positive) {
      out = Value(static_cast<unsigned long long>(significand));
    } else if (significand == 0) {
      // An integer cannot hold the sign of zero, so -0 becomes a floating-point value.
      out = Value(-0.0);
    } else if (significand <= (std::uint64_t{1} << 63)) {
      // Unsigned subtraction wraps, so 1 becomes all one bits and reads as -1, and 2^63 becomes
      // the smallest signed value without a signed overflow.
      out = Value::negative(static_cast<std::int64_t>(0 - significand));
    } else {
      out = Value(-static_cast<double>(significand));
    }
    return true;
  }

  double value = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // std::from_chars ignores the locale. The token must be used up to `last`, as the grammar has
  // already accepted every byte of it.
  const auto result = std::from_chars(first, last, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Out of range both ways; the decimal magnitude tells which.
    const std::int64_t magnitude = int_digits > 0 ? int_digits + exponent : exponent - fraction_zeros;
    // The magnitude is the place of the decimal point relative to the first non-zero digit. 1e400
    // gives 1 + 400 and is an error; 1e-400 gives 1 - 400 and reads as zero with its sign. Values
    // near 0 are well inside the range of a double, so the sign of the magnitude is enough.
    if (magnitude > 0) return fail(error(ErrorCode::NumberOutOfRange));
    value = positive ? 0.0 : -0.0;
  } else if (result.ec != std::errc() || result.ptr != last) {
    return fail(error(ErrorCode::InvalidNumber));  // unreachable: the grammar was checked above
  }
  if (std::isinf(value)) return fail(error(ErrorCode::NumberOutOfRange));
  out = Value(value);
  return true;
}

// ---------------------------------------------------------------- strings

// Moves past the bytes of a string that need no care: all but controls, the quotation mark and
// the backslash, eight at a time where they can. Gives whether they were all ASCII (and so need
// no check of their encoding).
bool Parser::skip_plain_run() {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  std::uint64_t seen = 0;
#if defined(__SSE2__)
  // Sixteen at a time: a quotation mark, a backslash or a control (a byte at most 0x1F).
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  unsigned highs = 0;
  while (pos_ + 16 <= n) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + pos_));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                       _mm_cmpeq_epi8(_mm_max_epu8(chunk, control), control));
    const auto stop_mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
    const auto high_mask = static_cast<unsigned>(_mm_movemask_epi8(chunk));
    if (stop_mask != 0) {
      const unsigned before = (stop_mask & (0u - stop_mask)) - 1;  // the bytes before the first stop
      pos_ += static_cast<std::size_t>(__builtin_ctz(stop_mask));
      return ((highs | (high_mask & before)) == 0);
    }
    highs |= high_mask;
    pos_ += 16;
  }
  if (highs != 0) seen = 0x80;
#endif
  while (pos_ + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, data + pos_, 8);
    if (detail::word_has_string_stop(w)) break;
    seen |= w;
    pos_ += 8;
  }
  while (pos_ < n && !kStringStop[static_cast<unsigned char>(data[pos_])]) {
    seen |= static_cast<unsigned char>(data[pos_]);
    ++pos_;
  }
  return (seen & 0x8080808080808080ULL) == 0;
}

// A string whose opening quote is consumed, as read_string_body reads it and failing where it
// fails, seen where it lies in the text when it holds no escape, else decoded into scratch_
// (valid until the next string read this way).
bool Parser::read_string_view(std::string_view& out) {
  const std::size_t start = pos_;
  const bool ascii = skip_plain_run();
  if (pos_ < text_.size() && text_[pos_] == '"') {
    ++pos_;
    out = text_.substr(start, pos_ - 1 - start);
    if (!ascii && !text::is_valid_utf8(out)) return fail(error(ErrorCode::InvalidUnicodeCodePoint));
    return true;
  }
  // An escape, a control character or the end of the text.
  pos_ = start;
  scratch_.clear();
  if (!read_string_body(scratch_)) return false;
  out = scratch_;
  return true;
}

bool Parser::read_string_body(std::string& out) {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  std::size_t start = pos_;
  bool ascii = true;
  for (;;) {
    ascii = skip_plain_run() && ascii;
    if (pos_ == n) return fail(error(ErrorCode::EofWhileParsingString));
    const char c = data[pos_];
    if (c == '"') {
      const std::size_t n = pos_ - start;
      // A string with no escape is made at its exact size: appending would round a short one's
      // room up to twice the inline capacity, and a document may hold millions of them.
      if (out.empty() && n > out.capacity()) out = std::string(data + start, n);
      else out.append(data + start, n);
      ++pos_;
      break;
    }
    if (c == '\\') {
      out.append(data + start, pos_ - start);
      ++pos_;
      if (!read_escape(out)) return false;
      start = pos_;
      continue;
    }
    ++pos_;
    return fail(error(ErrorCode::ControlCharacterWhileParsingString));
  }
  // Escapes always produce whole sequences, so checking the result checks the raw bytes.
  if (!ascii && !text::is_valid_utf8(out)) return fail(error(ErrorCode::InvalidUnicodeCodePoint));
  return true;
}

// Starts just after the backslash and appends the decoded character.
bool Parser::read_escape(std::string& out) {
  const std::size_t n = text_.size();
  if (pos_ == n) return fail(error(ErrorCode::EofWhileParsingString));
  switch (text_[pos_++]) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail(error(ErrorCode::InvalidEscape));
  }
  std::uint16_t unit = 0;
  if (!read_hex(unit)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(error(ErrorCode::LoneLeadingSurrogateInHexEscape));
  // Outside the surrogate range the unit is the code point itself.
  if (unit < 0xD800 || unit > 0xDBFF) {
    text::append_utf8(out, unit);
    return true;
  }
  // A leading surrogate must be followed at once by the escape of a trailing one.
  for (const char expected : {'\\', 'u'}) {
    if (pos_ == n) return fail(error(ErrorCode::EofWhileParsingString));
    if (text_[pos_++] != expected) return fail(error(ErrorCode::UnexpectedEndOfHexEscape));
  }
  std::uint16_t trail = 0;
  if (!read_hex(trail)) return false;
  if (trail < 0xDC00 || trail > 0xDFFF) return fail(error(ErrorCode::LoneLeadingSurrogateInHexEscape));
  // Each half gives ten bits. D83D and DE00 leave 0x3D and 0x200, which join to 0xF600 and become
  // 0x1F600 with the offset added. The largest pair gives 0x10FFFF, the last code point.
  text::append_utf8(out, ((static_cast<std::uint32_t>(unit - 0xD800) << 10) | (trail - 0xDC00u)) + 0x10000u);
  return true;
}

bool Parser::read_hex(std::uint16_t& out) {
  if (pos_ + 4 > text_.size()) {
    pos_ = text_.size();
    return fail(error(ErrorCode::EofWhileParsingString));
  }
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(text_[pos_++]);
    if (digit < 0) return fail(error(ErrorCode::InvalidEscape));
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  out = static_cast<std::uint16_t>(value);
  return true;
}

// ---------------------------------------------------------------- containers

// The caller has seen the bracket; it is consumed once the depth allows it.
bool Parser::enter() {
  // Tested before the bracket is consumed, so the column names the bracket that is one too many,
  // and depth_ is unchanged.
  if (depth_ >= kMaxDepth) return fail(peek_error(ErrorCode::RecursionLimitExceeded));
  ++depth_;
  ++pos_;
  return true;
}

bool Parser::step_to_key(bool& first, bool& more) {
  const int c = step_separator(first, '}', ErrorCode::EofWhileParsingObject, ErrorCode::ExpectedObjectCommaOrEnd);
  if (c == kFailed) return false;
  if (c == kClosed) {
    more = false;
    return true;
  }
  switch (c) {
    case '"':
      ++pos_;
      more = true;
      return true;
    case '}': return fail(peek_error(ErrorCode::TrailingComma));
    case -1: return fail(peek_error(ErrorCode::EofWhileParsingValue));
    default: return fail(peek_error(ErrorCode::KeyMustBeAString));
  }
}

bool Parser::step_key(bool& first, std::string& key, bool& more) {
  if (!step_to_key(first, more)) return false;
  if (!more) return true;
  key.clear();
  return read_string_body(key);
}

bool Parser::step_key_view(bool& first, std::string_view& key, bool& more) {
  if (!step_to_key(first, more)) return false;
  return !more || read_string_view(key);
}

int Parser::step_separator(bool& first, int close, ErrorCode eof, ErrorCode expected) {
  const int c = peek_non_white_space();
  // Comes before the other tests, so an empty container and the end after a member take the same
  // path.
  if (c == close) return kClosed;
  // A comma before the first element is no separator. In `[,1]` it is returned as the next byte,
  // and read_value() then refuses it at column 2.
  if (c == ',' && !first) {
    ++pos_;
    // Returned unjudged: it may be the closing byte or -1, which step_key() and step_element()
    // turn into their own errors.
    return peek_non_white_space();
  }
  if (c == -1) {
    fail(peek_error(eof));
    return kFailed;
  }
  if (!first) {
    fail(peek_error(expected));
    return kFailed;
  }
  first = false;
  return c;
}

bool Parser::step_colon() {
  const int c = peek_non_white_space();
  if (c == ':') {
    ++pos_;
    return true;
  }
  // The end of the text counts as an unfinished object, not as a missing colon.
  return fail(peek_error(c == -1 ? ErrorCode::EofWhileParsingObject : ErrorCode::ExpectedColon));
}

bool Parser::step_object_end() {
  switch (peek_non_white_space()) {
    case '}':
      ++pos_;
      // Lowered on success alone, matching the one level that enter() added.
      --depth_;
      return true;
    case ',': return fail(peek_error(ErrorCode::TrailingComma));
    case -1: return fail(peek_error(ErrorCode::EofWhileParsingObject));
    default: return fail(peek_error(ErrorCode::TrailingCharacters));
  }
}

bool Parser::step_element(bool& first, bool& more) {
  const int c = step_separator(first, ']', ErrorCode::EofWhileParsingList, ErrorCode::ExpectedListCommaOrEnd);
  if (c == kFailed) return false;
  if (c == kClosed) {
    more = false;
    return true;
  }
  // As in step_key(), the bracket can reach this point only after a comma.
  if (c == ']') return fail(peek_error(ErrorCode::TrailingComma));
  if (c == -1) return fail(peek_error(ErrorCode::EofWhileParsingValue));
  more = true;
  return true;
}

bool Parser::step_array_end() {
  switch (peek_non_white_space()) {
    case ']':
      ++pos_;
      --depth_;
      return true;
    case ',':
      // Unlike step_object_end(), this looks past the comma to choose the error, so the column is
      // that of the byte after it. read_value() does not come here, as it stops at the bracket; a
      // caller that leaves an array early does.
      ++pos_;
      return fail(peek_error(peek_non_white_space() == ']' ? ErrorCode::TrailingComma
                                                            : ErrorCode::TrailingCharacters));
    case -1: return fail(peek_error(ErrorCode::EofWhileParsingList));
    default: return fail(peek_error(ErrorCode::TrailingCharacters));
  }
}

}  // namespace veltane::json
