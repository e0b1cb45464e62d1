/*
 * Checks the number formatter, the file labels, the console line and the time meter by comparing
 * their output byte for byte. The fixture replaces the clock and the console width by two
 * variables, so a test sets the time or width first and then makes the call that reads it. Console
 * tests start a file, advance its stages and capture what a redraw prints. Meter tests create a
 * meter with QuickInit, move the clock, call Update or Finish, and look at the text and percentage
 * handed back, or at stdout when no text pointer is given.
 */
#include "app/progress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "app/console_text.h"
#include "core/settings.h"

// Test clock of the meter (defined with the meter; null restores the system clock).
void SetProgressTickSource(uint32_t (*source)());
// Test width of the console (0: no terminal; null asks the real one).
void SetConsoleColumnsSource(uint32_t (*source)());

namespace {

// Milliseconds, in the meter's own 32-bit type, so a test can also let the clock wrap.
uint32_t fakeNow;
uint32_t FakeTicks() { return fakeNow; }
uint32_t fakeColumns;
uint32_t FakeColumns() { return fakeColumns; }

class ProgressTest : public ::testing::Test {
 protected:
  // The sources have to be in place before a test creates a meter, because elapsed time is counted
  // from the tick at its creation. Both variables are reset so that no test starts with the time
  // or width of the one before.
  void SetUp() override {
    fakeNow = 0;
    SetProgressTickSource(FakeTicks);
    fakeColumns = 0;
    SetConsoleColumnsSource(FakeColumns);
  }
  // The sources outlive the fixture object; left in place, they would give later tests in the same
  // program a clock that stands still.
  void TearDown() override {
    SetProgressTickSource(nullptr);
    SetConsoleColumnsSource(nullptr);
  }

