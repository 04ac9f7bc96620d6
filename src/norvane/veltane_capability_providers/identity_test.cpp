// Package resolution and identity re-verification against real package directories.

#include "norvane/veltane_capability_providers/identity.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "expected.hpp"
#include "support/digest/sha256.hpp"
#include "support/os/path.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::providers {
namespace {

namespace fs = std::filesystem;
using testing::os_error_text;

// Written out rather than computed, so the expectations for empty files do not rest on
// digest::sha256_hex, which the other digest expectations use.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The defaults give a manifest that validates, and they are the exact bytes make_package writes,
// so hashing manifest_text() gives the digest expected for the file on disk. Both arguments are
// pasted in unescaped and must not contain characters that JSON would need escaped.
std::string manifest_text(const std::string& id = "org.example.demo", const std::string& entrypoint = "bin/run") {
  return R"({"schema":"veltane-capability-provider/v1","providerId":")" + id +
         R"(","displayName":"Demo","publisherDisplayName":"Example","version":"1","protocol":"demo-1",)"
         R"("entrypoint":")" + entrypoint +
         R"(","capabilities":[{"id":"c","displayName":"C","categories":["x"]}],"hostRequirements":[],"bundledSkills":[]})";
}

// A package directory `name` with a manifest and its executable.
std::string make_package(const testing::TempTree& t, const std::string& name, const std::string& program = "#!run\n") {
  t.write(name + "/VeltaneCapabilityProvider.json", manifest_text());
  // These bytes are hashed and never started here, so any text will do as a program.
  t.write(name + "/bin/run", program);
  // The path is returned as the tree names it, which may differ from its canonical form;
  // expectations on canonical fields therefore go through testing::final_path or canonical().
  return t.path(name);
}

// `relative` below `root` as the system names a canonical path: with the platform's separator,
// in the platform's final form.
std::string canonical(const std::string& root, std::string_view relative) {
  // Some tests pass names that do not exist on disk, such as other.json and bin/old, so this must
  // also work for an absent file.
  return testing::final_path(os::path::normalize_path_lexically(os::path::join(root, relative)));
}

// `relative` joined to `root` as written, as the messages name a package's manifest and
// entrypoint.
std::string joined(const std::string& root, std::string_view relative) { return os::path::join(root, relative); }

const std::string kManifestNamed =
    "Capability Provider manifest must be a regular non-symlink file named VeltaneCapabilityProvider.json: ";

// Success becomes the text "ok", so a package that is accepted by mistake shows up as a failed
// string comparison instead of a call to error() on a result that holds a value.
std::string error_of(const std::string& locator) {
  const auto r = resolve_provider_package(locator);
  return r ? "ok" : r.error();
}

TEST(ProviderPackageResolution, ResolvesCanonicalPathsAndDigests) {
  testing::TempTree t;
  const std::string root = make_package(t, "pkg");
  const auto resolved = resolve_provider_package(root);
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->locator, root);
  EXPECT_EQ(resolved->canonicalPackageRoot, testing::final_path(root));
  EXPECT_EQ(resolved->canonicalManifest, canonical(root, "VeltaneCapabilityProvider.json"));
  EXPECT_EQ(resolved->canonicalExecutable, canonical(root, "bin/run"));
  EXPECT_EQ(resolved->manifestSHA256, digest::sha256_hex(manifest_text()));
  EXPECT_EQ(resolved->executableSHA256, digest::sha256_hex("#!run\n"));
  EXPECT_EQ(resolved->manifest.providerId, "org.example.demo");

  // The package parameter is taken by value and an lvalue is passed, so `resolved` is copied and
  // stays intact.
  const auto receipt = build_registration_receipt(*resolved, "provider-installer", false, "2026-01-01T00:00:00Z");
  ASSERT_OK(receipt);
  EXPECT_EQ(receipt->providerId, "org.example.demo");
  EXPECT_EQ(receipt->registeredPackagePath, root);
  EXPECT_EQ(receipt->canonicalExecutable, canonical(root, "bin/run"));
  EXPECT_EQ(receipt->registeredAt, "2026-01-01T00:00:00Z");
  // The single `now` text fills both timestamps, because resolving the package counts as its first
  // identity check.
  EXPECT_EQ(receipt->lastIdentityCheck, "2026-01-01T00:00:00Z");
  EXPECT_EQ(receipt->registrationOrigin, "provider-installer");
  EXPECT_FALSE(receipt->enabled);
  // Registration says nothing about health, so this field stays absent rather than repeating the
  // timestamp.
  EXPECT_FALSE(receipt->lastHealthCheck.has_value());
}

