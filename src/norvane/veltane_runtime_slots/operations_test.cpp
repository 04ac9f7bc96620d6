/*
 * Runs the slot handlers against a real state file and compares both the answer and the bytes left
 * on disk. A table covers the transitions and refusals: each row writes a starting record, runs
 * one operation and names the record expected afterwards. Separate tests cover the status view, a
 * well-formed file that breaks a rule of the record, and a store that cannot create its directory.
 */
#include "norvane/veltane_runtime_slots/operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "expected.hpp"
#include "norvane/veltane_runtime_slots/state.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::runtime_slots {
namespace {

// Sixty-four equal hexadecimal digits have the shape of a digest. These constants must stay above
// the identities and parameter texts built from them, because objects in one file are initialized
// in order of declaration.
const std::string kD2(64, '2');
const std::string kD3(64, '3');
// The serving build has neither buildNumber nor artifactDigest, which initialize allows; the
// candidate has both, as stage, discard and activate demand.
const RuntimeIdentity kServing{"1.0.0", "c1", std::nullopt, std::nullopt};
const RuntimeIdentity kCandidate{"2.0.0", "c2", 2, kD2};

// The records the table starts from and ends in.
enum class Record { None, Serving, ServingWithB, Staged, Window, ServingOnB, Damaged };

// Builds the file through the production writer, so the table compares exact bytes without
// repeating the format. Slot a holds the serving build in each record that has content, and a is
// active unless a case says otherwise.
std::string file_text(Record record) {
  RuntimeSlotState s;
  s.slot_a = kServing;
  switch (record) {
    case Record::None: return "";
    // Cut off after a comma, as a torn write might leave it, so the parser runs into the end of
    // the text.
    case Record::Damaged: return "{\"version\":1,";
    case Record::Serving: break;
    // Differs from Staged by the missing mark alone. It is the state after a discard and also
    // after a rollback, since both leave the candidate's identity in b.
    case Record::ServingWithB: s.slot_b = kCandidate; break;
    case Record::Staged: s.slot_b = kCandidate; s.staged_slot = Slot::B; break;
    case Record::Window:
      // What activating b leaves behind: b active, a previous-good and no staged slot. Clearing
      // the previous-good mark turns it into ServingOnB.
      s.slot_b = kCandidate;
      s.active_slot = Slot::B;
      s.previous_good_slot = Slot::A;
      break;
    case Record::ServingOnB: s.slot_b = kCandidate; s.active_slot = Slot::B; break;
  }
  return runtime_slot_state_file_text(s);
}

enum class Op { Initialize, Stage, Discard, Activate, Commit, Rollback, Status, Clear };

// Gives the handlers one signature for the table. The last four operations take no parameters, so
// whatever a row supplies is dropped here.
SlotResult run(Op op, const std::string& dir, const std::optional<json::Value>& params) {
  switch (op) {
    case Op::Initialize: return handle_runtime_slots_initialize(dir, params);
    case Op::Stage: return handle_runtime_slots_stage(dir, params);
    case Op::Discard: return handle_runtime_slots_discard_staged(dir, params);
    case Op::Activate: return handle_runtime_slots_activate(dir, params);
    case Op::Commit: return handle_runtime_slots_commit(dir);
    case Op::Rollback: return handle_runtime_slots_rollback(dir);
    case Op::Status: return handle_runtime_slots_status(dir);
    case Op::Clear: return handle_runtime_slots_clear(dir);
  }
  return std::unexpected("unknown operation");
}

// Empty text means no parameters at all, while "null" yields a JSON null that is present; the
// table has a row for each. A typo in a row fails the expectation here and then continues as
// missing parameters.
std::optional<json::Value> params_of(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::optional<json::Value>(*parsed) : std::nullopt;
}

const std::string kInit = R"({"slot":"a","version":"1.0.0","commit":"c1"})";
const std::string kStageB =
    R"({"slot":"b","version":"2.0.0","commit":"c2","buildNumber":2,"artifactDigest":")" + kD2 + R"("})";
const std::string kStageBOther =
    R"({"slot":"b","version":"3.0.0","commit":"c3","buildNumber":3,"artifactDigest":")" + kD3 + R"("})";
// The same build as kStageB but aimed at a, which is active in most records and previous-good in
// Window. That reaches the refusals that depend on the slot rather than on the identity.
const std::string kStageA =
    R"({"slot":"a","version":"2.0.0","commit":"c2","buildNumber":2,"artifactDigest":")" + kD2 + R"("})";
const std::string kNotInitialized =
    "Runtime slot state is not initialized. Bootstrap the currently accepted Runtime first.";

// One transition or refusal. The form of `expected` selects the comparison: a leading brace means
// a result, the load-error marker means a message prefix, and anything else is the whole message.
struct Row {
  const char* rule;
  Record before;
  Op op;
  std::string params;    // empty: missing
  std::string expected;  // the result without its `state`, compact; or the message
  Record after;          // equal to `before`: the file's bytes must be unchanged
};


// Walks the state machine row by row. For example, "stage" starts from Serving, sends kStageB,
// expects staged: true and must leave the bytes of Staged; "stage repeated" starts there, expects
// staged: false and must leave the file untouched.
TEST(RuntimeSlotOperations, EveryTransitionAndRefusal) {
  const Row rows[] = {
      // The opening: params, slot, identity, and only then the file.
      {"params must be an object", Record::None, Op::Initialize, "[]", "veltane.runtime_slots.initialize params must be an object.", Record::None},
      {"params missing", Record::None, Op::Stage, "", "veltane.runtime_slots.stage params must be an object.", Record::None},
      {"params null", Record::Serving, Op::Activate, "null", "veltane.runtime_slots.activate params must be an object.", Record::Serving},
      {"slot before the damaged file", Record::Damaged, Op::Initialize, R"({"slot":"c"})", "slot must be 'a' or 'b'.", Record::Damaged},
      {"pair required before the file", Record::Damaged, Op::Discard, kInit, "Staged Runtime candidate requires exact buildNumber and artifactDigest.", Record::Damaged},
      {"a torn file is refused by the loader", Record::Damaged, Op::Initialize, kInit, "<load error>", Record::Damaged},
      {"commit of a torn file", Record::Damaged, Op::Commit, "", "<load error>", Record::Damaged},
      // initialize
      {"bootstrap", Record::None, Op::Initialize, kInit, R"({"initialized":true})", Record::Serving},
      {"bootstrap repeated", Record::Serving, Op::Initialize, R"({"slot":" a ","version":"1.0.0 ","commit":"c1"})", R"({"initialized":false})", Record::Serving},
      {"repeat ignores the window", Record::Staged, Op::Initialize, kInit, R"({"initialized":false})", Record::Staged},
      {"another commit", Record::Serving, Op::Initialize, R"({"slot":"a","version":"1.0.0","commit":"c9"})", "Runtime slot state is already initialized with a different active identity.", Record::Serving},
      {"another slot while staged", Record::Staged, Op::Initialize, R"({"slot":"b","version":"1.0.0","commit":"c1"})", "Runtime slot state is already initialized with a different active identity.", Record::Staged},
      // stage
      {"stage uninitialized", Record::None, Op::Stage, kStageB, kNotInitialized, Record::None},
      {"stage", Record::Serving, Op::Stage, kStageB, R"({"slot":"b","staged":true})", Record::Staged},
      {"stage replaces an old inactive build", Record::ServingWithB, Op::Stage, kStageB, R"({"slot":"b","staged":true})", Record::Staged},
      {"stage repeated", Record::Staged, Op::Stage, kStageB, R"({"slot":"b","staged":false})", Record::Staged},
      {"stage another candidate", Record::Staged, Op::Stage, kStageBOther, "A Runtime candidate is already staged. Discard it explicitly before staging another candidate.", Record::Staged},
      {"stage into active", Record::Serving, Op::Stage, kStageA, "Cannot stage a Runtime payload into the active slot.", Record::Serving},
      {"active check before window", Record::Window, Op::Stage, kStageB, "Cannot stage a Runtime payload into the active slot.", Record::Window},
      {"stage during window", Record::Window, Op::Stage, kStageA, "Cannot overwrite the inactive slot while a previous-good rollback window is open. Commit or roll back first.", Record::Window},
      // discard_staged
      {"discard uninitialized", Record::None, Op::Discard, kStageB, kNotInitialized, Record::None},
      {"discard", Record::Staged, Op::Discard, kStageB, R"({"discarded":true,"slot":"b"})", Record::ServingWithB},
      {"discard with nothing staged", Record::ServingWithB, Op::Discard, kStageB, R"({"discarded":false,"slot":"b"})", Record::ServingWithB},
      {"discard another identity", Record::Staged, Op::Discard, kStageBOther, "Staged Runtime identity does not match the requested discard identity.", Record::Staged},
      {"discard an empty slot", Record::Serving, Op::Discard, kStageB, "Staged Runtime identity does not match the requested discard identity.", Record::Serving},
      {"discard active", Record::Staged, Op::Discard, kStageA, "Cannot discard the active Runtime slot as a staged candidate.", Record::Staged},
      {"discard during window", Record::Window, Op::Discard, kStageA, "Cannot discard staged Runtime state while a rollback window is open.", Record::Window},
      // activate
      {"activate uninitialized", Record::None, Op::Activate, kStageB, kNotInitialized, Record::None},
      {"activate", Record::Staged, Op::Activate, kStageB, R"({"activated":true,"activeSlot":"b","previousGoodSlot":"a"})", Record::Window},
      {"activate unstaged", Record::ServingWithB, Op::Activate, kStageB, "Requested Runtime slot is not the currently staged slot.", Record::ServingWithB},
      {"activate another identity", Record::Staged, Op::Activate, kStageBOther, "Staged Runtime identity does not match the requested activation identity.", Record::Staged},
      {"activate active", Record::Window, Op::Activate, kStageB, "Requested Runtime slot is already active.", Record::Window},
      {"activate during window", Record::Window, Op::Activate, kStageA, "A Runtime rollback window is already open.", Record::Window},
      // commit, rollback: params are ignored
      {"commit uninitialized", Record::None, Op::Commit, "", kNotInitialized, Record::None},
      {"commit", Record::Window, Op::Commit, "[1]", R"({"committed":true})", Record::ServingOnB},
      {"commit without window", Record::Staged, Op::Commit, "", R"({"committed":false})", Record::Staged},
      {"rollback uninitialized", Record::None, Op::Rollback, "", kNotInitialized, Record::None},
      {"rollback", Record::Window, Op::Rollback, "", R"({"activeSlot":"a","failedSlot":"b","rolledBack":true})", Record::ServingWithB},
      {"rollback without window", Record::Staged, Op::Rollback, "", "No previous-good Runtime slot is available for rollback.", Record::Staged},
      // status and clear
      {"status uninitialized", Record::None, Op::Status, "\"x\"", R"({"activeSlot":null,"initialized":false,"previousGoodSlot":null,"slots":{"a":null,"b":null},"stagedSlot":null})", Record::None},
      {"clear", Record::Window, Op::Clear, "", R"({"cleared":true})", Record::None},
      {"clear a torn file", Record::Damaged, Op::Clear, "", R"({"cleared":true})", Record::None},
      {"clear nothing", Record::None, Op::Clear, "", R"({"cleared":false})", Record::None},
  };
  for (const auto& row : rows) {
    // Adds the rule to any failure message, since the checks in the loop share the same source
    // lines for all rows.
    SCOPED_TRACE(row.rule);
    // A fresh tree per row keeps rows independent, so they can be added or reordered freely.
    testing::TempTree t;
    const std::string dir = t.path("state");
    const std::string file = os::path::join(dir, "runtime-slot-state.json");
    // For None not even the directory exists, so the bootstrap row also proves that the store
    // creates it.
    if (row.before != Record::None) t.write("state/runtime-slot-state.json", file_text(row.before));
    // Taken before the operation so that a refusal or no-op can be shown to leave the file alone.
    const std::string before_bytes = t.read("state/runtime-slot-state.json");

    auto outcome = run(row.op, dir, params_of(row.params));
    if (row.expected == "<load error>") {
      ASSERT_FALSE(outcome.has_value());
      // Only the start of the message is compared; the rest depends on where the parser stopped.
      EXPECT_TRUE(outcome.error().starts_with("Invalid Runtime slot state " + file + ": EOF while parsing"))
          << outcome.error();
    } else if (row.expected.starts_with("{")) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      // A copy, because the state member is removed from it before the comparison.
      json::Value result = *outcome;
      // Answers of status and clear have no such member and go straight to the text comparison.
      if (const json::Value* state = result.get("state")) {
        // `state` is the view of the record as it is on disk afterwards.
        auto reloaded = load_runtime_slot_state(dir);
        ASSERT_TRUE(reloaded && std::holds_alternative<RuntimeSlotState>(*reloaded));
        // Comparing with a fresh load shows that the answer describes what was stored, not merely
        // the handler's copy in memory.
        EXPECT_EQ(*state, runtime_slot_state_view(std::get<RuntimeSlotState>(*reloaded)));
        // Comes after the last use of `state`, which points into this object.
        result.as_object().erase("state");
      }
      // Compared as text, so the order of the keys and the absence of extra members are checked
      // too.
      EXPECT_EQ(json::to_compact(result), row.expected);
    } else {
      EXPECT_EQ(outcome, std::unexpected(row.expected));
    }

    // For an unchanged record the original bytes are the reference. That also works for Damaged,
    // and it would reveal a needless rewrite that altered the text.
    if (row.after == row.before) {
      EXPECT_EQ(t.read("state/runtime-slot-state.json"), before_bytes);
    } else {
      EXPECT_EQ(t.read("state/runtime-slot-state.json"), file_text(row.after));
    }
    // Needed besides the byte comparison, where a missing file and an empty one would look the
    // same.
    EXPECT_EQ(os::metadata(file).has_value(), row.after != Record::None);
  }
}

