/*
 * Moves the two-slot record from one state to the next, with the state file as the sole memory
 * between calls. A handler loads the record, checks its preconditions in a fixed order, changes
 * its own copy and stores that before answering. Initialize, stage, discard and activate share one
 * opening that validates the parameters before the file is read; commit, rollback and status start
 * at the load, and clear skips it. The usual path is initialize, stage, activate, then commit or
 * rollback, and activating opens the rollback window that the other two close.
 */
#include "norvane/veltane_runtime_slots/operations.hpp"

#include "norvane/veltane_runtime_slots/state.hpp"
#include "support/json/fields.hpp"
#include "support/os/durable.hpp"
#include "support/os/file.hpp"

namespace veltane::runtime_slots {

namespace {

constexpr std::string_view kNotInitialized =
    "Runtime slot state is not initialized. Bootstrap the currently accepted Runtime first.";

std::unexpected<std::string> refuse(std::string_view message) { return std::unexpected(std::string(message)); }

// What the four operations with params share, in its order: params, slot, identity, load.
struct Opening {
  Slot slot;
  RuntimeIdentity identity;
  // Still undecided between a record and no record: initialize accepts both, while the other users
  // pass it through initialized_state.
  LoadedSlotState loaded;
};

// Parameter errors win over file errors: with a damaged file and slot "c", the caller hears about
// the slot. `pair_required` is false for initialize alone, so a first build may be recorded
// without buildNumber and artifactDigest, while a candidate needs both.
std::expected<Opening, std::string> open_operation(const std::string& state_directory,
                                                   const std::optional<json::Value>& params, std::string_view method,
                                                   bool pair_required) {
  auto object = json::fields::require_object_params(params, method);
  if (!object) return std::unexpected(std::move(object.error()));
  auto slot = parse_slot_param(**object);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto identity = parse_runtime_identity_params(**object, pair_required);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto loaded = load_runtime_slot_state(state_directory);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return Opening{*slot, std::move(*identity), std::move(*loaded)};
}

// The loaded record, or the not-initialized refusal.
std::expected<RuntimeSlotState, std::string> initialized_state(LoadedSlotState loaded) {
  if (auto* state = std::get_if<RuntimeSlotState>(&loaded)) return std::move(*state);
  return refuse(kNotInitialized);
}

// An empty slot holds no identity, so it matches nothing and the result is false.
bool holds(const RuntimeSlotState& state, Slot slot, const RuntimeIdentity& identity) {
  const auto& recorded = slot_identity(state, slot);
  return recorded && runtime_identity_equals(*recorded, identity);
}

json::Value slot_json(Slot slot) { return json::Value(slot_name(slot)); }

// Stores the changed record and then builds the answer from it.
SlotResult store_then(const std::string& state_directory, const RuntimeSlotState& state, json::Object result) {
  // The answer is built after the store succeeds, so no caller is told of a transition whose store
  // reported an error.
  if (auto stored = store_runtime_slot_state(state_directory, state); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  result.set("state", runtime_slot_state_view(state));
  return json::Value(std::move(result));
}

// For requests that are already fulfilled: same answer shape as store_then, but the file is not
// written, so its bytes stay as they are.
SlotResult unchanged(const RuntimeSlotState& state, json::Object result) {
  result.set("state", runtime_slot_state_view(state));
  return json::Value(std::move(result));
}

}  // namespace

// Creates the first record, or confirms an equal one so that a bootstrap can be repeated. Changing
// the active build later goes through stage and activate, not through here.
SlotResult handle_runtime_slots_initialize(const std::string& state_directory,
                                           const std::optional<json::Value>& params) {
  auto opening = open_operation(state_directory, params, "veltane.runtime_slots.initialize", false);
  if (!opening) return std::unexpected(std::move(opening.error()));
  auto* state = std::get_if<RuntimeSlotState>(&opening->loaded);
  if (!state) {
    // Just the requested slot gets an identity; the other slot stays empty and no candidate or
    // rollback window is set.
    RuntimeSlotState fresh;
    fresh.active_slot = opening->slot;
    set_slot_identity(fresh, opening->slot, opening->identity);
    return store_then(state_directory, fresh, json::Object{{"initialized", json::Value(true)}});
  }
  // Staged and previous-good marks are not compared. With a active on 1.0.0 and a candidate staged
  // in b, repeating the bootstrap of a still answers initialized: false.
  if (state->active_slot == opening->slot && holds(*state, opening->slot, opening->identity)) {
    return unchanged(*state, json::Object{{"initialized", json::Value(false)}});
  }
  return refuse("Runtime slot state is already initialized with a different active identity.");
}

// Records a candidate in the inactive slot. The order of the refusals decides the message: while b
// is active and a is previous-good, staging into b reports the active slot and staging into a
// reports the open window.
SlotResult handle_runtime_slots_stage(const std::string& state_directory, const std::optional<json::Value>& params) {
  auto opening = open_operation(state_directory, params, "veltane.runtime_slots.stage", true);
  if (!opening) return std::unexpected(std::move(opening.error()));
  auto state = initialized_state(std::move(opening->loaded));
  if (!state) return std::unexpected(std::move(state.error()));
  const Slot slot = opening->slot;
  if (slot == state->active_slot) return refuse("Cannot stage a Runtime payload into the active slot.");
  // The inactive slot holds the build a rollback would return to, so overwriting its identity now
  // would lose that way back.
  if (state->previous_good_slot) {
    return refuse(
        "Cannot overwrite the inactive slot while a previous-good rollback window is open. Commit or roll back first.");
  }
  if (!state->staged_slot) {
    // Replaces whatever identity an earlier candidate left in this slot. The identity is moved
    // from in this branch alone, since the repeat check below still needs it.
    set_slot_identity(*state, slot, std::move(opening->identity));
    state->staged_slot = slot;
    return store_then(state_directory, *state, json::Object{{"slot", slot_json(slot)}, {"staged", json::Value(true)}});
  }
  // A repeat of the same request succeeds without a write; a different build in the same slot is
  // refused, so a candidate is not swapped silently.
  if (*state->staged_slot == slot && holds(*state, slot, opening->identity)) {
    return unchanged(*state, json::Object{{"slot", slot_json(slot)}, {"staged", json::Value(false)}});
  }
  return refuse("A Runtime candidate is already staged. Discard it explicitly before staging another candidate.");
}

// Withdraws a candidate by clearing its mark. The caller has to name the exact build, so a discard
// meant for one candidate cannot hit another.
SlotResult handle_runtime_slots_discard_staged(const std::string& state_directory,
                                               const std::optional<json::Value>& params) {
  auto opening = open_operation(state_directory, params, "veltane.runtime_slots.discard_staged", true);
  if (!opening) return std::unexpected(std::move(opening.error()));
  auto state = initialized_state(std::move(opening->loaded));
  if (!state) return std::unexpected(std::move(state.error()));
  const Slot slot = opening->slot;
  if (slot == state->active_slot) return refuse("Cannot discard the active Runtime slot as a staged candidate.");
  if (state->previous_good_slot) return refuse("Cannot discard staged Runtime state while a rollback window is open.");
  // Checked before the staged mark, so an empty slot is a mismatch, while a build that was
  // discarded earlier and is still recorded gets the harmless discarded: false.
  if (!holds(*state, slot, opening->identity)) {
    return refuse("Staged Runtime identity does not match the requested discard identity.");
  }
  if (!state->staged_slot) {
    return unchanged(*state, json::Object{{"discarded", json::Value(false)}, {"slot", slot_json(slot)}});
  }
  if (*state->staged_slot == slot) {
    // The identity stays in the slot; without the mark it cannot be activated until it is staged
    // again.
    state->staged_slot.reset();
    return store_then(state_directory, *state,
                      json::Object{{"discarded", json::Value(true)}, {"slot", slot_json(slot)}});
  }
  return refuse("Requested Runtime slot is not the currently staged slot.");
}

// Makes the staged candidate active and opens the rollback window. Slot and identity must both
// match what was staged, so a candidate that changed since the caller last looked is refused.
SlotResult handle_runtime_slots_activate(const std::string& state_directory,
                                         const std::optional<json::Value>& params) {
  auto opening = open_operation(state_directory, params, "veltane.runtime_slots.activate", true);
  if (!opening) return std::unexpected(std::move(opening.error()));
  auto state = initialized_state(std::move(opening->loaded));
  if (!state) return std::unexpected(std::move(state.error()));
  const Slot slot = opening->slot;
  if (slot == state->active_slot) return refuse("Requested Runtime slot is already active.");
  if (state->previous_good_slot) return refuse("A Runtime rollback window is already open.");
  if (!state->staged_slot || *state->staged_slot != slot) {
    return refuse("Requested Runtime slot is not the currently staged slot.");
  }
  if (!holds(*state, slot, opening->identity)) {
    return refuse("Staged Runtime identity does not match the requested activation identity.");
  }
  // Copied before active_slot is overwritten. With a active and b staged, the record ends with b
  // active, a previous-good and nothing staged.
  const Slot old_active = state->active_slot;
  state->previous_good_slot = old_active;
  state->active_slot = slot;
  state->staged_slot.reset();
  return store_then(state_directory, *state,
                    json::Object{{"activated", json::Value(true)},
                                 {"activeSlot", slot_json(slot)},
                                 {"previousGoodSlot", slot_json(old_active)}});
}

// Closes the rollback window and keeps the active slot. The old build's identity remains recorded,
// but its slot may now be staged over. Without a window this is a successful no-op, so a commit
// can be repeated.
SlotResult handle_runtime_slots_commit(const std::string& state_directory) {
  auto loaded = load_runtime_slot_state(state_directory);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto state = initialized_state(std::move(*loaded));
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->previous_good_slot) return unchanged(*state, json::Object{{"committed", json::Value(false)}});
  state->previous_good_slot.reset();
  return store_then(state_directory, *state, json::Object{{"committed", json::Value(true)}});
}

// Returns to the previous-good slot. Unlike commit it refuses when no window is open, so a second
// rollback in a row is an error.
SlotResult handle_runtime_slots_rollback(const std::string& state_directory) {
  auto loaded = load_runtime_slot_state(state_directory);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto state = initialized_state(std::move(*loaded));
  if (!state) return std::unexpected(std::move(state.error()));
  if (!state->previous_good_slot) return refuse("No previous-good Runtime slot is available for rollback.");
  // Both slots are read before the record changes, because the answer names them afterwards. With
  // b active and a previous-good, a is restored and b is reported as failed; b keeps its identity.
  const Slot failed = state->active_slot;
  const Slot restored = *state->previous_good_slot;
  state->active_slot = restored;
  state->previous_good_slot.reset();
  state->staged_slot.reset();
  return store_then(state_directory, *state,
                    json::Object{{"activeSlot", slot_json(restored)},
                                 {"failedSlot", slot_json(failed)},
                                 {"rolledBack", json::Value(true)}});
}

// A missing record is a normal answer here, not a refusal. It carries the same top-level keys as
// the view of a real record, with null for what is unknown, so callers can read both alike.
SlotResult handle_runtime_slots_status(const std::string& state_directory) {
  auto loaded = load_runtime_slot_state(state_directory);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (auto* state = std::get_if<RuntimeSlotState>(&*loaded)) return runtime_slot_state_view(*state);
  return json::Value(json::Object{{"activeSlot", json::Value(nullptr)},
                                  {"initialized", json::Value(false)},
                                  {"previousGoodSlot", json::Value(nullptr)},
                                  {"slots", json::Value(json::Object{{"a", json::Value(nullptr)},
                                                                     {"b", json::Value(nullptr)}})},
                                  {"stagedSlot", json::Value(nullptr)}});
}

SlotResult handle_runtime_slots_clear(const std::string& state_directory) {
  const std::string path = slot_state_path(state_directory);
  // The removal is answered only once its directory is on disk, or the record could come back.
  auto removed = os::remove_file_durably(path);
  if (removed) return json::Value(json::Object{{"cleared", json::Value(true)}});
  // Tested first, since the file is already gone in this case and the error concerns only the
  // flush of its directory.
  if (removed.error().removed) return std::unexpected(os::removed_not_durable(path, removed.error().error));
  // Nothing to remove counts as success, so clear can be repeated; the answer tells the two cases
  // apart.
  if (os::is_not_found(removed.error().error)) return json::Value(json::Object{{"cleared", json::Value(false)}});
  return std::unexpected("Failed to remove " + path + ": " + removed.error().error.display());
}

}  // namespace veltane::runtime_slots
