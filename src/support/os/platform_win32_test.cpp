// The Windows platform files against the real system calls: wide-character paths, canonical
// paths, replacement by move, child processes, private directories and held programs.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/os/clock.hpp"
#include "support/os/file.hpp"
#include "support/os/path.hpp"
#include "support/os/process.hpp"
#include "system_text.hpp"
#include "temp_tree.hpp"

namespace veltane::os {
namespace {

using veltane::testing::TempTree;

TEST(FilesWin32, WidePathsRoundTripAndKeepTheirNames) {
  TempTree t;
  const std::string dir = path::join(t.root(), "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC");
  ASSERT_TRUE(create_directory(dir));
  const std::string file = path::join(dir, "\xF0\x9F\x98\x80.txt");
  ASSERT_TRUE(write_file(file, "x\r\ny"));
  EXPECT_EQ(read_file(file).value_or(""), "x\r\ny");
  auto entries = read_dir(dir);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "\xF0\x9F\x98\x80.txt");
  EXPECT_FALSE((*entries)[0].is_dir);
  auto canonical = canonicalize(file);
  ASSERT_TRUE(canonical) << canonical.error().display();
  // The final path comes in the long-path form; stripped, it names the same file.
  EXPECT_TRUE(path::is_verbatim(*canonical)) << *canonical;
  EXPECT_EQ(metadata(path::strip_verbatim_prefix(*canonical)).value_or(Metadata{}).size, 4u);
}

TEST(FilesWin32, ExclusiveCreationReplacementAndRemoval) {
  TempTree t;
  const std::string a = t.path("a.json");
  const std::string b = t.path("b.json");
  ASSERT_TRUE(create_exclusive(a));
  EXPECT_EQ(create_exclusive(a).error().kind, ErrorKind::AlreadyExists);
  ASSERT_TRUE(write_file(a, "new"));
  ASSERT_TRUE(write_file(b, "old"));
  ASSERT_TRUE(rename_replace(a, b));
  EXPECT_EQ(read_file(b).value_or(""), "new");
  EXPECT_TRUE(metadata(a).error().not_found());
  EXPECT_EQ(metadata(t.path("missing\\deeper\\x")).error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(create_directory_all(t.path("x\\y\\z")));
  ASSERT_TRUE(write_file(t.path("x\\y\\z\\f"), "f"));
  ASSERT_TRUE(remove_directory_all(t.path("x")));
  EXPECT_TRUE(metadata(t.path("x")).error().not_found());
  auto appended = open_for_append(b);
  ASSERT_TRUE(appended);
  ASSERT_TRUE(write_all(*appended, "+"));
  EXPECT_EQ(read_file(b).value_or(""), "new+");
}

// The *_at calls open entries relative to the directory handle itself, and take only plain
// names. (Wine loses such a handle's place when the directory is moved, so that is not tested.)
TEST(FilesWin32, RelativeCallsStayInTheirDirectory) {
  TempTree t;
  t.mkdir("d");
  auto dir = open_directory(t.path("d"));
  ASSERT_TRUE(dir) << dir.error().display();
  ASSERT_TRUE(create_directory_at(*dir, "sub"));
  EXPECT_EQ(create_directory_at(*dir, "sub").error().kind, ErrorKind::AlreadyExists);
  auto sub = open_directory_at(*dir, "sub");
  ASSERT_TRUE(sub) << sub.error().display();
  auto file = create_truncated_at(*sub, "f.txt");
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_TRUE(write_all(*file, "one two"));
  file = Handle();
  auto again = open_for_overwrite_at(*sub, "f.txt");
  ASSERT_TRUE(again) << again.error().display();
  ASSERT_TRUE(write_all(*again, "ONE"));
  again = Handle();
  EXPECT_EQ(read_file(t.path("d\\sub\\f.txt")).value_or(""), "ONE two");
  for (const char* name : {"..", ".", "a\\b", "a/b", "c:x", ""}) {
    EXPECT_EQ(open_directory_at(*dir, name).error().kind, ErrorKind::InvalidInput) << name;
  }
  EXPECT_FALSE(open_directory_at(*sub, "f.txt"));
}

// Symbolic links (name-surrogate reparse points) are links to every query; what they lead to
// is reached only by following them.
TEST(FilesWin32, SymbolicLinksAreReparsePointsSeenAsLinks) {
  VELTANE_SKIP_WITHOUT_SYMLINKS();
  TempTree t;
  t.mkdir("dir");
  t.write("dir\\f.txt", "abc");
  std::filesystem::create_directory_symlink(t.path("dir"), t.path("dir-link"));
  std::filesystem::create_symlink(t.path("dir\\f.txt"), t.path("file-link"));
  for (const char* link : {"dir-link", "file-link"}) {
    auto own = symlink_metadata(t.path(link));
    ASSERT_TRUE(own) << own.error().display();
    EXPECT_TRUE(own->is_symlink) << link;
    EXPECT_FALSE(own->is_dir) << link;
    EXPECT_FALSE(metadata(t.path(link)).value().is_symlink) << link;
  }
  EXPECT_TRUE(metadata(t.path("dir-link")).value().is_dir);
  auto entries = read_dir(t.root());
  ASSERT_TRUE(entries);
  for (const DirEntry& e : *entries) {
    EXPECT_EQ(e.is_symlink, e.name != "dir") << e.name;
    EXPECT_EQ(e.is_dir, e.name == "dir") << e.name;
  }
  EXPECT_EQ(path::strip_verbatim_prefix(canonicalize(t.path("file-link")).value()),
            path::strip_verbatim_prefix(canonicalize(t.path("dir\\f.txt")).value()));
  EXPECT_EQ(read_link(t.path("file-link")).value(), t.path("dir\\f.txt"));
  ASSERT_TRUE(remove_directory_all(t.path("dir-link")));
  EXPECT_EQ(read_file(t.path("dir\\f.txt")).value_or(""), "abc");
}

std::string cmd() { return find_program("cmd.exe").value_or("cmd.exe"); }

TEST(ProcessesWin32, ExitCodesPipesAndLiveness) {
  auto found = find_program("cmd.exe");
  ASSERT_TRUE(found) << found.error().display();
  auto captured = run_captured(cmd(), {"/c", "echo hello& exit 3"});
  ASSERT_TRUE(captured) << captured.error().display();
  EXPECT_EQ(captured->exit_code, 3);
  EXPECT_EQ(captured->out.substr(0, 5), "hello");
  EXPECT_TRUE(process_alive(current_process_id()));

  SpawnOptions options;
  options.program = cmd();
  options.args = {"/c", "exit 0"};
  auto spawned = spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().display();
  const std::uint32_t pid = spawned->child.id();
  EXPECT_EQ(spawned->child.wait().value_or(-1), 0);
  spawned->child = Child();
  for (int i = 0; i < 500 && process_alive(pid); ++i) sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_alive(pid));
  // A bare program name is never taken from the current directory.
  options.program = "cmd.exe";
  EXPECT_TRUE(spawn(options).error().not_found());
}

// Every argument reaches the child exactly as given, through the C runtime's parsing of the
// one command line: spaces, quotation marks, backslashes before quotes and at the end, empty
// arguments and text beyond ASCII.
TEST(ProcessesWin32, ArgumentsSurviveTheCommandLine) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "say \"hi\"", "C:\\dir\\", "C:\\dir with space\\",
      "back\\\\\"slash", "\\\\server\\share", "\"", "\\", "a\\\\b", "-Command", "Write-Output 'x'; exit 3",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
  };
  auto captured = run_captured(path::join(VELTANE_FIXTURES_DIR, "argv-echo.exe"), args);
  ASSERT_TRUE(captured) << captured.error().display();
  std::vector<std::string> got;
  std::string current;
  for (const char c : captured->out) {
    if (c == '\0') {
      got.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  EXPECT_EQ(got, args);
}

}  // namespace
}  // namespace veltane::os

