// The program's UTF-8 paths on the system's wide calls: names outside the ANSI
// code page, paths beyond 260 characters, and the program's own current directory.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>

#include "platform/winapi.h"

namespace {

// Nine UTF-8 bytes but three UTF-16 units, so byte lengths and wide lengths differ wherever this
// is part of a path.
const std::string kJapanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E";  // three CJK ideographs
// Four UTF-8 bytes that become a surrogate pair, two UTF-16 units.
const std::string kEmoji = "\xF0\x9F\x98\x80";                         // outside the BMP

std::wstring Wide(const std::string& text) {
  // UTF-8 never needs more UTF-16 units than it has bytes, so this buffer is large enough. It is
  // then cut to the count actually written: 9 bytes of kJapanese leave 3 units.
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                      wide.data(), static_cast<int>(wide.size()))));
  return wide;
}

std::string CurrentDirectory() {
  // With no buffer the call returns the size including the terminator, and with one that fits, the
  // length without it. A 20-character directory gives 21, then 20, so the second resize drops the
  // terminator.
  std::string text(GetCurrentDirectoryA(0, nullptr), '\0');
  text.resize(GetCurrentDirectoryA(static_cast<DWORD>(text.size()), text.data()));
  return text;
}

// CREATE_NEW makes this fail when the name already exists, so a true result also proves that the
// file is new.
bool MakeFile(const std::string& name, const char* content = "x") {
  HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, content, static_cast<DWORD>(std::strlen(content)), &written, nullptr);
  // CloseHandle comes first in the condition, so the handle is closed even when the write failed.
  return CloseHandle(file) && ok;
}

// Returns a set, so the order in which the system lists entries does not matter. No match and a
// failed search both give an empty set; directories are included.
std::set<std::string> Listed(const std::string& pattern) {
  std::set<std::string> names;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do names.insert(data.cFileName);
  while (FindNextFileA(find, &data));
  FindClose(find);
  return names;
}

// A fresh directory under the system's temporary directory, named outside the
// ANSI code page, and the current directory for the test's length.
class WidePaths : public testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH * 3];
    ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
    // The temporary path already ends with a backslash. The process id keeps test processes
    // running at the same time in separate directories.
    root_ = std::string(temp) + "vmz-" + kJapanese + "-" + std::to_string(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(Wide(root_).c_str(), nullptr));
    // Saved before the change, because TearDown has to go back there.
    saved_ = CurrentDirectory();
    ASSERT_TRUE(SetCurrentDirectoryA(root_.c_str()));
  }

  void TearDown() override {
    // Windows does not remove a directory that is a process's current one, so the test leaves it
    // before deleting the tree.
    EXPECT_TRUE(SetCurrentDirectoryA(saved_.c_str()));
    RemoveTree(L"\\\\?\\" + Wide(root_));
  }

  // Empties the directory depth first, because RemoveDirectoryW takes only an empty one. It uses
  // the system's wide calls directly, so cleaning up does not depend on the calls under test.
  static void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = data.cFileName;
        // Following these two entries would recurse without end. In a do loop, continue still
        // evaluates the condition, so the search moves on.
        if (name == L"." || name == L"..") continue;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          RemoveTree(path + L"\\" + name);
        } else {
          DeleteFileW((path + L"\\" + name).c_str());
        }
      } while (FindNextFileW(find, &data));
      // An open search handle can keep the directory from being removed, so it is closed first.
      FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
  }

  // A chain of directories under the root whose path is far beyond 260 characters.
  std::string MakeDeepDirectory() {
    std::string path = root_;
    for (int level = 0; level < 6; ++level) {
      // Each level adds 1 + 60 + 9 = 70 bytes, or 64 UTF-16 units, so six levels add 420 bytes and
      // 384 units to the root. A single component stays at 63 units, within the file system's
      // limit for one name.
      path += "\\" + std::string(60, static_cast<char>('a' + level)) + kJapanese;
      // CreateDirectoryW makes only the last component, so the chain has to be built one level at
      // a time.
      EXPECT_TRUE(CreateDirectoryW((L"\\\\?\\" + Wide(path)).c_str(), nullptr)) << level;
    }
    return path;
  }

  // Full path in UTF-8 without a trailing backslash; the tests build their expected paths from it.
  std::string root_;
  std::string saved_;
};