  // The console line of a file that has reached the given stage; what
  // starting the file printed is dropped.
  static void StartAt(ConsoleProgressLine& console, const char* path, uint32_t stage) {
    ::testing::internal::CaptureStdout();
    console.BeginFile(path);
    ::testing::internal::GetCapturedStdout();
    // BeginFile has put the stage back to 0, so this many steps end exactly at the given stage.
    for (uint32_t s = 0; s < stage; ++s) console.NextStage();
  }
};

TEST(FormatNumberTest, GroupsDigitsByThree) {
  const struct {
    uint64_t value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {12345, "12,345"},
      {100000, "100,000"},
      {1234567, "1,234,567"},
      {UINT64_MAX, "18,446,744,073,709,551,615"},
  };
  for (const auto& c : cases) EXPECT_STREQ(FormatNumber(c.value), c.text) << c.value;
}

// The returned pointers refer to a ring of 128 slots: a text stays valid through the next 127
// calls and is overwritten by the 128th after it. A caller that needs it longer has to copy it.
TEST(FormatNumberTest, RingKeeps128TextsAlive) {
  const char* first = FormatNumber(42);
  const char* texts[127];
  for (int i = 0; i < 127; ++i) texts[i] = FormatNumber(1000 + static_cast<uint64_t>(i));
  EXPECT_STREQ(first, "42");
  for (int i = 0; i < 127; ++i) EXPECT_NE(texts[i], first);
  EXPECT_STREQ(texts[0], "1,000");
  EXPECT_EQ(FormatNumber(5), first);  // the 129th call takes the first slot again
  EXPECT_STREQ(first, "5");
}

TEST_F(ProgressTest, BeginFilePrintsTheLabelAndRestartsTheStages) {
  ConsoleProgressLine console;
  ::testing::internal::CaptureStdout();
  console.BeginFile("dir/a.txt");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  Adding: a.txt           Velmorzing ");
  // Without the restart in BeginFile, the line below would show 5/8 instead of 0/8.
  for (int s = 0; s < 5; ++s) console.NextStage();
  StartAt(console, "b.txt", 0);  // the next file counts from 0 again
  ::testing::internal::CaptureStdout();
  console.ShowStage(7);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\r  Adding: b.txt           Velmorzing  0/8...      7%");
}

TEST_F(ProgressTest, ShowStageLineBytes) {
  // A stage equal to the stage count is still shown, as in 8/8; one past it, 9 of 8 or 5 of 4,
  // leaves only the label, without stage or percentage.
  const struct {
    uint32_t stage;
    uint32_t stagecount;
    uint32_t percent;
    const char* line;
  } cases[] = {
      {3, 8, 42, "\r  Adding: a.txt           Velmorzing  3/8...     42%"},
      {0, 8, 0, "\r  Adding: a.txt           Velmorzing  0/8...      0%"},
      {8, 8, 100, "\r  Adding: a.txt           Velmorzing  8/8...    100%"},
      {9, 8, 100, "\r  Adding: a.txt           Velmorzing "},
      {4, 4, 7, "\r  Adding: a.txt           Velmorzing  4/4...      7%"},
      {5, 4, 7, "\r  Adding: a.txt           Velmorzing "},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.stagecount = c.stagecount;
    ConsoleProgressLine console(true, settings);
    StartAt(console, "a.txt", c.stage);
    ::testing::internal::CaptureStdout();
    console.ShowStage(c.percent);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << c.stage << "/" << c.stagecount;
  }
}

TEST_F(ProgressTest, ShowStageFractionReaches100OnlyAtTheEnd) {
  ConsoleProgressLine console;
  StartAt(console, "x", 1);
  // Percentages are cut, not rounded: 999 of 1000 is 99.9 and shows 99, 2 of 3 shows 66. A count
  // above the total is held at 100, also for 4000000000, where a multiplication by 100 would no
  // longer fit in 32 bits.
  const struct {
    uint32_t done;
    uint32_t total;
    const char* percent;
  } cases[] = {
      {999, 1000, " 99%"},
      {1000, 1000, "100%"},
      {5, 4, "100%"},
      {4000000000u, 1, "100%"},
      {1, 3, " 33%"},
      {2, 3, " 66%"},
      {0, 10, "  0%"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    console.ShowStageFraction(c.done, c.total);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              std::string("\r  Adding: x               Velmorzing  1/8...    ") + c.percent)
        << c.done << " of " << c.total;
  }
}

// Names are cut and padded by the columns a terminal gives them, and their
// control characters are shown escaped.
TEST_F(ProgressTest, LabelsAlignByColumnsAndEscapeControls) {
  // The name field is 16 columns wide. The bytes of a UTF-8 character don't count singly: the
  // accented letter takes one column, each of the wide characters two, so three of them and ".txt"
  // make 10 columns and get 6 blanks. Escaping comes before cutting: the escape byte becomes four
  // visible characters, and these count towards the 12 columns that are kept.
  const struct {
    const char* path;
    const char* label;
  } cases[] = {
      {"dir/a.txt", "  Adding: a.txt           Velmorzing "},
      {"caf\xc3\xa9.txt", "  Adding: caf\xc3\xa9.txt        Velmorzing "},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "  Adding: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt      Velmorzing "},
      // Cut to 12 columns and "...": a wide character that would stand across the cut goes.
      {"abcdefghijk\xe6\x97\xa5\xe6\x9c\xac.txt", "  Adding: abcdefghijk...  Velmorzing "},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5.txt",
       "  Adding: \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e... Velmorzing "},
      {"\x1b[2Jred.txt", "  Adding: \\x1b[2Jred.txt  Velmorzing "},
      {"\x1b[2J\x1b[31mred.txt", "  Adding: \\x1b[2J\\x1b[... Velmorzing "},
  };
  for (const auto& c : cases) {
    char label[kStageLabelSize];
    FormatFileLabel(c.path, label);
    EXPECT_STREQ(label, c.label) << ShownText(c.path);
  }
}

// What a longer line left on the console is blanked by the line drawn over
// it, the result line included.
TEST_F(ProgressTest, LinesBlankWhatALongerLineBeforeLeft) {
  ConsoleProgressLine console;
  StartAt(console, "a.txt", 8);
  // A note prints nothing by itself; it appears with the next redraw and stays until it is
  // replaced or cleared with null.
  console.ShowNote("-o: choosing blocks");
  ::testing::internal::CaptureStdout();
  console.ShowStage(80);
  console.ShowNote(nullptr);
  console.ShowStage(90);
  console.ShowNote("-o: last passes");
  console.ShowStage(95);
  console.EndLine("  Adding: a.txt           Velmorzing 0");
  console.EndLine("next");
  const std::string label = "\r  Adding: a.txt           Velmorzing ";
  // The blanks make up the difference in length. Dropping " -o: choosing blocks" leaves 20 columns
  // to cover. The result line has one character after the label where the last stage line had 31,
  // hence 30. After the line feed the count starts afresh, so "next" gets none.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            label + " 8/8...     80% -o: choosing blocks" + label + " 8/8...     90%" + std::string(20, ' ') +
                label + " 8/8...     95% -o: last passes" + label + "0" + std::string(30, ' ') + "\n\rnext\n");
}

