// The manifest's validation rules, in their order, its reader's messages and the claims view.

#include "norvane/veltane_capability_providers/manifest.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/json/writer.hpp"
#include "expected.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::providers {
namespace {

// Baseline that passes validation, so each test changes only what it is about. It holds one
// capability with one category because an empty list of either is rejected. Launch arguments,
// health check, host requirements and bundled skills stay unset, which is also valid. A new rule
// that this manifest breaks would make the rows expecting "ok" fail, along with rows whose own
// rule comes later.
ProviderManifest valid_manifest() {
  ProviderManifest m;
  m.schema = "veltane-capability-provider/v1";
  m.providerId = "org.example.demo";
  m.displayName = "Demo";
  m.publisherDisplayName = "Example";
  m.version = "1.0.0";
  m.protocol = "demo-1";
  m.entrypoint = "bin/demo";
  m.capabilities = {{"demo.search", "Search", {"search"}}};
  return m;
}

// Applies one edit to the baseline and reduces the validation result to a string, with "ok"
// standing for success, so that accepted and rejected manifests fit the same table column.
std::string validation_of(const std::function<void(ProviderManifest&)>& edit) {
  // Built anew on each call, so an edit in one row cannot leak into the next.
  ProviderManifest m = valid_manifest();
  edit(m);
  const auto r = validate_provider_manifest(m);
  return r ? "ok" : r.error();
}

// Validation reports only the first rule that fails, so a row pins both the wording of a message
// and, where the manifest breaks two rules, which is checked first. With schema and providerId
// both empty, for example, the schema message is expected.
TEST(ProviderManifestValidation, RulesInOrder) {
  using M = ProviderManifest&;
  // Length comes before the character rules: 65 * 2 = 130 bytes of 0xC3 give this message,
  // although those bytes are also outside the permitted set.
  const std::string id_len = "providerId must contain 1-128 characters.";
  // The first character has its own message, checked before the general character rule. A leading
  // hyphen therefore fails here, although a hyphen is accepted later in the identifier.
  const std::string id_start = "providerId must start with a lowercase ASCII letter or digit.";
  const std::string id_chars = "providerId may contain only lowercase ASCII letters, digits, '.', '_' or '-'.";
  // The limit counts bytes including surrounding spaces: 512 letters pass, and the same 512 plus
  // one space fail. White space outside ASCII does not count as content either, so U+3000 followed
  // by U+00A0 is rejected as blank.
  const std::string display = "displayName must contain 1-512 non-whitespace characters.";
  // Expected for a drive letter with colon and separator, and for two leading separators. These
  // are the forms is_absolute_provider_path describes, with either slash direction.
  const std::string relative = "Capability Provider entrypoint must be relative to packageRoot.";
  // Covers paths that are not absolute in that sense but still do not start with a plain name: a
  // single leading separator, a drive without a separator such as C:demo, and a leading "."
  // component. A ".." is rejected in the middle as well, while an inner "." as in bin/./demo is
  // accepted.
  const std::string escape = "Capability Provider entrypoint must not escape packageRoot.";
  // One message serves both the size and the NUL rule. Blank and empty arguments are accepted,
  // unlike display texts. The NUL row passes an explicit length of 3, since a plain literal would
  // end at the NUL and leave just "a".
  const std::string args_value =
      "Capability Provider launchArguments values must be at most 512 bytes and contain no NUL.";
  // The display text rule runs first, so a method holding only a tab gets the non-whitespace
  // message and not this one. With 257 bytes it passes the 512 limit of that rule and fails the
  // tighter 256 here. Control characters include the C1 range: the bytes C2 85 encode U+0085.
  const std::string method =
      "Capability Provider healthCheck.method must be at most 256 characters and contain no control characters.";
  struct Case {
    const char* name;
    // Takes the manifest by reference and changes it in place; the row named "valid" leaves it
    // alone to prove the baseline itself passes.
    std::function<void(ProviderManifest&)> edit;
    std::string want;
  };
  // Rows follow the order of the rules: schema, provider identifier, display texts, entrypoint,
  // launch arguments, health check, capabilities, host requirements, bundled skills. The schema is
  // compared exactly, so a different case or a trailing space is refused and the value is echoed
  // unchanged in the message.
  const std::vector<Case> cases = {
      {"valid", [](M) {}, "ok"},
      {"schema case", [](M m) { m.schema = "Veltane-capability-provider/v1"; },
       "Unsupported Capability Provider manifest schema: Veltane-capability-provider/v1."},
      {"schema trailing space", [](M m) { m.schema += " "; },
       "Unsupported Capability Provider manifest schema: veltane-capability-provider/v1 ."},
      {"schema before id", [](M m) { m.schema = ""; m.providerId = ""; },
       "Unsupported Capability Provider manifest schema: ."},
      {"id 128 bytes", [](M m) { m.providerId = std::string(128, 'a'); }, "ok"},
      {"id 129 bytes", [](M m) { m.providerId = std::string(129, 'a'); }, id_len},
      {"id empty", [](M m) { m.providerId = ""; }, id_len},
      {"id digit first, runs and trailing", [](M m) { m.providerId = "9a..b__c--"; }, "ok"},
      {"id uppercase first", [](M m) { m.providerId = "Org.demo"; }, id_start},
      {"id leading hyphen", [](M m) { m.providerId = "-org"; }, id_start},
      {"id slash", [](M m) { m.providerId = "org/demo"; }, id_chars},
      {"id space", [](M m) { m.providerId = "org demo"; }, id_chars},
      {"id non-ASCII", [](M m) { m.providerId = "org\xc3\xa9"; }, id_chars},
      {"id non-ASCII first", [](M m) { m.providerId = "\xc3\xa9org"; }, id_start},
      {"id non-ASCII over 128 bytes", [](M m) { m.providerId = std::string(65 * 2, '\xc3'); }, id_len},
      {"display 512 bytes", [](M m) { m.displayName = std::string(512, 'd'); }, "ok"},
      {"display 513 bytes ending in a space", [](M m) { m.displayName = std::string(512, 'd') + " "; }, display},
      {"display 600 bytes in 200 characters",
       [](M m) {
         m.displayName.clear();
         // 200 three-byte characters make 600 bytes, which exceeds 512 although the character
         // count is well below it. This row fixes the unit of the limit as bytes.
         for (int i = 0; i < 200; ++i) m.displayName += "\xe2\x82\xac";
       },
       display},
      {"display spaces only", [](M m) { m.displayName = "   "; }, display},
      {"display Unicode white space only", [](M m) { m.displayName = "\xe3\x80\x80\xc2\xa0"; }, display},
      {"display kept with spaces", [](M m) { m.displayName = "  Demo  "; }, "ok"},
      {"publisher", [](M m) { m.publisherDisplayName = ""; },
       "publisherDisplayName must contain 1-512 non-whitespace characters."},
      {"version", [](M m) { m.version = "\t"; }, "version must contain 1-512 non-whitespace characters."},
      {"protocol", [](M m) { m.protocol = ""; }, "protocol must contain 1-512 non-whitespace characters."},
      {"entrypoint empty", [](M m) { m.entrypoint = " "; }, "entrypoint must contain 1-512 non-whitespace characters."},
      {"entrypoint backslash", [](M m) { m.entrypoint = "bin\\demo"; }, "ok"},
      {"entrypoint inner current dir", [](M m) { m.entrypoint = "bin/./demo"; }, "ok"},
      {"entrypoint drive root", [](M m) { m.entrypoint = "C:\\demo"; }, relative},
      {"entrypoint drive root slash", [](M m) { m.entrypoint = "c:/demo"; }, relative},
      {"entrypoint UNC", [](M m) { m.entrypoint = "\\\\server\\share\\demo"; }, relative},
      {"entrypoint two slashes", [](M m) { m.entrypoint = "//server/share/demo"; }, relative},
      {"entrypoint root", [](M m) { m.entrypoint = "/bin/demo"; }, escape},
      {"entrypoint backslash root", [](M m) { m.entrypoint = "\\bin\\demo"; }, escape},
      {"entrypoint drive relative", [](M m) { m.entrypoint = "C:demo"; }, escape},
      {"entrypoint leading current dir", [](M m) { m.entrypoint = "./demo"; }, escape},
      {"entrypoint leading parent", [](M m) { m.entrypoint = "../demo"; }, escape},
      {"entrypoint inner parent", [](M m) { m.entrypoint = "bin/../demo"; }, escape},
      {"16 arguments", [](M m) { m.launchArguments.assign(16, ""); }, "ok"},
      {"17 arguments", [](M m) { m.launchArguments.assign(17, "a"); },
       "Capability Provider launchArguments must contain at most 16 values."},
      {"argument 512 bytes", [](M m) { m.launchArguments = {" ", std::string(512, 'a')}; }, "ok"},
      {"argument 513 bytes", [](M m) { m.launchArguments = {std::string(513, 'a')}; }, args_value},
      {"argument NUL", [](M m) { m.launchArguments = {std::string("a\0b", 3)}; }, args_value},
      {"method 256 bytes", [](M m) { m.healthCheck = ProviderHealthCheckClaim{std::string(256, 'm')}; }, "ok"},
      {"method 257 bytes", [](M m) { m.healthCheck = ProviderHealthCheckClaim{std::string(257, 'm')}; }, method},
      {"method inner tab", [](M m) { m.healthCheck = ProviderHealthCheckClaim{"a\tb"}; }, method},
      {"method C1 control", [](M m) { m.healthCheck = ProviderHealthCheckClaim{"a\xc2\x85"}; }, method},
      {"method tab only", [](M m) { m.healthCheck = ProviderHealthCheckClaim{"\t"}; },
       "healthCheck.method must contain 1-512 non-whitespace characters."},
      {"no capabilities", [](M m) { m.capabilities.clear(); },
       "Capability Provider manifest capabilities must not be empty."},
      {"capability id", [](M m) { m.capabilities[0].id = "A"; },
       "capability.id must start with a lowercase ASCII letter or digit."},
      {"capability display", [](M m) { m.capabilities[0].displayName = ""; },
       "capability.displayName must contain 1-512 non-whitespace characters."},
      {"capability without category", [](M m) { m.capabilities[0].categories.clear(); },
       "Capability demo.search must declare at least one category."},
      {"category", [](M m) { m.capabilities[0].categories = {"ok", "Bad"}; },
       "capability.category must start with a lowercase ASCII letter or digit."},
      {"category repeated", [](M m) {
         // Categories need not be unique, neither within a capability nor between two of them;
         // only capability ids are compared for duplicates.
         m.capabilities[0].categories = {"a", "a"};
         m.capabilities.push_back({"other", "Other", {"a"}});
       }, "ok"},
      {"duplicate capability", [](M m) { m.capabilities.push_back(m.capabilities[0]); },
       "Duplicate Capability id: demo.search."},
      {"duplicate capability with bad display name",
       [](M m) {
         m.capabilities.push_back(m.capabilities[0]);
         // The copy now breaks two rules, a repeated id and a blank display name. The display name
         // message is expected, so the duplicate test has to come after the entry's own text
         // checks.
         m.capabilities[1].displayName = " ";
       },
       "capability.displayName must contain 1-512 non-whitespace characters."},
      {"later capabilities not examined",
       [](M m) {
         // Capabilities are checked one at a time and in full. The missing category of "x" ends
         // validation before the uppercase id and empty name of the next entry are looked at.
         m.capabilities.push_back({"x", "X", {}});
         m.capabilities.push_back({"Y", "", {}});
       },
       "Capability x must declare at least one category."},
      {"host requirement", [](M m) { m.hostRequirements = {"net work"}; },
       "hostRequirement may contain only lowercase ASCII letters, digits, '.', '_' or '-'."},
      {"duplicate host requirement", [](M m) { m.hostRequirements = {"network", "gpu", "network"}; },
       "Duplicate host requirement: network."},
      {"ids shared across lists",
       [](M m) {
         // Each list has its own set of seen ids, so a capability, a host requirement and a skill
         // may share one.
         m.hostRequirements = {"demo.search"};
         m.bundledSkills = {{"demo.search", "Skill"}};
       },
       "ok"},
      {"skill id", [](M m) { m.bundledSkills = {{"", "Skill"}}; }, "bundledSkill.id must contain 1-128 characters."},
      {"skill display", [](M m) { m.bundledSkills = {{"s", "\n"}}; },
       "bundledSkill.displayName must contain 1-512 non-whitespace characters."},
      {"duplicate skill", [](M m) { m.bundledSkills = {{"s", "S"}, {"s", "T"}}; }, "Duplicate bundled Skill id: s."},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the row name
  // identifies which one failed.
  for (const auto& c : cases) EXPECT_EQ(validation_of(c.edit), c.want) << c.name;
}

TEST(ProviderManifestReader, MessagesNameThePath) {
  testing::TempTree t;
  const auto missing = read_provider_manifest(t.path("nope.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Unable to read Provider manifest " + t.path("nope.json") + ": " + testing::os_error_text(2, 2));

  const auto not_utf8 = read_provider_manifest(t.write("bad.json", "{\"schema\":\"\xff\"}"));
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_EQ(not_utf8.error(),
            "Unable to read Provider manifest " + t.path("bad.json") + ": stream did not contain valid UTF-8");

  const auto invalid = read_provider_manifest(t.write("m.json", "{\n  \"healthCheck\": {}\n}"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(),
            "Invalid Capability Provider manifest " + t.path("m.json") + ": missing field `method` at line 2 column 19");
}

TEST(ProviderManifestClaims, OptionalMembersAppearOnlyWhenGiven) {
  ProviderManifest m = valid_manifest();
  // Validation would refuse this capability. The view does not validate and still writes the empty
  // list.
  m.capabilities[0].categories.clear();
  // Members come out sorted by name at each level, not in declaration order as with the record
  // writer. Empty required lists are written as [], while launchArguments and healthCheck are
  // missing altogether.
  EXPECT_EQ(json::to_compact(provider_manifest_to_json(m)),
            R"({"bundledSkills":[],"capabilities":[{"categories":[],"displayName":"Search","id":"demo.search"}],)"
            R"("displayName":"Demo","entrypoint":"bin/demo","hostRequirements":[],"protocol":"demo-1",)"
            R"("providerId":"org.example.demo","publisherDisplayName":"Example",)"
            R"("schema":"veltane-capability-provider/v1","version":"1.0.0"})");
  m.launchArguments = {"--serve"};
  m.healthCheck = ProviderHealthCheckClaim{"ping"};
  m.bundledSkills = {{"s", "S"}};
  const json::Value v = provider_manifest_to_json(m);
  EXPECT_EQ(json::to_compact(*v.get("launchArguments")), R"(["--serve"])");
  EXPECT_EQ(json::to_compact(*v.get("healthCheck")), R"({"method":"ping"})");
  EXPECT_EQ(json::to_compact(*v.get("bundledSkills")), R"([{"displayName":"S","id":"s"}])");
}

TEST(ProviderManifestReader, AbsentLaunchArgumentsAndNullHealthCheckAreEmpty) {
  // Left without its closing brace so that each case can append a member. The schema "s" and the
  // empty capabilities would fail validation, but parsing checks only structure and types.
  const std::string base =
      R"({"schema":"s","providerId":"p","displayName":"d","publisherDisplayName":"p","version":"v",)"
      R"("protocol":"x","entrypoint":"e","capabilities":[],"hostRequirements":[],"bundledSkills":[])";
  const auto absent = parse_provider_manifest(base + "}");
  ASSERT_OK(absent);
  EXPECT_TRUE(absent->launchArguments.empty());
  EXPECT_FALSE(absent->healthCheck.has_value());
  const auto null_check = parse_provider_manifest(base + R"(,"healthCheck":null})");
  ASSERT_OK(null_check);
  EXPECT_FALSE(null_check->healthCheck.has_value());
  // Null differs from absent here: healthCheck is an optional and accepts it, while
  // launchArguments is a plain list and does not.
  const auto null_args = parse_provider_manifest(base + R"(,"launchArguments":null})");
  ASSERT_FALSE(null_args.has_value());
  // The base is 180 characters, the comma, quoted key and colon add 19, and null takes 4, so
  // column 203 is the last letter of null.
  EXPECT_EQ(null_args.error(), "invalid type: null, expected a sequence at line 1 column 203");
}

}  // namespace
}  // namespace veltane::providers
