/*
 * Proves that a built Runtime starts, identifies itself and answers its health endpoint, then
 * stops it and removes its lease. The manifest and program files are checked before a lease
 * exists, and the child is started with its output going to a log in that lease. Two polling loops
 * follow under one deadline: the first waits for the child's receipt, the second uses the
 * receipt's port to ask for health. The probe id, owner token and child process id made or learned
 * along the way tie the answers to this very child. Success is reported only after clean-up has
 * succeeded.
 */
#include "norvane/veltane_candidate_probe/candidate_probe.hpp"

#include "norvane/veltane_candidate_probe/cleanup.hpp"
#include "norvane/veltane_candidate_probe/health.hpp"
#include "norvane/veltane_candidate_probe/lease.hpp"
#include "norvane/veltane_candidate_probe/log_tail.hpp"
#include "norvane/veltane_candidate_probe/params.hpp"
#include "norvane/veltane_candidate_probe/receipt.hpp"
#include "shared/exit_code.hpp"
#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/pipe.hpp"
#include "support/text/text.hpp"

namespace veltane::candidate_probe {

namespace {

using namespace std::chrono_literals;

// A path whose metadata cannot be read counts as not being a regular file, so a missing program
// and a directory in its place get the same answer.
bool is_regular_file(const std::string& path) {
  auto meta = os::metadata(path);
  return meta && meta->is_file;
}

// Accepts a body only if it says ok and names the expected version, commit and process id. The id
// matters because another Runtime of the same build could answer on that port with the same
// version and commit.
bool health_passes(const json::Value& body, const runtime_slots::RuntimeIdentity& expected,
                   std::uint32_t pid) {
  if (!body.is_object()) return false;
  const json::Value* ok = body.get("ok");
  const json::Value* version = body.get("version");
  const json::Value* commit = body.get("commit");
  const json::Value* reported = body.get("pid");
  // Each field is tested for presence, then type, then value, and the short circuit keeps a null
  // pointer from being read. The ok field must be the boolean true; a number 1 fails.
  return ok && ok->is_bool() && ok->as_bool() && version && version->is_string() &&
         version->as_string() == expected.version && commit && commit->is_string() &&
         commit->as_string() == expected.commit && reported && reported->is_uint() && reported->as_uint() == pid;
}

}  // namespace

std::expected<json::Value, std::string> run_candidate_probe(const std::optional<json::Value>& params) {
  auto parsed = parse_probe_params(params);
  if (!parsed) return std::unexpected(parsed.error());
  const ProbeParams& p = *parsed;
  const runtime_slots::RuntimeIdentity& expected = p.identity;

  // Runs before anything is launched or created, so a tree that differs from the requested digest
  // is refused without running its code.
  if (auto verified = runtime_artifact::verify_runtime_artifact_manifest(p.runtime_root, expected); !verified) {
    return std::unexpected(verified.error());
  }
  // The build's own Node program: bin\node.exe on Windows.
  constexpr std::string_view kNodeProgram = os::path::kNative == os::path::Flavor::Windows ? "node.exe" : "node";
  const std::string node = os::path::join(os::path::join(p.runtime_root, "bin"), kNodeProgram);
  const std::string cli = os::path::join(p.runtime_root, "app/dist/cli.js");
  if (!is_regular_file(node) || !is_regular_file(cli)) {
    return std::unexpected("Candidate Runtime is missing node or CLI under " + text::decode_lossy(p.runtime_root) + ".");
  }

  const std::string probe_id = new_probe_id();
  auto lease_path = lease_directory_path(probe_id);
  if (!lease_path) return std::unexpected(lease_path.error());
  const std::string& lease = *lease_path;
  // Made before the directory, so a failure to get a token leaves nothing on disk.
  auto owner_token = new_owner_token();
  if (!owner_token) return std::unexpected(owner_token.error());
  if (auto made = create_probe_directory(lease); !made) return std::unexpected(made.error());
  const std::string log_path = os::path::join(lease, "probe.log");
  auto log = create_probe_log(log_path);
  if (!log) return std::unexpected(log.error());
  // Standard output and standard error each get a handle of their own to the same log, so the
  // failure tail can show both.
  auto log_for_errors = os::duplicate_handle(*log);
  if (!log_for_errors) {
    return std::unexpected("Unable to clone candidate probe log handle: " + log_for_errors.error().display());
  }
  // Longer than the probe's own timeout, so the child's limit does not fall inside the time
  // allowed for the proof. A timeout of 30 gives 60, which the result reports as
  // selfDestructTtlSeconds.
  const std::uint64_t ttl = p.timeout_seconds + kTtlExtraSeconds;

  os::SpawnOptions options;
  options.program = node;
  options.args = {cli, "serve"};
  options.cwd = p.runtime_root;
  options.env = candidate_environment(lease, probe_id, *owner_token, ttl);
  options.in = os::Stdio::null();
  options.out = os::Stdio::from(*log);
  options.err = os::Stdio::from(*log_for_errors);
  auto spawned = os::spawn(options);
  if (!spawned) {
    return std::unexpected("Unable to launch candidate Runtime from " + text::decode_lossy(p.runtime_root) + ": " +
                           spawned.error().display());
  }
  // Takes the child and the lease path together; the returns below, early or late, all happen
  // while the guard is in scope.
  CandidateChildGuard guard(std::move(spawned->child), lease);
  // The child holds its own copies; the probe reads the log by its path.
  *log = os::Handle();
  *log_for_errors = os::Handle();
  os::Child& child = *guard.child();
  const std::uint32_t child_pid = child.id();
  // One deadline covers both loops: with a timeout of 20, a receipt that takes 15 seconds leaves
  // about 5 for health. The monotonic clock keeps changes to the system time from moving it.
  const auto deadline = os::monotonic_now() + std::chrono::seconds(p.timeout_seconds);
  // Reads the log when called, so a message shows what the child had written by the time of the
  // failure, with the owner token hidden.
  auto tail = [&] { return candidate_log_tail(log_path, *owner_token); };

  const std::string receipt_path = os::path::join(lease, "receipt.json");
  for (;;) {
    // Looked for before the child's state, so a child that writes its receipt and exits at once is
    // still judged by the receipt; its exit is then reported by the health loop.
    if (os::metadata(receipt_path)) break;
    auto state = child.try_wait();
    if (!state) return std::unexpected("Unable to inspect candidate probe child: " + state.error().display());
    if (state->has_value()) {
      return std::unexpected("Candidate Runtime exited before producing an ownership receipt (" +
                             shared::exit_code_text(**state) + "). " + tail());
    }
    if (os::monotonic_now() >= deadline) {
      return std::unexpected("Candidate Runtime did not produce an ownership receipt before timeout. " + tail());
    }
    os::sleep_for(50ms);
  }

  auto receipt = read_candidate_receipt(receipt_path);
  if (!receipt) return std::unexpected(receipt.error());
  // The receipt's token is compared with the probe id, not the owner token. Together with the
  // process id it shows that the receipt came from this run's child.
  if (receipt->token != probe_id || receipt->pid != child_pid) return std::unexpected(std::string(kLeaseMismatch));
  // The host is compared as text, so "localhost" is refused even though it usually names the same
  // machine.
  if (receipt->host != "127.0.0.1" || receipt->version != expected.version || receipt->commit != expected.commit) {
    return std::unexpected(std::string("Candidate probe receipt identity is not the expected Runtime."));
  }

  json::Value health;
  for (;;) {
    if (os::monotonic_now() >= deadline) {
      return std::unexpected("Candidate Runtime failed exact health proof before timeout. " + tail());
    }
    auto outcome = candidate_health_get(receipt->port);
    // An error here ends the probe at once, as for a body that is not JSON. An outcome without a
    // value, or a body that does not match, is tried again until the deadline.
    if (!outcome) return std::unexpected(outcome.error());
    if (outcome->has_value() && health_passes(**outcome, expected, child_pid)) {
      health = std::move(**outcome);
      break;
    }
    auto state = child.try_wait();
    if (!state) return std::unexpected("Unable to inspect candidate probe child: " + state.error().display());
    if (state->has_value()) {
      return std::unexpected("Candidate Runtime exited before exact health proof (" + shared::exit_code_text(**state) +
                             "). " + tail());
    }
    os::sleep_for(100ms);
  }

  // Called explicitly rather than left to the guard's destructor, because a failed clean-up must
  // turn the whole probe into a failure. The constant true values under "cleanup" below rest on
  // this check.
  if (auto cleaned = cleanup_candidate_child(guard); !cleaned) return std::unexpected(cleaned.error());

  return json::Value(json::Object{
      {"cleanup", json::Object{{"childStopped", true}, {"leaseDirectoryRemoved", true}, {"selfDestructTtlSeconds", ttl}}},
      {"endpoint", json::Object{{"allocation", "os-ephemeral"}, {"host", receipt->host}, {"port", receipt->port}}},
      {"health", std::move(health)},
      {"identity", runtime_slots::runtime_identity_json(expected)},
      {"leaseId", probe_id},
      {"passed", true},
  });
}

}  // namespace veltane::candidate_probe