// Status returns the view itself, not wrapped in a state member as the other handlers do. The
// expected text also shows that a slot without a build pair leaves those keys out instead of
// writing null, while an unset previousGoodSlot is written as null.
TEST(RuntimeSlotOperations, StatusOfAnInitializedRecordIsItsView) {
  testing::TempTree t;
  t.write("runtime-slot-state.json", file_text(Record::Staged));
  auto status = handle_runtime_slots_status(t.root());
  ASSERT_OK(status);
  EXPECT_EQ(json::to_compact(*status),
            R"({"activeSlot":"a","initialized":true,"previousGoodSlot":null,"slots":{"a":{"commit":"c1","version":"1.0.0"},)"
            R"("b":{"artifactDigest":")" + kD2 + R"(","buildNumber":2,"commit":"c2","version":"2.0.0"}},"stagedSlot":"b"})");
}

// The file parses, but a is both active and staged, so the loader has to reject it on its meaning.
// Status, initialize and rollback pass that message on unchanged and leave the file as it was;
// clear succeeds because it does not load.
TEST(RuntimeSlotOperations, AHandEditedFileBreakingAnInvariantIsRefusedEverywhereButClear) {
  testing::TempTree t;
  const std::string edited =
      R"({"version":1,"activeSlot":"a","stagedSlot":"a","slots":{"a":{"commit":"c1","version":"1.0.0"}}})";
  t.write("runtime-slot-state.json", edited);
  const std::string message = "Invalid staged Runtime slot.";
  EXPECT_EQ(handle_runtime_slots_status(t.root()), std::unexpected(message));
  EXPECT_EQ(handle_runtime_slots_initialize(t.root(), params_of(kInit)), std::unexpected(message));
  EXPECT_EQ(handle_runtime_slots_rollback(t.root()), std::unexpected(message));
  EXPECT_EQ(t.read("runtime-slot-state.json"), edited);
  EXPECT_EQ(handle_runtime_slots_clear(t.root()), json::Value(json::Object{{"cleared", json::Value(true)}}));
}

// Initialize passes its parameter checks and finds no record, so the failure comes from the store
// and its message must reach the caller unchanged.
TEST(RuntimeSlotOperations, AFailedStoreIsReportedAndChangesNothing) {
  testing::TempTree t;
  // The state directory path runs through a file, so it cannot be created.
  t.write("plain", "x");
  const std::string dir = os::path::join(t.path("plain"), "state");
  auto outcome = handle_runtime_slots_initialize(dir, params_of(kInit));
  EXPECT_EQ(outcome ? "<stored>" : outcome.error(),
            "Failed to create Runtime slot state directory " + dir + ": " + testing::os_error_text(20, 267));
  // The file that blocks the path must survive; the store may not remove it to make room for the
  // directory.
  EXPECT_EQ(t.read("plain"), "x");
}

}  // namespace
}  // namespace veltane::runtime_slots
