#include "app/file_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/failure.h"
#include "core/settings.h"
#include "platform/scratch_dir.h"
#include "platform/winapi.h"

namespace {

class FileTableTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::filesystem::current_path();
    StartAgain();
    std::filesystem::current_path(dir_.path());
    root_ = std::filesystem::current_path().generic_string();  // as the system spells it, with "/"
  }
  void TearDown() override {
    std::filesystem::current_path(saved_);
    table_.reset();
  }

  // A new, empty table in place of the one before.
  void StartAgain() {
    table_.reset();
    table_ = std::make_unique<FileTable>(settings);
  }
  uint32_t AddFileSpec(const char* spec) { return table_->AddFileSpec(spec); }
  void AddFile(const char* fullPath, const char* name) { table_->AddFile(fullPath, name); }
  uint32_t Count() const { return table_->count(); }
  const FileEntry& Entry(uint32_t index) const { return table_->entries()[index]; }

  // Names come in table order, so comparing this list checks the order of collection as well as
  // its contents.
  std::vector<std::string> Stored() const {
    std::vector<std::string> names;
    for (const FileEntry& entry : table_->entries()) names.push_back(entry.storedName);
    return names;
  }
  // The failure's text, or "" when every file the argument names was collected.
  std::string Thrown(const char* spec) {
    // Failures arrive as two unrelated types, a bare string or a Failure, and both are reduced to
    // text here. Entries added before the throw stay in the table, so a test can look at what was
    // kept.
    try {
      AddFileSpec(spec);
    } catch (const char* message) {
      return message;
    } catch (const Failure& failure) {
      return failure.what();
    }
    return "";
  }

  Settings settings;  // what the table collects with
  ScratchDir dir_;
  std::string root_;
  std::unique_ptr<FileTable> table_;

 private:
  std::filesystem::path saved_;
};

using Names = std::vector<std::string>;

// The expected order ignores letter case: by byte value "B.txt" (0x42) would come before "a.txt"
// (0x61).
TEST_F(FileTableTest, DirectoryStandsForTheFilesDirectlyInIt) {
  dir_.Write("src/a.txt");
  dir_.Write("src/B.txt");
  dir_.Write("src/sub/c.txt");
#ifdef _WIN32
  const char* const specs[] = {"src", "src/", "src\\"};
#else
  const char* const specs[] = {"src", "src/", "./src"};
#endif
  for (const char* spec : specs) {
    // Without a fresh table, the names left by the first spelling would satisfy the checks below
    // whatever the later spellings collected.
    StartAgain();
    EXPECT_EQ(AddFileSpec(spec), 2u) << spec;
    EXPECT_EQ(Stored(), (Names{"a.txt", "B.txt"})) << spec;
    ASSERT_EQ(Count(), 2u);
    EXPECT_STREQ(Entry(0).fullPath, (root_ + "/src/a.txt").c_str());
    EXPECT_EQ(std::filesystem::current_path().generic_string(), root_) << "restored after " << spec;
  }
}

// The same tree gives the same table wherever it lies: names in a fixed
// order (letter case aside, then bytes), not the order they were made in.
TEST_F(FileTableTest, DirectoriesAreListedInAFixedOrderOfNames) {
  for (const char* name : {"b.txt", "z/2.txt", "_u.txt", "Z.txt", "m/1.txt", "a2.txt", "A.txt", "_d/0.txt"}) {
    dir_.Write(name);
  }
  settings.recurse = true;
  AddFileSpec("*");
  EXPECT_EQ(Stored(), (Names{"_u.txt", "A.txt", "a2.txt", "b.txt", "Z.txt", "_d/0.txt", "m/1.txt", "z/2.txt"}));
}

TEST_F(FileTableTest, RecursionVisitsEverySubdirectoryAfterTheFiles) {
  for (const char* name : {"x.c", "notes.txt", "lib.c/q.c", "sub/y.c", "sub/deeper/z.c", "sub/deeper/w.h"}) {
    dir_.Write(name);
  }
  AddFileSpec("*.c");
  EXPECT_EQ(Stored(), Names{"x.c"});  // lib.c matches the pattern but is a directory

  // The pattern is applied anew at each level, so sub/deeper/w.h stays out, while lib.c, passed
  // over as a file, is still entered as a directory.
  settings.recurse = true;
  StartAgain();
  AddFileSpec("*.c");
  EXPECT_EQ(Stored(), (Names{"x.c", "lib.c/q.c", "sub/y.c", "sub/deeper/z.c"}));
  EXPECT_STREQ(Entry(3).fullPath, (root_ + "/sub/deeper/z.c").c_str());

  // Stored names are relative to the directory the specification names: "sub" itself is dropped,
  // and sub/deeper/z.c becomes "deeper/z.c".
  StartAgain();
  AddFileSpec("sub");
  EXPECT_EQ(Stored(), (Names{"y.c", "deeper/w.h", "deeper/z.c"}));
}

