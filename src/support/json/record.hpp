#pragma once
// Typed records: a C++ struct that declares its JSON members once, in order, and is read from
// text and written back through that one declaration, so the order of the two cannot drift.
// Reader messages, each followed by " at line {} column {}":
//   "unknown field `{}`, expected `a`" / "... expected `a` or `b`" / "... expected one of `a`, `b`, `c`"
//   "duplicate field `{}`", "missing field `{}`" (the first missing one in declaration order)
//   "invalid type: {found}, expected {wanted}" (found: null, boolean `true`, integer `5`,
//     floating point `1.5`, string "x", sequence, map; wanted: struct Name, a string, a boolean,
//     u64, a sequence, a map)
//   "invalid value: integer `-1`, expected u64"
// plus every message of the JSON reader.
//
// A record type declares:
//   struct Claim {
//     std::string id;
//     std::optional<std::string> note;
//     static constexpr std::string_view kRecordName = "Claim";
//     static constexpr auto record_fields() {
//       return std::tuple{json::required_field("id", &Claim::id), json::optional_field("note", &Claim::note)};
//     }
//   };
// Member types: std::string, bool, std::uint64_t, std::vector<T>, std::optional<T> (JSON null
// reads as absent), std::map<std::string, T> (a key given twice keeps the later value) and
// records. An optional field that is absent keeps the member's default value; a JSON null is
// accepted only where the member type is std::optional.
// A record is always a JSON object: an array where a record stands fails with "invalid type:
// sequence, expected struct Name".

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "support/json/reader.hpp"
#include "support/json/value.hpp"
#include "support/json/writer.hpp"

namespace veltane::json {

template <class R, class T>
struct RecordField {
  std::string_view key;
  T R::*member;
  bool required;
};

template <class R, class T>
constexpr RecordField<R, T> required_field(std::string_view key, T R::*member) {
  return {key, member, true};
}
template <class R, class T>
constexpr RecordField<R, T> optional_field(std::string_view key, T R::*member) {
  return {key, member, false};
}

template <class T>
concept Record = requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
  T::record_fields();
};

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
constexpr void for_each_field(const Tuple& t, F&& f) {
  for_each_field(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// "unknown field `k`, expected ..." with the one, two and "one of" forms.
std::string unknown_field_message(std::string_view key, const std::string_view* names, std::size_t count);
// A string as a type error shows it: in quotes, with \0 \t \r \n \\ \" and \u{hex} for
// characters that are not printable or that extend a grapheme.
std::string debug_quoted(std::string_view text);

// The reading state: the cursor and the first failure. A failure raised by a record itself
// (unknown, duplicate or missing field, invalid length, invalid value) has no position yet; the
// innermost value being read places it where the cursor stands once that value gives up.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : parser_(text) {}

  Parser& parser() { return parser_; }
  ParseError take_error() { return std::move(error_); }

  bool fail(ParseError e) {
    error_ = std::move(e);
    positioned_ = true;
    return false;
  }
  bool fail_unplaced(std::string description) {
    error_.description = std::move(description);
    positioned_ = false;
    return false;
  }
  bool place_error();
  // The next non-white-space byte, or a failure at the end of the input.
  bool peek_value(int& c);
  // Consumes the value at the cursor (a scalar; a bracket stays) and fails with
  // "invalid type: {found}, expected {expected}".
  bool invalid_type(std::string_view expected);
  // After a record failed inside an object: the reader still skips white space and the
  // closing brace before it places the error.
  bool give_up_object();

  bool read(std::string& out);
  bool read(bool& out);
  bool read(std::uint64_t& out);

  template <class T>
    requires IsVector<T>::value
  bool read(T& out) {
    int c = 0;
    if (!peek_value(c)) return false;
    if (c != '[') return invalid_type("a sequence");
    if (auto r = parser_.begin_array(); !r) return fail(r.error());
    bool first = true;
    for (;;) {
      auto more = parser_.next_element(first);
      if (!more) return fail(more.error());
      if (!*more) break;
      typename T::value_type item{};
      if (!read(item)) return false;
      out.push_back(std::move(item));
    }
    if (auto r = parser_.end_array(); !r) return fail(r.error());
    return true;
  }

  template <class T>
    requires IsOptional<T>::value
  bool read(T& out) {
    if (parser_.peek_non_white_space() == 'n') {
      if (auto v = parser_.parse_value(); !v) return fail(v.error());
      out.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!read(inner)) return false;
    out = std::move(inner);
    return true;
  }

  template <class T>
    requires IsStringMap<T>::value
  bool read(T& out) {
    int c = 0;
    if (!peek_value(c)) return false;
    if (c != '{') return invalid_type("a map");
    if (auto r = parser_.begin_object(); !r) return fail(r.error());
    bool first = true;
    std::string key;
    for (;;) {
      auto more = parser_.next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto r = parser_.parse_colon(); !r) return fail(r.error());
      typename T::mapped_type item{};
      if (!read(item)) return false;
      out.insert_or_assign(std::move(key), std::move(item));
      key.clear();
    }
    if (auto r = parser_.end_object(); !r) return fail(r.error());
    return true;
  }

  template <Record R>
  bool read(R& out) {
    int c = 0;
    if (!peek_value(c)) return false;
    if (c == '{') {
      if (auto r = parser_.begin_object(); !r) return fail(r.error());
      if (!read_members(out)) return give_up_object();
      if (auto r = parser_.end_object(); !r) return fail(r.error());
      return true;
    }
    if (c == '[') {
      // Every record is a JSON object: an array of its members in order is refused, placed
      // just after the bracket, where a reader that looked inside would begin.
      if (auto r = parser_.begin_array(); !r) return fail(r.error());
      fail_unplaced("invalid type: sequence, expected struct " + std::string(R::kRecordName));
      return place_error();
    }
    return invalid_type(std::string("struct ") + std::string(R::kRecordName));
  }

 private:
  template <Record R>
  bool read_members(R& out) {
    constexpr auto fields = R::record_fields();
    constexpr std::size_t n = std::tuple_size_v<decltype(fields)>;
    std::array<std::string_view, n> names{};
    for_each_field(fields, [&](auto i, const auto& f) { names[i] = f.key; });
    std::array<bool, n> seen{};
    bool first = true;
    std::string key;
    for (;;) {
      auto more = parser_.next_key(first, key);
      if (!more) return fail(more.error());
      if (!*more) break;
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (names[i] == key) index = i;
      }
      if (index == n) return fail_unplaced(unknown_field_message(key, names.data(), n));
      if (seen[index]) return fail_unplaced("duplicate field `" + key + "`");
      if (auto r = parser_.parse_colon(); !r) return fail(r.error());
      bool ok = true;
      for_each_field(fields, [&](auto i, const auto& f) {
        if (i == index) ok = read(out.*(f.member));
      });
      if (!ok) return false;
      seen[index] = true;
    }
    bool ok = true;
    for_each_field(fields, [&](auto i, const auto& f) {
      if (!ok || seen[i]) return;
      if (f.required) {
        ok = fail_unplaced("missing field `" + std::string(f.key) + "`");
      } else {
        out.*(f.member) = {};
      }
    });
    return ok;
  }

  Parser parser_;
  ParseError error_;
  bool positioned_ = true;
};

