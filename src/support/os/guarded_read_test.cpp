/*
 * Runs the guarded reads against real files in a temporary tree: by path, by name in an open
 * directory, one subdirectory down, and as an opened file to stream. The tests lay out their files
 * first, then check either the bytes or the error's kind and text. System errors are expected as a
 * pair of codes, POSIX first and Windows second, because one refusal has a different number on
 * each. The reads relative to a directory fill a caller's string, which the tests pass on from
 * call to call so that leftovers would show.
 */
#include "support/os/guarded_read.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/os/file.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::os {
namespace {

using Kind = GuardedReadError::Kind;

class GuardedReadTest : public ::testing::Test {
 protected:
  // GoogleTest constructs the fixture anew for each test, so names such as jobs or job.json recur
  // between tests without sharing a tree object.
  veltane::testing::TempTree tree_;
};

TEST_F(GuardedReadTest, ReadsAFileUpToItsBoundAndRefusesOneByteMore) {
  const std::string path = tree_.write("state.json", "0123456789");
  // The bound is inclusive: the file has 10 bytes, so 10 fits and 9 does not. A bound of 0 refuses
  // it too, and one far above the size changes nothing.
  const struct {
    std::uint64_t max;
    bool fits;
  } cases[] = {{10, true}, {1 << 20, true}, {9, false}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    auto bytes = read_guarded(path, c.max, FinalLink::Refuse);
    if (c.fits) {
      ASSERT_TRUE(bytes) << bytes.error().display();
      EXPECT_EQ(*bytes, "0123456789");
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().kind, Kind::TooLarge);
      // The error carries the caller's bound, not the file's size: with a bound of 9 it says 9,
      // though the file has 10 bytes.
      EXPECT_EQ(bytes.error().limit, c.max);
      EXPECT_EQ(bytes.error().display(), path + " is larger than the limit of " + std::to_string(c.max) + " bytes");
    }
  }
  // Zero is a real bound, not "no limit": an empty file still fits within it.
  auto empty = read_guarded(tree_.write("empty.json", ""), 0, FinalLink::Follow);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST_F(GuardedReadTest, AMissingFileAndADirectoryAreTheSystemsErrors) {
  auto missing = read_guarded(tree_.path("missing.json"), 100, FinalLink::Follow);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::System);
  // A missing file has no kind of its own; callers tell it from other system errors by
  // not_found().
  EXPECT_TRUE(missing.error().not_found());

  // A directory fails as reading one always did (EISDIR; access denied on Windows).
  tree_.mkdir("dir");
  for (FinalLink link : {FinalLink::Follow, FinalLink::Refuse}) {
    auto dir = read_guarded(tree_.path("dir"), 100, link);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind, Kind::System);
    // 21 is EISDIR and 5 is ERROR_ACCESS_DENIED. The link choice makes no difference, as the entry
    // is no link.
    EXPECT_EQ(dir.error().display(), veltane::testing::os_error_text(21, 5));
  }
}

TEST_F(GuardedReadTest, AFinalLinkIsFollowedOrRefusedAsAsked) {
  // Has to come before the first link is made, since creating one can need a privilege on Windows.
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  tree_.write("target.json", "{}");
  tree_.link("link.json", tree_.path("target.json"));
  auto followed = read_guarded(tree_.path("link.json"), 100, FinalLink::Follow);
  ASSERT_TRUE(followed) << followed.error().display();
  EXPECT_EQ(*followed, "{}");
  auto refused = read_guarded(tree_.path("link.json"), 100, FinalLink::Refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::System);
  // 40 is ELOOP on Linux; 681 is what Windows gives for a stop at a symbolic link.
  EXPECT_EQ(refused.error().display(), veltane::testing::os_error_text(40, 681));

  // The same link, now named relative to a directory handle, must be followed or refused just as
  // by path.
  auto dir = open_directory(tree_.root());
  ASSERT_TRUE(dir);
  std::string buffer;
  ASSERT_TRUE(read_guarded_at(*dir, "link.json", 100, FinalLink::Follow, buffer));
  EXPECT_EQ(buffer, "{}");
  auto refused_at = read_guarded_at(*dir, "link.json", 100, FinalLink::Refuse, buffer);
  ASSERT_FALSE(refused_at);
  EXPECT_EQ(refused_at.error().display(), veltane::testing::os_error_text(40, 681));
}

