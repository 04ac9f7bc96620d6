/*
 * Checks the reader against exact results: each error's full text with line and column, and each
 * accepted value through the compact writer or its fields. Most tests call the whole-text
 * functions, while the JsonParser ones drive the cursor step by step as a typed reader would. The
 * table of request lines serves twice: once against its listed messages, and once spliced into
 * larger texts where parse() itself is the reference for parse_object(). Expected columns are byte
 * counts, so changing the bytes of an input means recounting its column.
 */
#include "support/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/json/writer.hpp"

namespace veltane::json {
namespace {

// Gives one string for both outcomes, so a test that expects an error shows what was read instead
// when the text is accepted. The "OK " prefix keeps an accepted text from being mistaken for a
// message.
std::string error_text(std::string_view text) {
  const auto v = parse(text);
  if (v) return "OK " + to_compact(*v);
  return v.error().text();
}

// A depth of 2 gives "[[]]". A depth of 0 gives the empty text, which is not a JSON value.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReaderDepth, AcceptsExactlyTheLimitAndRestoresItAfterEachContainer) {
  EXPECT_TRUE(parse(nested_arrays(kMaxDepth)).has_value());
  // The 128th opening bracket is the first one too many, and it stands in column 128.
  EXPECT_EQ(error_text(nested_arrays(kMaxDepth + 1)), "recursion limit exceeded at line 1 column 128");

  // Siblings each as deep as allowed: closing a container must give its level back.
  const std::string deep = nested_arrays(kMaxDepth - 1);
  // The outer array takes one level and each sibling 126, which reaches 127 exactly. If a closed
  // array kept its level, the second sibling would already fail.
  EXPECT_TRUE(parse("[" + deep + "," + deep + "," + deep + "]").has_value());
  std::string objects;
  // Builds 126 objects, each the value of the one around it, with 0 innermost. The array around
  // the two copies supplies level 127.
  for (std::size_t i = 0; i < kMaxDepth - 1; ++i) objects += "{\"k\":";
  objects += "0" + std::string(kMaxDepth - 1, '}');
  EXPECT_TRUE(parse("[" + objects + "," + objects + "]").has_value());
  // The bracket, the 252 bytes of deep, the comma and the second bracket fill columns 1 to 255.
  // Two levels are then open, so 125 brackets of the second deep fit and its 126th, in column 381,
  // is refused.
  EXPECT_EQ(error_text("[" + deep + ",[" + deep + "]]"), "recursion limit exceeded at line 1 column 381");
}

// A request line holds no line feed: the column is the 1-based byte at which the error was
// found, or the length of the line when it ended too early.
const std::vector<std::pair<std::string, std::string>>& request_line_cases() {
  // Built once and shared by reference between the two tests that use it. Columns count bytes, not
  // characters: the two-byte letter in the trailing characters case puts the x in column 6.
  // Ill-formed UTF-8 is reported after the closing quote, hence column 3 for a three-byte text,
  // while a bad escape letter is reported at the letter itself.
  static const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"    ", "EOF while parsing a value at line 1 column 4"},
      {"\r", "EOF while parsing a value at line 1 column 1"},
      {"{\"protocolVersion\":", "EOF while parsing a value at line 1 column 19"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\xC3\xA9\" x", "trailing characters at line 1 column 6"},
      {"{\"a\":1}}", "trailing characters at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\uDE00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
  };
  return cases;
}

TEST(JsonReaderErrors, RequestLineColumns) {
  for (const auto& [line, want] : request_line_cases()) EXPECT_EQ(error_text(line), want) << line;
}

TEST(JsonReaderErrors, LinesCountLineFeedsOnly) {
  EXPECT_EQ(error_text("[1,\n2,\r\n  x]"), "expected value at line 3 column 3");
  EXPECT_EQ(error_text("[1,\r2,\r  x]"), "expected value at line 1 column 10");
  EXPECT_EQ(error_text("[\n"), "EOF while parsing a list at line 2 column 0");
}

