// The registry file: a missing file, the per-entry checks in order, and the saved form with its
// temporary names and clean-up.

#include "norvane/veltane_capability_providers/registry_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "expected.hpp"
#include "support/json/writer.hpp"
#include "support/os/clock.hpp"
#include "support/os/durable.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::providers {
namespace {

namespace fs = std::filesystem;
using testing::kWindows;
using testing::os_error_text;

// 64 repeats of one lowercase hex digit satisfy the digest rule. The two digests use different
// letters so that swapped members would show in the saved text.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');
// Where the receipts' packages lie: a path that is absolute on this platform.
const std::string kPkgs = kWindows ? "C:/pkgs/" : "/pkgs/";

// Builds a receipt that passes the entry checks on the current platform when stored under the key
// `id`; tests then change single members. `lastHealthCheck` stays absent, which covers the null
// form.
RegistrationReceipt receipt(const std::string& id) {
  RegistrationReceipt r;
  r.providerId = id;
  r.registeredPackagePath = kPkgs + id;
  r.canonicalPackageRoot = kPkgs + id;
  r.canonicalManifest = kPkgs + id + "/VeltaneCapabilityProvider.json";
  r.canonicalExecutable = kPkgs + id + "/bin/run";
  r.manifestSHA256 = kDigestA;
  r.executableSHA256 = kDigestB;
  r.registeredAt = "2026-01-01T00:00:00Z";
  r.registrationOrigin = "veltane-management";
  r.lastIdentityCheck = "2026-01-02T00:00:00Z";
  r.enabled = true;
  return r;
}

// Joined the same way as in the code under test, so the result matches the path inside messages,
// separator included.
std::string registry_path(const testing::TempTree& t) {
  return os::path::join(t.path("state"), "capability-provider-registry.json");
}

// The state directory is missing as well as the file, so this also shows that an absent parent
// counts as not found.
TEST(ProviderRegistryFile, MissingFileIsTheEmptyRegistryAndCreatesNothing) {
  testing::TempTree t;
  const auto loaded = load_provider_registry(t.path("state"));
  ASSERT_OK(loaded);
  // The value comes from the record's default member initialiser, since nothing was read.
  EXPECT_EQ(loaded->version, 1u);
  EXPECT_TRUE(loaded->providers.empty());
  EXPECT_FALSE(fs::exists(t.path("state")));
}

// Covers the stages ahead of the entry checks: reading, UTF-8, parsing and version.
TEST(ProviderRegistryFile, ReaderAndVersionFailuresNameThePath) {
  testing::TempTree t;
  const std::string path = registry_path(t);
  struct Case {
    std::string text;
    std::string want;
  };
  // The columns count bytes from 1. In `{"version":1.0` the number fills columns 12 to 14 and the
  // error stands at its last character, 14; `-1` fills 12 and 13, hence 13. For `{}` the missing
  // field is known only at the closing brace, column 2. The last case is complete JSON followed by
  // a stray byte, so it is the UTF-8 check that refuses it, ahead of the parser.
  const std::vector<Case> cases = {
      {"{}", "Invalid Capability Provider registry " + path + ": missing field `version` at line 1 column 2"},
      {R"({"version":2,"providers":{}})", "Unsupported Capability Provider registry version in " + path + "."},
      {R"({"version":1.0,"providers":{}})", "Invalid Capability Provider registry " + path +
                                                ": invalid type: floating point `1.0`, expected u64 at line 1 column 14"},
      {R"({"version":-1,"providers":{}})", "Invalid Capability Provider registry " + path +
                                               ": invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {"{\"version\":1,\"providers\":{}}\xff", "Unable to read " + path + ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    t.write("state/capability-provider-registry.json", c.text);
    const auto loaded = load_provider_registry(t.path("state"));
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded.error(), c.want) << c.text;
  }
  // The same path with a good text loads, so the failures above come from the texts and not from
  // the set-up.
  t.write("state/capability-provider-registry.json", R"({"version":1,"providers":{}})");
  EXPECT_OK(load_provider_registry(t.path("state")));

  // A read failure other than a missing file: the registry path is a directory.
  testing::TempTree d;
  // A directory under the registry's name exists, so the load must report it and not fall back to
  // the empty registry.
  d.mkdir("state/capability-provider-registry.json");
  const auto unreadable = load_provider_registry(d.path("state"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), "Unable to read " + registry_path(d) + ": " + os_error_text(21, 5));
}

TEST(ProviderRegistryFile, EntryChecksInOrder) {
  using R = RegistrationReceipt&;
  // `edit` changes a receipt that starts out valid under the key "p"; `want` is the expected
  // message, or "ok" when the entry should pass.
  struct Case {
    const char* name;
    std::string key;
    std::function<void(RegistrationReceipt&)> edit;
    std::string want;
  };
  // Two cases carry a second fault to pin the order: "relative package path" also has a relative
  // executable, and "registeredAt" also has an empty origin, yet only the earlier check is
  // reported. The cases with an uppercase or empty key change providerId too, so key and id agree
  // and only the identifier rule can refuse them. Lengths are tried on both sides of the limits:
  // 512 and 513 characters for the origin, 63 and 65 for a digest.
  const std::vector<Case> cases = {
      {"valid", "p", [](R) {}, "ok"},
      {"any origin text", "p", [](R r) { r.registrationOrigin = std::string(512, 'o'); }, "ok"},
      {"no health check", "p", [](R r) { r.lastHealthCheck.reset(); }, "ok"},
      {"uppercase key", "P", [](R r) { r.providerId = "P"; },
       "registry provider key must start with a lowercase ASCII letter or digit."},
      {"empty key", "", [](R r) { r.providerId = ""; }, "registry provider key must contain 1-128 characters."},
      {"key and id differ", "p", [](R r) { r.providerId = "q"; },
       "Capability Provider registry key p does not match receipt providerId q."},
      {"relative package path", "p", [](R r) { r.registeredPackagePath = "pkgs/p"; r.canonicalExecutable = "x"; },
       "Capability Provider receipt registeredPackagePath must be absolute."},
      {"relative executable", "p", [](R r) { r.canonicalExecutable = "bin/run"; },
       "Capability Provider receipt canonicalExecutable must be absolute."},
      // A path from the root has no drive: absolute on POSIX only.
      {"a path from the root", "p", [](R r) { r.registeredPackagePath = "/pkgs/p"; },
       kWindows ? "Capability Provider receipt registeredPackagePath must be absolute." : "ok"},
      {"Windows forms are absolute", "p",
       [](R r) {
         // One path with a drive and separator and two that begin with two separators. These forms
         // are accepted on POSIX as well, so the case expects "ok" on each platform.
         r.registeredPackagePath = "C:\\pkgs\\p";
         r.canonicalPackageRoot = "\\\\?\\C:\\pkgs\\p";
         r.canonicalManifest = "\\\\server\\share\\m.json";
       },
       "ok"},
      {"uppercase digest", "p", [](R r) { r.manifestSHA256 = std::string(64, 'A'); },
       "manifestSHA256 must be a lowercase 64-character SHA-256 digest."},
      {"63 digits", "p", [](R r) { r.executableSHA256 = std::string(63, 'b'); },
       "executableSHA256 must be a lowercase 64-character SHA-256 digest."},
      {"65 digits", "p", [](R r) { r.executableSHA256 = std::string(65, 'b'); },
       "executableSHA256 must be a lowercase 64-character SHA-256 digest."},
      {"registeredAt", "p", [](R r) { r.registeredAt = " "; r.registrationOrigin = ""; },
       "registeredAt must contain 1-512 non-whitespace characters."},
      {"origin", "p", [](R r) { r.registrationOrigin = std::string(513, 'o'); },
       "registrationOrigin must contain 1-512 non-whitespace characters."},
      {"lastIdentityCheck", "p", [](R r) { r.lastIdentityCheck = ""; },
       "lastIdentityCheck must contain 1-512 non-whitespace characters."},
      {"lastHealthCheck", "p", [](R r) { r.lastHealthCheck = "\t"; },
       "lastHealthCheck must contain 1-512 non-whitespace characters."},
  };
  for (const auto& c : cases) {
    testing::TempTree t;
    RegistryFile registry;
    RegistrationReceipt r = receipt("p");
    // Filled in so that the optional member's check runs too, except in the case that resets it.
    r.lastHealthCheck = "2026-01-03T00:00:00Z";
    c.edit(r);
    // The keys used here, "p", "P" and the empty one, all sort before "z", so this entry is
    // checked first.
    registry.providers[c.key] = r;
    // A later key with its own fault: the first entry's failure is the one reported.
    RegistrationReceipt later = receipt("z");
    later.providerId = "other";
    registry.providers["z"] = later;
    // The text is written directly, which keeps the temporary file and rename of a save out of
    // this test.
    t.write("state/capability-provider-registry.json", provider_registry_text(registry));
    const auto loaded = load_provider_registry(t.path("state"));
    // A passing first entry cannot be seen by itself, because "z" fails in each case. It is shown
    // by the reported failure moving on to "z".
    const std::string want = c.want == "ok" ? "Capability Provider registry key z does not match receipt providerId other."
                                            : c.want;
    ASSERT_FALSE(loaded.has_value()) << c.name;
    EXPECT_EQ(loaded.error(), want) << c.name;
  }
}

// A receipt is read strictly: one member outside the declared fields fails the whole load, not
// just that entry.
TEST(ProviderRegistryFile, UndeclaredMemberInOneReceiptFailsTheLoad) {
  testing::TempTree t;
  RegistryFile registry;
  registry.providers["a"] = receipt("a");
  std::string text = provider_registry_text(registry);
  // The inserted member brings its own comma and lands before `"enabled"`, so the text stays valid
  // JSON and only the unknown name can be at fault.
  text.insert(text.find("\"enabled\""), "\"notes\": 1,\n      ");
  t.write("state/capability-provider-registry.json", text);
  const auto loaded = load_provider_registry(t.path("state"));
  ASSERT_FALSE(loaded.has_value());
  // Only the middle of the message is compared; the path comes before it and the rest of the field
  // list follows.
  EXPECT_NE(loaded.error().find(": unknown field `notes`, expected one of `providerId`,"), std::string::npos)
      << loaded.error();
}

TEST(ProviderRegistryFile, SaveWritesTheExactFormAndLoadsBack) {
  testing::TempTree t;
  RegistryFile registry;
  // Neither `state` nor `nested` exists yet, so the save has to create both levels.
  ASSERT_OK(save_provider_registry(t.path("state/nested"), registry));
  EXPECT_EQ(t.read("state/nested/capability-provider-registry.json"), "{\n  \"version\": 1,\n  \"providers\": {}\n}\n");

  RegistrationReceipt b = receipt("b");
  // Backslashes must be escaped in JSON, so `C:\pkgs\b` is expected in the file as `C:\\pkgs\\b`.
  b.registeredPackagePath = "C:\\pkgs\\b";
  registry.providers["b"] = b;
  // Added after "b" but expected first in the file, because the map orders its keys.
  registry.providers["a"] = receipt("a");
  ASSERT_OK(save_provider_registry(t.path("state"), registry));
  // Spells out the whole of "a" but only the start of "b", and is therefore compared as a prefix.
  // The end of the file has its own check.
  const std::string want =
      "{\n"
      "  \"version\": 1,\n"
      "  \"providers\": {\n"
      "    \"a\": {\n"
      "      \"providerId\": \"a\",\n"
      "      \"registeredPackagePath\": \"" + kPkgs + "a\",\n"
      "      \"canonicalPackageRoot\": \"" + kPkgs + "a\",\n"
      "      \"canonicalManifest\": \"" + kPkgs + "a/VeltaneCapabilityProvider.json\",\n"
      "      \"canonicalExecutable\": \"" + kPkgs + "a/bin/run\",\n"
      "      \"manifestSHA256\": \"" + kDigestA + "\",\n"
      "      \"executableSHA256\": \"" + kDigestB + "\",\n"
      "      \"registeredAt\": \"2026-01-01T00:00:00Z\",\n"
      "      \"registrationOrigin\": \"veltane-management\",\n"
      "      \"lastIdentityCheck\": \"2026-01-02T00:00:00Z\",\n"
      "      \"lastHealthCheck\": null,\n"
      "      \"enabled\": true\n"
      "    },\n"
      "    \"b\": {\n"
      "      \"providerId\": \"b\",\n"
      "      \"registeredPackagePath\": \"C:\\\\pkgs\\\\b\",\n";
  const std::string saved = t.read("state/capability-provider-registry.json");
  EXPECT_EQ(saved.substr(0, want.size()), want);
  // The last four bytes are the brace closing `providers`, a line feed, the outer brace and the
  // final line feed.
  EXPECT_EQ(saved.substr(saved.size() - 4), "}\n}\n");

  const auto loaded = load_provider_registry(t.path("state"));
  ASSERT_OK(loaded);
  // Compared as text because the records define no equality operator.
  EXPECT_EQ(provider_registry_text(*loaded), saved);
  // No temporary file stays behind.
  std::vector<std::string> names;
  // The listing includes names that begin with a dot, so a leftover temporary file would raise the
  // count.
  for (const auto& e : fs::directory_iterator(t.path("state"))) names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u);  // the registry and the nested directory
}

// A repeated key is not an error on load: the last occurrence replaces the earlier one.
TEST(ProviderRegistryFile, SameKeyTwiceKeepsTheLaterReceipt) {
  testing::TempTree t;
  RegistrationReceipt first = receipt("p");
  RegistrationReceipt later = receipt("p");
  later.enabled = false;
  RegistryFile one;
  one.providers["p"] = first;
  RegistryFile two;
  two.providers["p"] = later;
  const std::string a = provider_registry_text(one);
  const std::string b = provider_registry_text(two);
  // {"version":1,"providers":{"p":{...first...},"p":{...later...}}}
  const std::string first_entry = a.substr(a.find("\"p\""), a.rfind("}\n}") - a.find("\"p\""));
  // The cut runs from the first `"p"`, which is the entry's key and not the providerId value after
  // it, up to the brace closing `providers`. That keeps the receipt's own closing brace and some
  // harmless white space.
  const std::string later_entry = b.substr(b.find("\"p\""), b.rfind("}\n}") - b.find("\"p\""));
  // Assembled by hand because a map cannot hold the same key twice, so the serialiser cannot
  // produce this text.
  const std::string text = R"({"version":1,"providers":{)" + first_entry + "," + later_entry + "}}";
  t.write("state/capability-provider-registry.json", text);
  const auto loaded = load_provider_registry(t.path("state"));
  ASSERT_OK(loaded);
  ASSERT_EQ(loaded->providers.size(), 1u);
  // `enabled` is the only member in which the two receipts differ, so false identifies the later
  // one.
  EXPECT_FALSE(loaded->providers.at("p").enabled);
  ASSERT_OK(save_provider_registry(t.path("state"), *loaded));
  // Saving what was loaded writes one entry, byte for byte the text of a registry that held only
  // the later receipt.
  EXPECT_EQ(t.read("state/capability-provider-registry.json"), b);
}

// The temporary name carries the process id and a counter that grows by one per save; an
// existing entry of that name makes the exclusive creation fail, shows the name and is removed
// (a directory cannot be, and stays).
// Names left by a crashed process that had the same id (as process 1 of a container has each
// time) are passed over with the next counter value, a bounded number of times, and never removed.
TEST(ProviderRegistryFile, StaleTemporaryNamesArePassedOverAndKept) {
  testing::TempTree t;
  const std::string name = ".capability-provider-registry.json." + std::to_string(os::current_process_id()) + ".";
  const std::string prefix = os::path::join(t.mkdir("state"), name);
  const int taken = 3 + os::kTemporaryNameAttempts;
  for (int i = 0; i < taken; ++i) t.write("state/" + name + std::to_string(i) + ".tmp", "stale " + std::to_string(i));
  // Every name of the first save's bounded tries is taken: it fails naming the last one.
  const auto refused = save_provider_registry(t.path("state"), RegistryFile{});
  ASSERT_FALSE(refused.has_value());
  const std::string head = "Unable to create temporary Provider registry " + prefix;
  ASSERT_EQ(refused.error().rfind(head, 0), 0u) << refused.error();
  EXPECT_EQ(std::stoul(refused.error().substr(head.size())), static_cast<unsigned long>(os::kTemporaryNameAttempts - 1));
  EXPECT_NE(refused.error().find(".tmp: " + os_error_text(17, 80)), std::string::npos) << refused.error();
  EXPECT_FALSE(fs::exists(t.path("state/capability-provider-registry.json")));

  // The next save goes on from there and finds a free name after three more taken ones.
  ASSERT_TRUE(save_provider_registry(t.path("state"), RegistryFile{}).has_value());
  EXPECT_EQ(t.read("state/capability-provider-registry.json"), provider_registry_text(RegistryFile{}));
  for (int i = 0; i < taken; ++i) {
    EXPECT_EQ(t.read("state/" + name + std::to_string(i) + ".tmp"), "stale " + std::to_string(i)) << i;
  }
  EXPECT_FALSE(fs::exists(prefix + std::to_string(taken) + ".tmp"));

  // A rename that fails (the target is a directory) removes the temporary file and leaves the
  // target as it was.
  testing::TempTree r;
  // The file inside makes the target a non-empty directory, which a rename of a plain file cannot
  // replace, and gives the last check something to find unchanged.
  r.write("state/capability-provider-registry.json/keep", "x");
  const auto saved = save_provider_registry(r.path("state"), RegistryFile{});
  ASSERT_FALSE(saved.has_value());
  // Only the start is compared, since the system's error text that follows differs between
  // platforms.
  EXPECT_EQ(saved.error().rfind("Unable to atomically replace " + registry_path(r) + ": ", 0), 0u) << saved.error();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(r.path("state"))) names.push_back(e.path().filename().string());
  // The exact list proves the clean-up: a remaining temporary file would be a second name.
  EXPECT_EQ(names, std::vector<std::string>{"capability-provider-registry.json"});
  EXPECT_EQ(r.read("state/capability-provider-registry.json/keep"), "x");
}

