// The Capability Provider namespace as the controlling program sees it: real package
// directories (a manifest and a copy of the test provider of tests/fixtures, started in the
// mode its launch arguments name), registered, viewed, health-checked and invoked through
// norvane.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "program.hpp"
#include "providers_package.hpp"
#include "temp_tree.hpp"
#include "support/json/value.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"

namespace veltane::e2e {
namespace {
using namespace veltane::testing;
using json::Array;
using json::Object;
using json::Value;

constexpr std::string_view kRegistry = "state/capability-provider-registry.json";

// The error object of a failed response.
Value error_of(const Value& response) {
  // The ok member is looked at only when there is an error member, and it must be false: an error
  // beside "ok":true does not pass.
  const Value* error = response.get("error");
  EXPECT_TRUE(error && response.get("ok")->as_bool() == false) << to_compact(response);
  return error ? *error : Value();
}

// For the methods that manage the registry, whose failures share one code, carry no details and
// differ in the message alone. Failures of veltane.providers.invoke have their own codes and
// details, so those tests compare the whole object from error_of.
std::string failure_message(const Value& response) {
  Value error = error_of(response);
  if (!error.is_object()) return "";
  EXPECT_EQ(error.get("code")->as_string(), "veltane_capability_provider_failed") << to_compact(response);
  EXPECT_FALSE(error.get("details"));
  return error.get("message")->as_string();
}

// A well-formed time, so the edited registry still loads, and one that no check made during a test
// can produce.
constexpr std::string_view kLongAgo = "2000-01-01T00:00:00.000Z";

// Sets the stored lastIdentityCheck of a receipt to kLongAgo, so that a later check shows even
// within the same millisecond.
void age_identity_check(const TempTree& tree, std::string_view provider_id) {
  // The file is rewritten whole and in compact form, not in the indented form the program writes,
  // so this does not mix with tests that compare the registry byte for byte.
  Value registry = parse_json(tree.read(kRegistry));
  // The lookups lead into the parsed document itself, so the new time lands in the registry
  // written below. The provider must already have a receipt.
  registry.as_object().find("providers")->as_object().find(provider_id)->as_object().set("lastIdentityCheck",
                                                                                        kLongAgo);
  tree.write(kRegistry, to_compact(registry));
}

// Reads the file and not a view, so it shows what was really saved.
std::string stored_identity_check(const TempTree& tree, std::string_view provider_id) {
  const Value registry = parse_json(tree.read(kRegistry));
  return text(*registry.get("providers")->get(provider_id), "lastIdentityCheck");
}

Value by_id(std::string_view provider_id) { return Value(Object{{"providerId", provider_id}}); }

// Absent params and null params are different cases: the first reach the provider as {}, the
// second are refused. That is why the argument is optional.
Value invocation(std::string_view provider_id, std::string_view request_id, std::string_view method,
                 std::optional<Value> params = std::nullopt) {
  Object members{{"providerId", provider_id}, {"requestId", request_id}, {"method", method}};
  if (params) members.set("params", *params);
  return Value(std::move(members));
}

TEST(Providers, RegisterViewAndInvokeAHealthyProvider) {
  TempTree tree;
  const std::string root = make_package(tree, "pkg");
  Norvane norvane(with_state(tree));

  const Value view = result_of(norvane.call("veltane.providers.register", registration(root)));
  EXPECT_EQ(text(view, "state"), "healthy");
  EXPECT_EQ(text(view, "providerId"), "demo");
  EXPECT_TRUE(view.get("registered")->as_bool());
  EXPECT_TRUE(view.get("installed")->as_bool());
  EXPECT_TRUE(view.get("identityValid")->as_bool());
  EXPECT_TRUE(view.get("enabled")->as_bool());
  EXPECT_TRUE(view.get("healthCheckImplemented")->as_bool());
  EXPECT_EQ(text(view, "publisherVerification"), "not_verified");
  EXPECT_EQ(text(*view.get("claims"), "providerId"), "demo");
  const Value& health = *view.get("health");
  EXPECT_EQ(text(health, "status"), "healthy");
  EXPECT_TRUE(health.get("error")->is_null());
  const Value& probe = *health.get("providerResponse")->get("received");
  EXPECT_EQ(to_compact(probe),
            R"({"method":"health.check","params":{},"protocol":"demo-protocol/v1","requestId":"veltane-health-demo"})");
  EXPECT_EQ(text(*health.get("providerResponse"), "cwd"), root);
  const Value& receipt = *view.get("receipt");
  EXPECT_EQ(text(receipt, "registeredPackagePath"), root);
  EXPECT_EQ(text(receipt, "canonicalExecutable"), final_path(executable_of(root)));
  EXPECT_EQ(text(receipt, "registrationOrigin"), "veltane-management");
  // One time for the whole request: the view's, the check's and the receipt's.
  const std::string observed = text(*view.get("identityObservation"), "observedAt");
  EXPECT_EQ(text(health, "checkedAt"), observed);
  EXPECT_EQ(text(receipt, "lastIdentityCheck"), observed);
  EXPECT_EQ(text(receipt, "lastHealthCheck"), observed);
  EXPECT_TRUE(view.get("identityObservation")->get("detail")->is_null());
  EXPECT_EQ(text(*view.get("identityObservation"), "executableSHA256"), text(receipt, "executableSHA256"));

  // Blanks around the providerId are trimmed.
  const Value got = result_of(norvane.call("veltane.providers.get", by_id(" demo\t")));
  EXPECT_EQ(text(got, "providerId"), "demo");
  EXPECT_EQ(text(got, "state"), "healthy");

  const Value list = result_of(norvane.call("veltane.providers.list", Value(Object{{"ignored", 1}})));
  EXPECT_EQ(list.get("registryVersion")->as_uint(), 1u);
  ASSERT_EQ(list.get("providers")->as_array().size(), 1u);
  const Value& listed = list.get("providers")->as_array()[0];
  EXPECT_EQ(text(*listed.get("receipt"), "lastHealthCheck"), text(list, "observedAt"));

  // The invocation: requestId trimmed before it is sent, params passed unchanged, the response
  // answered whole; only lastIdentityCheck changes in the registry.
  age_identity_check(tree, "demo");
  const Value response = norvane.call("veltane.providers.invoke",
                                      invocation("demo", "  r-1 ", "files.read", Value(Object{{"path", "a.txt"}})));
  const Value result = result_of(response);
  EXPECT_TRUE(result.get("ok")->as_bool());
  EXPECT_EQ(to_compact(*result.get("received")),
            R"({"method":"files.read","params":{"path":"a.txt"},"protocol":"demo-protocol/v1","requestId":"r-1"})");
  EXPECT_EQ(to_compact(*result.get("args")), R"(["ok"])");
  const Value after = parse_json(tree.read(kRegistry));
  const Value& stored = *after.get("providers")->get("demo");
  EXPECT_EQ(text(stored, "lastHealthCheck"), text(list, "observedAt"));
  EXPECT_NE(text(stored, "lastIdentityCheck"), kLongAgo);
  EXPECT_EQ(text(stored, "registeredAt"), text(receipt, "registeredAt"));

  // Absent params reach the provider as {}.
  const Value bare = result_of(norvane.call("veltane.providers.invoke", invocation("demo", "r-2", "files.list")));
  EXPECT_EQ(to_compact(*bare.get("received")->get("params")), "{}");
}

// Registers one provider for each outcome in a single registry, then checks them all from one list
// answer.
TEST(Providers, HealthStatesOfTheViews) {
  TempTree tree;
  struct Case {
    const char* provider_id;
    std::vector<std::string> args;
    bool health_check;
    bool enabled;
    const char* state;
    const char* error_code;  // nullptr: no error record
  };
  // The ids begin with a to f because the list comes in ascending providerId order and the loop
  // below pairs views[i] with cases[i]. A new case has to keep the table sorted. The disabled
  // provider uses the never-exit mode, so a check started by mistake would run into the timeout
  // instead of passing unnoticed.
  const std::vector<Case> cases = {
      {"a-healthy", {"ok"}, true, true, "healthy", nullptr},
      {"b-not-ok", {"not-ok"}, true, true, "unhealthy", nullptr},
      {"c-other-protocol", {"wrong-protocol"}, true, true, "protocol_mismatch", "capability_provider_protocol_mismatch"},
      {"d-exit3", {"exit3"}, true, true, "unhealthy", "capability_provider_process_failed"},
      {"e-no-health-check", {"ok"}, false, true, "registered", nullptr},
      {"f-disabled", {"never-exit"}, true, false, "disabled", nullptr},
  };
  Norvane norvane(with_state(tree));
  for (const auto& c : cases) {
    const std::string root = make_package(tree, c.provider_id, {c.provider_id, c.args,
                                                                c.health_check ? std::optional<std::string>("health")
                                                                               : std::nullopt});
    // result_of also shows that a failing health check does not prevent registration.
    result_of(norvane.call("veltane.providers.register", registration(root, Value(c.enabled))));
  }
  const Value list = result_of(norvane.call("veltane.providers.list"));
  const Array& views = list.get("providers")->as_array();
  // Fatal, because the loop and the later views[3] index the list by the table's size.
  ASSERT_EQ(views.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.provider_id);
    const Value& view = views[i];
    EXPECT_EQ(text(view, "providerId"), c.provider_id);  // ascending providerId
    EXPECT_EQ(text(view, "state"), c.state);
    EXPECT_EQ(view.get("healthCheckImplemented")->as_bool(), c.health_check);
    const Value& health = *view.get("health");
    const Value& receipt = *view.get("receipt");
    // Without a health check method, or while disabled, a provider has no health record at all,
    // and its receipt has no check time.
    if (!c.health_check || !c.enabled) {
      EXPECT_TRUE(health.is_null());
      EXPECT_TRUE(receipt.get("lastHealthCheck")->is_null());  // no provider process was started
      continue;
    }
    // Once a check has run, the state of the view is the status of that check, under the same
    // word.
    EXPECT_EQ(text(health, "status"), c.state);
    EXPECT_EQ(text(receipt, "lastHealthCheck"), text(list, "observedAt"));
    // A check can fail in two ways. If the provider gave no usable answer there is an error record
    // and no response, as with d-exit3. If it answered with ok false, as b-not-ok does, the
    // response is kept and the error is null, although the state is "unhealthy" in both cases.
    if (c.error_code) {
      EXPECT_TRUE(health.get("providerResponse")->is_null());
      EXPECT_EQ(text(*health.get("error"), "code"), c.error_code);
      EXPECT_EQ(text(*health.get("error")->get("details"), "providerId"), c.provider_id);
    } else {
      EXPECT_TRUE(health.get("error")->is_null());
      EXPECT_EQ(health.get("providerResponse")->get("ok")->as_bool(), std::string_view(c.state) == "healthy");
    }
  }
  // Index 3 is d-exit3, the fourth row of the table.
  const Value& exit3 = *views[3].get("health")->get("error");
  EXPECT_EQ(text(exit3, "message"), "Capability Provider exited unsuccessfully: exit code: 3.");
  // The last three bytes are U+FFFD in UTF-8, the character that takes the place of bytes that
  // cannot be decoded. Output of that kind does not keep the error from being reported.
  EXPECT_EQ(text(*exit3.get("details"), "stderr"), "provider failed \xEF\xBF\xBD");
}

// The one test that waits out the production deadline.
TEST(Providers, AHealthCheckThatTimesOutLeavesTheProviderUnhealthy) {
  TempTree tree;
  // The never-exit mode gives the check nothing to read, so only the deadline can end it.
  const std::string root = make_package(tree, "pkg", {"slow", {"never-exit"}, "health"});
  Norvane norvane(with_state(tree));
  // The answer comes after the provider's 60 seconds: wait well beyond them.
  norvane.send_request("r", "veltane.providers.register", registration(root));
  // Sending and reading are separate here so that the read can be given its own limit: five
  // minutes against the 60000 ms that the error details report.
  const Value view = result_of(norvane.read_response(std::chrono::minutes(5)));
  EXPECT_EQ(text(view, "state"), "unhealthy");
  // Fatal, since the next line follows the pointer and a null health would have no members to look
  // at.
  ASSERT_TRUE(view.get("health") && view.get("health")->is_object());
  const Value& health = *view.get("health");
  EXPECT_TRUE(health.get("providerResponse")->is_null());
  EXPECT_EQ(to_compact(*health.get("error")),
            R"({"code":"capability_provider_timeout","details":{"providerId":"slow","timeoutMs":60000},)"
            R"("message":"Capability Provider invocation exceeded the Veltane timeout."})");
  const Value stored = parse_json(tree.read(kRegistry));
  // A check that timed out still counts as made: its time is saved on the receipt, and the
  // registration stands.
  EXPECT_EQ(text(*stored.get("providers")->get("slow"), "lastHealthCheck"), text(health, "checkedAt"));
}

TEST(Providers, ADeletedPackageIsMissingAndStaysRegistered) {
  TempTree tree;
  const std::string root = make_package(tree, "pkg", {"demo", {"ok"}, std::nullopt});
  Norvane norvane(with_state(tree));
  const Value registered = result_of(norvane.call("veltane.providers.register", registration(root)));
  std::filesystem::remove_all(root);
  age_identity_check(tree, "demo");

  const Value view = result_of(norvane.call("veltane.providers.get", by_id("demo")));
  EXPECT_EQ(text(view, "state"), "missing");
  EXPECT_FALSE(view.get("installed")->as_bool());
  EXPECT_FALSE(view.get("identityValid")->as_bool());
  EXPECT_TRUE(view.get("claims")->is_null());
  EXPECT_TRUE(view.get("health")->is_null());
  const Value& observation = *view.get("identityObservation");
  for (const char* key : {"canonicalPackageRoot", "canonicalExecutable", "manifestSHA256", "executableSHA256"}) {
    EXPECT_TRUE(observation.get(key)->is_null()) << key;
  }
  EXPECT_EQ(text(observation, "detail"), "Registered package locator is missing: " + root);
  EXPECT_EQ(stored_identity_check(tree, "demo"), text(observation, "observedAt"));

  // Tested before the enabled flag: a disabled, deleted provider is reported missing.
  result_of(norvane.call("veltane.providers.set_enabled", Value(Object{{"providerId", "demo"}, {"enabled", false}})));
  age_identity_check(tree, "demo");
  const Value response = norvane.call("veltane.providers.invoke", invocation("demo", "r", "m"));
  EXPECT_EQ(error_of(response), Value(Object{{"code", "capability_provider_missing"},
                                             {"details", Value(Object{{"providerId", "demo"}, {"state", "missing"}})},
                                             {"message", "Registered package locator is missing: " + root}}));
  EXPECT_NE(stored_identity_check(tree, "demo"), kLongAgo);
  (void)registered;
}

TEST(Providers, AnEditedExecutableChangesTheIdentity) {
  TempTree tree;
  const std::string root = make_package(tree, "pkg", {"demo", {"ok"}, std::nullopt});
  Norvane norvane(with_state(tree));
  const Value registered = result_of(norvane.call("veltane.providers.register", registration(root)));
  EXPECT_EQ(text(registered, "state"), "registered");
  EXPECT_FALSE(registered.get("healthCheckImplemented")->as_bool());
  std::ofstream(executable_of(root), std::ios::binary | std::ios::app) << "edited";

  const Value view = result_of(norvane.call("veltane.providers.get", by_id("demo")));
  EXPECT_EQ(text(view, "state"), "identity_changed");
  EXPECT_TRUE(view.get("installed")->as_bool());
  EXPECT_FALSE(view.get("identityValid")->as_bool());
  EXPECT_TRUE(view.get("claims")->is_null());
  EXPECT_TRUE(view.get("health")->is_null());
  const Value& observation = *view.get("identityObservation");
  const Value& receipt = *view.get("receipt");
  EXPECT_EQ(text(observation, "canonicalPackageRoot"), final_path(root));
  EXPECT_EQ(text(observation, "canonicalExecutable"), final_path(executable_of(root)));
  EXPECT_EQ(text(observation, "manifestSHA256"), text(receipt, "manifestSHA256"));
  EXPECT_EQ(text(observation, "executableSHA256").size(), 64u);
  EXPECT_NE(text(observation, "executableSHA256"), text(receipt, "executableSHA256"));
  EXPECT_EQ(text(observation, "detail"), "Provider executable content changed after registration.");

  const Value response = norvane.call("veltane.providers.invoke", invocation("demo", "r", "m"));
  EXPECT_EQ(to_compact(error_of(response)),
            R"({"code":"capability_provider_identity_changed","details":{"providerId":"demo","state":"identity_changed"},)"
            R"("message":"Provider executable content changed after registration."})");

  // Reconciliation takes the new identity and keeps enabled.
  result_of(norvane.call("veltane.providers.set_enabled", Value(Object{{"providerId", "demo"}, {"enabled", false}})));
  const Value reconciled = result_of(norvane.call(
      "veltane.providers.reconcile",
      Value(Object{{"providerId", "demo"}, {"packageRoot", root}, {"registrationOrigin", " provider-installer "}})));
  EXPECT_EQ(text(reconciled, "state"), "disabled");
  EXPECT_FALSE(reconciled.get("enabled")->as_bool());
  EXPECT_EQ(text(*reconciled.get("receipt"), "registrationOrigin"), "provider-installer");
  EXPECT_EQ(text(*reconciled.get("receipt"), "executableSHA256"), text(observation, "executableSHA256"));
  const Value refused = norvane.call("veltane.providers.invoke", invocation("demo", "r", "m"));
  EXPECT_EQ(to_compact(error_of(refused)),
            R"({"code":"capability_provider_disabled","details":{"providerId":"demo","state":"disabled"},)"
            R"("message":"Capability Provider demo is disabled for Agent routing."})");
}

TEST(Providers, RefusedChangesLeaveTheRegistryByteForByte) {
  TempTree tree;
  const std::string root = make_package(tree, "pkg", {"demo", {"ok"}, std::nullopt});
  const std::string other = make_package(tree, "other", {"other", {"ok"}, std::nullopt});
  Norvane norvane(with_state(tree));
  result_of(norvane.call("veltane.providers.register", registration(root)));
  const std::string before = tree.read(kRegistry);

  struct Case {
    const char* rule;
    const char* method;
    Value params;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"register twice", "veltane.providers.register", registration(root),
       "Capability Provider demo is already registered; use explicit reconciliation for a new package identity."},
      {"reconcile with another providerId, before the registry is read", "veltane.providers.reconcile",
       Value(Object{{"providerId", "demo"}, {"packageRoot", other}, {"registrationOrigin", "veltane-management"}}),
       "Capability Provider reconciliation expected providerId demo, but manifest declares other."},
      {"reconcile of a providerId without receipt", "veltane.providers.reconcile",
       Value(Object{{"providerId", "other"}, {"packageRoot", other}, {"registrationOrigin", "veltane-management"}}),
       "Capability Provider other is not registered."},
      {"set_enabled without enabled", "veltane.providers.set_enabled", by_id("demo"), "enabled is required."},
      {"set_enabled with null", "veltane.providers.set_enabled",
       Value(Object{{"providerId", "demo"}, {"enabled", nullptr}}), "enabled must be a boolean."},
      {"set_enabled of a providerId without receipt", "veltane.providers.set_enabled",
       Value(Object{{"providerId", "nobody"}, {"enabled", true}}), "Capability Provider nobody is not registered."},
      {"register with enabled null", "veltane.providers.register", registration(other, Value(nullptr)),
       "enabled must be a boolean."},
      {"a relative packageRoot", "veltane.providers.register", registration("pkg"),
       "packageRoot must be an absolute path."},
      {"a packageRoot of blanks", "veltane.providers.register", registration("  "),
       "packageRoot must be a non-empty absolute path."},
      {"a .. component", "veltane.providers.register",
       registration(os::path::join(os::path::join(tree.path("x"), ".."), "pkg")),
       "packageRoot must not contain . or .. path components."},
      {"registrationOrigin is case-sensitive", "veltane.providers.register",
       Value(Object{{"packageRoot", other}, {"registrationOrigin", "Provider-Installer"}}),
       "registrationOrigin must be veltane-management or provider-installer."},
      {"get without params", "veltane.providers.get", Value(), "veltane.providers.get params must be an object."},
      {"get with an array", "veltane.providers.get", Value(Array{}), "veltane.providers.get params must be an object."},
      {"an unknown key", "veltane.providers.get", Value(Object{{"providerId", "demo"}, {"extra", 1}}),
       "Unknown Capability Provider parameter: extra."},
      {"the first unknown key in byte order", "veltane.providers.unregister",
       Value(Object{{"b", 1}, {"a", 1}}), "Unknown Capability Provider parameter: a."},
      {"an invalid providerId", "veltane.providers.get", by_id("Demo"),
       "providerId must start with a lowercase ASCII letter or digit."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    const Value response = c.params.is_null() && std::string_view(c.method) == "veltane.providers.get"
                               ? norvane.call(c.method)
                               : norvane.call(c.method, c.params);
    EXPECT_EQ(failure_message(response), c.message);
    EXPECT_EQ(tree.read(kRegistry), before);
  }
}

TEST(Providers, UnregisterLeavesThePackageInPlace) {
  TempTree tree;
  const std::string root = make_package(tree, "pkg", {"demo", {"ok"}, std::nullopt});
  Norvane norvane(with_state(tree));

  // No registry file yet: an unknown providerId is answered and nothing is written.
  EXPECT_EQ(to_compact(result_of(norvane.call("veltane.providers.unregister", by_id("demo")))),
            R"({"providerId":"demo","providerPackageRemoved":false,"unregistered":false})");
  const Value unknown = result_of(norvane.call("veltane.providers.get", by_id("demo")));
  EXPECT_EQ(text(unknown, "state"), "unregistered");
  EXPECT_FALSE(unknown.get("registered")->as_bool());
  EXPECT_TRUE(unknown.get("installed")->is_null());
  EXPECT_TRUE(unknown.get("enabled")->is_null());
  EXPECT_EQ(to_compact(result_of(norvane.call("veltane.providers.list"))).find(R"("providers":[])") != std::string::npos,
            true);
  EXPECT_FALSE(tree.exists(kRegistry));

  result_of(norvane.call("veltane.providers.register", registration(root, Value(false))));
  EXPECT_EQ(to_compact(result_of(norvane.call("veltane.providers.unregister", by_id("demo")))),
            R"({"providerId":"demo","providerPackageRemoved":false,"unregistered":true})");
  EXPECT_TRUE(tree.exists("pkg/" + kEntrypoint));
  const std::string emptied = tree.read(kRegistry);
  EXPECT_EQ(emptied, "{\n  \"version\": 1,\n  \"providers\": {}\n}\n");
  EXPECT_EQ(text(result_of(norvane.call("veltane.providers.get", by_id("demo"))), "state"), "unregistered");
  result_of(norvane.call("veltane.providers.unregister", by_id("demo")));
  EXPECT_EQ(tree.read(kRegistry), emptied);
}

TEST(Providers, InvocationErrorsKeepTheirCodeMessageAndDetails) {
  TempTree tree;
  const std::string root = make_package(tree, "pkg", {"demo", {"quiet"}, std::nullopt});
  const std::string liar = make_package(tree, "liar", {"liar", {"wrong-request-id"}, std::nullopt});
  Norvane norvane(with_state(tree));

  // Before any registration: not registered, and no registry file is written.
  EXPECT_EQ(to_compact(error_of(norvane.call("veltane.providers.invoke", invocation("demo", "r", "m")))),
            R"({"code":"capability_provider_not_registered","details":{"providerId":"demo"},)"
            R"("message":"Capability Provider demo is not registered."})");
  EXPECT_FALSE(tree.exists(kRegistry));

  result_of(norvane.call("veltane.providers.register", registration(root)));
  result_of(norvane.call("veltane.providers.register", registration(liar)));
  const std::string ok_id(200, 'i');
  struct Case {
    const char* rule;
    std::optional<Value> params;
    const char* message;
  };
  const std::vector<Case> invalid = {
      {"no params", std::nullopt, "veltane.providers.invoke params must be an object."},
      {"an unknown member before any value", Value(Object{{"timeout", 5}}),
       "Unknown Capability Provider parameter: timeout."},
      {"a missing providerId", Value(Object{{"requestId", "r"}}), "providerId must be a non-empty string."},
      {"a requestId of 201 bytes", invocation("demo", ok_id + "i", "m"), "requestId must be at most 200 bytes."},
      {"a method of blanks", invocation("demo", "r", "   "), "method must be a non-empty string."},
      {"a method of 257 bytes", invocation("demo", "r", std::string(257, 'm')), "method must be at most 256 bytes."},
      {"a method with a tab", invocation("demo", "r", "a\tb"), "Provider method must not contain control characters."},
      {"a method with U+0085", invocation("demo", "r", "a\xC2\x85" "b"),
       "Provider method must not contain control characters."},
      {"params null", invocation("demo", "r", "m", Value(nullptr)), "Provider params must be an object."},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.rule);
    const Value response = c.params ? norvane.call("veltane.providers.invoke", *c.params)
                                    : norvane.call("veltane.providers.invoke");
    EXPECT_EQ(to_compact(error_of(response)), std::string(R"({"code":"capability_provider_invalid_request","details":{},"message":")") +
                                                  c.message + "\"}");
  }