// Reading only some members fails exactly where reading the whole text fails, wherever the
// fault lies (in a wanted member, a skipped one, or deep inside one), and builds the wanted ones.
TEST(JsonReaderMembers, FailWhereTheWholeReadFailsAndBuildOnlyTheWanted) {
  // The key b is left out on purpose, so that faults placed under it lie in a member that is
  // skipped.
  const std::string_view wanted[] = {"a", "c"};
  // These texts cover values that are not objects, an empty object, a repeated wanted key, a
  // wanted name that occurs only inside a skipped member, and the depth limit inside a skipped
  // member. The object takes one level itself, so 126 arrays below it pass and 127 do not.
  std::vector<std::string> texts = {"[1]", "\"s\"", "{}", " {\"a\":1,\"b\":2,\"a\":3} ",
                                    "{\"b\":{\"a\":1},\"c\":[\"\\u00e9\",{\"d\":null}],\"z\":\"\\n\xC3\xA9\"}",
                                    "{\"b\":" + nested_arrays(kMaxDepth - 1) + "}",
                                    "{\"b\":" + nested_arrays(kMaxDepth) + "}"};
  for (const auto& [fault, ignored] : request_line_cases()) {
    texts.push_back(fault);
    // The fault takes the place of the percent sign: as a wanted value, as a skipped value, deep
    // inside a skipped value, where a member should follow a comma, and where a key should stand.
    for (const char* around : {"{\"a\":%}", "{\"b\":%}", "{\"b\":[{\"x\":%}]}", "{\"b\":1,%}", "{%:1}"}) {
      std::string text = around;
      text.replace(text.find('%'), 1, fault);
      texts.push_back(text);
    }
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // No message is written out for the combined texts. Whatever parse() says, success or error,
    // is what parse_object() has to match.
    const auto whole = parse(text);
    const auto members = parse_object(text, wanted);
    // Has to stop the test on a mismatch, because the lines below take the error or the value from
    // both results.
    ASSERT_EQ(members.has_value(), whole.has_value());
    if (!whole) {
      EXPECT_EQ(members.error().text(), whole.error().text());
      continue;
    }
    // A text such as [1] is read without error but yields nullopt, since it holds no object.
    ASSERT_EQ(members->has_value(), whole->is_object());
    if (!whole->is_object()) continue;
    // Builds the expected object from the whole read, which has already settled duplicates: with a
    // given as 1 and then 3, only 3 is left to copy. Wanted keys that the text lacks are left out
    // rather than set to null.
    Object expected;
    for (std::string_view key : wanted) {
      if (const Value* value = whole->as_object().find(key)) expected.set(std::string(key), *value);
    }
    // The first star opens the expected and the second the optional inside it.
    EXPECT_EQ(**members, expected);
  }
}

// A text to read, the kind of the value it must give, and that value as the compact writer prints
// it. For a text in brackets the kind is that of the array, not of the number inside.
struct NumberCase {
  std::string text;
  Kind kind;
  std::string compact;
};

TEST(JsonReaderNumbers, KeepTheirKindAndValue) {
  // Integers keep an integer kind as long as they fit: UInt up to 18446744073709551615 and Int
  // down to -9223372036854775808. One step beyond either becomes Float, and so does -0, whose sign
  // an integer would lose. The halfway cases need every digit to count: 9007199254740993.0 lies
  // midway between two doubles and goes to the even one, ...992, yet a single 1 thirty places
  // after the point lifts it to ...994.
  const std::vector<NumberCase> cases = {
      {"0", Kind::UInt, "0"},
      {"18446744073709551615", Kind::UInt, "18446744073709551615"},
      {"18446744073709551616", Kind::Float, "1.8446744073709552e19"},
      {"-1", Kind::Int, "-1"},
      {"-9223372036854775808", Kind::Int, "-9223372036854775808"},
      {"-9223372036854775809", Kind::Float, "-9.223372036854776e18"},
      {"-0", Kind::Float, "-0.0"},
      {"1.0", Kind::Float, "1.0"},
      {"1e0", Kind::Float, "1.0"},
      {"-1E+2", Kind::Float, "-100.0"},
      // Out of range downwards reads as zero, keeping the sign.
      {"1e-400", Kind::Float, "0.0"},
      {"-1e-400", Kind::Float, "-0.0"},
      {"1e-99999999999", Kind::Float, "0.0"},
      {"-1e-99999999999", Kind::Float, "-0.0"},
      {"0e99999999999", Kind::Float, "0.0"},
      {"0.000e99999999999", Kind::Float, "0.0"},
      // Long mantissas: the magnitude comes from digits and exponent together.
      {"0." + std::string(400, '0') + "1e400", Kind::Float, "0.1"},
      {"1" + std::string(400, '0') + "e-400", Kind::Float, "1.0"},
      {"1" + std::string(310, '0') + "e-400", Kind::Float, "1e-90"},
      {"0." + std::string(400, '0') + "1", Kind::Float, "0.0"},
      {"-0." + std::string(400, '0') + "1", Kind::Float, "-0.0"},
      {"1" + std::string(400, '0') + ".5e-400", Kind::Float, "1.0"},
      // Exactly halfway between two doubles: ties to even, whatever the number of digits.
      {"9007199254740993", Kind::UInt, "9007199254740993"},
      {"9007199254740993.0", Kind::Float, "9007199254740992.0"},
      {"9007199254740993.000000000000000000000000000001", Kind::Float, "9007199254740994.0"},
      {"2.4703282292062328e-324", Kind::Float, "5e-324"},
      {"2.4703282292062327e-324", Kind::Float, "0.0"},
      {"1.7976931348623158e308", Kind::Float, "1.7976931348623157e308"},
      // A valid number whose integer part exceeds 64 bits followed by a fraction.
      {"18446744073709551616.1", Kind::Float, "1.8446744073709552e19"},
      {"[184467440737095516160.5e5]", Kind::Array, "[1.8446744073709552e25]"},
  };
  for (const auto& c : cases) {
    const auto v = parse(c.text);
    // The message is evaluated only when the check fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    // The kind is compared as well, because the printed digits of an integer do not tell UInt from
    // Int.
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(to_compact(*v), c.compact) << c.text;
  }
}

