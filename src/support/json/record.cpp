/*
 * Gives typed records their error texts, their scalar reads and their output layout. Each read
 * looks at the next byte first and turns a wrong type into a message before it lets the parser
 * read the value; a failure is kept in the reader and signalled by returning false. Syntax errors
 * arrive from the parser with their position, while errors about types and values are given one by
 * place_error(). The writer half only adds separators, keys and closing brackets, so callers write
 * the values in between.
 */
#include "support/json/record.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace veltane::json::detail {

namespace {

// Decodes one UTF-8 sequence of valid text starting at `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // The lead byte alone decides the length. For E2 82 AC that is 3: the lead gives 2, and six bits
  // from each following byte make it 20AC.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = b0 & (len == 2 ? 0x1Fu : len == 3 ? 0x0Fu : 0x07u);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  i += len;
  return cp;
}

// Both ends belong to the range.
struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The binary search below needs the ranges in ascending order and not overlapping.
constexpr CodePointRange kDebugEscaped[] = {
#include "support/json/debug_escaped.inc"
};

bool is_debug_escaped(char32_t cp) {
  // Finds the first range that starts after cp, so only the one before it can hold cp. With ranges
  // 10-20 and 30-40, 25 finds the second, steps back to the first and fails on its end. The check
  // against the beginning covers a cp below all ranges.
  const auto* it = std::upper_bound(std::begin(kDebugEscaped), std::end(kDebugEscaped), cp,
                                    [](char32_t c, const CodePointRange& r) { return c < r.first; });
  return it != std::begin(kDebugEscaped) && cp <= std::prev(it)->last;
}

}  // namespace

// The wording depends on the count: for two names it reads "expected `a` or `b`", for three
// "expected one of `a`, `b`, `c`". With none, names is not touched.
std::string unknown_field_message(std::string_view key, const std::string_view* names, std::size_t count) {
  std::string out = "unknown field `";
  out += key;
  if (count == 0) return out + "`, there are no fields";
  out += "`, expected ";
  if (count == 1) return out + "`" + std::string(names[0]) + "`";
  if (count == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

// Expects valid UTF-8, as the decoding does.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (is_debug_escaped(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
      continue;
    }
    // Copies the original bytes, so nothing has to be encoded again.
    out.append(text.substr(start, i - start));
  }
  out += '"';
  return out;
}

// Fills in the position only if the error has none yet, so an error placed deeper inside keeps its
// place as it passes outwards. Returns false so that callers can return the call itself.
bool RecordReader::place_error() {
  if (!positioned_) {
    const Position at = parser_.position();
    error_.line = at.line;
    error_.column = at.column;
    positioned_ = true;
  }
  return false;
}

bool RecordReader::peek_value(int& c) {
  c = parser_.peek_non_white_space();
  if (c == -1) return fail(parser_.peek_error(ErrorCode::EofWhileParsingValue));
  return true;
}

// A bracket is described without being consumed, so the error is placed before it and the contents
// go unchecked. Any other value is read first, which puts the error after it, and a malformed one
// reports its syntax error instead. Reading 5 as a string gives "invalid type: integer `5`,
// expected a string".
bool RecordReader::invalid_type(std::string_view expected) {
  const int c = parser_.peek_non_white_space();
  std::string found;
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    auto value = parser_.parse_value();
    if (!value) return fail(std::move(value.error()));
    switch (value->kind()) {
      case Kind::Null: found = "null"; break;
      case Kind::Bool: found = value->as_bool() ? "boolean `true`" : "boolean `false`"; break;
      case Kind::UInt: found = "integer `" + std::to_string(value->as_uint()) + "`"; break;
      case Kind::Int: found = "integer `" + std::to_string(value->as_int()) + "`"; break;
      case Kind::Float:
        found = "floating point `";
        write_float(found, value->as_float());
        found += '`';
        break;
      case Kind::String: found = "string " + debug_quoted(value->as_string()); break;
      case Kind::Array:
      case Kind::Object: break;  // not reached: brackets are described above
    }
  }
  fail_unplaced("invalid type: " + found + ", expected " + std::string(expected));
  return place_error();
}

bool RecordReader::give_up_object() {
  // Consuming the brace moves an error not yet placed to just after the object's end.
  if (parser_.peek_non_white_space() == '}') parser_.skip_byte();
  return place_error();
}

bool RecordReader::read(std::string& out) {
  int c = 0;
  if (!peek_value(c)) return false;
  if (c != '"') return invalid_type("a string");
  auto s = parser_.parse_string();
  if (!s) return fail(std::move(s.error()));
  out = std::move(*s);
  return true;
}

bool RecordReader::read(bool& out) {
  int c = 0;
  if (!peek_value(c)) return false;
  // Any value that starts with t or f and parses is a boolean, so as_bool() below needs no check
  // of the kind.
  if (c != 't' && c != 'f') return invalid_type("a boolean");
  auto v = parser_.parse_value();
  if (!v) return fail(std::move(v.error()));
  out = v->as_bool();
  return true;
}

bool RecordReader::read(std::uint64_t& out) {
  int c = 0;
  if (!peek_value(c)) return false;
  // A minus sign is let through so that -1 is called an invalid value rather than an invalid type.
  if (c != '-' && (c < '0' || c > '9')) return invalid_type("u64");
  auto v = parser_.parse_value();
  if (!v) return fail(std::move(v.error()));
  if (v->is_uint()) {
    out = v->as_uint();
    return true;
  }
  if (v->is_int()) {
    fail_unplaced("invalid value: integer `" + std::to_string(v->as_int()) + "`, expected u64");
  } else {
    // Integers too large for 64 bits arrive here too, since the parser reads them as floating
    // point, and so does -0.
    std::string text = "invalid type: floating point `";
    write_float(text, v->as_float());
    fail_unplaced(text + "`, expected u64");
  }
  return place_error();
}

// The caller keeps one flag per container, true before its first entry.
void RecordWriter::separate(bool& first) {
  if (!first) out_ += ',';
  first = false;
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
}

void RecordWriter::member(bool& first, std::string_view key) {
  separate(first);
  write_string(out_, key);
  out_ += pretty_ ? ": " : ":";
}

// Lowers the depth before indenting, so the bracket lines up with the line that opened the
// container. The depth must have been raised for that container.
void RecordWriter::close(char bracket) {
  --depth_;
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * depth_, ' ');
  }
  out_ += bracket;
}

}  // namespace veltane::json::detail
