#pragma once
// The exchange with a Capability Provider program: one request line on its standard input,
// its whole standard output read back as one JSON response object under fixed size and time
// limits, and the error record in which every failure of an invocation is reported.
//
// Codes and messages (details members in brackets):
//   capability_provider_spawn_failed        "Unable to start Capability Provider: {}" [providerId]
//   capability_provider_transport_failed    "Unable to observe Capability Provider process: {}" [providerId]
//                                           "Capability Provider stdin writer panicked." []
//                                           "Unable to write Provider stdin: {}" []
//                                           "Capability Provider {stream} reader panicked." []
//                                           "Unable to read Provider output: {}" []
//                                           "Unable to start {stream} reader: {}" []
//                                           "Unable to start Provider stdin writer: {}" []
//   capability_provider_timeout             "Capability Provider invocation exceeded the Veltane timeout."
//                                           [providerId, timeoutMs]
//   capability_provider_output_too_large    "Capability Provider stdout exceeded the Veltane size limit."
//                                           "Capability Provider stderr exceeded the Veltane size limit."
//                                           [providerId, stream]
//   capability_provider_process_failed      "Capability Provider exited unsuccessfully: exit code: {}."
//                                           [providerId, stderr]
//   capability_provider_invalid_response    "Capability Provider returned invalid JSON: {}" [providerId]
//                                           "Capability Provider response must be a JSON object." [providerId]
//                                           "Capability Provider response ok field must be boolean." [providerId]
//   capability_provider_protocol_mismatch   "Capability Provider response is missing protocol."
//                                           [expectedProtocol, providerId]
//                                           "Capability Provider response protocol does not match the
//                                           registered manifest." [expectedProtocol, observedProtocol, providerId]
//   capability_provider_request_id_mismatch "Capability Provider response is missing requestId."
//                                           [expectedRequestId, providerId]
//                                           "Capability Provider response requestId does not match the
//                                           invocation." [expectedRequestId, observedRequestId, providerId]

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "norvane/veltane_capability_providers/provider_error.hpp"
#include "support/json/value.hpp"

namespace veltane::providers {

struct RegistrationReceipt;
struct ProviderManifest;

struct ProviderInvocationLimits {
  std::size_t request_bytes;  // the encoded request without its line end; the invoke handler tests it
  std::size_t stdout_bytes;
  std::size_t stderr_bytes;
  std::chrono::milliseconds timeout;
};

inline constexpr ProviderInvocationLimits kProviderInvocationLimits{
    .request_bytes = 1048576,
    .stdout_bytes = 1048576,
    .stderr_bytes = 262144,
    .timeout = std::chrono::milliseconds(60000),
};

// What starting one provider run takes: from the receipt (its id, executable and package root)
// and the current manifest (its launch arguments and protocol).
struct ProviderLaunch {
  std::string provider_id;
  std::string program;
  std::vector<std::string> arguments;
  std::string working_directory;
  std::string protocol;
};

ProviderLaunch provider_launch(const RegistrationReceipt& receipt, const ProviderManifest& manifest);

// Runs the provider once with `request_line` (the encoded request and its "\n") and returns the
// accepted response object whole. Blocks for up to the timeout plus the tree's stop and a short
// grace. On timeout the provider's process tree is ended (every process that carries its
// mark, also one in a session of its own), and a stream or standard input still held open
// after that is no longer waited for, so no leftover can keep the caller waiting.
std::expected<json::Value, ProviderError> run_provider_process(const ProviderLaunch& launch,
                                                               std::string_view request_id, std::string request_line,
                                                               const ProviderInvocationLimits& limits);
std::expected<json::Value, ProviderError> run_provider_process(const RegistrationReceipt& receipt,
                                                               const ProviderManifest& manifest,
                                                               std::string_view request_id, std::string request_line,
                                                               const ProviderInvocationLimits& limits);

// The checks of a parsed response, in their order: an object, its protocol, its requestId, a
// boolean ok. A member that is present but not a string counts as missing.
std::expected<void, ProviderError> validate_provider_response(const json::Value& response, std::string_view protocol,
                                                              std::string_view request_id,
                                                              std::string_view provider_id);


}  // namespace veltane::providers
