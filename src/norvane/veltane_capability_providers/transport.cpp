/*
 * Runs a provider program once and turns everything that can go wrong into a ProviderError with a
 * code, a message and details. A run goes from spawn options through the shared process runner to
 * a fixed sequence of checks on the outcome, and only output that passes them is parsed and
 * validated. The order of those checks decides which error the caller sees when several things
 * fail together. Process, tree and pipes belong to a single call, and the one object shared
 * between runs is a constant stop flag.
 */
#include "norvane/veltane_capability_providers/transport.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <utility>

#include "norvane/veltane_capability_providers/manifest.hpp"
#include "norvane/veltane_capability_providers/registry_file.hpp"
#include "shared/exit_code.hpp"
#include "shared/process_runner.hpp"
#include "support/json/reader.hpp"
#include "support/os/process.hpp"
#include "support/os/thread.hpp"
#include "support/text/text.hpp"

namespace veltane::providers {

namespace {

constexpr std::string_view kTransportFailed = "capability_provider_transport_failed";
constexpr std::string_view kInvalidResponse = "capability_provider_invalid_response";
constexpr std::string_view kProtocolMismatch = "capability_provider_protocol_mismatch";
constexpr std::string_view kRequestIdMismatch = "capability_provider_request_id_mismatch";
constexpr std::string_view kOutputTooLarge = "capability_provider_output_too_large";

// Four full read chunks of 16384 bytes fill this initial capacity of 65536, which is well below
// the default stdout limit of 1048576.
constexpr std::size_t kInitialOutputCapacity = 65536;
constexpr std::size_t kOutputReadChunk = 16384;
constexpr std::chrono::milliseconds kPollInterval{10};

// The runner's failure texts for a provider run. A failure to end the tree can only come from
// the timeout (a provider run has no stop flag), which it then reports.
constexpr shared::RunnerTexts kTexts{
    .read_failed = "Unable to read Provider output: ",
    .reader_ended = "Capability Provider ",
    .inspect_failed = "Unable to observe Capability Provider process: ",
    .terminate_failed = "Unable to terminate Capability Provider process tree ",
    .writer_start_failed = "Unable to start Provider stdin writer: ",
    .write_failed = "Unable to write Provider stdin: ",
    .writer_ended = "Capability Provider stdin writer panicked.",
};

// Nothing stops a provider run but its timeout: the main thread runs it and reads no request
// meanwhile.
const std::atomic<bool> kNeverStopped{false};

json::Object provider_details(std::string_view provider_id) { return json::Object{{"providerId", provider_id}}; }

// Leaves the details empty, so the provider id is not reported. A transport failure that must name
// the provider calls provider_error directly, as the Inspect case does.
ProviderError transport_failed(std::string message) {
  return provider_error(std::string(kTransportFailed), std::move(message));
}

// The limit's type is already milliseconds, so count() needs no conversion: a limit of 60000 ms is
// reported as timeoutMs 60000. The cast expects a limit that is not negative, since a negative one
// would wrap to a huge number.
ProviderError timeout_error(const ProviderLaunch& launch, const ProviderInvocationLimits& limits) {
  json::Object details = provider_details(launch.provider_id);
  details.set("timeoutMs", static_cast<std::uint64_t>(limits.timeout.count()));
  return provider_error("capability_provider_timeout", "Capability Provider invocation exceeded the Veltane timeout.",
                        std::move(details));
}

}  // namespace

// Stops at the first failed check, so a response with both a wrong protocol and a wrong requestId
// reports only the protocol. The response is only read, which lets the caller move it out
// afterwards.
std::expected<void, ProviderError> validate_provider_response(const json::Value& response, std::string_view protocol,
                                                              std::string_view request_id,
                                                              std::string_view provider_id) {
  if (!response.is_object()) {
    return std::unexpected(provider_error(std::string(kInvalidResponse),
                                          "Capability Provider response must be a JSON object.",
                                          provider_details(provider_id)));
  }
  const json::Value* observed_protocol = response.get("protocol");
  if (!observed_protocol || !observed_protocol->is_string()) {
    json::Object details = provider_details(provider_id);
    details.set("expectedProtocol", protocol);
    return std::unexpected(provider_error(std::string(kProtocolMismatch),
                                          "Capability Provider response is missing protocol.", std::move(details)));
  }
  // The match is exact, with no notion of compatible versions: "test-protocol/v2" is refused where
  // "test-protocol/v1" is expected. This case shares its code with the missing member and is told
  // apart by observedProtocol in the details.
  if (observed_protocol->as_string() != protocol) {
    json::Object details = provider_details(provider_id);
    details.set("expectedProtocol", protocol);
    details.set("observedProtocol", observed_protocol->as_string());
    return std::unexpected(
        provider_error(std::string(kProtocolMismatch),
                       "Capability Provider response protocol does not match the registered manifest.",
                       std::move(details)));
  }
  const json::Value* observed_id = response.get("requestId");
  if (!observed_id || !observed_id->is_string()) {
    json::Object details = provider_details(provider_id);
    details.set("expectedRequestId", request_id);
    return std::unexpected(provider_error(std::string(kRequestIdMismatch),
                                          "Capability Provider response is missing requestId.", std::move(details)));
  }
  // Ties the answer to this invocation, so that a well-formed response to some other request is
  // not accepted.
  if (observed_id->as_string() != request_id) {
    json::Object details = provider_details(provider_id);
    details.set("expectedRequestId", request_id);
    details.set("observedRequestId", observed_id->as_string());
    return std::unexpected(provider_error(std::string(kRequestIdMismatch),
                                          "Capability Provider response requestId does not match the invocation.",
                                          std::move(details)));
  }
  const json::Value* ok = response.get("ok");
  // Only the type is tested. A response with ok set to false passes and is returned like any
  // other, so the caller has to read ok itself; 1 or "true" is refused.
  if (!ok || !ok->is_bool()) {
    return std::unexpected(provider_error(std::string(kInvalidResponse),
                                          "Capability Provider response ok field must be boolean.",
                                          provider_details(provider_id)));
  }
  return {};
}

// The outcome is judged in this order: spawn, timeout, runner failure, stdin write, output size,
// exit code, JSON, response members. A provider that prints a valid answer and then exits with 3
// is therefore reported as capability_provider_process_failed, and its answer is dropped.
std::expected<json::Value, ProviderError> run_provider_process(const ProviderLaunch& launch,
                                                               std::string_view request_id, std::string request_line,
                                                               const ProviderInvocationLimits& limits,
                                                               const os::Handle* executable) {
  os::SpawnOptions options;
  options.program = launch.program;
  // Borrowed, not owned: the handle has to stay valid until the spawn below is done.
  options.program_handle = executable;
  options.args = launch.arguments;
  options.cwd = launch.working_directory;
  options.in = os::Stdio::pipe();
  options.out = os::Stdio::pipe();
  options.err = os::Stdio::pipe();
  // A tree of its own, so that the timeout can end whatever the provider started as well; a
  // provider starts with no creation flags.
  options.stoppable_tree = true;
  shared::ProcessTree tree(shared::ProcessTree::Reach::Marked);
  // Has to come before the spawn, because it works on the options the child is started with. The
  // child's id exists only afterwards and is handed over by started().
  tree.prepare(options);
  auto spawned = os::spawn(options);
  if (!spawned) {
    return std::unexpected(provider_error("capability_provider_spawn_failed",
                                          "Unable to start Capability Provider: " + spawned.error().display(),
                                          provider_details(launch.provider_id)));
  }

  tree.started(spawned->child.id());

  shared::ProcessRun run;
  run.stop_requested = &kNeverStopped;
  run.timeout = limits.timeout;
  run.poll_interval = kPollInterval;
  run.output_limit = limits.stdout_bytes;
  run.error_output_limit = limits.stderr_bytes;
  run.initial_output_capacity = kInitialOutputCapacity;
  run.read_chunk = kOutputReadChunk;
  run.stdout_thread = "veltane-provider-stdout";
  run.stderr_thread = "veltane-provider-stderr";
  run.stdin_thread = "veltane-provider-stdin";
  // The line is not needed again here, so a request of up to a megabyte is moved rather than
  // copied.
  run.input = std::move(request_line);
  // The run only points to the tree, which must therefore outlive run_process_tree.
  run.tree = &tree;
  run.texts = kTexts;
  auto ended = shared::run_process_tree(*spawned, run);

  // The provider's tree has been ended on the timeout, and a stream still held open after it
  // is no longer waited for; the writer's outcome and all output are dropped.
  const bool timed_out = ended ? ended->reason == shared::StopReason::TimedOut
                               : ended.error().kind == shared::RunnerFailure::Terminate;
  // Must stay ahead of the other checks. A Terminate failure arrives as an error and would
  // otherwise be reported as a transport failure, and a timed-out run that did return a result
  // would be judged by its partial output.
  if (timed_out) return std::unexpected(timeout_error(launch, limits));
  if (!ended && ended.error().kind == shared::RunnerFailure::Inspect) {
    return std::unexpected(provider_error(std::string(kTransportFailed), std::move(ended.error().text),
                                          provider_details(launch.provider_id)));
  }
  // The runner has ended the provider when a thread could not start; a failed read is its
  // error too.
  if (!ended) return std::unexpected(transport_failed(std::move(ended.error().text)));
  // Comes before the exit code: if the provider exits with 1 and the request could not be written
  // either, the write failure is what is reported.
  if (!ended->input_written) return std::unexpected(transport_failed(std::move(ended->input_written.error())));

  const shared::ProcessRunResult& result = *ended;
  if (result.out.truncated || result.err.truncated) {
    // When both streams were cut, stdout is the one named. Too much stderr fails the run even if
    // stdout holds a complete answer.
    const std::string_view stream = result.out.truncated ? "stdout" : "stderr";
    json::Object details = provider_details(launch.provider_id);
    details.set("stream", stream);
    return std::unexpected(provider_error(std::string(kOutputTooLarge),
                                          "Capability Provider " + std::string(stream) +
                                              " exceeded the Veltane size limit.",
                                          std::move(details)));
  }
  if (result.exit_code != 0) {
    json::Object details = provider_details(launch.provider_id);
    // The size check has passed, so this is the whole of stderr. It is reported only here; a run
    // that exits with 0 has its stderr discarded.
    details.set("stderr", text::decode_lossy(result.err.bytes));
    return std::unexpected(provider_error("capability_provider_process_failed",
                                          "Capability Provider exited unsuccessfully: " +
                                              shared::exit_code_text(result.exit_code) + ".",
                                          std::move(details)));
  }
  // All of stdout goes to the parser as it is, so anything the provider prints besides its
  // response becomes part of what has to parse.
  auto parsed = json::parse(result.out.bytes);
  if (!parsed) {
    return std::unexpected(provider_error(std::string(kInvalidResponse),
                                          "Capability Provider returned invalid JSON: " + parsed.error().text(),
                                          provider_details(launch.provider_id)));
  }
  if (auto valid = validate_provider_response(*parsed, launch.protocol, request_id, launch.provider_id); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return std::move(*parsed);
}

ProviderLaunch provider_launch(const RegistrationReceipt& receipt, const ProviderManifest& manifest) {
  // The values are matched to the members by position. Several neighbours are plain strings, so
  // reordering ProviderLaunch would still compile and silently swap, say, the id and the program.
  return ProviderLaunch{receipt.providerId, receipt.canonicalExecutable, manifest.launchArguments,
                        receipt.canonicalPackageRoot, manifest.protocol};
}

std::expected<json::Value, ProviderError> run_provider_process(const RegistrationReceipt& receipt,
                                                               const ProviderManifest& manifest,
                                                               const os::Handle& executable,
                                                               std::string_view request_id, std::string request_line,
                                                               const ProviderInvocationLimits& limits) {
  // The temporary launch lives until the call returns, so the reference to it holds for the whole
  // run. Taking the executable by reference means the pointer passed on is never null.
  return run_provider_process(provider_launch(receipt, manifest), request_id, std::move(request_line), limits,
                              &executable);
}

}  // namespace veltane::providers