TEST(JsonReaderNumbers, RangeErrors) {
  // A number that is too large is reported at its last byte, but an exponent that overflows is
  // reported at the digit that does it. In 1e99999999999 nine nines still fit 32 bits and the
  // tenth, in column 12, does not, although the text has 13 bytes. In the bracketed case
  // 2147483648 is one more than a signed 32-bit integer holds. The eleven decimal places of the
  // third case do not save it, since 1e319 is still beyond a double.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1.7976931348623159e308", "number out of range at line 1 column 22"},
      {"-1" + std::string(400, '0'), "number out of range at line 1 column 402"},
      {"0." + std::string(10, '0') + "1e330", "number out of range at line 1 column 17"},
      // An exponent beyond 32 bits is refused where it overflows, not at its end.
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[0.5e+2147483648]", "number out of range at line 1 column 16"},
      // An integer part beyond 64 bits followed by a point needs a digit like any other.
      {"18446744073709551616.", "EOF while parsing a value at line 1 column 21"},
      {"[18446744073709551616.]", "invalid number at line 1 column 23"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(error_text(text), want) << text;
}

// The string scanner looks at eight bytes at a time; a stop byte must be found at every offset.
TEST(JsonReaderStrings, StopBytesAreFoundAtEveryOffset) {
  // Twenty offsets put the stop byte at every place within an eight-byte group, and in the first,
  // second and third groups.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string before(at, 'a');
    const std::string after(20, 'b');
    // The opening quote is column 1 and the plain bytes fill the next ones, so the stop byte is in
    // column at + 2.
    const std::string column = std::to_string(at + 2);
    EXPECT_EQ(error_text("\"" + before + "\x1f" + after + "\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column);
    EXPECT_EQ(error_text("\"" + before + "\\n" + after + "\""), "OK \"" + before + "\\n" + after + "\"");
    // Here the stop byte is the closing quote, and the error is at the byte after it.
    EXPECT_EQ(error_text("\"" + before + "\"" + after),
              "trailing characters at line 1 column " + std::to_string(at + 3));
    // An ill-formed byte is reported after the closing quote.
    EXPECT_EQ(error_text("\"" + before + "\xC3" + after + "\""),
              "invalid unicode code point at line 1 column " + std::to_string(at + 23));
    // ... also just before the closing quote, and a well-formed one is taken as it stands.
    EXPECT_EQ(error_text("\"" + before + "\xC3\"" + after),
              "invalid unicode code point at line 1 column " + std::to_string(at + 3));
    EXPECT_EQ(error_text("[\"" + before + "\xC3\xA9" + after + "\"]"),
              "OK [\"" + before + "\xC3\xA9" + after + "\"]");
  }
}

TEST(JsonReaderStrings, EscapesDecodeToUtf8) {
  const auto v = parse(R"("\u0041\u00e9\u20AC\uD83D\uDE00\/\"\\\b\f\n\r\t")");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->as_string(), "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80/\"\\\b\f\n\r\t");
}

TEST(JsonReaderObjects, LaterDuplicateWinsAndKeysAreSortedByBytes) {
  // The escaped key is sorted by its decoded bytes C3 A9, so it comes after the ASCII keys, and B
  // (42) comes before a (61). The inner object shows that duplicates are settled at every level.
  const auto v = parse(R"({"b":1,"\u00e9":2,"a":{"x":1,"x":[2]},"b":3,"B":4})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_compact(*v), "{\"B\":4,\"a\":{\"x\":[2]},\"b\":3,\"\xC3\xA9\":2}");
}

TEST(JsonReaderObjects, LargeUnorderedObjectsKeepTheLaterDuplicate) {
  // Past the small-object path: twenty keys in falling order, each given twice.
  std::string text = "{";
  // The round is encoded in the value: k05 is 5 at first and 105 the second time, so a surviving
  // value below 100 would mean the earlier one was kept.
  for (int round = 0; round < 2; ++round) {
    for (int k = 19; k >= 0; --k) {
      if (text.size() > 1) text += ",";
      // The padding to two digits makes byte order equal to numeric order, which the loop over the
      // result relies on.
      text += "\"k" + std::string(k < 10 ? "0" : "") + std::to_string(k) + "\":" + std::to_string(round * 100 + k);
    }
  }
  text += "}";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->as_object().size(), 20u);
  int expected_key = 0;
  for (const auto& [key, value] : v->as_object()) {
    EXPECT_EQ(key, "k" + std::string(expected_key < 10 ? "0" : "") + std::to_string(expected_key));
    EXPECT_EQ(value.as_uint(), 100u + static_cast<unsigned>(expected_key));
    ++expected_key;
  }
}

// Arrays and objects of every length and nesting, each holding exactly its own entries: long
// ones first in their document and later, inside arrays and objects.
TEST(JsonReaderContainers, EachContainerHoldsItsOwnEntries) {
  // run(3) gives [0,1,2], and run(0) would give [].
  const auto run = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
    return out + "]";
  };
  // Counting from 100000 keeps all keys at six digits, so they are already in byte order and the
  // compact writer can give back the very same text.
  const auto members = [](int n) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + "\"k" + std::to_string(100000 + i) + "\":" + std::to_string(i);
    return out + "}";
  };
  const std::string long_run = run(5000);
  const std::string long_object = members(5000);
  // Short and empty containers follow or enclose long ones, so entries left over from one, or
  // taken from another that is still open, would show up in the output.
  for (const std::string& text : {
           long_run,
           long_object,
           "[" + long_run + "," + long_run + ",[],{}," + long_object + ",7]",
           "[[1,[2,[3]],4],{\"a\":[5,{\"b\":[]}],\"c\":6},[" + long_run + "],8]",
           "{\"a\":" + long_run + ",\"b\":" + long_object + ",\"c\":[" + long_object + "," + run(3) + "]}",
       }) {
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value());
    // Comparing with the input works only because these texts have no white space, no duplicates
    // and keys in sorted order.
    EXPECT_EQ(to_compact(*v), text);
  }
}