TEST_F(FileTableTest, OneFileHoweverSpelledIsOneMember) {
  dir_.Write("a.txt");
  dir_.Write("b.txt");
  dir_.MakeDir("sub");
  const std::string absolute = root_ + "/a.txt";
  // Seven specifications reach a.txt by repetition, wildcard, dot segments, absolute path and its
  // directory. b.txt comes in once, through "*.txt", and the last one, naming the whole directory,
  // adds nothing.
  for (const char* spec : {"a.txt", "a.txt", "*.txt", "./a.txt", "sub/../a.txt", absolute.c_str(), root_.c_str()}) {
    AddFileSpec(spec);
  }
  if (kHostNamesIgnoreCase) AddFileSpec("./A.TXT");
  EXPECT_EQ(Stored(), (Names{"a.txt", "b.txt"}));
  EXPECT_EQ(AddFileSpec("a.txt"), 1u);  // found, though already in the table
}

TEST_F(FileTableTest, TwoFilesUnderOneStoredNameFail) {
  dir_.Write("one/x.txt");
  dir_.Write("two/x.txt");
  AddFileSpec("one/x.txt");
  EXPECT_EQ(Thrown("two"), "Two files would be stored as \"x.txt\": \"" + root_ + "/one/x.txt\" and \"" + root_ +
                               "/two/x.txt\"");
  // The clash is found while adding the second file, so the first one remains as it was.
  EXPECT_EQ(Stored(), Names{"x.txt"});
  std::filesystem::current_path(root_);  // a failure leaves it where it was

  // Letter case makes another name only where the file system says so.
  dir_.Write("three/X.TXT");
  const std::string thrown = Thrown("three/X.TXT");
  if (kHostNamesIgnoreCase) {
    EXPECT_NE(thrown.find("\"X.TXT\""), std::string::npos) << thrown;
  } else {
    EXPECT_EQ(thrown, "");
    EXPECT_EQ(Stored(), (Names{"x.txt", "X.TXT"}));
  }
}

TEST_F(FileTableTest, ExcludedFilesAreSkippedUnderEverySpelling) {
  dir_.Write("keep.txt");
  dir_.MakeDir("sub");
  const std::string archive = dir_.Write("out.zip");
  FileIdentity identity;
  ASSERT_TRUE(GetFileIdentity(archive.c_str(), &identity));
  table_->ExcludeFromCollection(identity);
  // An excluded file still counts as found: the result is 1 although nothing is stored, which
  // keeps it distinct from a specification that matches nothing.
  EXPECT_EQ(AddFileSpec("out.zip"), 1u);
  AddFileSpec(archive.c_str());
  AddFileSpec("./sub/../out.zip");
  AddFileSpec("*");
  EXPECT_EQ(Stored(), Names{"keep.txt"});
}

// Two tables share nothing: neither what they hold, nor what they pass
// over, nor the texts their entries point to.
TEST_F(FileTableTest, EveryTableIsItsOwn) {
  dir_.Write("a.txt");
  const std::string archive = dir_.Write("out.zip");
  FileIdentity identity;
  ASSERT_TRUE(GetFileIdentity(archive.c_str(), &identity));
  table_->ExcludeFromCollection(identity);
  AddFileSpec("a.txt");
  {
    FileTable other(settings);
    EXPECT_EQ(other.AddFileSpec("*"), 2u);
    ASSERT_EQ(other.count(), 2u);
    EXPECT_STREQ(other.entries()[1].storedName, "out.zip");
  }
  AddFileSpec("*");
  EXPECT_EQ(Stored(), Names{"a.txt"});
  EXPECT_STREQ(Entry(0).fullPath, (root_ + "/a.txt").c_str());
}

TEST_F(FileTableTest, NothingToCollectIsNoFailure) {
  dir_.MakeDir("empty");
  dir_.Write("a.txt");
  // A long name that does not exist is simply not found; only one beyond kHostPathLimit is
  // refused, as the next test shows.
  const std::string longest(255, 'n');
  for (const char* spec : {"empty", "*.none", "absent", "empty/*.txt", "", longest.c_str()}) {
    EXPECT_EQ(Thrown(spec), "") << spec;
    EXPECT_EQ(AddFileSpec(spec), 0u) << spec;
  }
  EXPECT_EQ(Count(), 0u);
}