  // 200 bytes after trimming pass and are echoed.
  const Value echoed = result_of(norvane.call("veltane.providers.invoke", invocation("demo", " " + ok_id + " ", "m")));
  EXPECT_EQ(text(echoed, "requestId"), ok_id);

  // The transport's failures come through with their details.
  EXPECT_EQ(to_compact(error_of(norvane.call("veltane.providers.invoke", invocation("liar", "r-9", "m")))),
            R"({"code":"capability_provider_request_id_mismatch","details":{"expectedRequestId":"r-9",)"
            R"("observedRequestId":"someone-else","providerId":"liar"},)"
            R"("message":"Capability Provider response requestId does not match the invocation."})");

  // The request size limit counts the encoded request without its line end.
  const std::string shell = to_compact(Value(Object{{"method", "m"},
                                                    {"params", Value(Object{{"blob", ""}})},
                                                    {"protocol", kProtocol},
                                                    {"requestId", "r"}}));
  const std::string exact(1048576 - shell.size(), 'x');
  const Value sent = norvane.call("veltane.providers.invoke", invocation("demo", "r", "m", Value(Object{{"blob", exact}})));
  EXPECT_TRUE(result_of(sent).get("ok")->as_bool());
  const Value too_large =
      norvane.call("veltane.providers.invoke", invocation("demo", "r", "m", Value(Object{{"blob", exact + "x"}})));
  EXPECT_EQ(to_compact(error_of(too_large)),
            R"({"code":"capability_provider_request_too_large","details":{"maxBytes":1048576},)"
            R"("message":"Provider request exceeds the Veltane size limit."})");

