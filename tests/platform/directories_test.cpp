/*
 * Exercises the Win32-style calls for listing directories, reading attributes, changing the
 * current directory, resolving full paths and splitting them, on a POSIX host. Tests that need
 * files write them into a ScratchDir of their own, so a listing holds only what the test put
 * there. Listings go through List, which also checks how the search ends. Tests of relative names
 * enter the scratch directory with a WorkingDirectory declared after the ScratchDir: it is
 * destroyed first, so the process has left the directory before that is removed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/scratch_dir.h"
#include "platform/winapi.h"

namespace {

// Every name a listing delivers, in its order.
std::vector<std::string> List(const std::string& pattern) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  // A failed search gives an empty list, so callers see "no match" and "no such directory" alike;
  // tests that care call FindFirstFileA themselves.
  if (find == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileA has already filled in the first entry, so it is stored before the first
  // FindNextFileA overwrites it.
  do {
    names.push_back(data.cFileName);
  } while (FindNextFileA(find, &data));
  // Read before FindClose, which could replace the thread's last error.
  EXPECT_EQ(GetLastError(), 18u);  // no more files
  EXPECT_TRUE(FindClose(find));
  return names;
}

// Changes into a directory for one test and back afterwards.
class WorkingDirectory {
 public:
  // The old directory is saved in the initializer, before the body changes it. If the change
  // throws, the destructor does not run, and nothing needs undoing.
  explicit WorkingDirectory(const std::string& path) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~WorkingDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// Wildcards match as the shell's do ("?" exactly one character, a dot only a
// dot), with letters compared exactly: the file systems here keep "A.TXT" and
// "a.txt" apart.
TEST(PlatformFind, WildcardsMatchAsTheShellsWithLettersExactly) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*", "abc", true},          {"*.*", "a.b.c", true},        {"*.txt", "A.TXT", false},
      {"*.txt", "a.b.txt", true},  {"*.txt", "a.txt.bak", false}, {"*.c", "x.cc", false},
      {"*.c", "x.c", true},        {"a?c", "abc", true},          {"a?c", "ac", false},
      {"a??", "abcd", false},      {"a??.txt", "abcd.txt", false}, {"*.", "read.me", false},
      {"*a*", "BANANA", false},    {"*.?", "x.c", true},          {"*.?", "x.cc", false},
      {"README", "readme", false}, {"read", "readme", false},     {"*.t*", "a.txt", true},
      {"*x*y", "axbxcy", true},    {"*x*y", "axbxc", false},      {"?*", "q", true},
      {"*.TXT", "A.TXT", true},    {"*A*", "BANANA", true},       {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true},
      {"**", "x", true},           {"a**b", "ab", true},          {"*", ".hidden", true},
      // Where the DOS rules differ: "?" never stands for nothing, and a dot
      // is a dot, at the end too.
      {"*.*", "abc", false},       {"a??", "a", false},           {"a??", "ab", false},
      {"a??.txt", "a.txt", false}, {"*.", "readme", false},       {"*.", "notes.", true},
      {"abc.", "abc", false},      {"abc.", "abc.", true},        {"*.?", "x", false},
      {"a?c", "a.c", true},        {"log?", "log", false},        {"log?", "log1", true},
      {"*.*", "a.", true},
      // "?" is one character of a UTF-8 name, or one byte of any other.
      {"caf?.txt", "caf\xC3\xA9.txt", true}, {"caf?.txt", "caf\xE9.txt", true},
      {"?.txt", "\xF0\x9F\x98\x80.txt", true}, {"?x", "\xE6\x97\xA5x", true},
      {"?x", "\xE6\x97\xA5\xE6\x9C\xACx", false}, {"??x", "\xE6\x97\xA5\xE6\x9C\xACx", true},
  };
  for (const Case& c : cases) {
    // A new directory for each case leaves one file as the only candidate.
    ScratchDir dir;
    dir.Write(c.name);
    std::vector<std::string> found = List(dir / c.pattern);
    // Patterns such as "*" and "*.*" also match the dot entries, which would spoil the count
    // below.
    std::erase_if(found, [](const std::string& name) { return name == "." || name == ".."; });
    // A case expected not to match passes when its name is not the single result: "*.*" against
    // "abc" leaves nothing once the dot entries are gone.
    EXPECT_EQ(found.size() == 1 && found[0] == c.name, c.matches) << c.pattern << " vs " << c.name;
  }
}

TEST(PlatformFind, ListsInStableCaseInsensitiveOrderWithDotEntries) {
  ScratchDir dir;
  for (const char* name : {"b", "B", "a", "_", "Z", "\xC3\xA9", "ab", "A"}) dir.Write(name);
  dir.MakeDir("m");
  // Names sort as if folded to lower case: "_" (0x5F) comes before "a" (0x61), but would follow
  // "A" (0x41) under upper-case folding. Names differing only in case put the capital first, and
  // the byte 0xC3 sorts as unsigned, after "Z".
  const std::vector<std::string> expected = {".", "..", "_", "A", "a", "ab", "B", "b", "m", "Z", "\xC3\xA9"};
  EXPECT_EQ(List(dir / "*"), expected);
  // None of the written names has a dot, so just the two dot entries remain.
  EXPECT_EQ(List(dir / "*.*"), (std::vector<std::string>{".", ".."}));
  // ".." and "ab" are two characters and drop out, while the two bytes C3 A9 count as one.
  EXPECT_EQ(List(dir / "?"), (std::vector<std::string>{".", "_", "A", "a", "B", "b", "m", "Z", "\xC3\xA9"}));
}

TEST(PlatformFind, AttributesSizesAndFailures) {
  ScratchDir dir;
  dir.Write("rw.txt", "12345");
  const std::string readOnly = dir.Write("ro.txt");
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  dir.MakeDir("sub");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(symlink("nowhere", (dir / "dangling").c_str()), 0);

  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA((dir / "rw.txt").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // Among the Win32 attribute bits 0x20 is archive, 0x01 read-only and 0x10 directory, so the file
  // with mode 0444 gives 0x21 below.
  EXPECT_EQ(data.dwFileAttributes, 0x20u);
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  // A FILETIME counts 100 ns steps from 1601, so a present-day time has a non-zero high half.
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  FindClose(find);

  EXPECT_EQ(GetFileAttributesA((dir / "rw.txt").c_str()), 0x20u);
  EXPECT_EQ(GetFileAttributesA(readOnly.c_str()), 0x21u);
  EXPECT_EQ(GetFileAttributesA((dir / "sub").c_str()), 0x10u);
  EXPECT_EQ(GetFileAttributesA((dir / "none").c_str()), INVALID_FILE_ATTRIBUTES);
  // A trailing slash asks for a directory, so a regular file named this way fails.
  EXPECT_EQ(GetFileAttributesA((dir / "rw.txt/").c_str()), INVALID_FILE_ATTRIBUTES);

  // Pipes and dangling links are left out: opening one could block or fail.
  EXPECT_EQ(List(dir / "*"), (std::vector<std::string>{".", "..", "ro.txt", "rw.txt", "sub"}));

  EXPECT_EQ(FindFirstFileA((dir / "*.zzz").c_str(), &data), INVALID_HANDLE_VALUE);
  // The error tells the two failures apart: 2 when the directory exists but nothing matches, 3
  // when the directory itself is missing.
  EXPECT_EQ(GetLastError(), 2u);
  EXPECT_EQ(FindFirstFileA((dir / "missing/*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 3u);
  EXPECT_EQ(FindFirstFileA((dir.path() + "/").c_str(), &data), INVALID_HANDLE_VALUE);
}

TEST(PlatformFind, PatternWithoutDirectoryListsTheCurrentOne) {
  ScratchDir dir;
  dir.Write("one.c");
  dir.Write("two.h");
  WorkingDirectory here(dir.path());
  EXPECT_EQ(List("*.c"), std::vector<std::string>{"one.c"});
}

TEST(PlatformDirectories, CurrentDirectoryRoundTrip) {
  ScratchDir dir;
  dir.MakeDir("sub");
  WorkingDirectory here(dir.path());
  char buffer[4096];
  const DWORD length = GetCurrentDirectoryA(sizeof(buffer), buffer);
  ASSERT_GT(length, 0u);
  const std::string current(buffer, length);
  // Compared with the system's own answer, not dir.path(), which may run through a symbolic link.
  EXPECT_EQ(current, std::filesystem::current_path().string());
  // On success the length leaves out the terminator; when the buffer is too small the result is
  // the size needed, terminator included.
  EXPECT_EQ(GetCurrentDirectoryA(length, buffer), length + 1);  // no room for the terminator

  EXPECT_TRUE(SetCurrentDirectoryA("sub"));
  ASSERT_GT(GetCurrentDirectoryA(sizeof(buffer), buffer), 0u);
  EXPECT_EQ(std::string(buffer), current + "/sub");
  EXPECT_FALSE(SetCurrentDirectoryA("missing"));
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_TRUE(SetCurrentDirectoryA(current.c_str()));
}

TEST(PlatformDirectories, FullPathNamesResolveDotsOnTheText) {
  ScratchDir dir;
  WorkingDirectory here(dir.path());
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    const char* name;
    std::string expected;
  };
  // "missing/../../" is joined to the current directory; the first ".." removes "missing", the
  // second the last part of the current directory, and the final slash stays. Nothing has to
  // exist, and ".." at the root stays there.
  const Case cases[] = {
      {"a/b/../c", cwd + "/a/c"}, {"./", cwd + "/"},       {".", cwd},
      {"sub/", cwd + "/sub/"},    {"/x/./y/../z/", "/x/z/"}, {"/..", "/"},
      {"//a//b", "/a/b"},         {"/", "/"},              {"missing/../../", std::filesystem::path(cwd).parent_path().string() + "/"},
  };
  for (const Case& c : cases) {
    char buffer[4096];
    char* filePart = nullptr;
    const DWORD length = GetFullPathNameA(c.name, sizeof(buffer), buffer, &filePart);
    EXPECT_EQ(std::string(buffer, length), c.expected) << c.name;
  }

  char buffer[4096];
  char* filePart = nullptr;
  const DWORD length = GetFullPathNameA("dir/file.txt", sizeof(buffer), buffer, &filePart);
  EXPECT_STREQ(filePart, "file.txt");
  char small[8] = "intact";
  // Eight bytes cannot hold the path: the size needed comes back and the buffer keeps its text.
  EXPECT_EQ(GetFullPathNameA("dir/file.txt", sizeof(small), small, nullptr), length + 1);
  EXPECT_STREQ(small, "intact");
  EXPECT_EQ(GetFullPathNameA("", sizeof(buffer), buffer, nullptr), 0u);
}

TEST(PlatformDirectories, SplitPathTakesEitherSlash) {
  struct Case {
    const char* path;
    const char* dir;
    const char* fname;
    const char* ext;
  };
  // The directory ends at the last slash of either kind, and the extension starts at the last dot
  // after it: "name.tar.gz" gives "name.tar" and ".gz", while the dot in "dir.old/out" does not
  // count. A drive letter stays in the name.
  const Case cases[] = {
      {"dir/sub\\name.tar.gz", "dir/sub\\", "name.tar", ".gz"},
      {"out", "", "out", ""},
      {"dir.old/out", "dir.old/", "out", ""},
      {"name.", "", "name", "."},
      {".hidden", "", "", ".hidden"},
      {"", "", "", ""},
      {"C:x.zip", "", "C:x", ".zip"},
      {"/abs/", "/abs/", "", ""},
  };
  for (const Case& c : cases) {
    // The drive starts as "q", so an empty result shows that it was written.
    char drive[3] = "q", dir[256], fname[256], ext[256];
    _splitpath(c.path, drive, dir, fname, ext);
    EXPECT_STREQ(drive, "") << c.path;
    EXPECT_STREQ(dir, c.dir) << c.path;
    EXPECT_STREQ(fname, c.fname) << c.path;
    EXPECT_STREQ(ext, c.ext) << c.path;
  }
  char ext[256];
  // Outputs the caller does not want may be null.
  _splitpath("only/the.ext", nullptr, nullptr, nullptr, ext);
  EXPECT_STREQ(ext, ".ext");
}

}  // namespace
