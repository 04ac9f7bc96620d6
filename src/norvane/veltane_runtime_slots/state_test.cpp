/*
 * Pins down the slot record's loading, storing, parameter reading and identity equality, with
 * exact messages and exact file text. The tables give each row a rule name that is printed on a
 * mismatch, and many rows carry more than one fault so that the order of the checks is tested
 * along with the wording. Tests that touch the disk work under a TempTree; the parser tables pass
 * text straight in and need no file. A change to a message, to the order of two checks or to the
 * JSON layout will show up here.
 */
#include "norvane/veltane_runtime_slots/state.hpp"

#include <gtest/gtest.h>

#include <string>

#include "expected.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::runtime_slots {
namespace {

// Parentheses matter: this is the count-and-character constructor, giving 64 times 'e', which has
// the length and the alphabet a digest needs.
const std::string kDigest(64, 'e');

// A table row with broken JSON is recorded as a failure together with its text, but the empty
// object returned then lets the remaining rows run.
json::Object object_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  return parsed && parsed->is_object() ? parsed->as_object() : json::Object{};
}

// Gives a comparable text for either outcome. The marker stands for any success, NotInitialized
// included, so an unexpected load fails the comparison instead of reading an error that is not
// there.
std::string error_of(const std::expected<LoadedSlotState, std::string>& loaded) {
  return loaded ? std::string("<loaded>") : loaded.error();
}

TEST(RuntimeSlotStateLoad, MissingFileIsNotInitializedAndADirectoryIsAReadFailure) {
  testing::TempTree t;
  // Not even the directory exists here, and that still counts as not initialized rather than as a
  // failure.
  auto missing = load_runtime_slot_state(t.path("nowhere"));
  ASSERT_OK(missing);
  EXPECT_TRUE(std::holds_alternative<NotInitialized>(*missing));
  // Something now exists under the file's name but cannot be read as a file, so the loader has to
  // report it and may not answer NotInitialized.
  t.mkdir("runtime-slot-state.json");
  // Windows refuses to open a directory as a file with access denied.
  EXPECT_EQ(error_of(load_runtime_slot_state(t.root())),
            "Failed to read " + t.path("runtime-slot-state.json") + ": " + testing::os_error_text(21, 5));
  // The byte 0xff cannot occur in UTF-8. The text has the outline of a record otherwise, so the
  // expected message shows that the encoding is checked before the parser sees it.
  t.write("bad/runtime-slot-state.json", "{\"version\":1,\"activeSlot\":\"\xff\"}");
  EXPECT_EQ(error_of(load_runtime_slot_state(t.path("bad"))),
            "Failed to read " + os::path::join(t.path("bad"), "runtime-slot-state.json") +
                ": stream did not contain valid UTF-8");
}