  // A registry that does not load fails every invocation and is never repaired.
  tree.write(kRegistry, "{}");
  const Value broken = norvane.call("veltane.providers.invoke", invocation("demo", "r", "m"));
  const Value error = error_of(broken);
  EXPECT_EQ(text(error, "code"), "capability_provider_registry_failed");
  const std::string registry_path = os::path::join(tree.path("state"), "capability-provider-registry.json");
  EXPECT_EQ(text(error, "message").rfind("Invalid Capability Provider registry " + registry_path + ": ", 0), 0u)
      << text(error, "message");
  EXPECT_EQ(tree.read(kRegistry), "{}");
}

// The params hold just a providerId, which is not enough for an invocation. The same answer for
// all three methods shows that the missing state directory is reported before the params are
// checked. This error has no details member.
TEST(Providers, WithoutAStateDirectoryTheNamespaceIsNotConfigured) {
  Norvane norvane;
  for (const char* method : {"veltane.providers.list", "veltane.providers.get", "veltane.providers.invoke"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(to_compact(error_of(norvane.call(method, by_id("demo")))),
              R"({"code":"capability_provider_state_not_configured",)"
              R"("message":"Veltane Capability Provider registry requires --state-dir."})");
  }
}

}  // namespace
}  // namespace veltane::e2e
