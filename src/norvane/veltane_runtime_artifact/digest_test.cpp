// The tree digest: the published example as a test vector, the record layout rebuilt by hand
// for links, directories and the byte order of whole paths (joined with "/" on every platform),
// what changes the digest and what does not, and the entries refused instead of opened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "expected.hpp"
#include "norvane/veltane_runtime_artifact/runtime_artifact.hpp"
#include "support/digest/sha256.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::runtime_artifact {
namespace {

namespace fs = std::filesystem;
using veltane::testing::TempTree;

// The zero byte is appended as its own string, since a "\0" written inside the literal would end
// the text there. Tag and zero byte make 28 bytes.
const std::string kTagBytes = std::string("veltane-runtime-artifact-v1") + std::string(1, '\0');

// Most significant byte first, whatever the byte order of the machine: be64(3) is seven zero bytes
// and then 0x03.
std::string be64(std::uint64_t v) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  return out;
}

std::string prefixed(std::string_view bytes) { return be64(bytes.size()) + std::string(bytes); }

// One record of the hash input, written out independently of the implementation.
std::string record(std::string_view kind, std::string_view path, std::string_view tail = {}) {
  // The four zero bytes are the mode field, so the expected digests hold only while the walk
  // reports mode 0 for these entries.
  return prefixed(kind) + prefixed(path) + std::string(4, '\0') + std::string(tail);
}
std::string file_record(std::string_view path, std::string_view content) {
  return record("file", path, be64(content.size()) + std::string(content));
}
// The tail has the same layout as a file's, a length and then the bytes, so only the kind keeps a
// link and a file with equal text apart.
std::string link_record(std::string_view path, std::string_view target) {
  return record("symlink", path, prefixed(target));
}

// A failed digest is recorded as a test failure here and returned as an empty string, so a later
// EXPECT_NE against it cannot hide the error.
std::string digest_of(const std::string& root) {
  auto d = digest_runtime_artifact(root);
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
  return d ? d->sha256 : std::string();
}

TEST(ArtifactDigest, OneFileExampleIsTheKnownVector) {
  TempTree tree;
  tree.write("a.txt", "abc");
  const std::string input = kTagBytes + file_record("a.txt", "abc");
  // 28 bytes of tag, then 8+4 for the kind, 8+5 for the path, 4 for the mode and 8+3 for the
  // content: 28 + 40 = 68.
  ASSERT_EQ(input.size(), 68u);
  auto d = digest_runtime_artifact(tree.root());
  ASSERT_OK(d);
  EXPECT_EQ(d->sha256, "673c80f19cd1b1c519399f9b437d55f4bf94eb130627678b0f26164bfabd91a0");
  // The literal above pins the format itself; this line shows that the hand-built layout explains
  // it.
  EXPECT_EQ(d->sha256, digest::sha256_hex(input));
  EXPECT_EQ(d->entry_count, 1u);
}

TEST(ArtifactDigest, EmptyRootHashesTheTagAlone) {
  TempTree tree;
  auto d = digest_runtime_artifact(tree.root());
  ASSERT_OK(d);
  // The root gets no record of its own, so nothing follows the tag.
  EXPECT_EQ(d->sha256, digest::sha256_hex(kTagBytes));
  EXPECT_EQ(d->entry_count, 0u);
}

TEST(ArtifactDigest, EntriesSortByWholePathInByteOrder) {
  // "a" < "a-b" (0x2D) < "a.txt" (0x2E) < "a/c" (0x2F) < "b"; a per-component order would put
  // a/c right after a.
  TempTree tree;
  tree.write("b", "B");
  tree.write("a/c", "C");
  tree.write("a.txt", "T");
  tree.write("a-b", "H");
  // Four writes give five records, because the directory that holds a/c is an entry too.
  const std::string input = kTagBytes + record("directory", "a") + file_record("a-b", "H") +
                            file_record("a.txt", "T") + file_record("a/c", "C") + file_record("b", "B");
  auto d = digest_runtime_artifact(tree.root());
  ASSERT_OK(d);
  EXPECT_EQ(d->sha256, digest::sha256_hex(input));
  EXPECT_EQ(d->entry_count, 5u);
}

TEST(ArtifactDigest, ManifestIsSkippedOnlyAtTheTop) {
  TempTree tree;
  // The manifest states the tree's digest, so hashing it in would make that value depend on
  // itself.
  tree.write("RuntimeArtifactManifest.json", "{}");
  auto top_only = digest_runtime_artifact(tree.root());
  ASSERT_OK(top_only);
  EXPECT_EQ(top_only->entry_count, 0u);
  EXPECT_EQ(top_only->sha256, digest::sha256_hex(kTagBytes));

  // One level down the same name is an ordinary file and gets a record like any other.
  tree.write("sub/RuntimeArtifactManifest.json", "x");
  const std::string input =
      kTagBytes + record("directory", "sub") + file_record("sub/RuntimeArtifactManifest.json", "x");
  auto d = digest_runtime_artifact(tree.root());
  ASSERT_OK(d);
  EXPECT_EQ(d->sha256, digest::sha256_hex(input));
  EXPECT_EQ(d->entry_count, 2u);
}

