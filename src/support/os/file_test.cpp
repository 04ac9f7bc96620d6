/*
 * Runs the os file functions against a small real directory tree and checks their results, error
 * kinds and raw error codes. SetUp builds the tree afresh for each test, because gtest makes a new
 * FileTest object per test, so a test may change or delete entries without disturbing the next.
 * Effects on disk are read back with slurp and std::filesystem. The expected codes, such as ELOOP
 * and ENOTDIR, and the calls to mkfifo and fcntl tie the tests to POSIX.
 */
#include "support/os/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "temp_tree.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

namespace veltane::os {
namespace {

namespace fs = std::filesystem;

class FileTest : public ::testing::Test {
 protected:
  // std::ofstream creates no directories, so dir has to exist before file.txt is written. The
  // links lead to dir/sub, to outside.txt beside dir, and to missing, which is not created here,
  // so a test can tell a followed link from an unfollowed one.
  void SetUp() override {
    root = tree_.root();
    fs::create_directories(root + "/dir/sub");
    std::ofstream(root + "/dir/file.txt") << "content";
    std::ofstream(root + "/outside.txt") << "outside";
    fs::create_symlink(root + "/dir/sub", root + "/dir/dir-link");
    fs::create_symlink(root + "/outside.txt", root + "/dir/file-link");
    fs::create_symlink(root + "/missing", root + "/dir/dangling");
  }
  std::string p(const std::string& rel) const { return root + "/" + rel; }
  // Reads through iostreams, independent of read_file. A file that cannot be opened yields an
  // empty string, so a match with non-empty text also proves that the file exists.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  veltane::testing::TempTree tree_;
  std::string root;
};

TEST_F(FileTest, MetadataWithAndWithoutFollowingLinks) {
  auto followed = metadata(p("dir/dir-link"));
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_dir);
  EXPECT_FALSE(followed->is_symlink);
  auto own = symlink_metadata(p("dir/dir-link"));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_symlink);
  EXPECT_FALSE(own->is_dir);
  auto file = metadata(p("dir/file.txt"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_file);
  EXPECT_EQ(file->size, 7u);

  // Missing, below a file, and through a dangling link: all "not found".
  for (const std::string& missing : {p("nope"), p("dir/file.txt/x"), p("dir/dangling")}) {
    SCOPED_TRACE(missing);
    auto m = metadata(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ErrorKind::NotFound);
    EXPECT_TRUE(is_not_found(m.error()));
  }
  EXPECT_TRUE(symlink_metadata(p("dir/dangling")));
}

TEST_F(FileTest, PathsWithNulBytesAreRefusedNotTruncated) {
  // The explicit length 3 keeps the leading NUL; without it the literal would end at once and add
  // nothing. A C call given this string would see just dir/file.txt, an existing file, and
  // create_truncated would empty it; the slurp at the end shows that it did not.
  const std::string nul = p("dir/file.txt") + std::string("\0.x", 3);
  EXPECT_EQ(metadata(nul).error().code, EINVAL);
  EXPECT_EQ(symlink_metadata(nul).error().code, EINVAL);
  EXPECT_EQ(read_file(nul).error().code, EINVAL);
  EXPECT_EQ(canonicalize(nul).error().code, EINVAL);
  EXPECT_EQ(open_reference(nul).error().code, EINVAL);
  EXPECT_EQ(create_truncated(nul).error().code, EINVAL);
  EXPECT_EQ(slurp(p("dir/file.txt")), "content");
}

TEST_F(FileTest, ReadDirReportsEntriesAsTheyAre) {
  auto entries = read_dir(p("dir"));
  ASSERT_TRUE(entries) << entries.error().display();
  std::map<std::string, std::pair<bool, bool>> got;
  for (const DirEntry& e : *entries) got[e.name] = {e.is_dir, e.is_symlink};
  // Links are listed as links: dir-link leads to a directory, yet is_dir is false. Maps are
  // compared because directory order is not specified.
  const std::map<std::string, std::pair<bool, bool>> expected{
      {"sub", {true, false}},       {"file.txt", {false, false}}, {"dir-link", {false, true}},
      {"file-link", {false, true}}, {"dangling", {false, true}},
  };
  EXPECT_EQ(got, expected);

  auto dir = open_directory(p("dir"));
  ASSERT_TRUE(dir);
  auto again = read_dir(*dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), entries->size());
  // A second listing through the same handle must start again at the first entry instead of
  // finding nothing left.
  EXPECT_EQ(read_dir(*dir)->size(), entries->size());
  EXPECT_EQ(read_dir(p("dir/file.txt")).error().code, ENOTDIR);
}

TEST_F(FileTest, HandlesKnowWhereTheyLead) {
  auto ref = open_reference(p("dir/file-link"));
  ASSERT_TRUE(ref);
  // The reference leads to the link's target, not to the link. This comparison, like those below,
  // needs root itself to be free of links, since handle_path reports a resolved path.
  EXPECT_EQ(handle_path(*ref), p("outside.txt"));
  auto file = reopen_for_read(*ref);
  ASSERT_TRUE(file);
  EXPECT_EQ(read_all(*file), "outside");

  auto dir = open_directory(p("dir/dir-link"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(handle_path(*dir), p("dir/sub"));
  EXPECT_EQ(canonicalize(p("dir/dir-link/../file.txt")), p("dir/file.txt"));
  EXPECT_FALSE(canonicalize(p("dir/dangling")));
  auto cwd = current_dir();
  ASSERT_TRUE(cwd);
  EXPECT_EQ(*cwd, fs::current_path().string());

  // Every descriptor is close-on-exec.
  for (const Handle* h : {&*ref, &*file, &*dir}) {
    const int flags = ::fcntl(static_cast<int>(h->native()), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);
  }
}

TEST_F(FileTest, AReferenceToAFifoDoesNotWaitForAWriter) {
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0600), 0);
  fs::create_symlink(p("fifo"), p("dir/fifo-link"));
  // Opening the FIFO for reading would block until a writer came; the reference does not.
  auto ref = open_reference(p("dir/fifo-link"));
  ASSERT_TRUE(ref) << ref.error().display();
  EXPECT_EQ(handle_path(*ref), p("fifo"));
}

