/*
 * Turns a Value into JSON text by walking the tree recursively and appending to one caller-owned
 * string, which is never cleared. The compact and pretty walkers handle arrays and objects
 * themselves and pass every other kind to a shared scalar writer, so the two forms differ only in
 * white space. Object keys and string values go through the same escaping routine. Members are
 * written in the order the object stores them; no sorting happens here.
 */
#include "support/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "support/json/string_scan.hpp"

namespace veltane::json {

namespace {

// For each byte: 0 when it is written as it is, else the letter after the backslash ('u' for
// the \u00XX form).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  // The general form is filled in first, because the assignments below replace some of these
  // entries with short escapes.
  for (int i = 0; i < 0x20; ++i) t[static_cast<std::size_t>(i)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Int>
void write_integer(std::string& out, Int v) {
  // The longest 64-bit results take 20 characters, the largest unsigned value and the smallest
  // signed one, so to_chars cannot run out of room.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_compact_value(std::string& out, const Value& v);
void write_pretty_value(std::string& out, const Value& v, std::size_t level);

void write_scalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("null", 4); return;
    case Kind::Bool:
      if (v.as_bool()) out.append("true", 4);
      else out.append("false", 5);
      return;
    case Kind::UInt: write_integer(out, v.as_uint()); return;
    case Kind::Int: write_integer(out, v.as_int()); return;
    case Kind::Float: write_float(out, v.as_float()); return;
    case Kind::String: write_string(out, v.as_string()); return;
    // Both walkers deal with containers before they call this function, so nothing is written for
    // them.
    case Kind::Array:
    case Kind::Object: return;
  }
}

void write_compact_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write_compact_value(out, item);
      }
      out.push_back('}');
      return;
    }
    default: write_scalar(out, v); return;
  }
}

void new_line(std::string& out, std::size_t level) {
  out.push_back('\n');
  // Two spaces per level: level 0 gives a bare line feed, which puts the closing bracket of the
  // outermost container at the left margin.
  out.append(2 * level, ' ');
}

void write_pretty_value(std::string& out, const Value& v, std::size_t level) {
  switch (v.kind()) {
    case Kind::Array: {
      const Array& items = v.as_array();
      // Returning early keeps an empty array on one line; the code below would put a line break
      // between the brackets.
      if (items.empty()) {
        out.append("[]", 2);
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const Value& item : items) {
        if (!first) out.push_back(',');
        first = false;
        new_line(out, level + 1);
        write_pretty_value(out, item, level + 1);
      }
      new_line(out, level);
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      const Object& members = v.as_object();
      if (members.empty()) {
        out.append("{}", 2);
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) out.push_back(',');
        first = false;
        new_line(out, level + 1);
        write_string(out, key);
        out.append(": ", 2);
        write_pretty_value(out, item, level + 1);
      }
      new_line(out, level);
      out.push_back('}');
      return;
    }
    default: write_scalar(out, v); return;
  }
}

}  // namespace

void write_compact(std::string& out, const Value& value) { write_compact_value(out, value); }

std::string to_compact(const Value& value) {
  std::string out;
  write_compact_value(out, value);
  return out;
}

void write_pretty(std::string& out, const Value& value) { write_pretty_value(out, value, 0); }

std::string to_pretty(const Value& value) {
  std::string out;
  write_pretty_value(out, value, 0);
  return out;
}

// Bytes from start up to i are a run that needs no escape and is not yet appended. Each escape
// flushes the run and begins a new one after the escaped byte, so plain text is copied in blocks.
void write_string(std::string& out, std::string_view text) {
  const char* data = text.data();
  const std::size_t n = text.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  std::size_t start = 0;
  std::size_t i = 0;
  for (;;) {
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy reads the word without requiring the text to be aligned.
      std::memcpy(&w, data + i, 8);
      // The test tells that a stop byte is among these eight, not where; the byte loop below finds
      // it, and also covers a tail shorter than eight bytes.
      if (detail::word_has_string_stop(w)) break;
      i += 8;
    }
    while (i < n && kEscape[static_cast<unsigned char>(data[i])] == 0) ++i;
    if (i == n) break;
    out.append(data + start, i - start);
    const auto byte = static_cast<unsigned char>(data[i]);
    const char letter = kEscape[byte];
    if (letter == 'u') {
      const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(esc, 6);
    } else {
      const char esc[2] = {'\\', letter};
      out.append(esc, 2);
    }
    start = ++i;
  }
  out.append(data + start, n - start);
  out.push_back('"');
}

// The layout of the shortest round-trip digits: plain decimals with ".0" for integers up to
// 16 digits, "0.000ddd" down to four leading zeros, otherwise d.ddde±x without a plus sign.
void write_float(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  // Zero is handled apart because signbit is what tells -0.0 from 0.0; the two compare equal.
  if (value == 0) {
    if (std::signbit(value)) out.append("-0.0", 4);
    else out.append("0.0", 3);
    return;
  }
  // Shortest digits in scientific form: [-]d[.ddd]e(+|-)xx
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  char buf[40];
  std::size_t len = 0;
  if (*p == '-') {
    buf[len++] = '-';
    ++p;
  }
  char digits[20];
  int length = 0;
  // Collects the digits without the point: 100.5 arrives as 1.005e+02 and leaves 1005, length 4,
  // with exponent 2.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') digits[length++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p == '-';
  ++p;
  int exp10 = 0;
  for (; p < end; ++p) exp10 = exp10 * 10 + (*p - '0');
  if (negative_exp) exp10 = -exp10;

  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  // Negative when some digits fall after the decimal point: 100.5 has kk 3 and k -1, while 300.0
  // has digit 3, kk 3 and k 2.
  const int k = kk - length;  // exponent of the last digit
  auto put = [&](const char* s, int count) {
    std::memcpy(buf + len, s, static_cast<std::size_t>(count));
    len += static_cast<std::size_t>(count);
  };
  auto zeros = [&](int count) {
    for (int i = 0; i < count; ++i) buf[len++] = '0';
  };
  auto put_exponent = [&](int e) {
    buf[len++] = 'e';
    char tmp[8];
    const auto r = std::to_chars(tmp, tmp + sizeof tmp, e);
    put(tmp, static_cast<int>(r.ptr - tmp));
  };
  // An integer of at most 16 digits: 300.0 writes 3, two zeros, then ".0".
  if (k >= 0 && kk <= 16) {
    put(digits, length);
    zeros(k);
    put(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    // k is negative here, so there are more than kk digits and the point falls among them: 1005
    // with kk 3 becomes 100.5.
    put(digits, kk);
    buf[len++] = '.';
    put(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    put("0.", 2);
    // 0.00001 has kk -4 and gets four zeros after the point; 0.000001 has kk -5 and falls through
    // to the exponent form.
    zeros(-kk);
    put(digits, length);
  } else if (length == 1) {
    // A single digit takes no point, so the result is 1e21 and not 1.e21.
    buf[len++] = digits[0];
    put_exponent(kk - 1);
  } else {
    buf[len++] = digits[0];
    buf[len++] = '.';
    put(digits + 1, length - 1);
    // With the point after the first digit the exponent is kk - 1, which is exp10 again.
    put_exponent(kk - 1);
  }
  out.append(buf, len);
}

}  // namespace veltane::json
