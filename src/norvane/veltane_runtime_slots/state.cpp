/*
 * Turns the two-slot record between JSON text, a RuntimeSlotState and JSON views. Loading reads
 * the file under a size cap, checks it as UTF-8, then parses it field by field and ends with the
 * invariant check; storing runs that same check first and then hands the rendered text to the
 * atomic replace. Errors travel as plain strings in std::expected, and each step returns at once
 * on failure, so the order of the checks decides which message a caller sees. Request parameters
 * go through the same build number, digest and string readers as stored identities, but with their
 * own pairing messages.
 */
#include "norvane/veltane_runtime_slots/state.hpp"

#include "norvane/veltane_runtime_slots/atomic_replace.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/file.hpp"
#include "support/os/guarded_read.hpp"
#include "support/os/path.hpp"
#include "support/text/text.hpp"

namespace veltane::runtime_slots {

namespace {

// Lives as long as the process and is passed to the replace on every store, so successive stores
// share one count.
ReplaceCounter slot_state_counter{0};

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// The views may point at temporaries such as a display() result: those live until the full call
// expression ends, and concat has copied their text into an owned string by then.
std::unexpected<std::string> fail(std::initializer_list<std::string_view> parts) {
  return std::unexpected(concat(parts));
}

// Upper case is refused rather than folded, so a digest has a single accepted spelling and plain
// string equality is enough to compare two of them.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Missing or null is absent; a JSON integer written as digits, at least 1, is the value.
std::expected<std::optional<std::uint64_t>, std::string> read_build_number(const json::Object& object) {
  const json::Value* v = object.find("buildNumber");
  if (!v || v->is_null()) return std::nullopt;
  // The type test comes first, so -1, 7.0 and "3" are refused before as_uint is called; 0 passes
  // the type test and fails the range test.
  if (!v->is_uint() || v->as_uint() < 1) return fail({"buildNumber", " must be a positive integer."});
  return v->as_uint();
}

// Never trimmed: a digest with white space around it is refused.
std::expected<std::optional<std::string>, std::string> read_artifact_digest(const json::Object& object) {
  const json::Value* v = object.find("artifactDigest");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string() || !is_lower_hex_digest(v->as_string())) {
    return fail({"artifactDigest", " must be a lowercase SHA-256 hex digest."});
  }
  return v->as_string();
}

// Exact match with no trimming or case folding: "A" and " a" both give nullopt. The callers turn
// that into their own message.
std::optional<Slot> slot_from_text(std::string_view text) {
  if (text == "a") return Slot::A;
  if (text == "b") return Slot::B;
  return std::nullopt;
}

// No slot is written as an explicit null rather than left out; read_slot_field reads that null
// back as none.
json::Value optional_slot_json(const std::optional<Slot>& slot) {
  if (!slot) return json::Value(nullptr);
  return json::Value(slot_name(*slot));
}

// Both members are present even when a slot is empty, which then shows as null. The file and the
// view share this shape.
json::Value slots_json(const RuntimeSlotState& state) {
  return json::Value(json::Object{{"a", runtime_identity_json(state.slot_a)}, {"b", runtime_identity_json(state.slot_b)}});
}

bool fills(const RuntimeSlotState& state, Slot slot) { return slot_identity(state, slot).has_value(); }

}  // namespace

std::string_view slot_name(Slot slot) { return slot == Slot::A ? "a" : "b"; }
Slot other_slot(Slot slot) { return slot == Slot::A ? Slot::B : Slot::A; }

// The optional members compare by presence too: two absent build numbers are equal, while an
// absent one differs from any present one.
bool runtime_identity_equals(const RuntimeIdentity& a, const RuntimeIdentity& b) {
  return a.version == b.version && a.commit == b.commit && a.build_number == b.build_number &&
         a.artifact_digest == b.artifact_digest;
}

// Returns a reference into `state`, not a copy, so it must not outlive the record, and a later
// set_slot_identity on that slot changes what it shows.
const std::optional<RuntimeIdentity>& slot_identity(const RuntimeSlotState& state, Slot slot) {
  return slot == Slot::A ? state.slot_a : state.slot_b;
}

// Passing nullopt empties the slot. Nothing is checked here, so a caller may pass through states
// that break the invariants, such as an emptied active slot, as long as they hold again by the
// time of the store.
void set_slot_identity(RuntimeSlotState& state, Slot slot, std::optional<RuntimeIdentity> identity) {
  (slot == Slot::A ? state.slot_a : state.slot_b) = std::move(identity);
}

std::expected<void, std::string> check_runtime_slot_invariants(const RuntimeSlotState& state) {
  if (!fills(state, state.active_slot)) return fail({"Active Runtime slot has no payload identity."});
  // The slot must differ from the active one and hold an identity. With a active and b empty, a
  // previous-good of a fails the first half and one of b fails the second.
  if (state.previous_good_slot &&
      (*state.previous_good_slot == state.active_slot || !fills(state, *state.previous_good_slot))) {
    return fail({"Invalid previous-good Runtime slot."});
  }
  if (state.staged_slot && (*state.staged_slot == state.active_slot || !fills(state, *state.staged_slot))) {
    return fail({"Invalid staged Runtime slot."});
  }
  // Both fields have passed the checks above, so each names the one slot that is not active.
  // Having both set would make that slot the rollback build and the new candidate at once.
  if (state.previous_good_slot && state.staged_slot) {
    return fail({"Runtime slot state cannot have both previousGoodSlot and stagedSlot."});
  }
  return {};
}

