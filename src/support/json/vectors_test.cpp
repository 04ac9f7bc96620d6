// The committed JSON vectors under tests/data/json: every input of cases/ read and written
// again, lossy UTF-8 decoding, and the float formatting tables.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/text/text.hpp"

namespace veltane::json {
namespace {

const std::filesystem::path kDataDir = std::filesystem::path(VELTANE_TESTDATA_DIR) / "json";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

struct Outcome {
  bool ok = false;
  std::string compact;  // when ok
  std::string pretty;   // when ok
  std::string error;    // when not ok
};

// "=== NAME", then "OK", the compact line and the pretty lines, or "ERR" and the error text.
std::map<std::string, Outcome> load_outcomes(const std::filesystem::path& path) {
  std::map<std::string, Outcome> out;
  const auto lines = split_lines(read_file(path));
  for (std::size_t i = 0; i < lines.size();) {
    if (lines[i].rfind("=== ", 0) != 0) {
      ADD_FAILURE() << "unexpected line " << i << ": " << lines[i];
      ++i;
      continue;
    }
    const std::string name = lines[i].substr(4);
    Outcome o;
    o.ok = lines.at(i + 1) == "OK";
    if (o.ok) {
      o.compact = lines.at(i + 2);
      i += 3;
      std::string pretty;
      while (i < lines.size() && lines[i].rfind("=== ", 0) != 0) {
        if (!pretty.empty()) pretty += '\n';
        pretty += lines[i++];
      }
      o.pretty = pretty;
    } else {
      o.error = lines.at(i + 2);
      i += 3;
    }
    out[name] = o;
  }
  return out;
}

Outcome ok_array(const std::vector<std::string>& items) {
  Outcome o;
  o.ok = true;
  o.compact = "[";
  o.pretty = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    o.compact += (i ? "," : "") + items[i];
    o.pretty += (i ? ",\n  " : "\n  ") + items[i];
  }
  o.compact += "]";
  o.pretty += "\n]";
  return o;
}

Outcome ok_scalar(std::string text) {
  Outcome o;
  o.ok = true;
  o.compact = text;
  o.pretty = std::move(text);
  return o;
}

Outcome failed(std::string text) {
  Outcome o;
  o.error = std::move(text);
  return o;
}

// The vectors were recorded from a reader that differs from this one on purpose in two ways:
// it rounds some float literals inexactly (this reader rounds every literal correctly), and it
// accepts an integer beyond 64 bits followed by "." without a digit, which this reader refuses
// exactly like "1.". These cases are asserted with the correct outcome instead.
const std::map<std::string, Outcome>& corrected() {
  static const std::map<std::string, Outcome> table = {
      {"134_num_40_digits", ok_scalar("1.2345678901234568e39")},
      {"139_num_imprecise_parse",
       ok_array({"9007199254740993", "2.225073858507201e-308", "1.0", "7.038531e-26", "4.35e-8"})},
      {"140_float_formats",
       ok_array({"300.0", "1e21", "1e-7", "1e20", "1.2345678901234568e20", "1e-6", "0.00001", "0.00001234",
                 "1.5e300", "5e-324", "1000000000000000.0", "1e16", "1e17", "1.2345678901234568e16", "0.000025",
                 "100.5", "-1.25e-10", "1e100", "0.5", "4.0"})},
      {"148_num_bigint_dot", failed("EOF while parsing a value at line 1 column 21")},
      {"149_num_bigint_dot_in_array", failed("invalid number at line 1 column 23")},
      {"150_num_bigint_dot_exp", failed("invalid number at line 1 column 24")},
      {"151_num_imprecise_9007199254740993.0", ok_array({"9007199254740992.0", "9007199254740993"})},
  };
  return table;
}

TEST(JsonVectors, EveryCaseReadsAndWritesAsRecorded) {
  auto outcomes = load_outcomes(kDataDir / "expected.txt");
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kDataDir / "cases")) {
    ++files;
    const std::string name = entry.path().filename().string();
    ASSERT_TRUE(outcomes.contains(name)) << name;
    Outcome want = outcomes[name];
    if (auto it = corrected().find(name); it != corrected().end()) want = it->second;

    const auto got = parse(read_file(entry.path()));
    if (want.ok) {
      ASSERT_TRUE(got.has_value()) << name << ": " << got.error().text();
      EXPECT_EQ(to_compact(*got), want.compact) << name;
      EXPECT_EQ(to_pretty(*got), want.pretty) << name;
    } else {
      ASSERT_FALSE(got.has_value()) << name << ": " << to_compact(*got);
      EXPECT_EQ(got.error().text(), want.error) << name;
    }
  }
  EXPECT_EQ(files, outcomes.size());
  for (const auto& [name, _] : corrected()) EXPECT_TRUE(outcomes.contains(name)) << name;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  std::istringstream in(hex);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
  return out;
}