TEST_F(GuardedReadTest, ReadingRelativeToADirectoryReusesTheCallersBuffer) {
  tree_.write("jobs/long.json", std::string(5000, 'x'));
  tree_.write("jobs/short.json", "ab");
  // One byte over the bound of 100 used for it below.
  tree_.write("jobs/large.json", std::string(101, 'y'));
  auto dir = open_directory(tree_.path("jobs"));
  ASSERT_TRUE(dir);
  std::string buffer;
  ASSERT_TRUE(read_guarded_at(*dir, "long.json", 10000, FinalLink::Refuse, buffer));
  EXPECT_EQ(buffer, std::string(5000, 'x'));
  // The buffer still holds 5000 bytes here; unless the read shrinks it to 2, the old tail would
  // fail the comparison.
  ASSERT_TRUE(read_guarded_at(*dir, "short.json", 10000, FinalLink::Refuse, buffer));
  EXPECT_EQ(buffer, "ab");

  auto large = read_guarded_at(*dir, "large.json", 100, FinalLink::Refuse, buffer);
  ASSERT_FALSE(large);
  // The message shows the name as the caller passed it, without the directory.
  EXPECT_EQ(large.error().display(), "large.json is larger than the limit of 100 bytes");
  auto missing = read_guarded_at(*dir, "missing.json", 100, FinalLink::Refuse, buffer);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  // Only one entry of the directory itself: nothing that walks elsewhere.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("../jobs/short.json"),
        std::string("short.json\0x", 12)}) {
    SCOPED_TRACE(name);
    // The name with "../" leads to a file that exists, so it would be read if let through. The
    // last name is 12 bytes long, 10 for short.json, then a NUL and an x; cut at the NUL, it would
    // open short.json.
    auto refused = read_guarded_at(*dir, name, 100, FinalLink::Follow, buffer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::System);
  }
}

TEST_F(GuardedReadTest, AFileInASubdirectoryIsReadWithoutEnteringALink) {
  tree_.write("jobs/job_a/job.json", "{\"a\":1}");
  tree_.write("jobs/job_a/large.json", std::string(101, 'y'));
  tree_.mkdir("jobs/job_a/dir.json");
  tree_.write("jobs/plain", "not a directory");
  auto dir = open_directory(tree_.path("jobs"));
  ASSERT_TRUE(dir);
  // Not empty at the start, so a read that appended instead of replacing would be caught.
  std::string buffer = "left from an earlier read";
  ASSERT_TRUE(read_guarded_in(*dir, "job_a", "job.json", 100, FinalLink::Refuse, buffer));
  EXPECT_EQ(buffer, "{\"a\":1}");

  auto large = read_guarded_in(*dir, "job_a", "large.json", 100, FinalLink::Follow, buffer);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().display(), "large.json is larger than the limit of 100 bytes");
  auto in_place = read_guarded_in(*dir, "job_a", "dir.json", 100, FinalLink::Follow, buffer);
  ASSERT_FALSE(in_place);
  EXPECT_EQ(in_place.error().display(), veltane::testing::os_error_text(21, 5));
  // A missing subdirectory gives the same not_found() as a missing file inside one that exists,
  // checked further down.
  auto missing = read_guarded_in(*dir, "job_missing", "job.json", 100, FinalLink::Follow, buffer);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().not_found());
  // A file in the subdirectory's place: a path through a non-directory on POSIX (no such entry),
  // "the directory name is invalid" on Windows.
  auto through_file = read_guarded_in(*dir, "plain", "job.json", 100, FinalLink::Follow, buffer);
  ASSERT_FALSE(through_file);
  // 20 is ENOTDIR and 267 is ERROR_DIRECTORY.
  EXPECT_EQ(through_file.error().display(), veltane::testing::os_error_text(20, 267));
  auto missing_file = read_guarded_in(*dir, "job_a", "state.json", 100, FinalLink::Follow, buffer);
  ASSERT_FALSE(missing_file);
  EXPECT_TRUE(missing_file.error().not_found());
  // Subdirectory and name must each be a single entry. Joined as paths, "job_a/.." with "plain"
  // and "job_a" with "../job_a/job.json" would reach files that exist.
  for (const auto& [subdir, name] : {std::pair<std::string, std::string>{"..", "jobs"},
                                     {"job_a/..", "plain"},
                                     {"job_a", "../job_a/job.json"},
                                     {"", "job.json"},
                                     {"job_a", ""}}) {
    SCOPED_TRACE(subdir + " " + name);
    auto refused = read_guarded_in(*dir, subdir, name, 100, FinalLink::Follow, buffer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::System);
  }
}

