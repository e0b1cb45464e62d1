#include "app/file_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/text_store.h"
#include "platform/scratch_dir.h"
#include "platform/winapi.h"

namespace {

class FileTableTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    savedRecurse_ = settings.recurse;
    settings.recurse = false;
    textStore = new TextBuffers;
    ClearFileTable();
    std::filesystem::current_path(dir_.path());
    root_ = std::filesystem::current_path().generic_string();  // as the system spells it, with "/"
  }
  void TearDown() override {
    std::filesystem::current_path(saved_);
    ClearFileTable();
    delete textStore;
    textStore = nullptr;
    settings.recurse = savedRecurse_;
  }

  static std::vector<std::string> Stored() {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < fileCount; ++i) names.push_back(FileTable[i].storedName);
    return names;
  }
  static std::string Thrown(const char* spec) {
    try {
      AddFileSpec(spec);
    } catch (const char* message) {
      return message;
    }
    return "";
  }

  ScratchDir dir_;
  std::string root_;

 private:
  std::filesystem::path saved_;
  bool savedRecurse_ = false;
};

using Names = std::vector<std::string>;

TEST_F(FileTableTest, DirectoryStandsForTheFilesDirectlyInIt) {
  dir_.Write("src/a.txt");
  dir_.Write("src/B.txt");
  dir_.Write("src/sub/c.txt");
  for (const char* spec : {"src", "src/", "src\\"}) {
    ClearFileTable();
    AddFileSpec(spec);
    EXPECT_EQ(Stored(), (Names{"a.txt", "B.txt"})) << spec;
    ASSERT_EQ(fileCount, 2u);
    EXPECT_STREQ(FileTable[0].fullPath, (root_ + "/src/a.txt").c_str());
    EXPECT_EQ(std::filesystem::current_path().generic_string(), root_) << "restored after " << spec;
  }
}

TEST_F(FileTableTest, RecursionVisitsEverySubdirectoryAfterTheFiles) {
  for (const char* name : {"x.c", "notes.txt", "lib.c/q.c", "sub/y.c", "sub/deeper/z.c", "sub/deeper/w.h"}) {
    dir_.Write(name);
  }
  AddFileSpec("*.c");
  EXPECT_EQ(Stored(), Names{"x.c"});  // lib.c matches the pattern but is a directory

  settings.recurse = true;
  ClearFileTable();
  AddFileSpec("*.c");
  EXPECT_EQ(Stored(), (Names{"x.c", "lib.c/q.c", "sub/y.c", "sub/deeper/z.c"}));
  EXPECT_STREQ(FileTable[3].fullPath, (root_ + "/sub/deeper/z.c").c_str());

  ClearFileTable();
  AddFileSpec("sub");
  EXPECT_EQ(Stored(), (Names{"y.c", "deeper/w.h", "deeper/z.c"}));
}

TEST_F(FileTableTest, EachFileAndEachStoredNameOnlyOnce) {
  dir_.Write("a.txt");
  dir_.Write("b.txt");
  for (const char* spec : {"a.txt", "a.txt", "*.txt", "./A.TXT", root_.c_str()}) AddFileSpec(spec);
  EXPECT_EQ(Stored(), (Names{"a.txt", "b.txt"}));

  // x.txt from b would be stored as x.txt as well: the first one stays.
  ClearFileTable();
  dir_.Write("one/x.txt");
  dir_.Write("two/x.txt");
  dir_.Write("two/X.TXT");
  for (const char* spec : {"one/x.txt", "two/x.txt", "two/X.TXT", "two"}) AddFileSpec(spec);
  ASSERT_EQ(fileCount, 1u);
  EXPECT_STREQ(FileTable[0].fullPath, (root_ + "/one/x.txt").c_str());
}

TEST_F(FileTableTest, NothingToCollectIsNoFailure) {
  dir_.MakeDir("empty");
  dir_.Write("a.txt");
  const std::string longest(260, 'n');
  for (const char* spec : {"empty", "*.none", "absent", "empty/*.txt", longest.c_str()}) {
    EXPECT_EQ(Thrown(spec), "") << spec;
  }
  EXPECT_EQ(fileCount, 0u);
}