TEST(JsonVectors, LossyDecodingReplacesEachMaximalIllFormedSubsequence) {
  const auto lines = split_lines(read_file(kDataDir / "expected-lossy.txt"));
  std::size_t cases = 0;
  for (std::size_t i = 0; i + 2 < lines.size(); i += 3) {
    ASSERT_EQ(lines[i].rfind("=== ", 0), 0u) << lines[i];
    const std::string name = lines[i].substr(4);
    const std::string in = from_hex(lines[i + 1].substr(lines[i + 1].find(':') + 1));
    const std::string out = from_hex(lines[i + 2].substr(lines[i + 2].find(':') + 1));
    EXPECT_EQ(read_file(kDataDir / "cases-lossy" / name), in) << name;
    // The recorded output carries the line feed that ended it.
    EXPECT_EQ(text::decode_lossy(in) + "\n", out) << name;
    ++cases;
  }
  EXPECT_GE(cases, 15u);
}

// Lines of one "##### title" section of expected-misc.txt.
std::vector<std::string> misc_section(const std::string& title) {
  std::vector<std::string> out;
  bool inside = false;
  for (const auto& line : split_lines(read_file(kDataDir / "expected-misc.txt"))) {
    if (line.rfind("##### ", 0) == 0) {
      inside = line.rfind("##### " + title, 0) == 0;
      continue;
    }
    if (inside && !line.empty()) out.push_back(line);
  }
  return out;
}

TEST(JsonVectors, FloatsAreWrittenInTheShortestRoundTripForm) {
  const auto lines = misc_section("float X");
  ASSERT_GE(lines.size(), 30u);
  for (const auto& line : lines) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    const std::string literal = line.substr(0, tab);
    // strtod rounds correctly and knows inf and NaN, like the parse that produced the table.
    const double value = std::strtod(literal.c_str(), nullptr);
    std::string out;
    write_float(out, value);
    EXPECT_EQ(out, line.substr(tab + 1)) << literal;
  }
}

// Each line holds a literal and, after "std=" or "correct=", its correctly rounded value as
// written; the reader must produce exactly that value.
void expect_correct_rounding(const std::vector<std::string>& lines, const std::string& marker) {
  std::size_t checked = 0;
  for (const auto& line : lines) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string literal = line.substr(0, line.find('\t'));
    // An integer literal is read as an integer; the exponent makes it a float of the same value.
    if (literal.find_first_of(".eE") == std::string::npos) literal += "e0";
    std::string want = line.substr(at + marker.size());
    want = want.substr(0, want.find('\t'));
    const auto got = parse(literal);
    ASSERT_TRUE(got.has_value()) << literal << ": " << got.error().text();
    EXPECT_EQ(to_compact(*got), want) << literal;
    ++checked;
  }
  EXPECT_GE(checked, 10u);
}

TEST(JsonVectors, FloatLiteralsAreReadCorrectlyRounded) {
  expect_correct_rounding(misc_section("floatcmp"), "std=");
  expect_correct_rounding(misc_section("floatfuzz"), "correct=");
}

}  // namespace
}  // namespace veltane::json