TEST_F(FileTableTest, MissingDirectoryAndLimitsFail) {
  dir_.Write("src/a.txt");
  // The text the program has always given, then where and why.
  EXPECT_EQ(Thrown("nope/x.txt").rfind("SetCurrentDirectory() failed: \"", 0), 0u);
  const std::string missing = Thrown("nope/");
  EXPECT_EQ(missing.rfind("SetCurrentDirectory() failed: \"nope/\": ", 0), 0u) << missing;
  // Something must follow the colon, but the reason is the system's own wording and so is not
  // compared.
  EXPECT_GT(missing.size(), std::strlen("SetCurrentDirectory() failed: \"nope/\": "));
  EXPECT_EQ(Thrown("s*/a.txt").rfind("SetCurrentDirectory() failed", 0), 0u);  // no wildcards in directories
  EXPECT_EQ(Thrown(std::string(kHostPathLimit + 1, 'n').c_str()), "File specification too long");
  EXPECT_THROW(AddFile(std::string(kHostPathLimit + 1, 'f').c_str(), "f"), const char*);
  EXPECT_EQ(Count(), 0u);
}

// Past what the end record counts: the archive then gets ZIP64 records.
TEST_F(FileTableTest, TableHoldsMoreThan65535Files) {
  constexpr uint32_t kFiles = 70000;
  // Paths below a missing directory fill the table without touching the disk.
  for (uint32_t i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(100000 + i);
    AddFile((root_ + "/gone/" + name).c_str(), name.c_str());
  }
  dir_.Write("a.txt");
  dir_.Write("z.txt");
  EXPECT_EQ(AddFileSpec("a.txt"), 1u);
  EXPECT_EQ(Thrown("a.txt"), "");  // one already in the table is still dropped quietly
  EXPECT_EQ(Thrown("z.txt"), "");
  ASSERT_EQ(Count(), kFiles + 2);
  EXPECT_STREQ(Entry(0).storedName, "f100000");
  EXPECT_STREQ(Entry(kFiles - 1).storedName, "f169999");
  EXPECT_STREQ(Entry(kFiles).storedName, "a.txt");
  EXPECT_STREQ(Entry(kFiles + 1).storedName, "z.txt");
}

// Under -r a directory that holds nothing, and whose name the pattern
// matches, gets an entry of its own; one with files or subdirectories in it
// comes back with them.
TEST_F(FileTableTest, EmptyDirectoriesGetEntriesUnderRecursionAlone) {
  dir_.Write("tree/full/a.txt");
  dir_.MakeDir("tree/empty");
  dir_.MakeDir("tree/outer/inner");
  dir_.MakeDir("tree/x.d");
  dir_.MakeDir("other/empty");
  EXPECT_EQ(AddFileSpec("tree"), 0u);
  EXPECT_EQ(AddFileSpec("tree/*.d"), 0u);

  settings.recurse = true;
  EXPECT_EQ(AddFileSpec("tree"), 4u);
  EXPECT_EQ(Stored(), (Names{"empty/", "full/a.txt", "outer/inner/", "x.d/"}));
  for (const uint32_t i : {0u, 2u, 3u}) {
    const FileEntry& entry = Entry(i);
    EXPECT_EQ(entry.size, 0u) << entry.storedName;
    EXPECT_NE(entry.content, nullptr) << entry.storedName;
    EXPECT_NE(entry.attributes & 0x10u, 0u) << entry.storedName;  // the DOS directory bit
  }
  EXPECT_STREQ(Entry(0).fullPath, (root_ + "/tree/empty").c_str());
  // Another directory under a name already taken extracts into the same one.
  EXPECT_EQ(Thrown("other"), "");
  EXPECT_EQ(Count(), 4u);

  StartAgain();
  EXPECT_EQ(AddFileSpec("tree/*.d"), 1u);
  EXPECT_EQ(Stored(), Names{"x.d/"});
}

#ifdef _WIN32

// Only the DOS bits: a reader elsewhere would take anything above them for a
// Unix mode.
TEST_F(FileTableTest, AttributesKeepTheDosBitsAlone) {
  dir_.Write("plain.txt");
  const std::string readOnly = dir_.Write("locked.txt");
  ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
  AddFileSpec("*.txt");
  AddFile((root_ + "/vanished.txt").c_str(), "vanished.txt");
  EXPECT_EQ(Stored(), (Names{"locked.txt", "plain.txt", "vanished.txt"}));
  EXPECT_EQ(Entry(0).attributes, 0x21u);
  EXPECT_EQ(Entry(1).attributes, 0x20u);
  EXPECT_EQ(Entry(2).attributes, 0x20u);  // unreadable attributes count as archive only
}

