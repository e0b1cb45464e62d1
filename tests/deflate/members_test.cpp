// The member data the encoder writes, compared with committed expectations
// (fixture x options -> method, sizes, CRC-32, SHA-256 and block list), so
// that any change of output is seen at once. When the public expectation
// table is available beside the project, its rows are compared as well.
// Windows test builds have no crypto library to take the hash from; there the
// wine tests hash the Windows program's members against the same table.
//
// A deliberate change of output rewrites the committed table: with
// VELMORZE_WRITE_MEMBERS=<file>, the first test writes the rows the encoder
// now gives for the table's fixtures and option sets to that file instead of
// comparing. A new row needs only its first two fields (fixture, options).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/encode_harness.h"
#if VELMORZE_HAVE_SHA256
#include "support/sha256.h"
#endif

namespace {

struct MemberRow {
  std::string input;
  std::string options;
  int method;
  uint32_t size;
  uint32_t compressed;
  std::string crc32;
  std::string sha256;
  std::string blocks;
};

std::vector<MemberRow> ReadTable(const std::string& path) {
  std::vector<MemberRow> rows;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, '\t')) fields.push_back(field);
    if (fields.size() == 2) {
      rows.push_back({fields[0], fields[1], -1, 0, 0, "", "", ""});  // not yet recorded
      continue;
    }
    if (fields.size() == 7) fields.emplace_back();
    if (fields.size() != 8) {
      ADD_FAILURE() << "bad row: " << line;
      continue;
    }
    rows.push_back({fields[0], fields[1], std::stoi(fields[2]), static_cast<uint32_t>(std::stoul(fields[3])),
                    static_cast<uint32_t>(std::stoul(fields[4])), fields[5], fields[6], fields[7]});
  }
  return rows;
}

std::vector<std::string> SplitOptions(const std::string& text) {
  std::vector<std::string> words;
  if (text == "-") return words;
  std::stringstream stream(text);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

std::string CrcHex(uint32_t crc32) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc32);
  return text;
}

void CheckRows(const std::vector<MemberRow>& rows, const std::string& base) {
  for (const MemberRow& row : rows) {
    SCOPED_TRACE(row.input + " " + row.options);
    const std::string path = base + "/" + row.input;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_NE(row.method, -1) << "no member recorded: rewrite the table (VELMORZE_WRITE_MEMBERS)";
    const EncodedMember member = EncodeFile(path, SplitOptions(row.options));
    EXPECT_EQ(member.method, row.method);
    EXPECT_EQ(member.size, row.size);
    EXPECT_EQ(member.data.size(), row.compressed);
    EXPECT_EQ(CrcHex(member.crc32), row.crc32);
#if VELMORZE_HAVE_SHA256
    EXPECT_EQ(Sha256Hex(member.data), row.sha256);
#endif
    EXPECT_EQ(DescribeBlocks(member.blocks), row.blocks);
  }
}

// The table's header, then each row's fixture and options with the member the
// encoder gives for them now, in the table's order.
void WriteTable(const std::string& table, const std::vector<MemberRow>& rows, const std::string& base,
                const std::string& target) {
#if VELMORZE_HAVE_SHA256
  std::ifstream in(table);
  std::string header;
  std::getline(in, header);
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out << header << '\n';
  for (const MemberRow& row : rows) {
    const EncodedMember member = EncodeFile(base + "/" + row.input, SplitOptions(row.options));
    out << row.input << '\t' << row.options << '\t' << member.method << '\t' << member.size << '\t'
        << member.data.size() << '\t' << CrcHex(member.crc32) << '\t' << Sha256Hex(member.data) << '\t'
        << DescribeBlocks(member.blocks) << '\n';
  }
  out.close();
  ASSERT_TRUE(out) << "could not write " << target;
#else
  (void)table, (void)rows, (void)base;
  FAIL() << "no SHA-256 in this build to write " << target << " with";
#endif
}

// The rows with -o among their options, or those without: the -o rows take
// most of the time, and in tests of their own they run beside the others.
std::vector<MemberRow> RowsWhereOptimalIs(bool optimal, const std::vector<MemberRow>& rows) {
  std::vector<MemberRow> chosen;
  for (const MemberRow& row : rows) {
    const std::vector<std::string> words = SplitOptions(row.options);
    const bool hasOptimal = std::any_of(words.begin(), words.end(),
                                        [](const std::string& word) { return word == "-o" || word == "-O"; });
    if (hasOptimal == optimal) chosen.push_back(row);
  }
  return chosen;
}