std::string slot_state_path(const std::string& state_directory) {
  return os::path::join(state_directory, kSlotStateFileName);
}

std::expected<LoadedSlotState, std::string> load_runtime_slot_state(const std::string& state_directory) {
  const std::string path = slot_state_path(state_directory);
  auto bytes = os::read_guarded(path, kSlotStateMaxBytes, os::FinalLink::Follow);
  if (!bytes) {
    // Only a file that is not there counts as not initialized, which is a success value. Any other
    // read error is a failure, so an unreadable record is not mistaken for a fresh start.
    if (bytes.error().not_found()) return NotInitialized{};
    return fail({"Failed to read ", path, ": ", bytes.error().display()});
  }
  // Tested before parsing, so bad bytes are reported as a read failure and not as a JSON error.
  if (!text::is_valid_utf8(*bytes)) return fail({"Failed to read ", path, ": stream did not contain valid UTF-8"});
  auto state = parse_runtime_slot_state(*bytes, path);
  if (!state) return std::unexpected(std::move(state.error()));
  return std::move(*state);
}

// `path` only goes into messages; no file is opened here, so any label will do.
std::expected<RuntimeSlotState, std::string> parse_runtime_slot_state(std::string_view text, const std::string& path) {
  auto parsed = json::parse(text);
  if (!parsed) return fail({"Invalid Runtime slot state ", path, ": ", parsed.error().text()});
  if (!parsed->is_object()) return fail({"Invalid Runtime slot state ", path, ": expected object."});
  // Refers into `parsed`, which therefore has to stay alive until the last field is read.
  const json::Object& root = parsed->as_object();

  const json::Value* version = root.find("version");
  // Comes before any other member is looked at, so a record of another version is not judged by
  // the rules of this one. 1.0 and "1" are refused as well as 2.
  if (!version || !version->is_uint() || version->as_uint() != 1) {
    return fail({"Unsupported Runtime slot state version in ", path, "."});
  }

  RuntimeSlotState state;
  auto active = read_slot_field(root, "activeSlot", false);
  if (!active) return std::unexpected(std::move(active.error()));
  // The outer * opens the expected and the inner one the optional. With `optional` false,
  // read_slot_field returns a slot or an error but never an empty optional, so the second * has a
  // value.
  state.active_slot = **active;
  auto previous_good = read_slot_field(root, "previousGoodSlot", true);
  if (!previous_good) return std::unexpected(std::move(previous_good.error()));
  state.previous_good_slot = *previous_good;
  auto staged = read_slot_field(root, "stagedSlot", true);
  if (!staged) return std::unexpected(std::move(staged.error()));
  state.staged_slot = *staged;

  const json::Value* slots = root.find("slots");
  if (!slots || !slots->is_object()) return fail({"Runtime slot state is missing slots."});
  // A missing member arrives as a null pointer and is read as an empty slot, just like a JSON
  // null.
  auto a = parse_stored_runtime_identity(slots->as_object().find("a"), Slot::A);
  if (!a) return std::unexpected(std::move(a.error()));
  state.slot_a = std::move(*a);
  auto b = parse_stored_runtime_identity(slots->as_object().find("b"), Slot::B);
  if (!b) return std::unexpected(std::move(b.error()));
  state.slot_b = std::move(*b);

  // Needs both slots filled in, so it runs last. {"version":1,"activeSlot":"a","slots":{"a":null}}
  // passes every field read and is refused only here.
  if (auto valid = check_runtime_slot_invariants(state); !valid) return std::unexpected(std::move(valid.error()));
  return state;
}

std::string runtime_slot_state_file_text(const RuntimeSlotState& state) {
  json::Object file{{"activeSlot", json::Value(slot_name(state.active_slot))},
                    {"previousGoodSlot", optional_slot_json(state.previous_good_slot)},
                    {"slots", slots_json(state)},
                    {"stagedSlot", optional_slot_json(state.staged_slot)},
                    {"version", json::Value(1)}};
  std::string text = json::to_pretty(json::Value(std::move(file)));
  text += '\n';
  return text;
}

std::expected<void, std::string> store_runtime_slot_state(const std::string& state_directory,
                                                          const RuntimeSlotState& state) {
  // Must stay ahead of the directory creation, so that a refused state leaves no trace on disk.
  if (auto valid = check_runtime_slot_invariants(state); !valid) return std::unexpected(std::move(valid.error()));
  if (auto created = os::create_directory_all(state_directory); !created) {
    return fail({"Failed to create Runtime slot state directory ", state_directory, ": ", created.error().display()});
  }
  return synced_atomic_replace(state_directory, kSlotStateFileName, slot_state_counter,
                               runtime_slot_state_file_text(state));
}