// In a terminal of 80 columns a redrawn line takes at most 79, so that it
// never wraps: the note is cut first, then the line's end.
TEST_F(ProgressTest, LinesFitTheTerminalsWidth) {
  fakeColumns = 80;
  ConsoleProgressLine console;
  StartAt(console, "a.txt", 8);
  console.ShowNote("-o: each block also as a shortest path");
  ::testing::internal::CaptureStdout();
  console.ShowStage(80);
  const std::string head = "\r  Adding: a.txt           Velmorzing  8/8...     80%";
  // The head is 52 columns, which leaves 27 of the 79 for the blank and the start of the note.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), head + " -o: each block also as a s");
  ::testing::internal::CaptureStdout();
  // Redraw writes the carriage return itself, so it is taken off the head. The 9 columns of the
  // tail are reserved before the note is cut: 79 - 52 - 9 leaves 18 for the note with its blank.
  console.Redraw(head.substr(1), "-o: each block also as a shortest path", "  +3 more");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), head + " -o: each block al  +3 more");
  fakeColumns = 40;
  ::testing::internal::CaptureStdout();
  console.Redraw(head.substr(1), "-o: note", "  +3 more");
  // With 39 usable columns even the head is cut, and note and tail vanish. The line before was
  // longer, but no blanks follow, since they would run past the width.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\r  Adding: a.txt           Velmorzing  8");
  // Without a terminal, or with no width known, nothing is cut.
  fakeColumns = 0;
  ::testing::internal::CaptureStdout();
  // This line has 40 columns against the 39 drawn before it, so no blanks are expected after it.
  console.Redraw("x", "-o: each block also as a shortest path", "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\rx -o: each block also as a shortest path");
}

// The console line owns the one meter of a stage from its start to its finish.
TEST_F(ProgressTest, ConsoleMeterRunsFromStartToFinish) {
  ConsoleProgressLine console;
  uint32_t percent = 99;
  const char* text = nullptr;
  EXPECT_FALSE(console.AdvanceMeter(1, &percent, &text));  // none yet
  console.StartMeter(4, &percent, &text);
  EXPECT_STREQ(text, "0 of 4 -- Time left: ?:??:??");
  EXPECT_EQ(percent, 0u);
  // The all-ones value means one more unit, here 1 of 4. A new meter refreshes at its first count.
  EXPECT_TRUE(console.AdvanceMeter(UINT64_MAX, &percent, &text));
  EXPECT_EQ(percent, 25u);
  console.FinishMeter(&percent, nullptr);  // the meter's text goes with it
  EXPECT_EQ(percent, 100u);
  EXPECT_FALSE(console.AdvanceMeter(UINT64_MAX, &percent, &text));  // gone with its finish
  EXPECT_EQ(percent, 100u);
}

// Output that is no terminal gets the lines that end, and nothing that a
// redraw would draw over: no label, no stage, no meter, no carriage return.
TEST_F(ProgressTest, WithoutRedrawsOnlyTheEndedLinesArePrinted) {
  ConsoleProgressLine console(false);
  ::testing::internal::CaptureStdout();
  console.BeginFile("dir/a.txt");
  console.ShowNote("-o: choosing blocks");
  console.ShowStage(3);
  console.ShowStageFraction(1, 2);
  console.Redraw("head", "note", "  +3 more");
  uint32_t percent = 99;
  console.StartMeter(1000, &percent, nullptr);
  fakeNow += 5000;  // long enough for a refresh
  // The meter still counts and reports a refresh with its percentage; only the printing is left
  // out.
  EXPECT_TRUE(console.AdvanceMeter(400, &percent, nullptr));
  EXPECT_EQ(percent, 40u);
  console.FinishMeter(&percent, nullptr);
  EXPECT_EQ(percent, 100u);
  console.EndLine("  Adding: a.txt           Velmorzing 0");
  console.EndLine("next");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  Adding: a.txt           Velmorzing 0\nnext\n");
}