// Writes compact (pretty == false) or pretty JSON in the layout of the JSON writer.
class RecordWriter {
 public:
  RecordWriter(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void write(const std::string& s) { write_string(out_, s); }
  void write(bool b) { out_ += b ? "true" : "false"; }
  void write(std::uint64_t v) { out_ += std::to_string(v); }

  template <class T>
    requires IsVector<T>::value
  void write(const T& items) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    ++depth_;
    bool first = true;
    for (const auto& item : items) {
      separate(first);
      write(item);
    }
    close(']');
  }

  template <class T>
    requires IsOptional<T>::value
  void write(const T& value) {
    if (value) write(*value);
    else out_ += "null";
  }

  template <class T>
    requires IsStringMap<T>::value
  void write(const T& map) {
    if (map.empty()) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    ++depth_;
    bool first = true;
    for (const auto& [key, value] : map) {
      member(first, key);
      write(value);
    }
    close('}');
  }

  template <Record R>
  void write(const R& record) {
    out_ += '{';
    ++depth_;
    bool first = true;
    for_each_field(R::record_fields(), [&](auto, const auto& f) {
      member(first, f.key);
      write(record.*(f.member));
    });
    close('}');
  }

 private:
  void separate(bool& first);
  void member(bool& first, std::string_view key);
  void close(char bracket);

  std::string& out_;
  bool pretty_;
  std::size_t depth_ = 0;
};

inline Value to_value(const std::string& s) { return Value(s); }
inline Value to_value(bool b) { return Value(b); }
inline Value to_value(std::uint64_t v) { return Value(static_cast<unsigned long long>(v)); }
template <class T>
  requires IsVector<T>::value
Value to_value(const T& items);
template <class T>
  requires IsOptional<T>::value
Value to_value(const T& value);
template <class T>
  requires IsStringMap<T>::value
Value to_value(const T& map);
template <Record R>
Value to_value(const R& record);

template <class T>
  requires IsVector<T>::value
Value to_value(const T& items) {
  Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_value(item));
  return Value(std::move(out));
}
template <class T>
  requires IsOptional<T>::value
Value to_value(const T& value) {
  return value ? to_value(*value) : Value(nullptr);
}
template <class T>
  requires IsStringMap<T>::value
Value to_value(const T& map) {
  Object out;
  for (const auto& [key, value] : map) out.set(key, to_value(value));
  return Value(std::move(out));
}
template <Record R>
Value to_value(const R& record) {
  Object out;
  for_each_field(R::record_fields(), [&](auto, const auto& f) { out.set(std::string(f.key), to_value(record.*(f.member))); });
  return Value(std::move(out));
}

}  // namespace detail

// Reads exactly one record from `text` (white space around it allowed).
template <Record R>
std::expected<R, ParseError> read_record(std::string_view text) {
  detail::RecordReader reader(text);
  R out{};
  if (!reader.read(out)) return std::unexpected(reader.take_error());
  if (auto end = reader.parser().finish(); !end) return std::unexpected(std::move(end.error()));
  return out;
}

// The record's members in declaration order; an absent optional member is written as null.
template <Record R>
std::string to_compact_record(const R& record) {
  std::string out;
  detail::RecordWriter(out, false).write(record);
  return out;
}
template <Record R>
std::string to_pretty_record(const R& record) {
  std::string out;
  detail::RecordWriter(out, true).write(record);
  return out;
}

// The record as a dynamic value (keys then in byte order); an absent optional member is null.
template <Record R>
Value record_to_value(const R& record) {
  return detail::to_value(record);
}

}  // namespace veltane::json