// A long object read out of order: sorted once, and the later of equal keys counts.
TEST(JsonReaderObjects, LongUnorderedObjectsKeepTheLaterDuplicate) {
  std::string text = "[{";
  // Every member ends with a comma, including the last of each loop, because the k100001 member
  // added afterwards closes the object.
  for (int i = 4999; i >= 0; --i) text += "\"k" + std::to_string(100000 + i) + "\":" + std::to_string(i) + ",";
  // Even keys get a second value, k100001 gets one at the very end, and the other odd keys keep
  // their only one.
  for (int i = 0; i < 5000; i += 2) text += "\"k" + std::to_string(100000 + i) + "\":\"later\",";
  text += "\"k100001\":\"last\"}]";
  const auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  const Object& object = v->as_array()[0].as_object();
  ASSERT_EQ(object.size(), 5000u);
  int i = 0;
  for (const auto& [key, value] : object) {
    EXPECT_EQ(key, "k" + std::to_string(100000 + i));
    if (i == 1) EXPECT_EQ(value, Value("last"));
    else if (i % 2 == 0) EXPECT_EQ(value, Value("later"));
    else EXPECT_EQ(value, Value(i));
    ++i;
  }
  // Looks up the highest key, which was read first and has to end up last.
  EXPECT_EQ(*object.find("k104999"), Value(4999));
}