TEST_F(FileTableTest, StoredNamesUseTheCodePageOrStayUtf8) {
  if (GetOEMCP() != 437) GTEST_SKIP() << "needs OEM code page 437";
  const std::string cafe = "caf\xC3\xA9.txt";
  const std::string euro = "\xE2\x82\xAC.txt";
  dir_.Write("one/" + cafe);  // é: byte 0x82 in the code page
  dir_.Write("one/" + euro);  // €: not in the code page
  AddFileSpec("one");
  ASSERT_EQ(Count(), 2u);
  EXPECT_STREQ(Entry(0).storedName, "caf\x82.txt");
  EXPECT_FALSE(Entry(0).utf8Name);
  EXPECT_STREQ(Entry(0).unicodePath, cafe.c_str());  // for readers that do not know the code page
  EXPECT_STREQ(Entry(0).fullPath, (root_ + "/one/" + cafe).c_str());
  EXPECT_STREQ(Entry(1).storedName, "\xE2\x82\xAC.txt");
  EXPECT_TRUE(Entry(1).utf8Name);
  EXPECT_EQ(Entry(1).unicodePath, nullptr);
}

#else

TEST_F(FileTableTest, AttributesCarryTheModeAboveTheDosBits) {
  const struct {
    const char* name;
    mode_t mode;
    uint32_t attributes;
  } cases[] = {
      {"a-private.txt", 0600, 0x81800020u},
      {"b-script.sh", 0755, 0x81ED0020u},
      {"c-locked.txt", 0444, 0x81240021u},  // no owner write: the DOS read-only bit
      {"d-odd.txt", 04710, 0x89C80020u},     // set-user-ID kept as the file has it
  };
  // The upper 16 bits hold the Unix mode with its file type, the lower ones the DOS bits. For
  // 0755, a regular file gives 0x8000 + 0x1ED = 0x81ED, and archive adds 0x20: 0x81ED0020.
  for (const auto& c : cases) ASSERT_EQ(chmod(dir_.Write(c.name).c_str(), c.mode), 0) << c.name;
  AddFileSpec("*");
  AddFile((root_ + "/vanished.txt").c_str(), "vanished.txt");
  ASSERT_EQ(Count(), 5u);
  // The prefixes a- to d- make the sorted table follow the order of cases, so one index serves
  // both.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(Entry(i).storedName, std::string(cases[i].name));
    EXPECT_EQ(Entry(i).attributes, cases[i].attributes) << cases[i].name;
  }
  EXPECT_EQ(Entry(4).attributes, 0x81B60020u);  // nothing to read: a plain file for everybody
}

// A directory's entry carries its mode with the directory type and its time.
TEST_F(FileTableTest, EmptyDirectoriesKeepTheirModeAndTime) {
  const std::string empty = dir_.MakeDir("tree/empty");
  ASSERT_EQ(chmod(empty.c_str(), 0750), 0);
  // Mid-month at noon: the year and month stay in every time zone.
  const timeval stamp[2] = {{1589371200, 0}, {1589371200, 0}};  // 2020-05-13 12:00 UTC
  ASSERT_EQ(utimes(empty.c_str(), stamp), 0);
  settings.recurse = true;
  AddFileSpec("tree");
  ASSERT_EQ(Stored(), Names{"empty/"});
  EXPECT_EQ(Entry(0).attributes, (S_IFDIR | 0750u) << 16 | 0x10u);
  EXPECT_EQ(Entry(0).dosDate >> 9, 2020u - 1980u);
  EXPECT_EQ(Entry(0).dosDate >> 5 & 0xFu, 5u);
}