void CheckRows(const std::string& table, const std::string& base) {
  const std::vector<MemberRow> rows = ReadTable(table);
  ASSERT_FALSE(rows.empty()) << table;
  CheckRows(rows, base);
}

}  // namespace

TEST(MemberTable, CommittedFixturesGiveTheirRecordedMembers) {
  const std::string fixtures = VELMORZE_SOURCE_DIR "/tests/fixtures";
  if (const char* target = std::getenv("VELMORZE_WRITE_MEMBERS")) {
    const std::vector<MemberRow> rows = ReadTable(fixtures + "/members.tsv");
    ASSERT_FALSE(rows.empty());
    WriteTable(fixtures + "/members.tsv", rows, fixtures, target);
    GTEST_SKIP() << "table written to " << target;
  }
  const std::vector<MemberRow> rows = RowsWhereOptimalIs(false, ReadTable(fixtures + "/members.tsv"));
  ASSERT_FALSE(rows.empty());
  CheckRows(rows, fixtures);
}

// Each member is encoded after another one than in the table's own order, and
// after a larger or a smaller file: nothing of one file may reach the next.
TEST(MemberTable, SecondRunInReverseOrderGivesTheSameMembers) {
  const std::string fixtures = VELMORZE_SOURCE_DIR "/tests/fixtures";
  std::vector<MemberRow> rows = RowsWhereOptimalIs(false, ReadTable(fixtures + "/members.tsv"));
  ASSERT_FALSE(rows.empty());
  CheckRows(rows, fixtures);
  std::reverse(rows.begin(), rows.end());
  CheckRows(rows, fixtures);
}

TEST(MemberTable, OptimalRowsGiveTheirRecordedMembers) {
  const std::string fixtures = VELMORZE_SOURCE_DIR "/tests/fixtures";
  const std::vector<MemberRow> rows = RowsWhereOptimalIs(true, ReadTable(fixtures + "/members.tsv"));
  ASSERT_FALSE(rows.empty());
  CheckRows(rows, fixtures);
}

// The -o rows in reverse order, after every row without -o: each -o member is
// encoded after other files, and other modes, than in its own test.
TEST(MemberTable, OptimalRowsInReverseOrderAfterTheOthersGiveTheSameMembers) {
  const std::string fixtures = VELMORZE_SOURCE_DIR "/tests/fixtures";
  const std::vector<MemberRow> table = ReadTable(fixtures + "/members.tsv");
  std::vector<MemberRow> optimalRows = RowsWhereOptimalIs(true, table);
  ASSERT_FALSE(optimalRows.empty());
  CheckRows(RowsWhereOptimalIs(false, table), fixtures);
  std::reverse(optimalRows.begin(), optimalRows.end());
  CheckRows(optimalRows, fixtures);
}

// What -o promises, on the recorded members (the tests above hold them to
// the encoder's): never larger than the same options give without it, and
// smaller on every real file. A file of 64 KiB or more is no longer bound to
// it by construction, only as measured.
TEST(MemberTable, OptimalMembersAreSmallerThanWithoutOnRealFiles) {
  const std::vector<MemberRow> table = ReadTable(VELMORZE_SOURCE_DIR "/tests/fixtures/members.tsv");
  uint32_t compared = 0;
  for (const MemberRow& row : RowsWhereOptimalIs(true, table)) {
    std::string without;
    for (const std::string& word : SplitOptions(row.options)) {
      if (word != "-o") without += (without.empty() ? "" : " ") + word;
    }
    if (without.empty()) without = "-";
    const auto plain = std::find_if(table.begin(), table.end(), [&](const MemberRow& other) {
      return other.input == row.input && other.options == without;
    });
    if (plain == table.end()) continue;
    SCOPED_TRACE(row.input + " " + row.options);
    EXPECT_LE(row.compressed, plain->compressed);
    if (row.input.rfind("corpus/", 0) == 0) {
      EXPECT_LT(row.compressed, plain->compressed);
    }
    ++compared;
  }
  EXPECT_GE(compared, 30u);
}

TEST(MemberTable, PublicExpectationsWhenAvailable) {
  const std::string expected = VELMORZE_SOURCE_DIR "/../shared/expected";
  if (!std::filesystem::exists(expected + "/members.tsv")) GTEST_SKIP() << "no public expectation table";
  CheckRows(expected + "/members.tsv", expected);
}
