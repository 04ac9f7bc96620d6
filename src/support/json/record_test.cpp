// Typed records: the reader's field rules and positions, the array form, and the writers that
// follow the same declaration.

#include "support/json/record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/json/writer.hpp"

namespace veltane::json {
namespace {

struct Tag {
  std::string name;
  static constexpr std::string_view kRecordName = "Tag";
  static constexpr auto record_fields() { return std::tuple{required_field("name", &Tag::name)}; }
};

struct Entry {
  std::uint64_t count = 0;
  bool on = false;
  std::optional<std::string> note;
  std::vector<Tag> tags;
  static constexpr std::string_view kRecordName = "Entry";
  static constexpr auto record_fields() {
    return std::tuple{required_field("count", &Entry::count), required_field("on", &Entry::on),
                      optional_field("note", &Entry::note), optional_field("tags", &Entry::tags)};
  }
};

struct Book {
  std::string title;
  std::map<std::string, Entry> entries;
  static constexpr std::string_view kRecordName = "Book";
  static constexpr auto record_fields() {
    return std::tuple{required_field("title", &Book::title), required_field("entries", &Book::entries)};
  }
};

std::string error_of(std::string_view text) {
  const auto got = read_record<Book>(text);
  if (got) return "OK " + to_compact_record(*got);
  return got.error().text();
}

TEST(JsonRecord, FieldRulesAndTheirPositions) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {R"({"title":"t","entries":{}})", R"(OK {"title":"t","entries":{}})"},
      // The position of a record's own failure is where the cursor stands once the record gives
      // up: after the key and any white space, or after the closing brace.
      {R"({"title" : "t", "x" : 1})", "unknown field `x`, expected `title` or `entries` at line 1 column 20"},
      {R"({"title":"t","title" :"u"})", "duplicate field `title` at line 1 column 21"},
      {"{\"entries\":{} \n }", "missing field `title` at line 2 column 2"},
      {R"({"title":"t","entries":{"a":{"count":1,"on":true,"tags":[{}]}}})",
       "missing field `name` at line 1 column 59"},
      {R"({"title":"t","entries":{"a":{"count":1,"on":true,"tags":[{"name":"n","z":0}]}}})",
       "unknown field `z`, expected `name` at line 1 column 72"},
      {R"({"title":"t","entries":{"a":{"count":1,"on":true,"x":1}}})",
       "unknown field `x`, expected one of `count`, `on`, `note`, `tags` at line 1 column 52"},
      // Wrong types: scalars are consumed before the error, brackets are not.
      {R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"title":[1]})", "invalid type: sequence, expected a string at line 1 column 9"},
      {R"({"title":"t","entries":{"a":{"count":-1}}})", "invalid value: integer `-1`, expected u64 at line 1 column 39"},
      {R"({"title":"t","entries":{"a":{"count":1.0}}})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 40"},
      {R"({"title":"t","entries":{"a":{"count":1,"on":"yes"}}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 49"},
      {R"({"title":"t","entries":{"a":{"count":1,"on":true,"tags":null}}})",
       "invalid type: null, expected a sequence at line 1 column 60"},
      {R"({"title":"t","entries":{"a":"x"}})", "invalid type: string \"x\", expected struct Entry at line 1 column 31"},
      {R"({"title":"t","entries":[]})", "invalid type: sequence, expected a map at line 1 column 23"},
      // Every record is an object: an array of its members is a wrong type, placed after the
      // bracket, however the array goes on.
      {R"(["t",{"a":[7,false]}])", "invalid type: sequence, expected struct Book at line 1 column 1"},
      {R"(["t"])", "invalid type: sequence, expected struct Book at line 1 column 1"},
      {R"( [)", "invalid type: sequence, expected struct Book at line 1 column 2"},
      {R"({"title":"t","entries":{"a":[]}})", "invalid type: sequence, expected struct Entry at line 1 column 29"},
      // A map key given twice keeps the later value.
      {R"({"title":"t","entries":{"a":{"count":1,"on":true},"a":{"count":2,"on":true,"note":null}}})",
       R"(OK {"title":"t","entries":{"a":{"count":2,"on":true,"note":null,"tags":[]}}})"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"title":"t","entries":{}} x)", "trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.want) << c.text;
}

TEST(JsonRecord, StringsInTypeErrorsAreShownWithDebugEscapes) {
  // Control, format, separator and combining characters are escaped; other text stays.
  const auto got = read_record<Book>("{\"title\":\"t\",\"entries\":{\"a\":{\"count\":1,\"on\":"
                                     "\"\\u0000\\u0001\\u007f\\u0085x\\u0301\\u200b\\ufeff\\u00ad\\u2028'\\\"\\\\\\n\\t\\r"
                                     "\u00e9\"}}}");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().description,
            "invalid type: string \"\\0\\u{1}\\u{7f}\\u{85}x\\u{301}\\u{200b}\\u{feff}\\u{ad}\\u{2028}'\\\"\\\\\\n\\t\\r"
            "\u00e9\", expected a boolean");
}

TEST(JsonRecord, WritersFollowTheDeclarationOrder) {
  Book book;
  book.title = "T";
  book.entries["b"] = Entry{2, true, "n", {Tag{"x"}}};
  book.entries["a"] = Entry{};
  EXPECT_EQ(to_compact_record(book),
            R"({"title":"T","entries":{"a":{"count":0,"on":false,"note":null,"tags":[]},)"
            R"("b":{"count":2,"on":true,"note":"n","tags":[{"name":"x"}]}}})");
  EXPECT_EQ(to_pretty_record(book),
            "{\n"
            "  \"title\": \"T\",\n"
            "  \"entries\": {\n"
            "    \"a\": {\n"
            "      \"count\": 0,\n"
            "      \"on\": false,\n"
            "      \"note\": null,\n"
            "      \"tags\": []\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"count\": 2,\n"
            "      \"on\": true,\n"
            "      \"note\": \"n\",\n"
            "      \"tags\": [\n"
            "        {\n"
            "          \"name\": \"x\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_pretty_record(Book{"e", {}}), "{\n  \"title\": \"e\",\n  \"entries\": {}\n}");

  // What is written reads back as the same record.
  const auto again = read_record<Book>(to_pretty_record(book));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(to_compact_record(*again), to_compact_record(book));

  // As a dynamic value the keys come out in byte order, an absent optional as null.
  EXPECT_EQ(to_compact(record_to_value(book.entries["a"])), R"({"count":0,"note":null,"on":false,"tags":[]})");
}

}  // namespace
}  // namespace veltane::json