json::Value runtime_identity_json(const std::optional<RuntimeIdentity>& identity) {
  if (!identity) return json::Value(nullptr);
  json::Object object{{"commit", json::Value(identity->commit)}, {"version", json::Value(identity->version)}};
  // The pair is written together or not at all; without it the object holds just commit and
  // version, which loads back as an identity with no pair.
  if (identity->build_number && identity->artifact_digest) {
    object.set("artifactDigest", json::Value(*identity->artifact_digest));
    object.set("buildNumber", json::Value(*identity->build_number));
  }
  return json::Value(std::move(object));
}

// Differs from the file text in having `initialized` in place of `version`. That is a constant
// true, since a caller holding NotInitialized has no state to pass in.
json::Value runtime_slot_state_view(const RuntimeSlotState& state) {
  return json::Value(json::Object{{"activeSlot", json::Value(slot_name(state.active_slot))},
                                  {"initialized", json::Value(true)},
                                  {"previousGoodSlot", optional_slot_json(state.previous_good_slot)},
                                  {"slots", slots_json(state)},
                                  {"stagedSlot", optional_slot_json(state.staged_slot)}});
}

std::expected<std::string, std::string> require_slot_string_param(const json::Object& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v && v->is_string()) {
    std::string_view trimmed = text::trim_white_space(v->as_string());
    // Returns an owned copy, as `trimmed` is only a view. " 1.4.0 " gives "1.4.0", while a
    // missing, null, non-string or blank member falls through to the one message below.
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return fail({key, " must be a non-empty string."});
}

// Trims first, so " b " is slot b. A blank text gets the non-empty message, whereas "c" or "B"
// gets the 'a' or 'b' one.
std::expected<Slot, std::string> parse_slot_param(const json::Object& params) {
  auto text = require_slot_string_param(params, "slot");
  if (!text) return std::unexpected(std::move(text.error()));
  if (auto slot = slot_from_text(*text)) return *slot;
  return fail({"slot", " must be 'a' or 'b'."});
}

std::expected<RuntimeIdentity, std::string> parse_runtime_identity_params(const json::Object& params,
                                                                          bool pair_required) {
  auto build_number = read_build_number(params);
  if (!build_number) return std::unexpected(std::move(build_number.error()));
  auto digest = read_artifact_digest(params);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // Compares presence only, and before version and commit are read: with just buildNumber 12 the
  // caller hears about the missing digest, not about the missing version.
  if (build_number->has_value() != digest->has_value()) {
    return fail({"Runtime artifact identity requires buildNumber and artifactDigest together."});
  }
  // Looking at the build number is enough, because the check above has made sure the digest is
  // present or absent along with it.
  if (pair_required && !build_number->has_value()) {
    return fail({"Staged Runtime candidate requires exact buildNumber and artifactDigest."});
  }
  auto version = require_slot_string_param(params, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto commit = require_slot_string_param(params, "commit");
  if (!commit) return std::unexpected(std::move(commit.error()));
  return RuntimeIdentity{std::move(*version), std::move(*commit), *build_number, std::move(*digest)};
}

std::expected<std::optional<Slot>, std::string> read_slot_field(const json::Object& object, std::string_view key,
                                                                bool optional) {
  const json::Value* v = object.find(key);
  // A missing or null required field drops out of this branch to the shared error at the end, as
  // do a value of another type and a text other than "a" or "b".
  if (!v || v->is_null()) {
    if (optional) return std::nullopt;
  } else if (v->is_string()) {
    if (auto slot = slot_from_text(v->as_string())) return std::optional<Slot>(*slot);
  }
  return fail({"Invalid Runtime slot state field: ", key, "."});
}

// Accepts an identity without the pair, unlike the parameter reader when its pair is required, so
// a slot may hold a build known only by version and commit. The slot is used only in messages;
// those of the member readers do not name it.
std::expected<std::optional<RuntimeIdentity>, std::string> parse_stored_runtime_identity(const json::Value* value,
                                                                                         Slot slot) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) return fail({"Invalid Runtime identity for slot ", slot_name(slot), "."});
  const json::Object& object = value->as_object();
  auto build_number = read_build_number(object);
  if (!build_number) return std::unexpected(std::move(build_number.error()));
  auto digest = read_artifact_digest(object);
  if (!digest) return std::unexpected(std::move(digest.error()));
  if (build_number->has_value() != digest->has_value()) {
    return fail({"Runtime identity for slot ", slot_name(slot), " requires buildNumber and artifactDigest together."});
  }
  auto version = require_slot_string_param(object, "version");
  if (!version) return std::unexpected(std::move(version.error()));
  auto commit = require_slot_string_param(object, "commit");
  if (!commit) return std::unexpected(std::move(commit.error()));
  return RuntimeIdentity{std::move(*version), std::move(*commit), *build_number, std::move(*digest)};
}

}  // namespace veltane::runtime_slots
