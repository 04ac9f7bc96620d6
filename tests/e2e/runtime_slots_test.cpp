// The Runtime slot, lifecycle evidence and deployment profile methods as the controlling
// program drives them through norvane.
#include <gtest/gtest.h>

#include <string>

#include "norvane/product.hpp"
#include "program.hpp"
#include "support/json/value.hpp"
#include "temp_tree.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;

// The parentheses matter: they give 64 copies of 'a', the length of a SHA-256 in hex. Braces would
// pick the initializer list and make a two-character string.
const std::string kDigest(64, 'a');

// Keeps the parameters as JSON text, so a test can send arrays, numbers or null as easily as
// objects.
json::Value params(std::string_view text) { return parse_json(text); }

// The result, compact; or "code: message" for an error.
std::string outcome(const json::Value& response) {
  // The error member is tested first. An answer without one must have a result, since that is
  // dereferenced unchecked.
  if (const json::Value* error = response.get("error")) {
    return error->get("code")->as_string() + ": " + error->get("message")->as_string();
  }
  return to_compact(*response.get("result"));
}

// Works on a copy because the response is const, and drops the state so that a step compares only
// the members the method adds itself. Use it only for answers expected to succeed: an error answer
// has no result to dereference.
std::string without_state(const json::Value& response) {
  json::Value result = *response.get("result");
  result.as_object().erase("state");
  return to_compact(result);
}

// The steps build on each other through the one state file, so their order is part of the test.
// Slot a starts active, b replaces it and is committed, then a is staged anew, activated and
// rolled back.
TEST(RuntimeSlots, AFullCycleThroughNorvane) {
  TempTree t;
  const std::string dir = t.path("state dir");
  // The space in the directory name checks that the argument and the file paths made from it are
  // taken whole.
  Norvane n({.args = {"--state-dir", dir}});
  const std::string initial = R"({"slot":"a","version":"1.0.0","commit":"c1"})";
  const std::string candidate =
      R"({"slot":"b","version":"2.0.0","commit":"c2","buildNumber":7,"artifactDigest":")" + kDigest + R"("})";

  // Status answers before initialization with null slots rather than an error, whereas stage, just
  // below, is refused in the same condition.
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.status")),
            R"({"activeSlot":null,"initialized":false,"previousGoodSlot":null,"slots":{"a":null,"b":null},"stagedSlot":null})");
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.stage", params(candidate))),
            "veltane_runtime_slots_failed: Runtime slot state is not initialized. Bootstrap the currently accepted Runtime first.");

  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.initialize", params(initial))),
            R"({"initialized":true,"state":{"activeSlot":"a","initialized":true,"previousGoodSlot":null,)"
            R"("slots":{"a":{"commit":"c1","version":"1.0.0"},"b":null},"stagedSlot":null}})");
  // Kept to show that a second initialize leaves the file byte for byte as it was, besides
  // answering false.
  const std::string after_init = t.read("state dir/runtime-slot-state.json");
  EXPECT_EQ(without_state(n.call("veltane.runtime_slots.initialize", params(initial))), R"({"initialized":false})");
  EXPECT_EQ(t.read("state dir/runtime-slot-state.json"), after_init);

  EXPECT_EQ(without_state(n.call("veltane.runtime_slots.stage", params(candidate))), R"({"slot":"b","staged":true})");
  // Activation takes the same parameters as the stage call. It moves b to active and remembers a
  // as the previous good slot, which is what commit gives up and rollback needs.
  EXPECT_EQ(without_state(n.call("veltane.runtime_slots.activate", params(candidate))),
            R"({"activated":true,"activeSlot":"b","previousGoodSlot":"a"})");
  // The array sent as parameters is ignored. The first commit gives up the previous good slot, so
  // the second has nothing to do and answers false, and the rollback after it finds no slot to
  // return to.
  EXPECT_EQ(without_state(n.call("veltane.runtime_slots.commit", params("[]"))), R"({"committed":true})");
  EXPECT_EQ(without_state(n.call("veltane.runtime_slots.commit")), R"({"committed":false})");
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.rollback")),
            "veltane_runtime_slots_failed: No previous-good Runtime slot is available for rollback.");

  // Back to a, then stage and activate it again to roll back to b.
  const std::string again = R"({"slot":"a","version":"3.0.0","commit":"c3","buildNumber":8,"artifactDigest":")" +
                            std::string(64, 'b') + R"("})";
  // After the commit b is active, so a is the slot that can take a new build. Staging replaces its
  // first record (1.0.0, c1) with 3.0.0, c3.
  EXPECT_EQ(without_state(n.call("veltane.runtime_slots.stage", params(again))), R"({"slot":"a","staged":true})");
  EXPECT_EQ(without_state(n.call("veltane.runtime_slots.activate", params(again))),
            R"({"activated":true,"activeSlot":"a","previousGoodSlot":"b"})");
  // Rollback makes b active again and empties previousGoodSlot, so it cannot be repeated. The
  // failed slot a keeps its record, digest and build number included. The compact text lists
  // members in alphabetical order, which the expected string must follow.
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.rollback")),
            R"({"activeSlot":"b","failedSlot":"a","rolledBack":true,"state":{"activeSlot":"b","initialized":true,)"
            R"("previousGoodSlot":null,"slots":{"a":{"artifactDigest":")" + std::string(64, 'b') +
                R"(","buildNumber":8,"commit":"c3","version":"3.0.0"},"b":{"artifactDigest":")" + kDigest +
                R"(","buildNumber":7,"commit":"c2","version":"2.0.0"}},"stagedSlot":null}})");

  // Clear ignores its parameters and reports whether there was anything to remove, so the second
  // call answers false. Status is then back to the uninitialized form.
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.clear", params(R"({"x":1})"))), R"({"cleared":true})");
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.clear")), R"({"cleared":false})");
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.status"))
                .starts_with(R"({"activeSlot":null,"initialized":false)"),
            true);
  // A clean exit with nothing on stderr shows that the refused calls above were only answered as
  // errors and did not disturb the process.
  EXPECT_EQ(n.wait(), 0);
  EXPECT_EQ(n.stderr_text(), "");
}