// A link is accepted for the package root, unlike for the manifest and the entrypoint, where
// RefusedLinks expects an error.
TEST(ProviderPackageResolution, LinkAsRootResolvesToItsTarget) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  testing::TempTree t;
  const std::string root = make_package(t, "pkg");
  fs::create_directory_symlink(root, t.path("link"));
  const auto resolved = resolve_provider_package(t.path("link"));
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->canonicalPackageRoot, testing::final_path(root));
  EXPECT_EQ(resolved->canonicalExecutable, canonical(root, "bin/run"));
  const auto receipt = build_registration_receipt(*resolved, "veltane-management", true, "now");
  ASSERT_OK(receipt);
  // The receipt keeps the link as the locator beside the canonical target. A later check resolves
  // the locator again, which is how a link pointed somewhere else is noticed.
  EXPECT_EQ(receipt->registeredPackagePath, t.path("link"));
  EXPECT_EQ(receipt->canonicalPackageRoot, testing::final_path(root));
}

// The cases fail at successive stages: locator, manifest file, entrypoint file, then the content
// of the manifest. Each package is sound up to the stage under test, so the message shows which
// rule refused it.
TEST(ProviderPackageResolution, RefusedPackages) {
  testing::TempTree t;
  const std::string file = t.write("file", "x");
  // The locator exists, so inspecting it succeeds and the directory rule is what refuses it.
  EXPECT_EQ(error_of(file), "Capability Provider packageRoot must resolve to a directory: " + file);
  EXPECT_EQ(error_of(t.path("none")), "Unable to inspect Capability Provider package locator " + t.path("none") +
                                          ": " + os_error_text(2, 2));

  t.mkdir("empty");
  EXPECT_EQ(error_of(t.path("empty")), kManifestNamed + joined(t.path("empty"), "VeltaneCapabilityProvider.json"));
  // A directory carrying the manifest's name gets the same message as an absent manifest.
  t.mkdir("dir-manifest/VeltaneCapabilityProvider.json");
  EXPECT_EQ(error_of(t.path("dir-manifest")),
            kManifestNamed + joined(t.path("dir-manifest"), "VeltaneCapabilityProvider.json"));

  const std::string no_exe = make_package(t, "no-exe");
  // The manifest stays valid, so resolution gets as far as the entrypoint. The message names the
  // joined path, since a missing file has no canonical one.
  fs::remove(no_exe + "/bin/run");
  EXPECT_EQ(error_of(no_exe),
            "Capability Provider entrypoint must be a regular non-symlink file: " + joined(no_exe, "bin/run"));

  const std::string invalid = make_package(t, "invalid");
  // The capital B breaks the providerId rule. The JSON itself parses, so the validation text comes
  // back alone, without the path prefix that a parse failure carries.
  t.write("invalid/VeltaneCapabilityProvider.json", manifest_text("Bad"));
  EXPECT_EQ(error_of(invalid), "providerId must start with a lowercase ASCII letter or digit.");

  const std::string broken = make_package(t, "broken");
  // A parse failure names the canonical manifest path, because the manifest is read from there and
  // not from the joined path.
  t.write("broken/VeltaneCapabilityProvider.json", "{");
  EXPECT_EQ(error_of(broken), "Invalid Capability Provider manifest " +
                                  canonical(broken, "VeltaneCapabilityProvider.json") +
                                  ": EOF while parsing an object at line 1 column 1");
}