TEST_F(WidePaths, NamesOutsideTheAnsiCodePageAreCreatedListedAndRemoved) {
  const std::string names[] = {kJapanese + ".txt", kEmoji + ".txt", "caf\xC3\xA9.txt", "plain.txt"};
  for (const std::string& name : names) ASSERT_TRUE(MakeFile(name)) << name;
  // The list must match exactly, so a name altered in either conversion fails here.
  EXPECT_EQ(Listed("*.txt"), std::set<std::string>(std::begin(names), std::end(names)));
  EXPECT_EQ(Listed(root_ + "/" + kJapanese + "*"), std::set<std::string>{kJapanese + ".txt"});
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // INVALID_FILE_ATTRIBUTES has all bits set, so this fails for a missing file as well as for a
    // directory.
    EXPECT_EQ(GetFileAttributesA(name.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    FileIdentity relative;
    FileIdentity absolute;
    ASSERT_TRUE(GetFileIdentity(name.c_str(), &relative));
    // The same file is reached once by a relative name and once by a full path with a "."
    // component; both must give one identity.
    ASSERT_TRUE(GetFileIdentity((root_ + "\\.\\" + name).c_str(), &absolute));
    EXPECT_EQ(relative, absolute);
  }
  // The rename replaces names[1], so names[0] is gone afterwards and is the only name whose
  // deletion must fail below.
  ASSERT_TRUE(MoveFileExA(names[0].c_str(), names[1].c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetFileAttributesA(names[0].c_str()), INVALID_FILE_ATTRIBUTES);
  for (const std::string& name : names) EXPECT_EQ(DeleteFileA(name.c_str()), name != names[0]) << name;
  EXPECT_EQ(Listed("*.txt"), std::set<std::string>{});
}

TEST_F(WidePaths, ListingMasksAreTheSystemS) {
  for (const char* name : {"one.txt", "two.TXT", "three.dat"}) ASSERT_TRUE(MakeFile(name));
  CreateDirectoryW(Wide(root_ + "\\sub").c_str(), nullptr);
  struct Case {
    std::string pattern;
    std::set<std::string> names;
  };
  const std::string drive = root_.substr(0, 2);
  // Each pattern is matched against the three files and sub. A missing directory and a pattern
  // ending in a slash both find nothing, which Listed reports as an empty set.
  const Case cases[] = {
      {"*.txt", {"one.txt", "two.TXT"}},   // letters in either case
      {"???.txt", {"one.txt", "two.TXT"}},
      {drive + "*.dat", {"three.dat"}},      // the current directory of the drive named
      {"sub/../*.dat", {"three.dat"}},
      {root_ + "/t*", {"two.TXT", "three.dat"}},
      {"missing/*", {}},
      {"sub/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Listed(c.pattern), c.names);
  }
}

TEST_F(WidePaths, TheCurrentDirectoryAndFilesBeyond260Characters) {
  const std::string deep = MakeDeepDirectory();
  // The six levels alone contribute 420 bytes.
  ASSERT_GT(deep.size(), 400u);
  ASSERT_TRUE(SetCurrentDirectoryA(deep.c_str()));
  EXPECT_EQ(CurrentDirectory(), deep);
  ASSERT_TRUE(MakeFile("inner.txt", "deep"));
  EXPECT_EQ(Listed("*"), (std::set<std::string>{".", "..", "inner.txt"}));

  std::string full(deep.size() + 64, '\0');
  char* filePart = nullptr;
  // x does not exist: "." and ".." are resolved in the text of the path, without looking at the
  // disk.
  const DWORD length = GetFullPathNameA("./x/../inner.txt", static_cast<DWORD>(full.size()), full.data(), &filePart);
  // "\inner.txt" adds 10 characters to the directory, and the returned length leaves out the
  // terminator.
  ASSERT_EQ(length, deep.size() + 10);
  full.resize(length);
  EXPECT_EQ(full, deep + "\\inner.txt");
  EXPECT_STREQ(filePart, "inner.txt");

  // Read back through the full path, then up one level by "..".
  HANDLE file = CreateFileA(full.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Zero-filled and longer than the four bytes read, so the content is terminated for the string
  // comparison.
  char content[8] = {};
  DWORD read = 0;
  EXPECT_TRUE(ReadFile(file, content, sizeof content, &read, nullptr));
  EXPECT_STREQ(content, "deep");
  CloseHandle(file);
  ASSERT_TRUE(SetCurrentDirectoryA(".."));
  EXPECT_EQ(CurrentDirectory(), deep.substr(0, deep.rfind('\\')));
  // The relative name is short, but resolved against the current directory it is again beyond 260
  // characters.
  EXPECT_NE(GetFileAttributesA((deep.substr(deep.rfind('\\') + 1) + "/inner.txt").c_str()), INVALID_FILE_ATTRIBUTES);

  // A file is no current directory, and a missing one leaves it as it was.
  EXPECT_FALSE(SetCurrentDirectoryA(full.c_str()));
  EXPECT_FALSE(SetCurrentDirectoryA("missing"));
  EXPECT_EQ(CurrentDirectory(), deep.substr(0, deep.rfind('\\')));
  // A change of the system's current directory by other means counts again.
  ASSERT_TRUE(SetCurrentDirectoryW(Wide(root_.substr(0, 3)).c_str()));
  EXPECT_EQ(CurrentDirectory(), root_.substr(0, 3));
  // The full path does not depend on the current directory, so the file can still be deleted from
  // the drive's root.
  EXPECT_TRUE(DeleteFileA(full.c_str()));
}

TEST_F(WidePaths, RelativeFormsResolveAgainstTheProgramsCurrentDirectory) {
  ASSERT_TRUE(MakeFile("f.txt"));
  const std::string drive = root_.substr(0, 2);
  // One UTF-16 unit takes at most three bytes in UTF-8, hence three times MAX_PATH.
  char full[MAX_PATH * 3];
  struct Case {
    std::string name;
    std::string expected;
  };
  // sub is not created in this test, so "./sub/../f.txt" again shows that ".." is resolved in the
  // text alone.
  const Case cases[] = {
      {"f.txt", root_ + "\\f.txt"},
      {"./sub/../f.txt", root_ + "\\f.txt"},
      {drive + "f.txt", root_ + "\\f.txt"},  // drive-relative, on the current drive
      {"/f.txt", drive + "\\f.txt"},         // rooted on the current drive
      {root_ + "/f.txt", root_ + "\\f.txt"},
      {".", root_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(GetFullPathNameA(c.name.c_str(), sizeof full, full, nullptr), 0u);
    EXPECT_EQ(std::string(full), c.expected);
  }
  EXPECT_NE(GetFileAttributesA((drive + "f.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  // An empty name is an error, not another way to write the current directory.
  EXPECT_EQ(GetFullPathNameA("", sizeof full, full, nullptr), 0u);
}

TEST_F(WidePaths, BuffersTooSmallGiveTheSizeNeeded) {
  const std::string current = CurrentDirectory();
  char small[4] = "abc";
  // Too small a buffer gives the size with the terminator: a 40-character directory returns 41.
  EXPECT_EQ(GetCurrentDirectoryA(sizeof small, small), current.size() + 1);
  // "\f.txt" adds 6 characters and the terminator one more.
  EXPECT_EQ(GetFullPathNameA("f.txt", sizeof small, small, nullptr), current.size() + 7);
  const DWORD temp = GetTempPathA(0, nullptr);
  EXPECT_EQ(GetTempPathA(sizeof small, small), temp);
  EXPECT_STREQ(small, "abc");  // untouched
  // Exactly the size asked for, filled with 'z' so that a missing terminator would show in the
  // comparison.
  std::string buffer(current.size() + 1, 'z');
  EXPECT_EQ(GetCurrentDirectoryA(static_cast<DWORD>(buffer.size()), buffer.data()), current.size());
  EXPECT_EQ(buffer.c_str(), current);
}

TEST_F(WidePaths, TemporaryFilesInADirectoryNamedOutsideTheAnsiCodePage) {
  char name[MAX_PATH];
  // Number 0 lets the call choose a unique number and create the file. Only the first three
  // characters of the prefix are used, so "VMZip" gives "VMZ".
  const UINT number = GetTempFileNameA(root_.c_str(), "VMZip", 0, name);
  ASSERT_NE(number, 0u);
  char expected[MAX_PATH];
  std::snprintf(expected, sizeof expected, "%s\\VMZ%04X.tmp", root_.c_str(), number);
  EXPECT_STREQ(name, expected);
  EXPECT_NE(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);
  char second[MAX_PATH];
  // A directory that already ends in a backslash is accepted too. The first file still exists, so
  // the second name must differ.
  EXPECT_NE(GetTempFileNameA((root_ + "\\").c_str(), "VMZ", 0, second), 0u);
  EXPECT_STRNE(second, name);
  // With a number given, nothing is created.
  EXPECT_EQ(GetTempFileNameA(".", "VMZ", 0xAB, name), 0xABu);
  // The number is padded to four hex digits, and the directory stays relative as it was given.
  EXPECT_STREQ(name, ".\\VMZ00AB.tmp");
  EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);
  // Beyond the caller's buffer, or in a missing directory: nothing.
  EXPECT_EQ(GetTempFileNameA(std::string(250, 'd').c_str(), "VMZ", 0, name), 0u);
  EXPECT_EQ(GetTempFileNameA("missing", "VMZ", 0, name), 0u);
  EXPECT_NE(std::string(LastErrorText()), "");
}

// A run's own file: made new, kept open, renamed over a read-only file in
// one step (which keeps the new file's own attributes), deleted through its
// handle and never by a name another file has taken.
TEST_F(WidePaths, RunFilesAreRenamedAndDeletedThroughTheirHandle) {
  char name[kHostPathLimit + 1];
  HANDLE file = CreateTempFile(root_.c_str(), "VMZ", name);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // rfind with position 0 tests only whether the name starts with this prefix.
  EXPECT_EQ(std::string(name).rfind(root_ + "\\VMZ", 0), 0u) << name;
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "new", 3, &written, nullptr));
  EXPECT_TRUE(NameStillNamesFile(name, file));

  const std::string target = root_ + "\\old.zip";
  HANDLE old = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(old, INVALID_HANDLE_VALUE);
  CloseHandle(old);
  ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // Opened for reading because the file is now read-only. The attributes and times are taken from
  // this handle before the file is replaced.
  old = CreateFileA(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_TRUE(CopyReplacedFileMode(old, file));
  FileState state;
  ASSERT_TRUE(GetOpenFileState(old, &state));
  ASSERT_TRUE(SetOpenFileTimes(file, state.lastAccess, state.lastWrite));
  // The handle was opened without FILE_SHARE_DELETE, so it has to be closed before the file can be
  // replaced.
  CloseHandle(old);
  ASSERT_TRUE(MoveOpenFile(file, name, target.c_str()));
  EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetFileAttributesA(target.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  FileState now;
  // The handle still refers to the new file after the rename: size 3 from "new", write time from
  // the file it replaced.
  ASSERT_TRUE(GetOpenFileState(file, &now));
  EXPECT_EQ(now.lastWrite.seconds, state.lastWrite.seconds);
  EXPECT_EQ(now.size, 3u);
  EXPECT_TRUE(CloseHandle(file));
  // DeleteFileA refuses a read-only file, so the attribute is cleared first.
  ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_NORMAL));
  ASSERT_TRUE(DeleteFileA(target.c_str()));

  // Deleted through the handle, whatever its name is then.
  file = CreateTempFile(root_.c_str(), "VMZ", name);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteOpenFile(file, name));
  // The name is checked only after this, because a deletion through a handle may not complete
  // until the handle is closed.
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(GetFileAttributesA(name), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(CreateTempFile((root_ + "\\missing").c_str(), "VMZ", name), INVALID_HANDLE_VALUE);
}

TEST_F(WidePaths, ARelativeTemporaryDirectoryIsMadeFull) {
  wchar_t saved[MAX_PATH * 2];
  // Returns 0 when TMP is not set; the length is kept to tell later whether to restore it or
  // remove it.
  const DWORD savedLength = GetEnvironmentVariableW(L"TMP", saved, MAX_PATH * 2);
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", Wide("t" + kEmoji).c_str()));
  char temp[MAX_PATH * 3];
  const DWORD length = GetTempPathA(sizeof temp, temp);
  // Restored before the assertions, so a failure does not leave the changed variable for later
  // tests. A null value removes the variable.
  SetEnvironmentVariableW(L"TMP", savedLength != 0 ? saved : nullptr);
  ASSERT_GT(length, 0u);
  // The relative TMP is resolved against the current directory, root_, and ends with a backslash.
  // The directory itself is never created.
  EXPECT_EQ(std::string(temp), root_ + "\\t" + kEmoji + "\\");
}

TEST_F(WidePaths, ErrorTextsAreOneLineOfUtf8) {
  // Provokes the error that LastErrorText describes next; another system call in between could
  // replace it.
  EXPECT_EQ(GetFileAttributesA((kEmoji + "-missing").c_str()), INVALID_FILE_ATTRIBUTES);
  const std::string text = LastErrorText();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  // System messages usually end with a full stop and a line break, and neither may remain.
  EXPECT_NE(text.back(), '.');
  // MB_ERR_INVALID_CHARS makes the call return 0 for malformed UTF-8. Without an output buffer it
  // only counts units.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0) > 0,
            true);
  // Not UTF-8 at all: refused, not guessed at.
  EXPECT_EQ(GetFileAttributesA("caf\xE9"), INVALID_FILE_ATTRIBUTES);
  // 0xE9 opens a three-byte UTF-8 sequence that nothing completes. CREATE_ALWAYS would accept an
  // existing or a new file, so the failure comes from the name.
  EXPECT_EQ(CreateFileA("caf\xE9", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
}

}  // namespace