TEST_F(FileTableTest, StoredNamesAreTheFileSystemsBytes) {
  const struct {
    const char* name;
    bool utf8;
  } cases[] = {
      {"plain.txt", false},
      {"caf\xC3\xA9.txt", true},
      {"\xE2\x82\xAC.txt", true},
      {"\xF0\x9F\x98\x80.txt", true},
      {"latin1-\xE9.txt", false},  // not UTF-8: kept, and not flagged
      {" lead and trail ", false},
      {"\"quoted\"", false},
  };
  for (const auto& c : cases) dir_.Write(std::string("names/") + c.name, c.name);
  AddFileSpec("names");
  ASSERT_EQ(Count(), std::size(cases));
  for (const auto& c : cases) {
    bool found = false;
    for (uint32_t i = 0; i < Count(); ++i) {
      if (Entry(i).storedName != std::string(c.name)) continue;
      found = true;
      EXPECT_EQ(Entry(i).utf8Name, c.utf8) << c.name;
      EXPECT_EQ(Entry(i).unicodePath, nullptr) << c.name;  // the bytes are the name
      EXPECT_EQ(Entry(i).fullPath, root_ + "/names/" + c.name);
    }
    EXPECT_TRUE(found) << c.name;
  }
}

TEST_F(FileTableTest, LettersAndBackslashesAreTheNamesOwn) {
  dir_.Write("A.txt");
  dir_.Write("a.txt");
  dir_.Write("back\\slash.txt");
  dir_.Write("d/inner.txt");
  // Added alone first: a match that ignored letter case would bring in A.txt as well.
  AddFileSpec("a.txt");
  ASSERT_EQ(Stored(), Names{"a.txt"});
  EXPECT_STREQ(Entry(0).fullPath, (root_ + "/a.txt").c_str());
  AddFileSpec("A*");
  // Were the backslash a separator, this would look for a directory "back" and fail.
  AddFileSpec("back\\slash.txt");
  EXPECT_EQ(Stored(), (Names{"a.txt", "A.txt", "back\\slash.txt"}));
  EXPECT_EQ(AddFileSpec("d\\inner.txt"), 0u);  // not d/inner.txt
}

TEST_F(FileTableTest, DotDotGoesWhereTheFileSystemGoes) {
  // Both candidates exist and would be stored as "x.txt", so only the full path tells which was
  // taken. Shortening "link/.." as text would pick the one at the top.
  dir_.Write("x.txt", "top");
  dir_.Write("real/x.txt", "real");
  dir_.MakeDir("real/inner");
  ASSERT_EQ(symlink("real/inner", (dir_ / "link").c_str()), 0);
  AddFileSpec("link/../x.txt");  // the parent of real/inner, not of the link
  ASSERT_EQ(Count(), 1u);
  EXPECT_STREQ(Entry(0).fullPath, (root_ + "/real/x.txt").c_str());
}

TEST_F(FileTableTest, RecursionSkipsADirectoryReachedBelowItself) {
  dir_.Write("tree/a.txt");
  dir_.Write("tree/sub/b.txt");
  // tree/sub/up leads back to tree, an ancestor of itself, and is skipped. Having been visited
  // elsewhere is no reason to skip: b.txt is stored under both alias and sub.
  ASSERT_EQ(symlink("..", (dir_ / "tree/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("sub", (dir_ / "tree/alias").c_str()), 0);  // no loop: followed
  settings.recurse = true;
  EXPECT_EQ(Thrown("tree"), "");
  EXPECT_EQ(Stored(), (Names{"a.txt", "alias/b.txt", "sub/b.txt"}));
}

TEST_F(FileTableTest, PathsPastTheOldLimitAreCollected) {
  // The relative path has 3 * 200 + 3 + 255 = 858 characters, though no single component exceeds
  // 255.
  const std::string level(200, 'd');
  const std::string deep = level + "/" + level + "/" + level + "/" + std::string(255, 'f');
  dir_.Write(deep);
  settings.recurse = true;
  AddFileSpec("*");
  ASSERT_EQ(Stored(), Names{deep});
  EXPECT_EQ(std::string(Entry(0).fullPath), root_ + "/" + deep);
}

TEST_F(FileTableTest, UnreadableDirectoriesAreNamedWithTheReason) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  dir_.Write("tree/a.txt");
  // Mode 0600 allows listing but not entering, so changing into the directory fails. Mode 0300
  // below allows entering but not listing, so the search fails instead. a.txt, already collected
  // by the first attempt, is dropped quietly in the second.
  ASSERT_EQ(chmod(dir_.MakeDir("tree/closed").c_str(), 0600), 0);  // no search permission
  settings.recurse = true;
  EXPECT_EQ(Thrown("tree"), "SetCurrentDirectory() failed: \"" + root_ + "/tree/closed/\": Permission denied");
  ASSERT_EQ(chmod((dir_ / "tree/closed").c_str(), 0300), 0);  // no read permission
  EXPECT_EQ(Thrown("tree"), "FindFirstFile() failed: \"" + root_ + "/tree/closed/\": Permission denied");
}

#endif

}  // namespace