// A file read whole whatever its size against the first read (16 KiB where the open gives no size)
// and the bound, into a buffer that is reused from one to the next, larger or smaller.
TEST_F(GuardedReadTest, AFileInASubdirectoryIsReadWholeUpToTheBound) {
  constexpr std::size_t kLimit = 100'000;
  auto dir = open_directory(tree_.mkdir("jobs"));
  ASSERT_TRUE(dir);
  std::string buffer;
  // The order matters: 0 follows 40,000 to make the buffer shrink, the sizes around 16,384 lie
  // just below, at and above the first read, and 3 comes last to show the buffer still works after
  // a refusal.
  for (const std::size_t size : {std::size_t{40'000}, std::size_t{0}, std::size_t{1}, std::size_t{16'383},
                                 std::size_t{16'384}, std::size_t{16'385}, std::size_t{32'768}, kLimit,
                                 kLimit + 1, std::size_t{3}}) {
    SCOPED_TRACE(size);
    std::string content(size, ' ');
    // The letters repeat every 23 bytes, which does not divide 16,384 (remainder 8), so a 16 KiB
    // block lost or read twice shifts the pattern and shows.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    const std::string subdir = "job_" + std::to_string(size);
    tree_.write("jobs/" + subdir + "/job.json", content);
    auto read = read_guarded_in(*dir, subdir, "job.json", kLimit, FinalLink::Refuse, buffer);
    if (size > kLimit) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().display(), "job.json is larger than the limit of 100000 bytes");
      // A file over the bound leaves no partial content behind for the caller to mistake for the
      // whole.
      EXPECT_TRUE(buffer.empty());
      continue;
    }
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(buffer.size(), size);
    // Compared as a bool so that a mismatch does not print up to 100,000 bytes.
    EXPECT_TRUE(buffer == content);
  }
}

TEST_F(GuardedReadTest, ALinkOnTheWayToAFileInASubdirectoryIsRefusedTheFinalOneAsAsked) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  tree_.write("jobs/job_a/job.json", "{}");
  tree_.write("elsewhere/job.json", "{\"elsewhere\":true}");
  // The link's target holds a job.json of its own, so following the link would succeed and be
  // noticed.
  tree_.link("jobs/job_link", tree_.path("elsewhere"));
  tree_.link("jobs/job_a/state.json", tree_.path("elsewhere/job.json"));
  auto dir = open_directory(tree_.path("jobs"));
  ASSERT_TRUE(dir);
  std::string buffer;
  // The link choice governs the final name only; a link in the subdirectory's place is refused
  // even with Follow.
  for (FinalLink link : {FinalLink::Follow, FinalLink::Refuse}) {
    auto through_link = read_guarded_in(*dir, "job_link", "job.json", 100, link, buffer);
    // Refused as no directory (ENOTDIR on Linux), as a job directory that is a link shows no job.
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().kind, Kind::System);
  }
  // With Follow, a final link may lead out of the opened directory altogether.
  ASSERT_TRUE(read_guarded_in(*dir, "job_a", "state.json", 100, FinalLink::Follow, buffer));
  EXPECT_EQ(buffer, "{\"elsewhere\":true}");
  auto refused = read_guarded_in(*dir, "job_a", "state.json", 100, FinalLink::Refuse, buffer);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), veltane::testing::os_error_text(40, 681));
}

TEST_F(GuardedReadTest, AStreamingReaderGetsTheCheckedFileAndItsSize) {
  const std::string path = tree_.write("artifact.bin", "abcdef");
  auto file = open_guarded(path, 6, FinalLink::Refuse);
  ASSERT_TRUE(file) << file.error().display();
  EXPECT_EQ(file->size, 6u);
  char buffer[16];
  // The first read starts at the first byte: checking the file at the open has consumed none of
  // it.
  auto n = read_some(file->handle, buffer, sizeof buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "abcdef");
  // Refused at the open already, 6 bytes against a bound of 5, before the caller reads anything.
  auto large = open_guarded(path, 5, FinalLink::Refuse);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().kind, Kind::TooLarge);
}

TEST(GuardedReadError, RendersEachKindForTheCallersMessage) {
  EXPECT_EQ(GuardedReadError::not_regular("/s/state.json").display(), "/s/state.json is not a regular file");
  EXPECT_EQ(GuardedReadError::too_large("job.json", 4194304).display(),
            "job.json is larger than the limit of 4194304 bytes");
  const Error error = Error::from_code(veltane::testing::os_error_code(13, 5));
  // A system error is shown by its own text alone; the name "x" does not appear.
  EXPECT_EQ(GuardedReadError::system(error, "x").display(), error.display());
  // A name that is not UTF-8 is shown as the other messages show paths.
  EXPECT_EQ(GuardedReadError::not_regular("a\xFF").display(), "a\xEF\xBF\xBD is not a regular file");
}

}  // namespace
}  // namespace veltane::os
