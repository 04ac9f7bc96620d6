// The manifest check: each rule as one row of a table, in the order the rules are checked, so a
// row that breaks two rules shows which one wins.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "expected.hpp"
#include "norvane/product.hpp"
#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/json/writer.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::runtime_artifact {
namespace {

using veltane::testing::TempTree;

// The digest of a tree holding a.txt with abc.
constexpr std::string_view kDigest = "673c80f19cd1b1c519399f9b437d55f4bf94eb130627678b0f26164bfabd91a0";
// Well formed as a digest, so it passes the format rule and fails only at the comparison.
const std::string kOther(64, 'e');
// Written out again rather than shared with the implementation, so a changed wording fails these
// tests.
const std::string kMismatch = "Runtime artifact manifest does not match expected exact identity.";

// Agrees with expected_identity() in every compared field, so a row fails only through its own
// change. The extra member shows that unknown members are ignored.
json::Object valid_manifest() {
  return json::Object{
      {"schemaVersion", 1},
      {"releaseIdentity", json::Object{{"productId", std::string(kProductBundleIdentifier)},
                                       {"version", "1.2.3"},
                                       {"buildNumber", 7},
                                       {"sourceCommit", "abc123"}}},
      {"artifact", json::Object{{"algorithm", "sha256-tree-v1"}, {"sha256", kDigest}}},
      {"extra", "ignored"}};
}

// The values go in by position: version, commit, build number, artifact digest.
runtime_slots::RuntimeIdentity expected_identity() { return {"1.2.3", "abc123", 7, std::string(kDigest)}; }

// The result of find is used without a test, so the manifest must still hold releaseIdentity as an
// object when this is called.
void set_release(json::Object& m, std::string key, json::Value v) {
  m.find("releaseIdentity")->as_object().set(std::move(key), std::move(v));
}
// Needs artifact to be present as an object, in the same way.
void set_artifact(json::Object& m, std::string key, json::Value v) {
  m.find("artifact")->as_object().set(std::move(key), std::move(v));
}

// One case: change edits a fresh valid manifest in place, and message is the exact error text that
// must follow.
struct Row {
  std::string rule;
  std::function<void(json::Object&)> change;
  std::string message;  // empty: the check passes
};

TEST(ArtifactManifest, RulesInOrder) {
  const std::vector<Row> rows = {
      {"a valid manifest passes", [](json::Object&) {}, ""},
      {"schemaVersion 1.0 is not the integer 1", [](json::Object& m) { m.set("schemaVersion", 1.0); },
       "Runtime artifact manifest schemaVersion must be 1."},
      {"schemaVersion missing", [](json::Object& m) { m.erase("schemaVersion"); },
       "Runtime artifact manifest schemaVersion must be 1."},
      {"schemaVersion as text", [](json::Object& m) { m.set("schemaVersion", "1"); },
       "Runtime artifact manifest schemaVersion must be 1."},
      {"releaseIdentity an array", [](json::Object& m) { m.set("releaseIdentity", json::Array{}); },
       "Runtime artifact manifest is missing releaseIdentity."},
      {"artifact missing", [](json::Object& m) { m.erase("artifact"); },
       "Runtime artifact manifest is missing artifact."},
      {"productId blank", [](json::Object& m) { set_release(m, "productId", " \t"); },
       "productId must be a non-empty string."},
      {"productId of another product, checked before a missing version",
       [](json::Object& m) {
         // Two rules are broken at once. The product is compared before the version is looked up,
         // so the mismatch wins over the message about the missing version.
         set_release(m, "productId", "dev.other.core");
         m.find("releaseIdentity")->as_object().erase("version");
       },
       kMismatch},
      {"productId compared after trimming",
       [](json::Object& m) { set_release(m, "productId", " " + std::string(kProductBundleIdentifier) + "\n"); }, ""},
      {"version with blanks matches", [](json::Object& m) { set_release(m, "version", "  1.2.3 "); }, ""},
      {"version differs in case", [](json::Object& m) { set_release(m, "version", "1.2.3-RC"); }, kMismatch},
      {"buildNumber 0", [](json::Object& m) { set_release(m, "buildNumber", 0); },
       "buildNumber must be a positive integer."},
      {"buildNumber 7.0", [](json::Object& m) { set_release(m, "buildNumber", 7.0); },
       "buildNumber must be a positive integer."},
      {"buildNumber of another build", [](json::Object& m) { set_release(m, "buildNumber", 8); }, kMismatch},
      {"sourceCommit missing", [](json::Object& m) { m.find("releaseIdentity")->as_object().erase("sourceCommit"); },
       "sourceCommit must be a non-empty string."},
      {"sourceCommit of another commit", [](json::Object& m) { set_release(m, "sourceCommit", "ABC123"); }, kMismatch},
      {"another algorithm", [](json::Object& m) { set_artifact(m, "algorithm", "sha256-tree-v2"); }, kMismatch},
      {"algorithm trimmed", [](json::Object& m) { set_artifact(m, "algorithm", " sha256-tree-v1 "); }, ""},
      {"sha256 in upper case fails before the tree is walked",
       [](json::Object& m) {
         std::string upper(kDigest);
         // The cast to unsigned char is there because std::toupper is undefined for negative
         // values other than EOF. Digits pass through unchanged and only the letters break the
         // rule.
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         set_artifact(m, "sha256", upper);
       },
       "sha256 must be a lowercase SHA-256 hex digest."},
      {"sha256 of another tree", [](json::Object& m) { set_artifact(m, "sha256", kOther); }, kMismatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    // A new tree for each row, so no row sees the manifest of the one before.
    TempTree tree;
    tree.write("a.txt", "abc");
    json::Object manifest = valid_manifest();
    row.change(manifest);
    // The manifest is written into the very tree it describes. That leaves kDigest valid, because
    // the digest skips this name at the top level.
    tree.write("RuntimeArtifactManifest.json", json::to_pretty(json::Value(std::move(manifest))));
    auto outcome = verify_runtime_artifact_manifest(tree.root(), expected_identity());
    // A passing row has gone through the tree digest as well, so it also shows that a.txt still
    // hashes to kDigest.
    if (row.message.empty()) {
      EXPECT_OK(outcome);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), row.message);
    }
  }
}