TEST(RuntimeSlots, ADamagedFileIsRefusedUntilCleared) {
  TempTree t;
  // The text breaks off after the colon of "slots", its 38th character, which is the column named
  // in the expected parse error. Changing this text means counting again.
  t.write("runtime-slot-state.json", R"({"version":1,"activeSlot":"a","slots":)");
  Norvane n({.args = {"--state-dir", t.root()}});
  // The bad slot is reported although the file is damaged too, so parameters are checked before
  // the state is read.
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.initialize", params(R"({"slot":"c"})"))),
            "veltane_runtime_slots_failed: slot must be 'a' or 'b'.");
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.status")),
            "veltane_runtime_slots_failed: Invalid Runtime slot state " + t.path("runtime-slot-state.json") +
                ": EOF while parsing a value at line 1 column 38");
  // Clear does not need the file to parse, which makes it the way out of a damaged state.
  EXPECT_EQ(outcome(n.call("veltane.runtime_slots.clear")), R"({"cleared":true})");
  EXPECT_EQ(n.wait(), 0);
}

// One request is used for each successful step, so the answers differ only through what is already
// recorded. The order of calls therefore carries the meaning.
TEST(Lifecycle, RecordProofAndClear) {
  TempTree t;
  Norvane n({.args = {"--services-only", "--state-dir", t.root()}});
  const std::string request =
      R"({"endpointOrigin":"https://rt.example:8443","ownerId":"a","oauthClientId":"b","confirmedAt":" 2026-01-01T00:00:00Z "})";
  // No connection has been recorded yet, so the proof has nothing to belong to and is not
  // recorded. The same request is accepted further down, once the connection exists.
  EXPECT_EQ(outcome(n.call("veltane.lifecycle.record_read_only_proof", params(request))), R"({"recorded":false})");
  EXPECT_EQ(outcome(n.call("veltane.lifecycle.record_connection", params(request))), R"({"recorded":true})");
  // Repeating an identical connection is no error, but it answers false because nothing new is
  // recorded.
  EXPECT_EQ(outcome(n.call("veltane.lifecycle.record_connection", params(request))), R"({"recorded":false})");
  EXPECT_EQ(outcome(n.call("veltane.lifecycle.record_read_only_proof", params(request))),
            R"({"accepted":true,"recorded":true})");
  // Both client keys are equal because connection and proof came from the same origin, owner and
  // client. The times have lost the spaces around them in the request. The comparison covers the
  // whole file, so indentation, member order and the final newline are fixed as well.
  EXPECT_EQ(t.read("veltane-lifecycle-evidence.json"),
            "{\n"
            "  \"connectionClientKey\": \"59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138\",\n"
            "  \"connectionConfirmedAt\": \"2026-01-01T00:00:00Z\",\n"
            "  \"endpointOrigin\": \"https://rt.example:8443\",\n"
            "  \"readOnlyProofClientKey\": \"59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138\",\n"
            "  \"readOnlyProofConfirmedAt\": \"2026-01-01T00:00:00Z\",\n"
            "  \"readOnlyTool\": \"read_file\",\n"
            "  \"version\": 1\n"
            "}\n");
  EXPECT_EQ(outcome(n.call("veltane.lifecycle.record_connection", params(R"({"endpointOrigin":"https://h/"})"))),
            "veltane_lifecycle_failed: ownerId must be a non-empty string.");
  EXPECT_EQ(outcome(n.call("veltane.lifecycle.record_connection")),
            "veltane_lifecycle_failed: veltane.lifecycle.record_connection params must be an object.");
  // Clear accepts a bare number as parameters, unlike record_connection, which insists on an
  // object.
  EXPECT_EQ(outcome(n.call("veltane.lifecycle.clear", params("7"))), R"({"cleared":true})");
  EXPECT_EQ(outcome(n.call("veltane.lifecycle.clear")), R"({"cleared":false})");
  EXPECT_EQ(n.wait(), 0);
}

TEST(DeploymentProfile, TheSameObjectWithAndWithoutAStateDirectory) {
  TempTree t;
  Norvane with_state({.args = {"--state-dir", t.root()}});
  Norvane without;
  // The labels are assembled from the product constant, so the expected profile follows a change
  // of the identifier. The ports, paths and names are spelt out and must be changed here by hand.
  const std::string id(kProductBundleIdentifier);
  const std::string profile =
      R"({"model":"ab-runtime-slots","shared":{"appBundleIdentifier":")" + id +
      R"(","cliName":"veltane","configDirectoryName":".veltane","defaultPort":7676,)"
      R"("gatewayBinaryRelativePath":"bin/veltane-gateway","gatewayLaunchAgentLabel":")" + id +
      R"(.server","installedAppName":"Veltane.app","launchAgentLabel":")" + id +
      R"(.server","metricsPort":60123,"operationsDirectoryRelativePath":".local/share/veltane-ops",)"
      R"("productDisplayName":"Veltane","stateDirectoryRelativePath":".local/state/veltane",)"
      R"("tunnelConfigName":"config-veltane.yml","tunnelLabel":")" + id +
      R"(.cloudflare-tunnel","watchdogLabel":")" + id +
      R"(.cloudflare-tunnel-watchdog"},"slotRootRelativePath":".local/share/veltane-runtime-slots",)"
      R"("slotStateRelativePath":".local/state/veltane/runtime-slot-state.json","slots":[)"
      R"({"runtimeDirectoryRelativePath":".local/share/veltane-runtime-slots/a/Runtime","serviceLabel":")" + id +
      R"(.runtime.a","servicePort":17686,"slot":"a"},)"
      R"({"runtimeDirectoryRelativePath":".local/share/veltane-runtime-slots/b/Runtime","serviceLabel":")" + id +
      R"(.runtime.b","servicePort":17687,"slot":"b"}]})";
  EXPECT_EQ(outcome(without.call("veltane.deployment.profile")), profile);
  EXPECT_EQ(outcome(with_state.call("veltane.deployment.profile")), profile);
  // Null, an array and an object naming another model all give the same profile, so the parameters
  // have no influence on the answer.
  for (const char* p : {"null", "[1,2]", R"({"model":"other"})"}) {
    EXPECT_EQ(outcome(without.call("veltane.deployment.profile", params(p))), profile) << p;
    EXPECT_EQ(outcome(with_state.call("veltane.deployment.profile", params(p))), profile) << p;
  }
  EXPECT_EQ(without.wait(), 0);
  EXPECT_EQ(with_state.wait(), 0);
}

// The refusal comes before parameter validation. The slot calls send only a slot, without version
// or commit, and the lifecycle calls send nothing, yet the answer is the missing state directory
// each time.
TEST(RuntimeSlots, EveryMethodNeedsAStateDirectory) {
  Norvane n;
  // A method added to either group has to be added to these lists by hand to be covered.
  const char* slot_methods[] = {"status", "initialize", "stage", "discard_staged", "activate", "commit", "rollback", "clear"};
  for (const char* m : slot_methods) {
    EXPECT_EQ(outcome(n.call(std::string("veltane.runtime_slots.") + m, params(R"({"slot":"a"})"))),
              "runtime_slot_state_not_configured: Veltane Runtime slot authority requires --state-dir.")
        << m;
  }
  for (const char* m : {"record_connection", "record_read_only_proof", "clear"}) {
    EXPECT_EQ(outcome(n.call(std::string("veltane.lifecycle.") + m)),
              "lifecycle_state_not_configured: Veltane lifecycle evidence requires --state-dir.")
        << m;
  }
  EXPECT_EQ(n.wait(), 0);
}

}  // namespace
}  // namespace veltane::e2e