TEST(ProviderPackageResolution, RefusedLinks) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  testing::TempTree t;
  // A symbolic link is refused even when it points inside the package.
  const std::string linked_manifest = make_package(t, "linked-manifest");
  fs::rename(linked_manifest + "/VeltaneCapabilityProvider.json", linked_manifest + "/real.json");
  fs::create_symlink(linked_manifest + "/real.json", linked_manifest + "/VeltaneCapabilityProvider.json");
  EXPECT_EQ(error_of(linked_manifest), kManifestNamed + joined(linked_manifest, "VeltaneCapabilityProvider.json"));

  const std::string linked_exe = make_package(t, "linked-exe");
  fs::rename(linked_exe + "/bin/run", linked_exe + "/bin/real");
  fs::create_symlink(linked_exe + "/bin/real", linked_exe + "/bin/run");
  EXPECT_EQ(error_of(linked_exe),
            "Capability Provider entrypoint must be a regular non-symlink file: " + joined(linked_exe, "bin/run"));

  // Only the last component is examined without following links; the canonical path then
  // leaves the package.
  t.write("outside/run", "elsewhere");
  const std::string escaping = make_package(t, "escaping");
  // The real directory has to go first, as a link cannot be created under a name that is taken.
  fs::remove_all(escaping + "/bin");
  // bin/run is now a regular file reached through a linked directory, so the link check on its
  // last component passes. Its canonical path is outside/run, and the containment rule refuses
  // that.
  fs::create_directory_symlink(t.path("outside"), escaping + "/bin");
  EXPECT_EQ(error_of(escaping), "Capability Provider entrypoint must resolve inside canonical packageRoot.");
}

// Having no content is no ground for refusal: a zero-length entrypoint resolves like any other.
TEST(ProviderPackageResolution, EmptyExecutableHasTheEmptyDigest) {
  testing::TempTree t;
  const auto resolved = resolve_provider_package(make_package(t, "pkg", ""));
  ASSERT_OK(resolved);
  EXPECT_EQ(resolved->executableSHA256, kEmptyDigest);
}

// Each test starts from a package registered in SetUp, then alters either the disk or receipt_ and
// compares the two through check(). Altering the receipt reaches branches that are awkward to
// produce on disk.
class ProviderIdentityTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps googletest from running the test body, so the tests can rely on
  // receipt_ being filled.
  void SetUp() override {
    root_ = make_package(t_, "pkg");
    auto resolved = resolve_provider_package(root_);
    ASSERT_OK(resolved);
    auto receipt = build_registration_receipt(std::move(*resolved), "veltane-management", true, "then");
    ASSERT_OK(receipt);
    receipt_ = *receipt;
  }
  ProviderIdentityCheck check() {
    auto r = check_provider_identity(receipt_);
    // The streamed r.error() is evaluated only when the expectation fails, which is exactly when
    // an error is present.
    EXPECT_TRUE(r.has_value()) << r.error();
    // The fallback has an empty status, so the caller's expectations fail as well instead of
    // reading a missing value.
    return r ? *r : ProviderIdentityCheck{};
  }
  // For verdicts of "missing", at whichever stage they arise.
  static void expect_missing(const ProviderIdentityCheck& c, const std::string& detail) {
    EXPECT_EQ(c.status, "missing");
    EXPECT_EQ(c.detail, detail);
    EXPECT_FALSE(c.installed);
    EXPECT_FALSE(c.identityValid);
    // A "missing" verdict carries no observations, even when the check had already resolved the
    // root and hashed the manifest before finding the executable gone.
    EXPECT_FALSE(c.canonicalPackageRoot || c.canonicalExecutable || c.manifestSHA256 || c.executableSHA256 ||
                 c.manifest);
  }
  // The observed paths and digests depend on how far the check got, so each test verifies those
  // itself.
  static void expect_changed(const ProviderIdentityCheck& c, const std::string& detail) {
    EXPECT_EQ(c.status, "identity_changed");
    EXPECT_EQ(c.detail, detail);
    EXPECT_TRUE(c.installed);
    EXPECT_FALSE(c.identityValid);
    // The parsed manifest is withheld unless the whole identity holds, even if it was read without
    // trouble.
    EXPECT_FALSE(c.manifest.has_value());
  }

  testing::TempTree t_;
  std::string root_;
  // Tests edit this freely; googletest builds a new fixture object for each test, so no edit
  // carries over.
  RegistrationReceipt receipt_;
};