TEST_F(ProgressTest, InitBuildsTheLineAndPrintsOnlyWithoutTextOut) {
  uint32_t percent = 99;
  const char* text = nullptr;
  ::testing::internal::CaptureStdout();
  std::unique_ptr<cProgress> meter(QuickInit("", 1234567, &percent, &text));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // The count is padded to the width of the total, nine characters here, so the text keeps its
  // length as the count grows.
  EXPECT_STREQ(text, "        0 of 1,234,567 -- Time left: ?:??:??");
  EXPECT_EQ(percent, 0u);

  ::testing::internal::CaptureStdout();
  // Without a text pointer the meter prints its line itself, after a carriage return. The caller
  // owns the meter that QuickInit returns.
  meter.reset(QuickInit("Pass: ", 3, nullptr, nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\rPass: 0 of 3 -- Time left: ?:??:??");
}

TEST_F(ProgressTest, RefreshIntervalDoublesWhenFastAndHalvesWhenSlow) {
  // 256 ms before the wrap: the first 1499 ms take the clock to 1243, and only an unsigned 32-bit
  // difference still gives 1499.
  fakeNow = 0xFFFFFF00u;  // the tick difference must survive the counter wrapping
  uint32_t percent = 0;
  const char* text = nullptr;
  std::unique_ptr<cProgress> owner(QuickInit("", 1u << 20, &percent, &text));
  cProgress& meter = *owner;

  // Refreshes 1499 ms apart: masks 1, 3, 7, 15; counts between them are skipped.
  const uint64_t grown[] = {1, 3, 7, 15};
  uint64_t countAt = 0;
  for (uint64_t mask : grown) {
    // Update refreshes only when count & refreshMask is 0. Filling the mask's bits and adding 1
    // gives the next such count: at 8 with mask 15 that is 16.
    const uint64_t next = (countAt | meter.refreshMask) + 1;
    for (uint64_t c = countAt + 1; c < next; ++c) EXPECT_FALSE(meter.Update(c, &percent, &text)) << c;
    fakeNow += 1499;
    EXPECT_TRUE(meter.Update(next, &percent, &text)) << next;
    EXPECT_EQ(meter.refreshMask, mask);
    countAt = next;
  }

  // Gaps from 1500 to 2500 ms keep the mask, shorter ones double the interval and longer ones
  // halve it. A refresh moves it by one step at most: even after 60000 ms the mask only goes from
  // 7 to 3.
  const struct {
    uint32_t gap;
    uint64_t mask;
  } steps[] = {{1500, 15}, {2500, 15}, {2501, 7}, {3000, 3}, {2000, 3}, {100, 7}, {60000, 3}};
  for (const auto& s : steps) {
    countAt = (countAt | meter.refreshMask) + 1;
    fakeNow += s.gap;
    EXPECT_TRUE(meter.Update(countAt, &percent, &text)) << s.gap;
    EXPECT_EQ(meter.refreshMask, s.mask) << s.gap;
  }
}

TEST_F(ProgressTest, AllOnesValueCountsOneMoreUnit) {
  uint32_t percent = 0;
  const char* text = nullptr;
  std::unique_ptr<cProgress> meter(QuickInit("", 4, &percent, &text));
  // 1 s for one unit leaves 3 s for the other three; at 2 of 4 the same second leaves 1 s.
  fakeNow = 1000;
  EXPECT_TRUE(meter->Update(UINT64_MAX, &percent, &text));
  EXPECT_STREQ(text, "1 of 4 -- Time left: 0:00:03");
  EXPECT_TRUE(meter->Update(UINT64_MAX, &percent, &text));
  EXPECT_STREQ(text, "2 of 4 -- Time left: 0:00:01");
  EXPECT_EQ(percent, 50u);
  EXPECT_FALSE(meter->Update(UINT64_MAX, &percent, &text));  // 3 & 3 != 0
  // A skipped refresh still counts the unit, but leaves the caller's percentage as it was.
  EXPECT_EQ(meter->count, 3u);
  EXPECT_EQ(percent, 50u);
}

TEST_F(ProgressTest, TimeLeftScalesElapsedTimeToTheRemainingUnits) {
  uint32_t percent = 0;
  const char* text = nullptr;
  std::unique_ptr<cProgress> meter(QuickInit("", 1000, &percent, &text));
  fakeNow = 10000;  // 10 s for 250 of 1000: 30 s to go
  EXPECT_TRUE(meter->Update(250, &percent, &text));
  EXPECT_STREQ(text, "  250 of 1,000 -- Time left: 0:00:30");
  EXPECT_EQ(percent, 25u);

  // 10930 s / 999 for the one unit left is 10.9 s. The long gap before has not raised the mask
  // from 0, so the odd count 999 is refreshed too.
  fakeNow = 10000 + 3 * 3600000 + 2 * 60000;  // 3:02:10 for 999: 11 s to go, rounded
  EXPECT_TRUE(meter->Update(999, &percent, &text));
  EXPECT_STREQ(text, "  999 of 1,000 -- Time left: 0:00:11");
  EXPECT_EQ(percent, 99u);
}

TEST_F(ProgressTest, ShrinkingTimeTextBlanksThePrintedLineFirst) {
  ::testing::internal::CaptureStdout();
  std::unique_ptr<cProgress> meter(QuickInit("", 3, nullptr, nullptr));
  fakeNow = 18000000;  // 18000 s for 1 of 3: 36000 s to go
  EXPECT_TRUE(meter->Update(1, nullptr, nullptr));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\r0 of 3 -- Time left: ?:??:??\r1 of 3 -- Time left: 10:00:00");

  fakeNow = 71998000;  // 71998 s for 2 of 3: 35999 s to go
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(meter->Update(2, nullptr, nullptr));
  // The old line has 29 characters and the new one 28; without the blanks the last digit of
  // 10:00:00 would stay on the console.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\r" + std::string(29, ' ') + "\r2 of 3 -- Time left: 9:59:59");
}

// A caller that takes the text draws the line itself, so the meter must not blank anything on the
// console.
TEST_F(ProgressTest, ShrinkingTimeTextPrintsNothingWhenTheLineIsHandedBack) {
  const char* text = nullptr;
  std::unique_ptr<cProgress> meter(QuickInit("", 3, nullptr, &text));
  fakeNow = 18000000;
  meter->Update(1, nullptr, &text);
  fakeNow = 71998000;
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(meter->Update(2, nullptr, &text));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(text, "2 of 3 -- Time left: 9:59:59");
}

TEST_F(ProgressTest, FinishRoundsTotalTimeToTheNearestSecond) {
  const struct {
    uint32_t elapsed;
    const char* text;
  } cases[] = {
      {499, "3 of 3 -- Total time: 0:00:00"},
      {500, "3 of 3 -- Total time: 0:00:01"},
      {1499, "3 of 3 -- Total time: 0:00:01"},
      {1500, "3 of 3 -- Total time: 0:00:02"},
      {3723400, "3 of 3 -- Total time: 1:02:03"},
  };
  for (const auto& c : cases) {
    // A start other than 0 shows that the difference is rounded, not the tick: 499 ms end at tick
    // 506, which would round to 1 s.
    fakeNow = 7;
    uint32_t percent = 0;
    const char* text = nullptr;
    std::unique_ptr<cProgress> meter(QuickInit("", 3, &percent, &text));
    fakeNow = 7 + c.elapsed;
    meter->Finish(&percent, &text);
    EXPECT_STREQ(text, c.text) << c.elapsed;
    EXPECT_EQ(percent, 100u);
  }
}

TEST_F(ProgressTest, FinishedPrintedLineEndsWithLineFeed) {
  ::testing::internal::CaptureStdout();
  std::unique_ptr<cProgress> meter(QuickInit("", 1500, nullptr, nullptr));
  fakeNow = 1499;
  meter->Finish(nullptr, nullptr);
  // Show after Finish repeats the finished line, line feed included. Finish has set the count to
  // the total although no Update was made.
  meter->Show(nullptr, nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "\r    0 of 1,500 -- Time left: ?:??:??"
            "\r1,500 of 1,500 -- Total time: 0:00:01\n\r1,500 of 1,500 -- Total time: 0:00:01\n");
}

}  // namespace