// The steps a typed reader is built from give the same errors, with positions of keys.
TEST(JsonParser, StepsReadAnObjectMemberByMember) {
  // The parser keeps only a view of the text. A literal outlives it, whereas a temporary string
  // would not.
  Parser p("{\n  \"name\": \"x\",\n  \"count\": 2,\n  \"bad\": trux\n}");
  ASSERT_EQ(p.peek_non_white_space(), '{');
  ASSERT_TRUE(p.begin_object().has_value());
  EXPECT_EQ(p.depth(), 1u);
  // Must start as true for each container and be passed unchanged to every next_key() call, as it
  // tells the first member from those that need a comma before them.
  bool first = true;
  std::string key;
  std::vector<std::string> keys;
  std::vector<Position> key_ends;
  std::string failure;
  for (;;) {
    auto more = p.next_key(first, key);
    ASSERT_TRUE(more.has_value()) << more.error().text();
    if (!*more) break;
    keys.push_back(key);
    // Taken before the colon is read, so it marks the end of the key.
    key_ends.push_back(p.position());
    ASSERT_TRUE(p.parse_colon().has_value());
    auto value = p.parse_value();
    if (!value) {
      failure = value.error().text();
      // The loop ends at the bad value, so end_object() is not called and the parser is not used
      // again.
      break;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "count", "bad"}));
  ASSERT_EQ(key_ends.size(), 3u);
  EXPECT_EQ(key_ends[1].line, 3u);
  // Two spaces and the seven bytes of the quoted key make nine.
  EXPECT_EQ(key_ends[1].column, 9u);
  // The word trux starts in column 10, and its fourth letter is the one that does not fit true.
  EXPECT_EQ(failure, "expected ident at line 4 column 13");
}

TEST(JsonParser, EndStepsReportWhatFollows) {
  {
    Parser p("[1] x");
    auto v = p.parse_value();
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(p.depth(), 0u);
    // The space is skipped first, so the error points at the x in column 5.
    EXPECT_EQ(p.finish().error().text(), "trailing characters at line 1 column 5");
  }
  {
    // A typed reader that stops early at a member it does not want meets the separator.
    Parser p("{\"a\":1,\"b\":2}");
    // Called for its effect only: it moves to the bracket that begin_object() expects to be next.
    p.peek_non_white_space();
    ASSERT_TRUE(p.begin_object().has_value());
    bool first = true;
    std::string key;
    ASSERT_TRUE(p.next_key(first, key).value());
    ASSERT_TRUE(p.parse_colon().has_value());
    ASSERT_TRUE(p.parse_value().has_value());
    // Any comma met here is reported as trailing, at its own column 7, even though another member
    // follows it.
    EXPECT_EQ(p.end_object().error().text(), "trailing comma at line 1 column 7");
  }
  {
    Parser p("[1,2]");
    p.peek_non_white_space();
    ASSERT_TRUE(p.begin_array().has_value());
    bool first = true;
    ASSERT_TRUE(p.next_element(first).value());
    ASSERT_TRUE(p.parse_value().has_value());
    // Unlike the object above, the error is placed at the byte after the comma, the 2 in column 4,
    // and has another text.
    EXPECT_EQ(p.end_array().error().text(), "trailing characters at line 1 column 4");
  }
}

TEST(JsonReaderFloats, RandomDoublesRoundTripThroughTheWriter) {
  // A fixed start makes every run use the same numbers. It must not be zero, since shifts and
  // exclusive ors would then give zero for ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t bits = next();
    // Clears the exponent bits and keeps the sign and fraction. Purely random bits would hardly
    // ever give such a number.
    if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFULL;  // subnormals
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // Infinities and NaNs have no form in JSON.
    if (!std::isfinite(d)) continue;
    std::string text;
    write_float(text, d);
    const auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    // Doubles with a whole value must be written so that they do not come back as integers.
    ASSERT_TRUE(v->is_float()) << text;
    std::uint64_t back;
    const double got = v->as_float();
    std::memcpy(&back, &got, sizeof back);
    // Compares bits, because == would take 0.0 and -0.0 as equal.
    ASSERT_EQ(back, bits) << text;
    // An independent reader agrees on the value.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  }
}

}  // namespace
}  // namespace veltane::json
