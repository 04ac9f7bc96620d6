#pragma once
// The Runtime's two-slot record: which slot is in service, which holds a staged candidate and
// which holds the previous-good build while a rollback window is open; its strictly loaded file
// "runtime-slot-state.json" in the state directory, the readers of slots and identities from
// request parameters, and the JSON views the slot operations answer with.
//
// Messages (the first failure is reported):
//   load:   "Failed to read {path}: {error}", "Invalid Runtime slot state {path}: {json error}",
//           "Invalid Runtime slot state {path}: expected object.",
//           "Unsupported Runtime slot state version in {path}.", "Invalid Runtime slot state field: {key}.",
//           "Runtime slot state is missing slots.", "Invalid Runtime identity for slot {slot}.",
//           "Runtime identity for slot {slot} requires buildNumber and artifactDigest together.",
//           and the identity member messages below
//   params: "{key} must be a non-empty string.", "{key} must be 'a' or 'b'.",
//           "buildNumber must be a positive integer.", "artifactDigest must be a lowercase SHA-256 hex digest.",
//           "Runtime artifact identity requires buildNumber and artifactDigest together.",
//           "Staged Runtime candidate requires exact buildNumber and artifactDigest."
//   invariants (after every load, before every store):
//           "Active Runtime slot has no payload identity.", "Invalid previous-good Runtime slot.",
//           "Invalid staged Runtime slot.", "Runtime slot state cannot have both previousGoodSlot and stagedSlot."
//   store:  "Failed to create Runtime slot state directory {dir}: {error}" and the synced atomic replace's

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "support/json/value.hpp"

namespace veltane::runtime_slots {

inline constexpr std::string_view kSlotStateFileName = "runtime-slot-state.json";
// The largest slot state file read; a state is a few kilobytes.
inline constexpr std::uint64_t kSlotStateMaxBytes = 4 * 1024 * 1024;

enum class Slot : std::uint8_t { A, B };

// "a" or "b".
std::string_view slot_name(Slot slot);
Slot other_slot(Slot slot);

// The identity of one Runtime build. `version` and `commit` are non-empty and trimmed;
// `build_number` (at least 1) and `artifact_digest` (64 lower-case hex digits) come together.
struct RuntimeIdentity {
  std::string version;
  std::string commit;
  std::optional<std::uint64_t> build_number;
  std::optional<std::string> artifact_digest;
};

bool runtime_identity_equals(const RuntimeIdentity& a, const RuntimeIdentity& b);

struct RuntimeSlotState {
  Slot active_slot = Slot::A;
  std::optional<Slot> previous_good_slot;
  std::optional<Slot> staged_slot;
  std::optional<RuntimeIdentity> slot_a;
  std::optional<RuntimeIdentity> slot_b;
};

const std::optional<RuntimeIdentity>& slot_identity(const RuntimeSlotState& state, Slot slot);
void set_slot_identity(RuntimeSlotState& state, Slot slot, std::optional<RuntimeIdentity> identity);

std::expected<void, std::string> check_runtime_slot_invariants(const RuntimeSlotState& state);

// The file does not exist.
struct NotInitialized {};
using LoadedSlotState = std::variant<NotInitialized, RuntimeSlotState>;

std::string slot_state_path(const std::string& state_directory);

// Reads the file strictly; a file that does not load is reported, never repaired.
std::expected<LoadedSlotState, std::string> load_runtime_slot_state(const std::string& state_directory);
// The loader's steps after the read, on the file's text (the fuzz target's entry).
std::expected<RuntimeSlotState, std::string> parse_runtime_slot_state(std::string_view text, const std::string& path);

// The file's bytes: pretty-printed JSON and one line feed.
std::string runtime_slot_state_file_text(const RuntimeSlotState& state);
// Checks the invariants (touching nothing when they fail), creates the state directory and
// replaces the file through the synced atomic replace with the slot state's own counter.
std::expected<void, std::string> store_runtime_slot_state(const std::string& state_directory,
                                                          const RuntimeSlotState& state);

// The identity object, or null for none.
json::Value runtime_identity_json(const std::optional<RuntimeIdentity>& identity);
// activeSlot, initialized (true), previousGoodSlot, slots, stagedSlot.
json::Value runtime_slot_state_view(const RuntimeSlotState& state);

// The member as a string whose trimmed text is not empty; the trimmed text.
std::expected<std::string, std::string> require_slot_string_param(const json::Object& object, std::string_view key);
// The member `slot`, trimmed, "a" or "b".
std::expected<Slot, std::string> parse_slot_param(const json::Object& params);
std::expected<RuntimeIdentity, std::string> parse_runtime_identity_params(const json::Object& params,
                                                                          bool pair_required);
// A stored slot field: exactly "a" or "b"; missing or null is none when optional.
std::expected<std::optional<Slot>, std::string> read_slot_field(const json::Object& object, std::string_view key,
                                                                bool optional);
// A stored identity; missing or null is an empty slot.
std::expected<std::optional<RuntimeIdentity>, std::string> parse_stored_runtime_identity(const json::Value* value,
                                                                                         Slot slot);

}  // namespace veltane::runtime_slots