TEST_F(ProviderIdentityTest, UnchangedPackageIsRegisteredWithTheFreshManifest) {
  const auto c = check();
  EXPECT_EQ(c.status, "registered");
  EXPECT_FALSE(c.detail.has_value());
  EXPECT_TRUE(c.installed);
  EXPECT_TRUE(c.identityValid);
  EXPECT_EQ(c.canonicalPackageRoot, testing::final_path(root_));
  EXPECT_EQ(c.canonicalExecutable, canonical(root_, "bin/run"));
  EXPECT_EQ(c.manifestSHA256, receipt_.manifestSHA256);
  EXPECT_EQ(c.executableSHA256, receipt_.executableSHA256);
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE(c.manifest.has_value());
  EXPECT_EQ(c.manifest->entrypoint, "bin/run");
}

TEST_F(ProviderIdentityTest, DeletedPackageIsMissing) {
  fs::remove_all(root_);
  expect_missing(check(), "Registered package locator is missing: " + root_);
}

TEST_F(ProviderIdentityTest, DanglingLocatorLinkCannotBeResolved) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  // The target "gone" is never created. The link itself exists, so the locator does not count as
  // missing; following it is what fails, and the detail says "cannot be resolved" while the status
  // is still "missing".
  fs::create_directory_symlink(t_.path("gone"), t_.path("link"));
  receipt_.registeredPackagePath = t_.path("link");
  expect_missing(check(), "Registered package locator cannot be resolved: " + t_.path("link") + ": " +
                              os_error_text(2, 2));
}

TEST_F(ProviderIdentityTest, LocatorNowResolvingElsewhere) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  // This package has the same bytes and providerId as the registered one. It is still a changed
  // identity, since the canonical root must match as well as the content.
  const std::string other = make_package(t_, "other");
  fs::create_directory_symlink(other, t_.path("link"));
  receipt_.registeredPackagePath = t_.path("link");
  const auto c = check();
  expect_changed(c, "Registered package locator now resolves to a different canonical package root.");
  EXPECT_EQ(c.canonicalPackageRoot, testing::final_path(other));
  // The check stops at the first mismatch, so nothing beyond the root has been observed.
  EXPECT_FALSE(c.manifestSHA256 || c.canonicalExecutable || c.executableSHA256);
}

TEST_F(ProviderIdentityTest, LocatorReplacedByAFileIsMissingAtTheManifest) {
  fs::remove_all(root_);
  // The file takes the directory's path, so the locator exists and resolves to the registered
  // root. The change surfaces one step later, where no manifest can exist below a file.
  t_.write("pkg", "not a directory");
  expect_missing(check(), "Registered Provider manifest is missing or no longer a regular file: " +
                              joined(root_, "VeltaneCapabilityProvider.json"));
}

TEST_F(ProviderIdentityTest, SymlinkedManifestOrEntrypointIsMissing) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  const std::string manifest = joined(root_, "VeltaneCapabilityProvider.json");
  fs::rename(manifest, root_ + "/real.json");
  // The link leads to the registered bytes, so hashing through it would match; being a link is
  // enough for refusal.
  fs::create_symlink(root_ + "/real.json", manifest);
  expect_missing(check(), "Registered Provider manifest is missing or no longer a regular file: " + manifest);
  // Removes the link, not its target, and puts the manifest back so that the second half gets past
  // the manifest to the entrypoint.
  fs::remove(manifest);
  fs::rename(root_ + "/real.json", manifest);

  fs::rename(root_ + "/bin/run", root_ + "/bin/real");
  fs::create_symlink(root_ + "/bin/real", root_ + "/bin/run");
  expect_missing(check(), "Registered Provider executable is missing or no longer a regular file: " +
                              joined(root_, "bin/run"));
}