TEST_F(FileTableTest, MissingDirectoryAndLimitsFail) {
  dir_.Write("src/a.txt");
  EXPECT_EQ(Thrown("nope/x.txt"), "SetCurrentDirectory() failed");
  EXPECT_EQ(Thrown("nope/"), "SetCurrentDirectory() failed");
  EXPECT_EQ(Thrown("s*/a.txt"), "SetCurrentDirectory() failed");  // no wildcards in directories
  EXPECT_EQ(Thrown(std::string(261, 'n').c_str()), "File specification too long");

  // Three levels of 100 characters each pass 260 below the scratch directory.
  dir_.Write(std::string(100, 'x') + "/" + std::string(100, 'q') + "/" + std::string(100, 'r') + "/deep.txt");
  std::filesystem::current_path(root_);
  settings.recurse = true;
  EXPECT_EQ(Thrown("*"), "Path too long");
  EXPECT_EQ(fileCount, 1u);  // src/a.txt, found before the deep branch
  EXPECT_THROW(AddFile(std::string(261, 'f').c_str(), "f"), const char*);
}

TEST_F(FileTableTest, AttributesKeepTheDosBits) {
  dir_.Write("plain.txt");
  const std::string readOnly = dir_.Write("locked.txt");
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  AddFileSpec("*.txt");
  AddFile((root_ + "/vanished.txt").c_str(), "vanished.txt");
  EXPECT_EQ(Stored(), (Names{"locked.txt", "plain.txt", "vanished.txt"}));
  EXPECT_EQ(FileTable[0].attributes, 0x81B60021u);
  EXPECT_EQ(FileTable[1].attributes, 0x81B60020u);
  EXPECT_EQ(FileTable[2].attributes, 0x81B60020u);  // unreadable attributes count as archive only
}

TEST_F(FileTableTest, StoredNamesUseTheCodePageOrStayUtf8) {
#ifdef _WIN32
  if (GetOEMCP() != 437) GTEST_SKIP() << "needs OEM code page 437";
#endif
  const std::string cafe = "caf\xC3\xA9.txt";
  const std::string euro = "\xE2\x82\xAC.txt";
  dir_.Write("one/" + cafe);  // é: byte 0x82 in the code page
  dir_.Write("one/" + euro);  // €: not in the code page
  dir_.Write("two/" + cafe);
  AddFileSpec("one");
  AddFileSpec("two");
  ASSERT_EQ(fileCount, 2u);  // the second café.txt would share the stored name
  EXPECT_STREQ(FileTable[0].storedName, "caf\x82.txt");
  EXPECT_FALSE(FileTable[0].utf8Name);
  EXPECT_STREQ(FileTable[0].fullPath, (root_ + "/one/" + cafe).c_str());
  EXPECT_STREQ(FileTable[1].storedName, "\xE2\x82\xAC.txt");
  EXPECT_TRUE(FileTable[1].utf8Name);
}

TEST_F(FileTableTest, TableHoldsAtMost65535Files) {
  dir_.Write("a.txt");
  dir_.Write("b.txt");
  for (uint32_t i = 0; i + 1 < kMaxFiles; ++i) {
    FileTable[i].fullPath = "";
    FileTable[i].storedName = "";
  }
  FileTable[7].storedName = "b.txt";
  fileCount = kMaxFiles - 1;
  AddFileSpec("a.txt");
  EXPECT_EQ(fileCount, kMaxFiles);
  AddFileSpec("b.txt");  // a duplicate is still dropped quietly
  EXPECT_EQ(Thrown("*.txt"), "");
  dir_.Write("c.txt");
  EXPECT_EQ(Thrown("c.txt"), "Too many files");
  EXPECT_EQ(fileCount, kMaxFiles);
}

}  // namespace