TEST(ArtifactDigest, LinksAreHashedByTargetTextAndNeverFollowed) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  TempTree tree;
  tree.write("real/inside.txt", "secret");
  fs::create_directory_symlink("real", tree.path("dirlink"));
  // The target does not exist and holds a backslash; its text must reach the hash unchanged, with
  // no lookup and no separator rewriting.
  fs::create_symlink("../nowhere\\x", tree.path("dangling"));
  // inside.txt appears once, below real, and not a second time below dirlink.
  const std::string input = kTagBytes + link_record("dangling", "../nowhere\\x") + link_record("dirlink", "real") +
                            record("directory", "real") + file_record("real/inside.txt", "secret");
  auto d = digest_runtime_artifact(tree.root());
  ASSERT_OK(d);
  EXPECT_EQ(d->sha256, digest::sha256_hex(input));
  EXPECT_EQ(d->entry_count, 4u);
}

TEST(ArtifactDigest, FilesLargerThanOneReadAreHashedWhole) {
  TempTree tree;
  std::string big(3 * 65536 + 17, '\0');
  // The pattern repeats every 251 bytes and 65536 % 251 is 25, so the 64 KiB blocks start at
  // different points of it. A block that is skipped, repeated or swapped therefore changes the
  // digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  tree.write("big.bin", big);
  EXPECT_EQ(digest_of(tree.root()), digest::sha256_hex(kTagBytes + file_record("big.bin", big)));
}

TEST(ArtifactDigest, ContentNamesAndKindsChangeTheDigestButModesAndTimesDoNot) {
  TempTree tree;
  tree.write("app/x.js", "console.log(1)");
  tree.write("bin/node", "#!");
  const std::string base = digest_of(tree.root());

  // Each record does carry a mode field, so this holds only because the walk gives it the same
  // value before and after the change.
  fs::permissions(tree.path("bin/node"), fs::perms::owner_all);
  fs::last_write_time(tree.path("app/x.js"), fs::file_time_type::clock::now() - std::chrono::hours(48));
  EXPECT_EQ(digest_of(tree.root()), base) << "mode bits and times are not part of the digest";

  // The length stays the same, so only the content bytes can make the difference.
  tree.write("app/x.js", "console.log(2)");
  EXPECT_NE(digest_of(tree.root()), base) << "one byte changed";
  tree.write("app/x.js", "console.log(1)");
  EXPECT_EQ(digest_of(tree.root()), base);

  tree.mkdir("empty");
  EXPECT_NE(digest_of(tree.root()), base) << "an empty directory counts";
  fs::remove(tree.path("empty"));

  tree.write("app/new", "");
  EXPECT_NE(digest_of(tree.root()), base) << "an empty file counts";
  fs::remove(tree.path("app/new"));

  fs::rename(tree.path("app/x.js"), tree.path("app/y.js"));
  EXPECT_NE(digest_of(tree.root()), base) << "a rename";
  fs::rename(tree.path("app/y.js"), tree.path("app/x.js"));
  EXPECT_EQ(digest_of(tree.root()), base);
}

TEST(ArtifactDigest, AFileTurnedIntoALinkToTheSameTextChangesTheDigest) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  TempTree tree;
  tree.write("bin/node", "#!");
  const std::string base = digest_of(tree.root());
  fs::remove(tree.path("bin/node"));
  // The target repeats the old content, so the record's tail stays the same bytes and only the
  // kind changes from "file" to "symlink".
  fs::create_symlink("#!", tree.path("bin/node"));
  EXPECT_NE(digest_of(tree.root()), base);
}

TEST(ArtifactDigest, RootThroughALinkIsItsTarget) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  TempTree tree;
  tree.write("build/a.txt", "abc");
  fs::create_directory_symlink(tree.path("build"), tree.path("current"));
  // The same vector as for the single-file tree: records hold paths relative to the root, so
  // neither the root's name nor the way to it counts.
  EXPECT_EQ(digest_of(tree.path("current")), "673c80f19cd1b1c519399f9b437d55f4bf94eb130627678b0f26164bfabd91a0");
}

TEST(ArtifactDigest, RefusalsNameTheEntry) {
  TempTree tree;
  tree.write("file", "x");
  auto not_dir = digest_runtime_artifact(tree.path("file"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error(), "Runtime artifact root must be a directory: " + tree.path("file"));

  auto missing = digest_runtime_artifact(tree.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Unable to inspect Runtime artifact root " + tree.path("missing") + ": " + testing::os_error_text(2, 2));
}
TEST(ArtifactDigest, HexLowerAndLengthPrefix) {
  EXPECT_EQ(hex_lower(""), "");
  // The length 3 is needed because the text starts with a zero byte. 0x0A must keep its leading
  // zero, or the digits could not be split back into bytes.
  EXPECT_EQ(hex_lower(std::string("\x00\x0A\xFF", 3)), "000aff");
  digest::Sha256 state;
  hash_length_prefixed(state, "abc");
  std::string hex;
  digest::append_hex_bytes(state.finish(), hex);
  EXPECT_EQ(hex, digest::sha256_hex(prefixed("abc")));
}

}  // namespace
}  // namespace veltane::runtime_artifact