TEST_F(FileTest, RelativeCallsNeverFollowAFinalLinkOrLeaveTheDirectory) {
  auto dir = open_directory(p("dir"));
  ASSERT_TRUE(dir);
  EXPECT_EQ(create_truncated_at(*dir, "file-link").error().code, ELOOP);
  EXPECT_EQ(slurp(p("outside.txt")), "outside");
  // Following dangling would create its target, so the absence of missing shows that the link was
  // not followed.
  EXPECT_FALSE(create_truncated_at(*dir, "dangling"));
  EXPECT_FALSE(fs::exists(p("missing")));
  EXPECT_FALSE(open_directory_at(*dir, "dir-link"));
  // The parent, the directory itself, an empty name, a nested path and a three-byte name with a
  // NUL in the middle: none is a single plain component.
  for (const std::string& name : std::vector<std::string>{"..", ".", "", "sub/x", std::string("a\0b", 3)}) {
    EXPECT_EQ(create_truncated_at(*dir, name).error().code, EINVAL);
    EXPECT_EQ(create_directory_at(*dir, name).error().code, EINVAL);
    EXPECT_EQ(open_directory_at(*dir, name).error().code, EINVAL);
  }

  ASSERT_TRUE(create_directory_at(*dir, "made"));
  EXPECT_EQ(create_directory_at(*dir, "made").error().kind, ErrorKind::AlreadyExists);
  auto made = open_directory_at(*dir, "made");
  ASSERT_TRUE(made);
  auto out = create_truncated_at(*made, "new.txt");
  ASSERT_TRUE(out);
  ASSERT_TRUE(write_all(*out, "written"));
  EXPECT_EQ(slurp(p("dir/made/new.txt")), "written");
  EXPECT_EQ(create_truncated(p("dir/file-link")).error().code, ELOOP);
  EXPECT_EQ(create_truncated(p("dir")).error().code, EISDIR);
}

TEST_F(FileTest, DurableReplacementSteps) {
  // Exclusive creation refuses an existing entry, a dangling link included.
  EXPECT_EQ(create_exclusive(p("dir/file.txt")).error().kind, ErrorKind::AlreadyExists);
  EXPECT_EQ(create_exclusive(p("dir/dangling")).error().kind, ErrorKind::AlreadyExists);
  // The order that survives a crash: write a temporary file beside the target, flush its data,
  // rename it over the target, then flush the directory that holds the name. Renaming before the
  // sync could leave file.txt naming unwritten data.
  auto tmp = create_exclusive(p("dir/new.tmp"));
  ASSERT_TRUE(tmp) << tmp.error().display();
  ASSERT_TRUE(write_all(*tmp, "fresh"));
  ASSERT_TRUE(sync(*tmp));
  ASSERT_TRUE(rename_replace(p("dir/new.tmp"), p("dir/file.txt")));
  ASSERT_TRUE(sync_directory(p("dir")));
  EXPECT_EQ(slurp(p("dir/file.txt")), "fresh");
  EXPECT_FALSE(fs::exists(p("dir/new.tmp")));
  EXPECT_TRUE(is_not_found(remove_file(p("dir/new.tmp")).error()));
}

TEST_F(FileTest, AppendWriteAndDirectories) {
  ASSERT_TRUE(write_file(p("log"), "a"));
  for (const char* part : {"b", "c"}) {
    auto file = open_for_append(p("log"));
    ASSERT_TRUE(file);
    ASSERT_TRUE(write_all(*file, part));
  }
  EXPECT_EQ(slurp(p("log")), "abc");

  ASSERT_TRUE(create_directory_all(p("x/y/z")));
  // The second call finds the whole chain in place and must still succeed, unlike create_directory
  // below.
  ASSERT_TRUE(create_directory_all(p("x/y/z")));
  EXPECT_EQ(create_directory_all(p("log/sub")).error().code, ENOTDIR);
  ASSERT_TRUE(create_directory(p("private"), true));
  EXPECT_EQ(fs::status(p("private")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(create_directory(p("private")).error().kind, ErrorKind::AlreadyExists);

  // Removal never follows a link out of the tree.
  fs::create_symlink(p("dir"), p("x/y/z/link"));
  // x/y/z/link points at dir, so a removal that went through it would delete file.txt.
  ASSERT_TRUE(remove_directory_all(p("x")));
  EXPECT_FALSE(fs::exists(p("x")));
  EXPECT_EQ(slurp(p("dir/file.txt")), "content");
  EXPECT_TRUE(remove_directory_all(p("x")));
  EXPECT_EQ(read_link(p("dir/dangling")).value(), p("missing"));
}

}  // namespace
}  // namespace veltane::os