TEST(ProviderRegistryFile, RenameIsRetriedOnlyForTransientAccessErrors) {
  // What the two callbacks observed: how often the rename was tried, and each requested pause in
  // milliseconds.
  struct Run {
    int attempts = 0;
    std::vector<long long> waits;
  };
  // Simulates a rename that fails `failures` times with `code` and then succeeds. The pauses are
  // recorded instead of slept, so the test takes no real time.
  auto run = [](int failures, int code) {
    Run r;
    const auto result = rename_with_retry(
        [&]() -> std::expected<void, os::Error> {
          // The count goes up before the comparison: with `failures` 2, calls 1 and 2 fail and
          // call 3 succeeds. The 1000 used below lies far beyond the attempt limit, so that rename
          // never succeeds.
          if (++r.attempts <= failures) return std::unexpected(os::Error::from_code(code));
          return {};
        },
        [&](std::chrono::milliseconds d) { r.waits.push_back(d.count()); });
    // An error code of 0 stands for success in the returned pair.
    return std::make_pair(r, result.has_value() ? 0 : result.error().code);
  };
  // The platform's codes: access denied, then a file held open (a sharing violation on
  // Windows), then a failure that waiting cannot clear.
  const int denied = kWindows ? 5 : EACCES;
  const int held_open = kWindows ? 32 : EPERM;
  const int lasting = kWindows ? 267 : EISDIR;
  const auto [held, held_error] = run(1000, denied);
  EXPECT_EQ(held.attempts, 20);
  // Parentheses matter here: `(19, 25)` is nineteen elements of 25, while braces would make a list
  // of the two numbers. Nineteen waits for twenty attempts shows that none follows the last.
  EXPECT_EQ(held.waits, std::vector<long long>(19, 25));
  EXPECT_EQ(held_error, denied);

  // Success on the third attempt ends the loop at once, leaving one wait after each of the two
  // failures.
  const auto [cleared, cleared_error] = run(2, held_open);
  EXPECT_EQ(cleared.attempts, 3);
  EXPECT_EQ(cleared.waits, std::vector<long long>(2, 25));
  EXPECT_EQ(cleared_error, 0);

  // An error that is not transient is returned from the first attempt, without any wait.
  const auto [other, other_error] = run(1000, lasting);
  EXPECT_EQ(other.attempts, 1);
  EXPECT_TRUE(other.waits.empty());
  EXPECT_EQ(other_error, lasting);
}

TEST(ProviderRegistryFile, StateDirectoryThatCannotBeCreated) {
  testing::TempTree t;
  // A plain file cannot contain a directory, so creating `file/state` fails on each platform,
  // before any temporary file is attempted.
  t.write("file", "");
  const auto saved = save_provider_registry(t.path("file/state"), RegistryFile{});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().rfind("Unable to create Capability Provider state directory " + t.path("file/state") + ": ", 0),
            0u)
      << saved.error();
}

// The helper's receipt has no health check, so the count of 12 shows that the absent member is
// still written.
TEST(ProviderRegistryFile, ReceiptViewHasAllMembers) {
  const json::Value v = registration_receipt_to_json(receipt("a"));
  EXPECT_EQ(v.as_object().size(), 12u);
  // The member is present with a null value; it is not left out of the object.
  EXPECT_TRUE(v.get("lastHealthCheck")->is_null());
  EXPECT_EQ(json::to_compact(*v.get("enabled")), "true");
}

}  // namespace
}  // namespace veltane::providers