TEST_F(ProviderIdentityTest, ReceiptNamingAnotherManifestFile) {
  // Here the receipt is altered and the disk left alone. Paths are compared before any hashing, so
  // no manifest digest is reported below.
  receipt_.canonicalManifest = canonical(root_, "other.json");
  const auto c = check();
  expect_changed(c, "Registered Provider manifest resolves to a different canonical file.");
  EXPECT_EQ(c.canonicalPackageRoot, testing::final_path(root_));
  EXPECT_FALSE(c.manifestSHA256.has_value());
}

TEST_F(ProviderIdentityTest, OneByteOfTheManifestEdited) {
  std::string text = manifest_text();
  // Turns the displayName "Demo" into "demo". The providerId has a lower-case d already, so find
  // skips it; the manifest stays valid and equally long, leaving the digest as the one thing that
  // differs.
  text[text.find("Demo")] = 'd';
  t_.write("pkg/VeltaneCapabilityProvider.json", text);
  const auto c = check();
  expect_changed(c, "Provider manifest content changed after registration.");
  EXPECT_EQ(c.canonicalPackageRoot, testing::final_path(root_));
  // The digest reported is the one found on disk, not the one stored in the receipt.
  EXPECT_EQ(c.manifestSHA256, digest::sha256_hex(text));
  EXPECT_FALSE(c.canonicalExecutable || c.executableSHA256);

  // An edited providerId is reported as changed content: the digest is compared first.
  t_.write("pkg/VeltaneCapabilityProvider.json", manifest_text("org.example.other"));
  expect_changed(check(), "Provider manifest content changed after registration.");
}

TEST_F(ProviderIdentityTest, StoredDigestOfAManifestDeclaringAnotherId) {
  // The manifest is untouched and its digest still matches, which is the way to reach the
  // providerId comparison that follows the digest comparison.
  receipt_.providerId = "org.example.renamed";
  const auto c = check();
  expect_changed(c, "Provider manifest now declares a different providerId.");
  EXPECT_EQ(c.manifestSHA256, receipt_.manifestSHA256);
  // The check ends before the entrypoint is resolved.
  EXPECT_FALSE(c.canonicalExecutable.has_value());
}

TEST_F(ProviderIdentityTest, ManifestThatNoLongerParsesIsAHardError) {
  t_.write("pkg/VeltaneCapabilityProvider.json", "[]");
  // Storing the digest of the new bytes lets them pass the content comparison and reach the
  // parser. The failure there is an error without a verdict, so check() is not used here.
  receipt_.manifestSHA256 = digest::sha256_hex("[]");
  const auto r = check_provider_identity(receipt_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Invalid Capability Provider manifest " + canonical(root_, "VeltaneCapabilityProvider.json") +
                           ": invalid type: sequence, expected struct ProviderManifest at line 1 column 1");
}

TEST_F(ProviderIdentityTest, ExecutableDeletedOrMoved) {
  // The entrypoint on disk is unchanged and the receipt names another file. The check reports the
  // path it found, bin/run, and stops before hashing it.
  receipt_.canonicalExecutable = canonical(root_, "bin/old");
  const auto c = check();
  expect_changed(c, "Registered Provider entrypoint resolves to a different canonical executable.");
  EXPECT_EQ(c.canonicalPackageRoot, testing::final_path(root_));
  EXPECT_EQ(c.manifestSHA256, receipt_.manifestSHA256);
  EXPECT_EQ(c.canonicalExecutable, canonical(root_, "bin/run"));
  EXPECT_FALSE(c.executableSHA256.has_value());

  // The receipt still names bin/old, yet the verdict turns from "identity_changed" to "missing":
  // whether the file exists is settled before its path is compared.
  fs::remove(root_ + "/bin/run");
  expect_missing(check(), "Registered Provider executable is missing or no longer a regular file: " +
                              joined(root_, "bin/run"));
}

TEST_F(ProviderIdentityTest, ExecutableReplaced) {
  t_.write("pkg/bin/run.new", "another program");
  // The rename replaces the old file under the same name, so every path still matches and the
  // digest alone reveals the swap.
  fs::rename(root_ + "/bin/run.new", root_ + "/bin/run");
  const auto c = check();
  expect_changed(c, "Provider executable content changed after registration.");
  EXPECT_EQ(c.canonicalPackageRoot, testing::final_path(root_));
  EXPECT_EQ(c.manifestSHA256, receipt_.manifestSHA256);
  EXPECT_EQ(c.canonicalExecutable, canonical(root_, "bin/run"));
  EXPECT_EQ(c.executableSHA256, digest::sha256_hex("another program"));
}