// Rows follow the order of the parser's steps: JSON, object, version, slot fields, slots,
// identities, invariants.
TEST(RuntimeSlotStateLoad, TheFirstFailingStepIsReported) {
  // Only a label for the messages; nothing is read from it.
  const std::string P = "/s/runtime-slot-state.json";
  // Slot a is filled and b is empty, which suits the invariant rows: with a active, naming a
  // breaks the "not active" half of a rule and naming b breaks the "has an identity" half.
  const std::string ok_slots = R"("slots":{"a":{"commit":"c","version":"1"},"b":null})";
  struct Case {
    const char* rule;
    std::string text;
    std::string message;
  };
  // Some rows hold a second, later fault that must stay unreported. With version null and
  // activeSlot 7 the version message wins; with previousGoodSlot 1 and stagedSlot "c" the
  // previous-good one does. Likewise, the buildNumber 0 row lacks version and commit as well, yet
  // only the number is named.
  const Case cases[] = {
      {"empty file is a JSON error", "", "Invalid Runtime slot state " + P + ": EOF while parsing a value at line 1 column 0"},
      {"a torn file is a JSON error", R"({"activeSlot":"a","slo)",
       "Invalid Runtime slot state " + P + ": EOF while parsing a string at line 1 column 22"},
      {"not an object", "42", "Invalid Runtime slot state " + P + ": expected object."},
      {"version missing", R"({"activeSlot":"a"})", "Unsupported Runtime slot state version in " + P + "."},
      {"version as float", R"({"version":1.0})", "Unsupported Runtime slot state version in " + P + "."},
      {"version as text", R"({"version":"1"})", "Unsupported Runtime slot state version in " + P + "."},
      {"version 2", R"({"version":2})", "Unsupported Runtime slot state version in " + P + "."},
      {"version before slots", R"({"version":null,"activeSlot":7})", "Unsupported Runtime slot state version in " + P + "."},
      {"activeSlot missing", R"({"version":1})", "Invalid Runtime slot state field: activeSlot."},
      {"activeSlot null", R"({"version":1,"activeSlot":null})", "Invalid Runtime slot state field: activeSlot."},
      {"activeSlot upper case", R"({"version":1,"activeSlot":"A"})", "Invalid Runtime slot state field: activeSlot."},
      {"activeSlot not trimmed", R"({"version":1,"activeSlot":" a"})", "Invalid Runtime slot state field: activeSlot."},
      {"stagedSlot c", R"({"version":1,"activeSlot":"a","stagedSlot":"c"})", "Invalid Runtime slot state field: stagedSlot."},
      {"previousGoodSlot a number", R"({"version":1,"activeSlot":"a","previousGoodSlot":1,"stagedSlot":"c"})",
       "Invalid Runtime slot state field: previousGoodSlot."},
      {"slots missing after valid slot fields", R"({"version":1,"activeSlot":"a","stagedSlot":null})",
       "Runtime slot state is missing slots."},
      {"slots an array", R"({"version":1,"activeSlot":"a","slots":[]})", "Runtime slot state is missing slots."},
      {"identity not an object", R"({"version":1,"activeSlot":"a","slots":{"a":"x"}})", "Invalid Runtime identity for slot a."},
      {"buildNumber 0", R"({"version":1,"activeSlot":"a","slots":{"a":{"buildNumber":0}}})", "buildNumber must be a positive integer."},
      {"buildNumber as float", R"({"version":1,"activeSlot":"a","slots":{"a":{"buildNumber":7.0}}})", "buildNumber must be a positive integer."},
      {"digest upper case", R"({"version":1,"activeSlot":"a","slots":{"a":{"buildNumber":7,"artifactDigest":")" + std::string(64, 'E') + R"("}}})",
       "artifactDigest must be a lowercase SHA-256 hex digest."},
      {"buildNumber alone", R"({"version":1,"activeSlot":"a","slots":{"a":{"buildNumber":7}}})",
       "Runtime identity for slot a requires buildNumber and artifactDigest together."},
      {"digest alone in b", R"({"version":1,"activeSlot":"a","slots":{"a":null,"b":{"artifactDigest":")" + kDigest + R"("}}})",
       "Runtime identity for slot b requires buildNumber and artifactDigest together."},
      {"blank version", R"({"version":1,"activeSlot":"a","slots":{"a":{"commit":"c","version":"  "}}})", "version must be a non-empty string."},
      {"commit missing", R"({"version":1,"activeSlot":"a","slots":{"a":{"version":"1"}}})", "commit must be a non-empty string."},
      {"active slot empty", R"({"version":1,"activeSlot":"a","slots":{"a":null}})", "Active Runtime slot has no payload identity."},
      {"previous-good is active", R"({"version":1,"activeSlot":"a","previousGoodSlot":"a",)" + ok_slots + "}",
       "Invalid previous-good Runtime slot."},
      {"previous-good empty", R"({"version":1,"activeSlot":"a","previousGoodSlot":"b",)" + ok_slots + "}",
       "Invalid previous-good Runtime slot."},
      {"staged is active", R"({"version":1,"activeSlot":"a","stagedSlot":"a",)" + ok_slots + "}", "Invalid staged Runtime slot."},
      {"both previous-good and staged",
       R"({"version":1,"activeSlot":"a","previousGoodSlot":"b","stagedSlot":"b","slots":{"a":{"commit":"c","version":"1"},"b":{"commit":"d","version":"2"}}})",
       "Runtime slot state cannot have both previousGoodSlot and stagedSlot."},
  };
  for (const auto& c : cases) {
    // Calling the parser directly keeps the file system out of the table, so every message
    // expected here comes from the steps after the read.
    auto parsed = parse_runtime_slot_state(c.text, P);
    EXPECT_EQ(parsed ? std::string("<loaded>") : parsed.error(), c.message) << c.rule;
  }
}

