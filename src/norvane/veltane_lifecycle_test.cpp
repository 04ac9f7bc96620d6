/*
 * Runs the lifecycle handlers and the evidence parser against temporary directories and compares
 * their answers, and the stored file, as exact text. Small helpers turn JSON text into params,
 * build a complete request and flatten a result into one string, so most checks are a single
 * comparison. The tables cover the order of the param checks and the parser's three outcomes. The
 * longer tests are sequences in which each step relies on the file left by the one before.
 */
#include "norvane/veltane_lifecycle.hpp"

#include <gtest/gtest.h>

#include <string>

#include "expected.hpp"
#include "support/json/reader.hpp"
#include "support/json/writer.hpp"
#include "support/os/file.hpp"
#include "temp_tree.hpp"

namespace veltane::lifecycle {
namespace {

// Spelled out instead of taken from the header, so that changing the file's name, and with it
// losing existing files, makes these tests fail.
constexpr std::string_view kFile = "veltane-lifecycle-evidence.json";

// Text that does not parse fails the test and yields absent params, so the handler's answer then
// fails as well.
std::optional<json::Value> params_of(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::optional<json::Value>(*parsed) : std::nullopt;
}

// A complete request; tests override only what they vary. Going through the JSON writer keeps any
// quoting in the arguments correct.
std::string record(std::string_view origin, std::string_view owner = "o", std::string_view client = "c",
                   std::string_view at = "t1") {
  json::Object p{{"endpointOrigin", json::Value(origin)},
                 {"ownerId", json::Value(owner)},
                 {"oauthClientId", json::Value(client)},
                 {"confirmedAt", json::Value(at)}};
  return json::to_compact(json::Value(std::move(p)));
}

// Success begins with "{" and failure with "error: ", which the params test relies on to tell them
// apart.
std::string answer(const LifecycleResult& r) { return r ? json::to_compact(*r) : "error: " + r.error(); }

TEST(LifecycleClientKey, DigestsOwnerZeroByteAndClient) {
  // A fixed digest, so a change of separator, order or letter case is noticed; such a change would
  // give known clients new keys.
  EXPECT_EQ(lifecycle_client_key("a", "b"), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  // The separator keeps the two texts apart: "ab" + "" is another key than "a" + "b".
  EXPECT_NE(lifecycle_client_key("ab", ""), lifecycle_client_key("a", "b"));
}

// Each row is meant to pass the checks before its own and stop at that one, so the table fixes the
// order as well as the messages.
TEST(LifecycleParams, TheOriginRuleAndTheOrderOfChecks) {
  struct Case {
    const char* rule;
    std::string params;
    std::string expected;
  };
  // The "owner blank" row also has a bad scheme, yet ownerId is reported, because the origin is
  // checked only after all four texts were read. Its blank includes a no-break space, which
  // trimming must remove too. In the last row the outer blanks go, while the one inside "ho st"
  // stays and is accepted.
  const Case cases[] = {
      {"not an object", "[]", "error: veltane.lifecycle.record_connection params must be an object."},
      {"origin checked first", R"({"ownerId":""})", "error: endpointOrigin must be a non-empty string."},
      {"owner blank", R"({"endpointOrigin":"ftp://x","ownerId":" \u00a0"})", "error: ownerId must be a non-empty string."},
      {"client missing", R"({"endpointOrigin":"https://x","ownerId":"o"})", "error: oauthClientId must be a non-empty string."},
      {"time a number", R"({"endpointOrigin":"https://x","ownerId":"o","oauthClientId":"c","confirmedAt":1})",
       "error: confirmedAt must be a non-empty string."},
      {"another scheme", record("ftp://host"), "error: endpointOrigin must use http:// or https://."},
      {"scheme in capitals", record("HTTPS://host"), "error: endpointOrigin must use http:// or https://."},
      {"scheme alone", record("https://"), "error: endpointOrigin must be a normalized HTTP(S) origin."},
      {"trailing slash", record("http://host/"), "error: endpointOrigin must be a normalized HTTP(S) origin."},
      {"query", record("http://host?x"), "error: endpointOrigin must be a normalized HTTP(S) origin."},
      {"fragment", record("https://host#f"), "error: endpointOrigin must be a normalized HTTP(S) origin."},
      {"port, user and blanks pass", record(" http://u@ho st:8080 "), R"({"recorded":true})"},
  };
  for (const auto& c : cases) {
    // A fresh directory per row, since a file left by an earlier row would change both the answer
    // and the check for a file.
    testing::TempTree t;
    EXPECT_EQ(answer(handle_lifecycle_record_connection(t.root(), params_of(c.params))), c.expected) << c.rule;
    // The file exists exactly when the request was accepted: refused params must leave nothing on
    // disk.
    EXPECT_EQ(os::metadata(t.path(kFile)).has_value(), c.expected.starts_with("{")) << c.rule;
  }
}

TEST(LifecycleEvidenceFile, ConnectionThenProofThenAnotherOrigin) {
  testing::TempTree t;
  // Not created beforehand, so the first accepted connection also shows that storing makes the
  // directory.
  const std::string dir = t.path("state");
  // Two different clients, so the file text shows whose key ended up in which member.
  const std::string key_oc = lifecycle_client_key("o", "c");
  const std::string key_pq = lifecycle_client_key("p", "q");

  EXPECT_EQ(answer(handle_lifecycle_record_read_only_proof(dir, params_of(record("https://h")))), R"({"recorded":false})");
  EXPECT_FALSE(os::metadata(dir).has_value()) << "a proof never creates the evidence";

  // Blanks around the origin and the time are trimmed before storing: "  when  " becomes "when" in
  // the text below.
  EXPECT_EQ(answer(handle_lifecycle_record_connection(dir, params_of(record(" https://h ", "o", "c", "  when  ")))),
            R"({"recorded":true})");
  // The whole file byte by byte: two-space indent, absent proof members as null, and one final
  // line feed.
  const std::string connected =
      "{\n  \"connectionClientKey\": \"" + key_oc + "\",\n  \"connectionConfirmedAt\": \"when\",\n"
      "  \"endpointOrigin\": \"https://h\",\n  \"readOnlyProofClientKey\": null,\n"
      "  \"readOnlyProofConfirmedAt\": null,\n  \"readOnlyTool\": null,\n  \"version\": 1\n}\n";
  EXPECT_EQ(t.read("state/veltane-lifecycle-evidence.json"), connected);

  // The first confirmation of an origin stays, whoever confirms it again.
  EXPECT_EQ(answer(handle_lifecycle_record_connection(dir, params_of(record("https://h", "p", "q", "later")))),
            R"({"recorded":false})");
  // Neither the other client's key nor "later" may reach the file when the answer is false.
  EXPECT_EQ(t.read("state/veltane-lifecycle-evidence.json"), connected);

  EXPECT_EQ(answer(handle_lifecycle_record_read_only_proof(dir, params_of(record("https://other")))),
            R"({"recorded":false})");
  // Another owner and client may prove the connected origin.
  EXPECT_EQ(answer(handle_lifecycle_record_read_only_proof(dir, params_of(record("https://h", "p", "q", "t2")))),
            R"({"accepted":true,"recorded":true})");
  // The three connection lines equal those in the earlier text; only the proof lines change from
  // null.
  const std::string proven =
      "{\n  \"connectionClientKey\": \"" + key_oc + "\",\n  \"connectionConfirmedAt\": \"when\",\n"
      "  \"endpointOrigin\": \"https://h\",\n  \"readOnlyProofClientKey\": \"" + key_pq + "\",\n"
      "  \"readOnlyProofConfirmedAt\": \"t2\",\n  \"readOnlyTool\": \"read_file\",\n  \"version\": 1\n}\n";
  EXPECT_EQ(t.read("state/veltane-lifecycle-evidence.json"), proven);
  EXPECT_EQ(answer(handle_lifecycle_record_read_only_proof(dir, params_of(record("https://h", "x", "y", "t3")))),
            R"({"accepted":true,"recorded":false})");
  // The third client's key and "t3" are not stored, although its proof was accepted.
  EXPECT_EQ(t.read("state/veltane-lifecycle-evidence.json"), proven);

  EXPECT_EQ(answer(handle_lifecycle_record_connection(dir, params_of(record("http://new")))), R"({"recorded":true})");
  auto loaded = load_lifecycle_evidence(dir);
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->endpoint_origin, "http://new");
  EXPECT_FALSE((*loaded)->read_only_proof_client_key || (*loaded)->read_only_proof_confirmed_at ||
               (*loaded)->read_only_tool);

  // The second call finds no file and still succeeds, with false.
  EXPECT_EQ(answer(handle_lifecycle_clear(dir)), R"({"cleared":true})");
  EXPECT_EQ(answer(handle_lifecycle_clear(dir)), R"({"cleared":false})");
}

TEST(LifecycleEvidenceFile, TheLenientLoader) {
  // The two connection members that most rows share; rows add the version, the origin and the
  // member under test.
  const std::string K = R"("connectionClientKey":"k","connectionConfirmedAt":"t")";
  struct Case {
    const char* rule;
    std::string text;
    std::string expected;  // "none", "evidence", or the message
  };
  // The rows up to the missing key give "none", because the version and connection members are
  // lenient. A proof member of the wrong type or blank gives its message, while readable text
  // naming another tool is "none" again. The "usable" row shows that unknown members are ignored,
  // a null tool is absent and the origin is trimmed.
  const Case cases[] = {
      {"not JSON", "{", "none"},
      {"not an object", "[1]", "none"},
      {"version 2", R"({"version":2,"endpointOrigin":"https://h",)" + K + "}", "none"},
      {"version 1.0", R"({"version":1.0,"endpointOrigin":"https://h",)" + K + "}", "none"},
      {"blank origin", R"({"version":1,"endpointOrigin":" ",)" + K + "}", "none"},
      {"missing key before a bad proof member",
       R"({"version":1,"endpointOrigin":"https://h","connectionConfirmedAt":"t","readOnlyProofClientKey":1})", "none"},
      {"proof key a number", R"({"version":1,"endpointOrigin":"https://h",)" + K + R"(,"readOnlyProofClientKey":1})",
       "Invalid lifecycle evidence field: readOnlyProofClientKey."},
      {"proof time blank", R"({"version":1,"endpointOrigin":"https://h",)" + K + R"(,"readOnlyProofConfirmedAt":" "})",
       "Invalid lifecycle evidence field: readOnlyProofConfirmedAt."},
      {"tool an array", R"({"version":1,"endpointOrigin":"https://h",)" + K + R"(,"readOnlyTool":[]})",
       "Invalid lifecycle evidence field: readOnlyTool."},
      {"another tool", R"({"version":1,"endpointOrigin":"https://h",)" + K + R"(,"readOnlyTool":"write_file"})", "none"},
      {"tool with blanks", R"({"version":1,"endpointOrigin":"https://h",)" + K + R"(,"readOnlyTool":"read_file "})", "none"},
      {"usable", R"({"version":1,"extra":[],"endpointOrigin":" https://h ",)" + K + R"(,"readOnlyTool":null})", "evidence"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_lifecycle_evidence(c.text);
    // Checks the outer result first: an error holds the message, and only a successful result can
    // be asked whether it contains evidence.
    std::string got = !parsed ? parsed.error() : (*parsed ? "evidence" : "none");
    EXPECT_EQ(got, c.expected) << c.rule;
    if (parsed && *parsed) {
      EXPECT_EQ((*parsed)->endpoint_origin, "https://h");
    }
  }
}

// Separates two kinds of bad file: one that counts as no evidence and may be replaced, and one
// that is an error and must survive both record requests.
TEST(LifecycleEvidenceFile, UnusableFilesAreOverwrittenAndBadOnesFailBothRecords) {
  testing::TempTree t;
  t.write(std::string(kFile), R"({"version":1,"endpointOrigin":"https://h","connectionClientKey":"k",)"
                              R"("connectionConfirmedAt":"t","readOnlyTool":"exec"})");
  // The origin matches the file, but its tool "exec" makes the file count as no evidence, so there
  // is no connection to attach the proof to.
  EXPECT_EQ(answer(handle_lifecycle_record_read_only_proof(t.root(), params_of(record("https://h")))),
            R"({"recorded":false})");
  // For the same reason this answers true instead of treating the origin as already confirmed.
  EXPECT_EQ(answer(handle_lifecycle_record_connection(t.root(), params_of(record("https://h")))), R"({"recorded":true})");

  const std::string bad = R"({"version":1,"endpointOrigin":"https://h","connectionClientKey":"k",)"
                          R"("connectionConfirmedAt":"t","readOnlyProofClientKey":1})";
  t.write(std::string(kFile), bad);
  const std::string message = "error: Invalid lifecycle evidence field: readOnlyProofClientKey.";
  EXPECT_EQ(answer(handle_lifecycle_record_connection(t.root(), params_of(record("https://h")))), message);
  EXPECT_EQ(answer(handle_lifecycle_record_read_only_proof(t.root(), params_of(record("https://h")))), message);
  // Both requests stopped while loading, before any write.
  EXPECT_EQ(t.read(kFile), bad);
  // Clearing does not parse, so it removes the file that both record requests refuse.
  EXPECT_EQ(answer(handle_lifecycle_clear(t.root())), R"({"cleared":true})");

  // The byte FE occurs in no valid UTF-8 text, so this fails before the JSON is parsed.
  t.write(std::string(kFile), "\xfe");
  EXPECT_EQ(answer(handle_lifecycle_record_connection(t.root(), params_of(record("https://h")))),
            "error: Failed to read " + t.path(kFile) + ": stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace veltane::lifecycle
