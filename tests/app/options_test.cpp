/*
 * Feeds short command lines to ParseOptions and compares the settings, excludes and first name
 * index it returns, or the message it throws. Parse puts a program name in front of the words, so
 * firstName is an argv index and the first word has index 1. FailureOf runs Parse on the bad lines
 * and turns the thrown text into a string, so that messages are compared by content.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

ParsedOptions Parse(const std::vector<const char*>& words) {
  std::vector<const char*> argv{"velmorze"};
  argv.insert(argv.end(), words.begin(), words.end());
  return ParseOptions(static_cast<int>(argv.size()), argv.data());
}

std::string FailureOf(const std::vector<const char*>& words) {
  // Only a thrown const char* is caught here; an exception of another type passes through and
  // fails the calling test.
  try {
    Parse(words);
  } catch (const char* message) {
    return message;
  }
  return "";
}

TEST(Options, NoOptionsGiveTheDefaults) {
  const ParsedOptions parsed = Parse({"out.zip", "-n"});
  EXPECT_EQ(parsed.firstName, 1);
  EXPECT_EQ(parsed.settings.numsplits, 120);
  EXPECT_EQ(parsed.settings.window, 32768u);
  EXPECT_EQ(parsed.settings.stagecount, 8u);
  EXPECT_FALSE(parsed.settings.noprepartition);  // an option after the archive name is a name
  EXPECT_TRUE(parsed.excludes.empty());
}

// Every -n takes two stages off, down to 0; each -d shifts the window again.
TEST(Options, RepeatedOptionsActAgain) {
  // The fifth -n finds the unsigned count at 0 already and must not wrap it. Two -d of 12 take
  // 32768 down to 8192, a quarter.
  const struct {
    std::vector<const char*> words;
    uint32_t stagecount;
    uint32_t window;
  } cases[] = {
      {{"-n"}, 6, 32768},
      {{"-n", "-N", "-n"}, 2, 32768},
      {{"-n", "-n", "-n", "-n", "-n"}, 0, 32768},
      {{"-d12", "-d", "12"}, 8, 8192},
      {{"-d0"}, 8, 4},
  };
  for (const auto& c : cases) {
    const ParsedOptions parsed = Parse(c.words);
    EXPECT_EQ(parsed.settings.stagecount, c.stagecount) << c.words.size();
    EXPECT_EQ(parsed.settings.noprepartition, c.stagecount != 8) << c.words.size();
    EXPECT_EQ(parsed.settings.window, c.window) << c.words.size();
    // A value in a word of its own is consumed too: "-d12", "-d", "12" are three words, so the
    // index is 4.
    EXPECT_EQ(parsed.firstName, static_cast<int>(c.words.size()) + 1);
  }
}

TEST(Options, TheTwoSwitchesOfX) {
  // The value works as two bits: 1 sets the first switch, 2 the second, 3 both.
  const struct {
    const char* word;
    bool dropsFirstOnly;
    bool cutsStrictly;
  } cases[] = {{"-x0", false, false}, {"-x1", true, false}, {"-x2", false, true}, {"-X3", true, true}};
  for (const auto& c : cases) {
    const Settings settings = Parse({c.word}).settings;
    EXPECT_EQ(settings.DropsFirstPositionOnly(), c.dropsFirstOnly) << c.word;
    EXPECT_EQ(settings.CutsStrictlyShorter(), c.cutsStrictly) << c.word;
  }
}

TEST(Options, EverySwitchReachesItsField) {
  const ParsedOptions parsed =
      Parse({"-a", "-f", "9", "-o", "-r", "-s3", "-t4", "-u", "-v", "-y", "-z", "-e", "*.map", "a.zip"});
  const Settings& s = parsed.settings;
  EXPECT_EQ(s.copyroutine, CopyRoutine::Athlon);
  EXPECT_EQ(s.runthreshold, 9u);
  EXPECT_TRUE(s.optimal && s.recurse && s.update && s.verbose && s.yes && s.recompress);
  EXPECT_EQ(s.numsplits, 3);
  EXPECT_EQ(s.threads, 4u);
  EXPECT_FALSE(parsed.excludes.empty());
  // The switches and their separate values fill argv[1] to argv[13], so a.zip is argv[14].
  EXPECT_EQ(parsed.firstName, 14);
}

TEST(Options, AFailureIsItsOneLine) {
  // A number has to fill its word: -t4x fails although -t4 is accepted. Three splits pass in the
  // test before this one, two fail here.
  const struct {
    std::vector<const char*> words;
    const char* failure;
  } cases[] = {
      {{"-q"}, "Invalid switch specified"},
      {{"-"}, "Invalid switch specified"},
      {{"-s"}, "Unexpected end of command line following -S"},
      {{"-s2"}, "Invalid number of splits specified"},
      {{"-t4x"}, "Invalid number of threads specified"},
      {{"-x4"}, "Invalid value for experimental switch -X"},
      {{"-d-1"}, "Invalid value for experimental switch -D"},
      {{"-e"}, "Unexpected end of command line following -E"},
      {{"-e", "/"}, "Invalid exclude pattern specified"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureOf(c.words), c.failure) << c.words[0];
}

}  // namespace