TEST(ProviderFileDigest, StreamsWholeFilesAndReportsFailures) {
  testing::TempTree t;
  std::string big;
  // 200000 bytes make three full 64 KiB blocks and a remainder of 3392. Since 65536 is not a
  // multiple of 26, the blocks start at different letters (a, q, g), so a block that was skipped,
  // repeated or reordered would alter the digest.
  for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(sha256_file_hex(t.write("big", big)), digest::sha256_hex(big));
  EXPECT_EQ(sha256_file_hex(t.write("empty", "")), kEmptyDigest);
  EXPECT_EQ(sha256_file_hex(t.path("none")),
            std::unexpected("Unable to open " + t.path("none") + " for hashing: " + os_error_text(2, 2)));
  t.mkdir("dir");
  const auto dir = sha256_file_hex(t.path("dir"));
  ASSERT_FALSE(dir.has_value());
  // Platforms differ on whether a directory can be opened at all, so a failure to open and a
  // failure to hash are both accepted. rfind with position 0 tests for a prefix.
  EXPECT_TRUE(dir.error().rfind("Unable to hash " + t.path("dir") + ": ", 0) == 0 ||
              dir.error().rfind("Unable to open " + t.path("dir") + " for hashing: ", 0) == 0)
      << dir.error();
}

// The /pkgs paths are not created by this test; the comparison works on the path text.
TEST(ProviderPaths, InsideRootIsStrictlyBelowIt) {
  const std::string refused = "Capability Provider entrypoint must resolve inside canonical packageRoot.";
  EXPECT_OK(ensure_inside_package_root("/pkgs/a/bin/run", "/pkgs/a", "entrypoint"));
  EXPECT_EQ(ensure_inside_package_root("/pkgs/a", "/pkgs/a", "entrypoint"), std::unexpected(refused));
  // As plain text "/pkgs/ab/run" begins with "/pkgs/a", but the component "ab" is not "a", so it
  // must be refused.
  EXPECT_EQ(ensure_inside_package_root("/pkgs/ab/run", "/pkgs/a", "entrypoint"), std::unexpected(refused));
  EXPECT_EQ(ensure_inside_package_root("/pkgs/run", "/pkgs/a", "entrypoint"), std::unexpected(refused));
  // Components are compared with regard to case, and the label passed in is what the message
  // names.
  EXPECT_EQ(ensure_inside_package_root("/pkgs/A/run", "/pkgs/a", "manifest"),
            std::unexpected(std::string("Capability Provider manifest must resolve inside canonical packageRoot.")));

  EXPECT_EQ(provider_path_text("/pkgs/\xe2\x82\xac"), "/pkgs/\xe2\x82\xac");
  // The byte 0xff never occurs in UTF-8. The message shows U+FFFD in its place (ef bf bd), so the
  // error text is itself valid UTF-8.
  EXPECT_EQ(provider_path_text("/pkgs/\xff"),
            std::unexpected(std::string("Capability Provider path is not UTF-8: /pkgs/\xef\xbf\xbd")));

  testing::TempTree t;
  EXPECT_TRUE(is_regular_non_symlink_file(t.write("f", "")));
  EXPECT_FALSE(is_regular_non_symlink_file(t.mkdir("d")));
  // An absent path gives false, not an error, so callers cannot tell it apart from a directory or
  // a link.
  EXPECT_FALSE(is_regular_non_symlink_file(t.path("none")));
}

TEST(ProviderPaths, ALinkToAFileIsNotARegularFile) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  testing::TempTree t;
  // The target is an ordinary file, so a check that followed the link would answer true.
  fs::create_symlink(t.write("f", ""), t.path("l"));
  EXPECT_FALSE(is_regular_non_symlink_file(t.path("l")));
}

}  // namespace
}  // namespace veltane::providers
