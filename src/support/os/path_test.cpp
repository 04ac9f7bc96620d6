/*
 * Checks the text-only path functions against tables of literal inputs and exact expected strings
 * or flags. The rows are independent of each other, and each loop attaches the row's input to a
 * failure message, so a new case is normally just a new row. The flavour is passed explicitly
 * nearly everywhere, which lets the Windows rules run on a POSIX build and the reverse. Only the
 * last test looks at the flavour the build selected.
 */
#include "support/os/path.hpp"

#include <gtest/gtest.h>

namespace veltane::os::path {
namespace {

constexpr Flavor W = Flavor::Windows;
constexpr Flavor P = Flavor::Posix;

// One input and the fields its parsed prefix must have. When `kind` is nullopt the input has no
// prefix, and the remaining columns are placeholders that the loop does not read.
struct PrefixCase {
  const char* path;
  std::optional<PrefixKind> kind;
  const char* text;
  const char* first;
  const char* second;
  char drive;
};

// The prefix ends before the separator that follows it, and `text` keeps the spelling of the input
// while `drive` is upper-cased: c:x gives "c:" and 'C'. A server without a share is no prefix, and
// neither is a digit before a colon.
TEST(PathPrefix, WindowsPrefixesAreRecognised) {
  const PrefixCase cases[] = {
      {"C:\\x", PrefixKind::Disk, "C:", "", "", 'C'},
      {"c:x", PrefixKind::Disk, "c:", "", "", 'C'},
      {"\\\\server\\share\\x", PrefixKind::Unc, "\\\\server\\share", "server", "share", 0},
      {"//server/share/x", PrefixKind::Unc, "//server/share", "server", "share", 0},
      {"\\\\?\\C:\\x", PrefixKind::VerbatimDisk, "\\\\?\\C:", "", "", 'C'},
      {"\\\\?\\d:", PrefixKind::VerbatimDisk, "\\\\?\\d:", "", "", 'D'},
      {"\\\\?\\UNC\\srv\\share\\x", PrefixKind::VerbatimUnc, "\\\\?\\UNC\\srv\\share", "srv", "share", 0},
      {"\\\\?\\Volume{1234}\\x", PrefixKind::Verbatim, "\\\\?\\Volume{1234}", "Volume{1234}", "", 0},
      // Inside a verbatim form "/" is part of the name, so this is no verbatim drive.
      {"\\\\?\\C:/x", PrefixKind::Verbatim, "\\\\?\\C:/x", "C:/x", "", 0},
      {"\\\\.\\COM1\\x", PrefixKind::DeviceNs, "\\\\.\\COM1", "COM1", "", 0},
      {"\\\\server", std::nullopt, "", "", "", 0},
      {"\\x", std::nullopt, "", "", "", 0},
      {"1:\\x", std::nullopt, "", "", "", 0},
      {"x", std::nullopt, "", "", "", 0},
  };
  for (const PrefixCase& c : cases) {
    SCOPED_TRACE(c.path);
    const std::optional<Prefix> prefix = parse_prefix(c.path, W);
    // This has to be an ASSERT: it leaves the test on a mismatch, so the dereferences of `prefix`
    // and `c.kind` below are reached only when both hold a value.
    ASSERT_EQ(prefix.has_value(), c.kind.has_value());
    if (!prefix) continue;
    EXPECT_EQ(prefix->kind, *c.kind);
    EXPECT_EQ(prefix->text, c.text);
    EXPECT_EQ(prefix->first, c.first);
    EXPECT_EQ(prefix->second, c.second);
    EXPECT_EQ(prefix->drive, c.drive);
  }
  // On POSIX the same text is an ordinary relative name, so no prefix may be reported.
  EXPECT_FALSE(parse_prefix("C:\\x", P).has_value());
}

// Row shape shared by the normalisation and the verbatim-stripping tables, both of which map one
// string to another.
struct FlavorCase {
  Flavor flavor;
  const char* input;
  const char* expected;
};

// In C:\a\..\..\b the first ".." removes a, the second finds only the root and is dropped, and b
// gives C:\b. C:a\..\..\b goes the same way but stays drive-relative as C:b. A forward-slash UNC
// prefix keeps its slashes while the root after it is rebuilt, hence the mixed //server/share\y. A
// bare \\server\share gains a trailing backslash because its implied root is written out.
TEST(PathNormalize, RebuildsComponentByComponent) {
  const FlavorCase cases[] = {
      {W, "C:\\a\\..\\..\\b", "C:\\b"},
      {W, "C:/a/./b//c/", "C:\\a\\b\\c"},
      {W, "c:\\A", "c:\\A"},
      {W, "C:a\\..\\..\\b", "C:b"},
      {W, "\\a\\..\\b", "\\b"},
      {W, "a\\..\\..\\b", "b"},
      {W, ".\\a", "a"},
      {W, "", ""},
      {W, "//server/share/x/../y", "//server/share\\y"},
      {W, "\\\\server\\share", "\\\\server\\share\\"},
      {W, "\\\\?\\C:\\a\\.\\b\\..\\c", "\\\\?\\C:\\a\\c"},
      // Only "\" separates inside a verbatim form.
      {W, "\\\\?\\C:\\a/b", "\\\\?\\C:\\a/b"},
      {W, "\\\\?\\UNC\\srv\\share\\x\\..", "\\\\?\\UNC\\srv\\share\\"},
      {P, "/a/../../b", "/b"},
      {P, "/a/./b//c/", "/a/b/c"},
      {P, "//x", "/x"},
      {P, "a/../../b", "b"},
      {P, "./a", "a"},
      {P, "/", "/"},
      {P, "", ""},
      // "\" is an ordinary byte of a POSIX name.
      {P, "/a\\b/..", "/"},
  };
  for (const FlavorCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(normalize_path_lexically(c.input, c.flavor), c.expected);
  }
}

// A UNC or device prefix implies a root and is absolute on its own, whereas C: and C:x lack a root
// and \x lacks a prefix.
TEST(PathAbsolute, NeedsPrefixAndRootOnWindows) {
  const struct {
    Flavor flavor;
    const char* path;
    bool absolute;
  } cases[] = {
      {W, "C:\\x", true},          {W, "C:/x", true},       {W, "\\\\server\\share\\x", true},
      {W, "\\\\server\\share", true}, {W, "\\\\?\\C:\\x", true}, {W, "\\\\.\\COM1", true},
      {W, "\\x", false},           {W, "C:x", false},       {W, "C:", false},
      {W, "x", false},             {W, "", false},          {P, "/x", true},
      {P, "//x", true},            {P, "x", false},         {P, "C:\\x", false},
      {P, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_absolute(c.path, c.flavor), c.absolute);
  }
}

// C: joined with x.txt must not gain a separator, since C:\x.txt would name a file in the drive's
// root instead of one relative to the drive. A rooted path takes over only the base's prefix:
// D:\proj with \notes.txt gives D:\notes.txt, and base w, having no prefix, contributes nothing.
TEST(PathJoin, FollowsThePrefixAndRootRule) {
  const struct {
    Flavor flavor;
    const char* base;
    const char* path;
    const char* expected;
  } cases[] = {
      {W, "C:\\w", "x.txt", "C:\\w\\x.txt"},
      {W, "C:\\w\\", "x.txt", "C:\\w\\x.txt"},
      {W, "C:\\w/", "x.txt", "C:\\w/x.txt"},
      {W, "C:", "x.txt", "C:x.txt"},
      {W, "C:\\w", "D:x", "D:x"},
      {W, "C:\\w", "D:\\y", "D:\\y"},
      {W, "C:\\w", "\\\\srv\\share\\y", "\\\\srv\\share\\y"},
      {W, "D:\\proj", "\\notes.txt", "D:\\notes.txt"},
      {W, "\\\\srv\\share\\w", "\\y", "\\\\srv\\share\\y"},
      {W, "\\\\?\\C:\\w", "\\y", "\\\\?\\C:\\y"},
      {W, "w", "\\y", "\\y"},
      {W, "", "x", "x"},
      {P, "/w", "x", "/w/x"},
      {P, "/w/", "x", "/w/x"},
      {P, "/", "x", "/x"},
      {P, "/w", "/y", "/y"},
      {P, "", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.path);
    EXPECT_EQ(join(c.base, c.path, c.flavor), c.expected);
  }
  // Joining onto an absolute base does not guarantee an absolute result, because D:x replaces the
  // base and remains drive-relative.
  EXPECT_FALSE(is_absolute(join("C:\\w", "D:x", W), W));
}

// x.txt in work with current directory C:\srv becomes C:\srv\work\x.txt. Without a current
// directory the root separator stands in, giving \work\x.txt, which on Windows still has no drive.
// An absolute path ignores both directories.
TEST(PathResolveLexical, JoinsCwdAndCurrentDirectory) {
  const struct {
    Flavor flavor;
    const char* path;
    const char* cwd;
    std::optional<std::string> current;
    const char* expected;
  } cases[] = {
      {W, "C:\\a\\..\\..\\b", "D:\\anything", std::string("E:\\srv"), "C:\\b"},
      {W, "x.txt", "work", std::string("C:\\srv"), "C:\\srv\\work\\x.txt"},
      {W, "\\notes.txt", "D:\\proj", std::nullopt, "D:\\notes.txt"},
      {W, "x.txt", "work", std::nullopt, "\\work\\x.txt"},
      {W, "..\\..\\x", "C:\\a\\b\\c", std::nullopt, "C:\\a\\x"},
      {W, ".", "C:\\w\\", std::nullopt, "C:\\w"},
      {P, "/a/../../b", "/anything", std::string("/srv"), "/b"},
      {P, "x.txt", "work", std::string("/srv"), "/srv/work/x.txt"},
      {P, "x.txt", "work", std::nullopt, "/work/x.txt"},
      {P, "../../x", "/a/b/c", std::nullopt, "/a/x"},
      {P, ".", "/w/", std::nullopt, "/w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.cwd);
    EXPECT_EQ(resolve_lexical_path(c.path, c.cwd, c.current, c.flavor), c.expected);
  }
}

// Whole components are compared, so C:\workshop\x is not under C:\work although the text begins
// alike. Plain and verbatim spellings of one place do not match either, so both sides must be in
// the same form before the test means anything.
TEST(PathIsUnder, ComparesComponentsWithCaselessDrivesOnly) {
  const struct {
    Flavor flavor;
    const char* path;
    const char* root;
    bool under;
  } cases[] = {
      {W, "c:\\Work\\a.txt", "C:\\Work", true},
      {W, "C:\\work\\a.txt", "C:\\Work", false},
      {W, "C:\\Work", "C:\\Work", true},
      {W, "C:\\Work\\", "C:\\Work", true},
      {W, "C:/Work/a", "C:\\Work", true},
      {W, "C:\\workshop\\x", "C:\\work", false},
      {W, "C:\\work", "C:\\work\\a", false},
      {W, "C:\\work\\a.txt", "\\\\?\\C:\\work", false},
      {W, "\\\\?\\c:\\work\\a.txt", "\\\\?\\C:\\work", true},
      {W, "\\\\srv\\share\\x", "\\\\srv\\share", true},
      {W, "\\\\srv\\Share\\x", "\\\\srv\\share", false},
      {W, "\\\\srv\\share\\x", "\\\\?\\UNC\\srv\\share", false},
      {W, "D:\\work\\a", "C:\\work", false},
      {W, "C:work\\a", "C:\\work", false},
      {P, "/w/a", "/w", true},
      {P, "/w", "/w", true},
      {P, "/wx/a", "/w", false},
      {P, "/W/a", "/w", false},
      {P, "//w/a", "/w/", true},
      {P, "w/a", "/w", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " under " + c.root);
    EXPECT_EQ(is_under(c.path, c.root, c.flavor), c.under);
  }
}

TEST(PathStripVerbatim, TurnsLongFormsBackIntoPlainForms) {
  const FlavorCase cases[] = {
      {W, "\\\\?\\UNC\\srv\\share\\x", "\\\\srv\\share\\x"},
      {W, "\\\\?\\UNC\\srv\\share", "\\\\srv\\share"},
      {W, "\\\\?\\C:\\work", "C:\\work"},
      {W, "\\\\?\\c:\\work\\a.txt", "C:\\work\\a.txt"},
      {W, "\\\\?\\C:", "C:\\"},
      {W, "\\\\?\\C:\\a\\.\\..\\b", "C:\\a\\.\\..\\b"},
      {W, "\\\\?\\Volume{1}\\x", "\\\\?\\Volume{1}\\x"},
      {W, "\\\\.\\COM1", "\\\\.\\COM1"},
      {W, "C:\\work", "C:\\work"},
      {W, "\\\\srv\\share\\x", "\\\\srv\\share\\x"},
      {P, "/a/b", "/a/b"},
      {P, "\\\\?\\C:\\work", "\\\\?\\C:\\work"},
  };
  for (const FlavorCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_verbatim_prefix(c.input, c.flavor), c.expected);
  }
}

TEST(PathParentAndName, CutTheLastComponent) {
  const struct {
    Flavor flavor;
    const char* path;
    // An empty string and nullopt are different answers here: the parent of a is "", while a bare
    // root or prefix has none.
    std::optional<std::string> parent;
    std::optional<std::string> name;
  } cases[] = {
      {W, "C:\\a\\b", "C:\\a", "b"},
      {W, "C:\\a", "C:\\", "a"},
      {W, "C:\\", std::nullopt, std::nullopt},
      {W, "C:", std::nullopt, std::nullopt},
      {W, "\\\\srv\\share\\x", "\\\\srv\\share\\", "x"},
      {W, "\\\\srv\\share", std::nullopt, std::nullopt},
      {W, "a", "", "a"},
      {P, "/a/b", "/a", "b"},
      {P, "/a", "/", "a"},
      {P, "/", std::nullopt, std::nullopt},
      {P, "/a/..", "/a", std::nullopt},
      {P, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parent(c.path, c.flavor), c.parent);
    EXPECT_EQ(file_name(c.path, c.flavor), c.name);
  }
}

TEST(PathSeparatorsAndVerbatim, PerFlavour) {
  EXPECT_TRUE(is_separator('/', Flavor::Posix));
  EXPECT_FALSE(is_separator('\\', Flavor::Posix));
  EXPECT_TRUE(is_separator('/', Flavor::Windows));
  EXPECT_TRUE(is_separator('\\', Flavor::Windows));
  EXPECT_FALSE(is_separator(':', Flavor::Windows));
  const std::pair<const char*, bool> windows[] = {
      {R"(\\?\C:\x)", true},
      {R"(\\?\UNC\srv\share\x)", true},
      {R"(\\?\name)", true},
      {R"(\\.\pipe\x)", false},  // a device path is not verbatim
      {R"(\\srv\share\x)", false},
      {R"(C:\x)", false},
      {"", false},
  };
  for (const auto& [path, verbatim] : windows) EXPECT_EQ(is_verbatim(path, Flavor::Windows), verbatim) << path;
  EXPECT_FALSE(is_verbatim(R"(\\?\C:\x)", Flavor::Posix));
}

// Compares the flavour chosen by the build configuration with the compiler's own platform macro,
// so a wrongly set VELTANE_WINDOWS_PATHS fails here.
TEST(PathNative, IsThePlatformFlavour) {
#ifdef _WIN32
  EXPECT_EQ(kNative, Flavor::Windows);
#else
  EXPECT_EQ(kNative, Flavor::Posix);
  // Leaves the flavour out on purpose, to exercise the default argument.
  EXPECT_EQ(join("/w", "x"), "/w/x");
#endif
}

}  // namespace
}  // namespace veltane::os::path