// The check takes the slot state's identity type; one recorded without the pair (a bootstrapped
// build) names no exact build and so never matches a manifest.
TEST(ArtifactManifest, AnIdentityWithoutThePairNeverMatches) {
  TempTree tree;
  tree.write("a.txt", "abc");
  tree.write("RuntimeArtifactManifest.json", json::to_pretty(json::Value(valid_manifest())));
  runtime_slots::RuntimeIdentity bare = expected_identity();
  // With both values reset the check already stops at the build number: the manifest's 7 is
  // compared with an empty optional, which never equals a number.
  bare.build_number.reset();
  bare.artifact_digest.reset();
  auto outcome = verify_runtime_artifact_manifest(tree.root(), bare);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kMismatch);
  // The same tree passes with the full identity, so the refusal above came from the identity and
  // not from the files.
  EXPECT_OK(verify_runtime_artifact_manifest(tree.root(), expected_identity()));
}

TEST(ArtifactManifest, FileLevelFailures) {
  TempTree tree;
  tree.write("a.txt", "abc");
  const std::string path = tree.path("RuntimeArtifactManifest.json");
  // These failures come before any field is looked at, so the rows give the raw file text instead
  // of a change to a valid manifest.
  struct FileRow {
    std::string rule;
    std::optional<std::string> content;  // none: no manifest
    std::string message;
  };
  const std::vector<FileRow> rows = {
      {"no manifest", std::nullopt,
       "Unable to read Runtime artifact manifest " + path + ": " + testing::os_error_text(2, 2)},
      {"not UTF-8", std::string("{\"a\":\"\xFF\"}"),
       "Unable to read Runtime artifact manifest " + path + ": stream did not contain valid UTF-8"},
      {"not JSON", std::string("{"),
       "Invalid Runtime artifact manifest " + path + ": EOF while parsing an object at line 1 column 1"},
      {"an array", std::string("[]"), "Runtime artifact manifest must be an object."},
  };
  for (const FileRow& row : rows) {
    SCOPED_TRACE(row.rule);
    // Clears what the previous row wrote, which the row without a manifest depends on. The result
    // is ignored because the first row has nothing to remove.
    std::remove(path.c_str());
    if (row.content) tree.write("RuntimeArtifactManifest.json", *row.content);
    auto outcome = verify_runtime_artifact_manifest(tree.root(), expected_identity());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), row.message);
  }
}

TEST(ArtifactManifest, TheTreeMustMatchAndHoldSomething) {
  TempTree tree;
  // One byte away from the "abc" behind kDigest. The manifest still agrees with the identity, so
  // the refusal can come only from hashing the tree.
  tree.write("a.txt", "abd");
  tree.write("RuntimeArtifactManifest.json", json::to_pretty(json::Value(valid_manifest())));
  auto changed = verify_runtime_artifact_manifest(tree.root(), expected_identity());
  ASSERT_FALSE(changed);
  // The observed digest is computed here rather than written out; the manifest in the tree does
  // not affect it.
  auto observed = digest_runtime_artifact(tree.root());
  ASSERT_OK(observed);
  EXPECT_EQ(changed.error(), "Runtime artifact digest mismatch: expected " + std::string(kDigest) + ", observed " +
                                 observed->sha256 + ".");

  // A tree holding only its manifest never passes, even when the digest is the expected one.
  TempTree empty;
  // Taken before the manifest is written, and still right afterwards, because a manifest at the
  // top adds no entry.
  auto empty_digest = digest_runtime_artifact(empty.root());
  ASSERT_OK(empty_digest);
  json::Object manifest = valid_manifest();
  // The manifest and the expected identity both get this digest, so each comparison succeeds and
  // only the rule on the entry count is left to refuse the tree.
  set_artifact(manifest, "sha256", empty_digest->sha256);
  empty.write("RuntimeArtifactManifest.json", json::to_pretty(json::Value(std::move(manifest))));
  runtime_slots::RuntimeIdentity expected = expected_identity();
  expected.artifact_digest = empty_digest->sha256;
  auto outcome = verify_runtime_artifact_manifest(empty.root(), expected);
  ASSERT_FALSE(outcome);
  // The message shows the same digest on both sides, the sign that the count and not the content
  // was refused.
  EXPECT_EQ(outcome.error(), "Runtime artifact digest mismatch: expected " + empty_digest->sha256 + ", observed " +
                                 empty_digest->sha256 + ".");
}

}  // namespace
}  // namespace veltane::runtime_artifact