namespace veltane::os {
namespace {

// The access list of `path` in its text form, the auto-inherited mark left out.
std::wstring access_list(const std::string& path) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const std::wstring wide = std::filesystem::path(path).wstring();
  if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &list,
                              nullptr, &descriptor) != ERROR_SUCCESS) {
    return L"<unreadable>";
  }
  LPWSTR text = nullptr;
  std::wstring out = L"<no text>";
  if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                             &text, nullptr)) {
    out = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  if (out.starts_with(L"D:PAI(")) out.erase(3, 2);
  return out;
}

// Wine keeps no access list as it was set: it derives one from the POSIX mode of the file.
bool lists_are_kept() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll == nullptr || ::GetProcAddress(ntdll, "wine_get_version") == nullptr;
}

TEST(FilesWin32, APrivateDirectoryGetsTheOwnerOnlyListNewOrExisting) {
  TempTree t;
  for (const std::string& dir : {t.path("new\\state"), t.mkdir("existing")}) {
    ASSERT_TRUE(ensure_private_directory(dir)) << dir;
    if (lists_are_kept()) {
      EXPECT_EQ(access_list(dir), L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)") << dir;
    }
    // Once private it stays so, and what is created inside inherits the list.
    ASSERT_TRUE(ensure_private_directory(dir)) << dir;
    auto parent = open_directory(dir);
    ASSERT_TRUE(parent);
    ASSERT_TRUE(create_private_at(*parent, "f"));
    EXPECT_EQ(create_private_at(*parent, "f").error().kind, ErrorKind::AlreadyExists);
    if (lists_are_kept()) {
      EXPECT_NE(access_list(path::join(dir, "f")).find(L"OW"), std::wstring::npos) << dir;
    }
  }
  EXPECT_TRUE(ensure_private_directory(t.path("missing"), false));
  EXPECT_FALSE(metadata(t.path("missing")));
}

TEST(FilesWin32, AnOpenProgramCanBeReadButNotWrittenReplacedOrDeleted) {
  TempTree t;
  const std::string program = t.write("tool.exe", "the program");
  const std::string other = t.write("other.exe", "another");
  auto opened = open_program(program);
  ASSERT_TRUE(opened && *opened);
  EXPECT_FALSE(rename_replace(other, program));
  EXPECT_FALSE(open_for_append(program));
  EXPECT_FALSE(remove_file(program));
  EXPECT_EQ(read_file(program).value_or(""), "the program");
  opened->reset();
  EXPECT_TRUE(rename_replace(other, program));
}

}  // namespace
}  // namespace veltane::os