// Stored version and commit are trimmed on load, unlike the slot fields, where " a" is refused in
// the table above. Members the loader does not know, `extra` at the top and `note` inside an
// identity, are no error.
TEST(RuntimeSlotStateLoad, StoredTextsAreTrimmedAndUnknownMembersIgnored) {
  auto state = parse_runtime_slot_state(
      R"({"version":1,"extra":true,"activeSlot":"b","stagedSlot":null,"slots":{"a":{"commit":"x","version":"0.9","note":1},)"
      R"("b":{"commit":" abc\t","version":" 1.4.0 ","buildNumber":3,"artifactDigest":")" + kDigest + R"("}}})",
      "p");
  // Stops the test on a failed parse, since the lines below dereference the result.
  ASSERT_OK(state);
  EXPECT_EQ(state->active_slot, Slot::B);
  EXPECT_FALSE(state->staged_slot);
  ASSERT_TRUE(state->slot_b);
  EXPECT_EQ(state->slot_b->version, "1.4.0");
  EXPECT_EQ(state->slot_b->commit, "abc");
  // Compares the optional with a plain number, so an absent build number fails as well as a wrong
  // one.
  EXPECT_EQ(state->slot_b->build_number, 3u);
  // Rendering slot a again shows that `note` was dropped and that an identity without the pair
  // gains no null members for it.
  EXPECT_EQ(json::to_compact(runtime_identity_json(state->slot_a)), R"({"commit":"x","version":"0.9"})");
}

// The state has b active and a as previous-good, both filled, so it meets the invariants. One slot
// lacks the build number and digest and the other has them, which covers both shapes of the
// identity object.
TEST(RuntimeSlotStateStore, WritesThePrettyFileAndLoadsItBack) {
  testing::TempTree t;
  RuntimeSlotState state;
  state.active_slot = Slot::B;
  state.previous_good_slot = Slot::A;
  state.slot_a = RuntimeIdentity{"1.0", "c1", std::nullopt, std::nullopt};
  state.slot_b = RuntimeIdentity{"2.0", "c2", 12, kDigest};
  // Neither `deep` nor `state` exists yet, so the store has to create both levels.
  const std::string dir = t.path("deep/state");
  ASSERT_OK(store_runtime_slot_state(dir, state));
  // Compared character for character: members in name order at every level, the empty staged slot
  // as null and a single line feed at the end. The identity code sets artifactDigest after commit,
  // yet it is expected first, so the order of the set calls is not the order in the file.
  EXPECT_EQ(t.read("deep/state/runtime-slot-state.json"),
            "{\n"
            "  \"activeSlot\": \"b\",\n"
            "  \"previousGoodSlot\": \"a\",\n"
            "  \"slots\": {\n"
            "    \"a\": {\n"
            "      \"commit\": \"c1\",\n"
            "      \"version\": \"1.0\"\n"
            "    },\n"
            "    \"b\": {\n"
            "      \"artifactDigest\": \"" + kDigest + "\",\n"
            "      \"buildNumber\": 12,\n"
            "      \"commit\": \"c2\",\n"
            "      \"version\": \"2.0\"\n"
            "    }\n"
            "  },\n"
            "  \"stagedSlot\": null,\n"
            "  \"version\": 1\n"
            "}\n");
  auto loaded = load_runtime_slot_state(dir);
  ASSERT_OK(loaded);
  // Guards the std::get below, which would throw if the loader had answered NotInitialized.
  ASSERT_TRUE(std::holds_alternative<RuntimeSlotState>(*loaded));
  // RuntimeSlotState declares no equality operator, so the two states are compared through their
  // views, which cover all five of its fields.
  EXPECT_EQ(json::to_compact(runtime_slot_state_view(std::get<RuntimeSlotState>(*loaded))),
            json::to_compact(runtime_slot_state_view(state)));
  // The comparison above would still pass if both views were wrong in the same way, so the text of
  // one is fixed here as well.
  EXPECT_EQ(json::to_compact(runtime_slot_state_view(state)),
            R"({"activeSlot":"b","initialized":true,"previousGoodSlot":"a","slots":{"a":{"commit":"c1","version":"1.0"},)"
            R"("b":{"artifactDigest":")" + kDigest + R"(","buildNumber":12,"commit":"c2","version":"2.0"}},"stagedSlot":null})");
}

TEST(RuntimeSlotStateStore, AStateThatBreaksAnInvariantTouchesNothing) {
  testing::TempTree t;
  RuntimeSlotState state;  // active slot a without an identity
  const std::string dir = t.path("never");
  EXPECT_EQ(store_runtime_slot_state(dir, state),
            std::unexpected(std::string("Active Runtime slot has no payload identity.")));
  // The directory itself must be absent, not just the file: this fails if the store ever creates
  // the directory before it checks the state.
  EXPECT_FALSE(os::metadata(dir).has_value());
}

