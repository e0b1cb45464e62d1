/*
 * Tests temporary names, the temporary path, file handles with their 64-bit file pointer, and the
 * last error of each thread. Files are made and changed through the calls under test, then checked
 * through the same handle or independently with stat, std::filesystem and ReadWholeFile. Failure
 * checks read GetLastError before another call can replace it. The temporary-path test changes
 * TMPDIR for the whole process, so it holds an EnvironmentGuard.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "platform/scratch_dir.h"
#include "platform/winapi.h"

namespace {

// A failure comes back as INVALID_HANDLE_VALUE for the test to check; an open handle is the
// caller's to close.
HANDLE OpenFile(const std::string& name, DWORD access, DWORD disposition) {
  return CreateFileA(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Returns void because the ASSERT macros need it. A failed one leaves only this helper, and the
// calling test goes on.
void WriteAll(HANDLE file, const std::string& text) {
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
  ASSERT_EQ(written, text.size());
}

// Restores an environment variable when the test ends.
class EnvironmentGuard {
 public:
  // Keeps the pointer to the name, so the name must outlive the guard, as a string literal does.
  // The value is copied, because a later setenv may invalidate what getenv returned.
  explicit EnvironmentGuard(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    had_ = value != nullptr;
    if (had_) value_ = value;
  }
  ~EnvironmentGuard() {
    // A variable that was not set is removed again: set to an empty string it would still exist.
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  std::string value_;
};

TEST(PlatformTempFile, CreatesAFreshOwnerOnlyFileWithAFourDigitName) {
  ScratchDir dir;
  char first[MAX_PATH + 1] = {};
  char second[MAX_PATH + 1] = {};
  // Without a trailing "/" the directory still gets one.
  const UINT a = GetTempFileNameA(dir.path().c_str(), "VMZip", 0, first);
  const UINT b = GetTempFileNameA((dir.path() + "/").c_str(), "VMZ", 0, second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_STRNE(first, second);
  for (const auto& [number, name] : {std::pair{a, std::string(first)}, std::pair{b, std::string(second)}}) {
    // Both names must begin with "VMZ", so the longer prefix "VMZip" is cut to three characters.
    const std::string prefix = dir.path() + "/VMZ";
    // Eight more characters: four digits and ".tmp".
    ASSERT_EQ(name.size(), prefix.size() + 8) << name;
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    ASSERT_EQ(name.substr(prefix.size() + 4), ".tmp") << name;
    const std::string digits = name.substr(prefix.size(), 4);
    ASSERT_EQ(digits.find_first_not_of("0123456789ABCDEF"), std::string::npos) << name;
    // The result is the number in the name, read as hexadecimal: "00AB" goes with 0xAB.
    EXPECT_EQ(std::stoul(digits, nullptr, 16), number);
    struct stat info;
    ASSERT_EQ(stat(name.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file-type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
  }
}

TEST(PlatformTempFile, SkipsEveryNameThatIsTaken) {
  ScratchDir dir;
  // Only VMZ1234.tmp is free: the one call must find it.
  for (unsigned number = 1; number <= 0xFFFF; ++number) {
    // Number 0 is not taken either, but the last call below still fails, so VMZ0000.tmp is never
    // handed out; a result of 0 means failure.
    if (number == 0x1234) continue;
    char name[32];
    std::snprintf(name, sizeof(name), "/VMZ%04X.tmp", number);
    std::FILE* file = std::fopen((dir.path() + name).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  const std::string planted = dir / "VMZ0001.tmp";
  // The planted files are empty, so this one gets five bytes: if the call reopened and truncated
  // it, the size would show it.
  std::filesystem::resize_file(planted, 5);
  char result[MAX_PATH + 1] = {};
  // The call also creates the file. That takes the last free name, which is why the same call
  // fails further down.
  EXPECT_EQ(GetTempFileNameA(dir.path().c_str(), "VMZ", 0, result), 0x1234u);
  EXPECT_EQ(std::string(result), dir / "VMZ1234.tmp");
  EXPECT_EQ(std::filesystem::file_size(planted), 5u);  // an existing file is never reused
  EXPECT_EQ(GetTempFileNameA(dir.path().c_str(), "VMZ", 0, result), 0u);  // now all are taken
}

TEST(PlatformTempFile, FailsWithoutOverflowOrDirectory) {
  ScratchDir dir;
  char result[MAX_PATH + 1];
  // 245 + "/" + "VMZ" + 4 digits + ".tmp" = 257 characters: one too many.
  std::memset(result, 'q', sizeof(result));
  EXPECT_EQ(GetTempFileNameA(std::string(245, 'd').c_str(), "VMZ", 0, result), 0u);
  // The first byte is still the filler, so the length was checked before anything was written.
  EXPECT_EQ(result[0], 'q');
  EXPECT_EQ(GetTempFileNameA((dir / "missing").c_str(), "VMZ", 0, result), 0u);
  EXPECT_NE(GetLastError(), 0u);
  // A given number only forms the name.
  EXPECT_EQ(GetTempFileNameA(dir.path().c_str(), "VMZ", 0xAB, result), 0xABu);
  EXPECT_EQ(std::string(result), dir / "VMZ00AB.tmp");
  // Only number 0 makes the call search for a free name and create the file.
  EXPECT_FALSE(std::filesystem::exists(result));
}

TEST(PlatformTempPath, UsesTmpdirWithATrailingSlash) {
  EnvironmentGuard guard("TMPDIR");
  char buffer[MAX_PATH];
  setenv("TMPDIR", "/var/scratch", 1);
  // "/var/scratch" has 12 characters and the added slash makes 13; the terminator is not counted.
  EXPECT_EQ(GetTempPathA(sizeof(buffer), buffer), 13u);
  EXPECT_STREQ(buffer, "/var/scratch/");
  setenv("TMPDIR", "/var/scratch/", 1);
  EXPECT_EQ(GetTempPathA(sizeof(buffer), buffer), 13u);
  EXPECT_STREQ(buffer, "/var/scratch/");
  // 13 bytes hold the text but not its terminator, so the result is 14.
  EXPECT_EQ(GetTempPathA(13, buffer), 14u);  // too small: the size needed
  unsetenv("TMPDIR");
  EXPECT_EQ(GetTempPathA(sizeof(buffer), buffer), 5u);
  EXPECT_STREQ(buffer, "/tmp/");
}

TEST(PlatformFiles, DispositionsOpenCreateAndTruncate) {
  ScratchDir dir;
  const std::string name = dir / "f.bin";
  EXPECT_EQ(OpenFile(name, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 2u);

  HANDLE file = OpenFile(name, GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // A null handle is ruled out as well, since a null one is refused as invalid further down.
  ASSERT_NE(file, nullptr);
  WriteAll(file, "hello world");
  EXPECT_TRUE(CloseHandle(file));
  // A closed handle is no longer known, so closing it again fails.
  EXPECT_FALSE(CloseHandle(file));

  // Read and write, not appending: writes land at the file pointer.
  file = OpenFile(name, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // Overwrites the "h" and moves the file pointer to 1. The read below uses the same pointer, so
  // it starts at "ello world".
  WriteAll(file, "J");
  char text[32] = {};
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(file, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(std::string(text, read), "ello world");
  ASSERT_TRUE(ReadFile(file, text, sizeof(text), &read, nullptr));
  EXPECT_EQ(read, 0u);  // end of file is not a failure
  EXPECT_EQ(SetFilePointer(file, 5, nullptr, FILE_BEGIN), 5u);
  // Cuts the file at the file pointer, which was just set to 5, and leaves "Jello".
  EXPECT_TRUE(SetEndOfFile(file));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(ReadWholeFile(name), "Jello");

  // CREATE_ALWAYS empties a file that exists, even when nothing is written afterwards.
  file = OpenFile(name, GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(std::filesystem::file_size(name), 0u);

  EXPECT_EQ(OpenFile(dir.path(), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);  // a directory
  EXPECT_TRUE(DeleteFileA(name.c_str()));
  EXPECT_FALSE(DeleteFileA(name.c_str()));
  EXPECT_NE(GetLastError(), 0u);
}

TEST(PlatformFiles, FilePointerUsesBothHalves) {
  ScratchDir dir;
  const std::string name = dir / "big.bin";
  HANDLE file = OpenFile(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);

  // 5 GiB + 3: low half 0x40000003, high half 1.
  LONG high = 1;
  // The high half goes both ways: it brings in the upper 32 bits of the distance and takes back
  // those of the new position.
  EXPECT_EQ(SetFilePointer(file, 0x40000003, &high, FILE_BEGIN), 0x40000003u);
  EXPECT_EQ(high, 1);
  // One byte at 0x140000003 makes the size 0x140000004. The range before it was never written, so
  // file systems with sparse files store little of it.
  WriteAll(file, "z");
  DWORD sizeHigh = 0;
  EXPECT_EQ(GetFileSize(file, &sizeHigh), 0x40000004u);
  EXPECT_EQ(sizeHigh, 1u);

  // Back by 0x40000005 from the current position: 0xFFFFFFFF, a valid low half.
  high = -1;
  // A leftover error, so that the 0 below proves the call cleared it. The position 0x140000004 -
  // 0x40000005 = 0xFFFFFFFF has the same low half as INVALID_SET_FILE_POINTER, and only the last
  // error tells success from failure.
  SetLastError(99);
  EXPECT_EQ(SetFilePointer(file, -0x40000005, &high, FILE_CURRENT), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), 0u);
  EXPECT_EQ(high, 0);

  high = -1;
  // 0x140000004 - 5 = 0x13FFFFFFF: low half 0x3FFFFFFF, high half 1.
  EXPECT_EQ(SetFilePointer(file, -5, &high, FILE_END), 0x3FFFFFFFu);
  EXPECT_EQ(high, 1);

  // Before the start of the file, and beyond 32 bits without a high half.
  high = -1;
  EXPECT_EQ(SetFilePointer(file, 0, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_END), INVALID_SET_FILE_POINTER);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
  EXPECT_NE(GetLastError(), 0u);
  EXPECT_TRUE(CloseHandle(file));

  EXPECT_EQ(SetFilePointer(nullptr, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), 6u);
}

TEST(PlatformFiles, LastErrorBelongsToItsThread) {
  SetLastError(1234);
  // Starts at 1, so that the 0 read in the new thread is seen to come from there. The 5 it sets
  // must not reach this thread.
  DWORD seen = 1;
  std::thread([&] { seen = GetLastError(); SetLastError(5); }).join();
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace
