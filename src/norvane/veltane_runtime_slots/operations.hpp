#pragma once
// The eight Runtime slot methods: they move the two-slot record through its life (initialize,
// stage, discard_staged, activate, commit, rollback), report it (status) and delete it (clear).
// They only record; nothing is started, stopped or copied. Each returns a result or a message.
//
// Messages, besides those of the parameters, the loader and the store (state.hpp):
//   "{method} params must be an object."                                 initialize, stage, discard_staged, activate
//   "Runtime slot state is not initialized. Bootstrap the currently accepted Runtime first."
//   "Runtime slot state is already initialized with a different active identity."   initialize
//   "Cannot stage a Runtime payload into the active slot."                                      stage
//   "Cannot overwrite the inactive slot while a previous-good rollback window is open. Commit or roll back first."
//   "A Runtime candidate is already staged. Discard it explicitly before staging another candidate."
//   "Cannot discard the active Runtime slot as a staged candidate."                             discard_staged
//   "Cannot discard staged Runtime state while a rollback window is open."
//   "Staged Runtime identity does not match the requested discard identity."
//   "Requested Runtime slot is not the currently staged slot."          discard_staged, activate
//   "Requested Runtime slot is already active."                                                 activate
//   "A Runtime rollback window is already open."
//   "Staged Runtime identity does not match the requested activation identity."
//   "No previous-good Runtime slot is available for rollback."                                  rollback
//   "Failed to remove {path}: {error}"                                                          clear
//   "{path} was removed but the removal could not be made durable: {error}"                     clear

#include <expected>
#include <optional>
#include <string>

#include "support/json/value.hpp"

namespace veltane::runtime_slots {

using SlotResult = std::expected<json::Value, std::string>;

SlotResult handle_runtime_slots_initialize(const std::string& state_directory, const std::optional<json::Value>& params);
SlotResult handle_runtime_slots_stage(const std::string& state_directory, const std::optional<json::Value>& params);
SlotResult handle_runtime_slots_discard_staged(const std::string& state_directory,
                                               const std::optional<json::Value>& params);
SlotResult handle_runtime_slots_activate(const std::string& state_directory, const std::optional<json::Value>& params);
SlotResult handle_runtime_slots_commit(const std::string& state_directory);
SlotResult handle_runtime_slots_rollback(const std::string& state_directory);
SlotResult handle_runtime_slots_status(const std::string& state_directory);
// Removes the file without loading it, so a damaged file can be cleared.
SlotResult handle_runtime_slots_clear(const std::string& state_directory);

}  // namespace veltane::runtime_slots
