// Writing and editing in place when the disk fills up: a rewrite that does not fit must fail
// before it has changed a byte, and one that fits must leave exactly the new content, with the
// file's links and permissions as they were.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shared/engines.hpp"
#include "temp_tree.hpp"

namespace veltane::shared {
namespace {

using veltane::testing::TempTree;
namespace fs = std::filesystem;

constexpr int kCannotMount = 77;

// Runs `scenario` in a forked child that sees a 256 KiB tmpfs mounted at `dir`, in a mount
// namespace of its own, so that neither other tests nor the machine see the mount and it goes
// with the child. The scenario returns what it found wrong (empty when nothing); nullopt means
// the child could not mount (no privilege for namespaces or tmpfs here).
std::optional<std::string> on_small_tmpfs(const std::string& dir, const std::function<std::string()>& scenario) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0) {
      ::_exit(kCannotMount);
    }
    const std::string report = scenario();
    std::string_view rest(report);
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(1);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kCannotMount) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += "child ended with status " + std::to_string(status);
  return report;
}

std::string read_whole(const std::string& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<unreadable>";
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// Writes to a new file until the file system refuses, leaving no free block.
bool fill_up(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'F');
  ssize_t n;
  while ((n = ::write(fd, block.data(), block.size())) > 0) {
  }
  const bool full = n < 0 && errno == ENOSPC;
  ::close(fd);
  return full;
}

// Collects mismatches as text, since the child's assertions would not reach the test.
struct Findings {
  std::string text;
  void check(bool ok, const std::string& what) {
    if (!ok) text += what + "\n";
  }
  void same_content(const std::string& path, const std::string& want, const std::string& what) {
    const std::string got = read_whole(path);
    if (got == want) return;
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    text += what + ": " + std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) +
            " were expected, first difference at " + std::to_string(at) + "\n";
  }
};

std::string lines(const std::string& word, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += word + " line " + std::to_string(i) + "\n";
  return out;
}

TEST(FullDisk, RewritesThatDoNotFitLeaveTheOldContent) {
  TempTree t;
  t.mkdir("w");
  const std::string w = t.path("w");
  const std::string target = w + "/keep.txt";
  const std::vector<std::string> roots{w};
  const std::string full = "Failed to write " + target + ": No space left on device (os error 28)";

  auto report = on_small_tmpfs(w, [&] {
    Findings f;
    std::string old = lines("old", 1500) + "MARK\n" + lines("old tail", 1500);  // about 46 KiB
    f.check(write_workspace_file("keep.txt", old, w, roots) == target, "first write");
    f.check(fill_up(w + "/filler"), "the file system did not fill up");

    const std::string longer = old + lines("more", 4000);
    auto grown = write_workspace_file("keep.txt", longer, w, roots);
    f.check(grown == std::unexpected(full), "write that does not fit: " + (grown ? "succeeded" : grown.error()));
    f.same_content(target, old, "after the write that did not fit");

    auto edited = edit_workspace_file("keep.txt", {{"MARK", lines("inserted", 4000)}}, w, roots);
    f.check(!edited && edited.error() == full, "edit that does not fit: " + (edited ? "succeeded" : edited.error()));
    f.same_content(target, old, "after the edit that did not fit");

    // Shorter content needs no new space, even on the full disk, and leaves no old tail.
    const std::string shorter = lines("short", 700) + "MARK\n";
    f.check(write_workspace_file("keep.txt", shorter, w, roots) == target, "shorter write on a full disk");
    f.same_content(target, shorter, "after the shorter write");

    // Longer than before once there is room again.
    f.check(::unlink((w + "/filler").c_str()) == 0, "removing the filler");
    f.check(write_workspace_file("keep.txt", longer, w, roots) == target, "longer write with room");
    f.same_content(target, longer, "after the longer write");
    auto fits = edit_workspace_file("keep.txt", {{"MARK", "marked"}}, w, roots);
    f.check(fits.has_value(), "edit with room: " + (fits ? "" : fits.error()));
    std::string expected = longer;
    expected.replace(expected.find("MARK"), 4, "marked");
    f.same_content(target, expected, "after the edit with room");
    return f.text;
  });
  if (!report) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace here";
  EXPECT_EQ(*report, "");
}

TEST(FullDisk, RewritingKeepsTheFileItsLinksAndItsPermissions) {
  TempTree t;
  t.write("w/data.txt", "first content, long enough to be cut back\n");
  ASSERT_EQ(::chmod(t.path("w/data.txt").c_str(), 0640), 0);
  fs::create_hard_link(t.path("w/data.txt"), t.path("w/hard.txt"));
  t.link("w/soft", "data.txt");
  const std::vector<std::string> roots{t.path("w")};
  struct stat before {};
  ASSERT_EQ(::stat(t.path("w/data.txt").c_str(), &before), 0);

  const std::string shorter = "short\n";
  const std::string longer = "a longer content than anything before, on two lines\nMARK\n";
  EXPECT_EQ(write_workspace_file("soft", shorter, t.path("w"), roots), t.path("w/data.txt"));
  EXPECT_EQ(t.read("w/hard.txt"), shorter);
  EXPECT_EQ(write_workspace_file("hard.txt", longer, t.path("w"), roots), t.path("w/hard.txt"));
  EXPECT_EQ(t.read("w/data.txt"), longer);
  auto edited = edit_workspace_file("soft", {{"MARK", "done"}}, t.path("w"), roots);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(edited->path, t.path("w/data.txt"));
  EXPECT_EQ(t.read("w/hard.txt"), "a longer content than anything before, on two lines\ndone\n");

  struct stat after {};
  ASSERT_EQ(::stat(t.path("w/data.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_TRUE(fs::is_symlink(t.path("w/soft")));
  EXPECT_EQ(fs::read_symlink(t.path("w/soft")), "data.txt");
}

}  // namespace
}  // namespace veltane::shared