TEST(RuntimeSlotParams, SlotAndIdentityFromParameters) {
  // One text field serves both outcomes: a refused row expects the message, an accepted one the
  // compact identity object.
  struct Case {
    const char* rule;
    std::string params;
    bool pair_required;
    std::string expected;  // the identity object, or the message
  };
  const std::string D = kDigest;
  // The slot is read first, then the identity, so the rows after the slot ones name slot b to get
  // past that step. " b " in the first of them also shows that a slot parameter is trimmed. That
  // row has both a bad build number and a bad digest, and the number is reported; the padded
  // digest row shows that digests, by contrast, are not trimmed.
  const Case cases[] = {
      {"slot missing", R"({})", false, "slot must be a non-empty string."},
      {"slot blank", R"({"slot":"  "})", false, "slot must be a non-empty string."},
      {"slot c", R"({"slot":"c"})", false, "slot must be 'a' or 'b'."},
      {"slot upper case", R"({"slot":"B"})", false, "slot must be 'a' or 'b'."},
      {"buildNumber first", R"({"slot":" b ","buildNumber":-1,"artifactDigest":7})", false, "buildNumber must be a positive integer."},
      {"buildNumber as text", R"({"slot":"b","buildNumber":"3"})", false, "buildNumber must be a positive integer."},
      {"digest padded", R"({"slot":"b","buildNumber":3,"artifactDigest":" )" + D + R"("})", false,
       "artifactDigest must be a lowercase SHA-256 hex digest."},
      {"digest short", R"({"slot":"b","buildNumber":3,"artifactDigest":"abc"})", false,
       "artifactDigest must be a lowercase SHA-256 hex digest."},
      {"pair before version", R"({"slot":"b","buildNumber":12})", false,
       "Runtime artifact identity requires buildNumber and artifactDigest together."},
      {"pair required", R"({"slot":"b","version":"1","commit":"c"})", true,
       "Staged Runtime candidate requires exact buildNumber and artifactDigest."},
      {"null pair is absent", R"({"slot":"b","buildNumber":null,"artifactDigest":null})", true,
       "Staged Runtime candidate requires exact buildNumber and artifactDigest."},
      {"version missing", R"({"slot":"b"})", false, "version must be a non-empty string."},
      {"commit not a string", R"({"slot":"b","version":"1","commit":5})", false, "commit must be a non-empty string."},
      {"trimmed identity without pair", R"({"slot":"b","version":" 1.0 ","commit":"c\n"})", false,
       R"({"commit":"c","version":"1.0"})"},
      {"full identity", R"({"slot":"b","version":"1","commit":"c","buildNumber":9,"artifactDigest":")" + D + R"("})", true,
       R"({"artifactDigest":")" + D + R"(","buildNumber":9,"commit":"c","version":"1"})"},
  };
  for (const auto& c : cases) {
    const json::Object params = object_of(c.params);
    std::string got;
    // Variables declared in an if condition stay in scope through its else branches, which is why
    // the last branch can still read `slot`.
    if (auto slot = parse_slot_param(params); !slot) {
      got = slot.error();
    } else if (auto identity = parse_runtime_identity_params(params, c.pair_required); !identity) {
      got = identity.error();
    } else {
      // Holds for every accepted row, as both of them ask for b; a new accepted row for slot a
      // would need its own expected slot.
      EXPECT_EQ(*slot, Slot::B) << c.rule;
      got = json::to_compact(runtime_identity_json(*identity));
    }
    EXPECT_EQ(got, c.expected) << c.rule;
  }
}

TEST(RuntimeIdentity, EqualityNeedsAllFourValues) {
  const RuntimeIdentity base{"1", "c", 3, kDigest};
  EXPECT_TRUE(runtime_identity_equals(base, base));
  // The first four each change a single value, so leaving any one member out of the comparison
  // fails a row. The last keeps version and commit but has no pair, which must not count as a
  // match for a build that has one.
  for (RuntimeIdentity other : {RuntimeIdentity{"2", "c", 3, kDigest}, RuntimeIdentity{"1", "d", 3, kDigest},
                                RuntimeIdentity{"1", "c", 4, kDigest}, RuntimeIdentity{"1", "c", 3, std::string(64, 'f')},
                                RuntimeIdentity{"1", "c", std::nullopt, std::nullopt}}) {
    EXPECT_FALSE(runtime_identity_equals(base, other)) << json::to_compact(runtime_identity_json(other));
  }
}

}  // namespace
}  // namespace veltane::runtime_slots
