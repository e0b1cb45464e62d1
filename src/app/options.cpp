// The options, each a "-" and a letter in either case; an option with a value
// takes the rest of its argument, or the next argument when the letter ends it.
#include "app/options.h"

#include <cstdint>
#include <cstring>

namespace {

// A decimal number read the way atol reads one: leading blanks, a sign, then
// digits up to the first other character; no digits read as 0. Saturates far
// outside every option's range instead of overflowing.
int64_t ReadDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value < (int64_t{1} << 40)) value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

struct ValueOption {
  char letter;
  int64_t low;
  int64_t high;
  const char* missing;
  const char* invalid;
  // The options of old read their values as atol does; a newer one takes
  // nothing but digits, so that "-t4x" is no "-t4".
  bool digitsOnly;
};

constexpr ValueOption kValueOptions[] = {
    {'D', 0, 13, "Unexpected end of command line following -D",
     "Invalid value for experimental switch -D", false},
    {'F', 2, 258, "Unexpected end of command line following -F",
     "Invalid value for experimental switch -F", false},
    {'S', 3, 8192, "Unexpected end of command line following -S", "Invalid number of splits specified", false},
    {'T', 1, 256, "Unexpected end of command line following -T", "Invalid number of threads specified", true},
    {'X', 0, 3, "Unexpected end of command line following -X",
     "Invalid value for experimental switch -X", false},
};

// The text of an option that takes one: the rest of its argument, or the
// next argument when the letter ends it.
const char* OptionText(const char* missing, const char* argument, int argc, const char* const* argv, int& next) {
  const char* text = argument + 2;
  if (*text == '\0') {
    if (next >= argc) throw missing;
    text = argv[next++];
  }
  return text;
}

uint32_t OptionValue(const ValueOption& option, const char* argument, int argc, const char* const* argv, int& next) {
  const char* text = OptionText(option.missing, argument, argc, argv, next);
  if (option.digitsOnly && (*text == '\0' || std::strspn(text, "0123456789") != std::strlen(text))) {
    throw option.invalid;
  }
  const int64_t value = ReadDecimal(text);
  if (value < option.low || value > option.high) throw option.invalid;
  return static_cast<uint32_t>(value);
}

const ValueOption& ValueOptionFor(char letter) {
  for (const ValueOption& option : kValueOptions) {
    if (option.letter == letter) return option;
  }
  throw "Invalid switch specified";
}

}  // namespace

ParsedOptions ParseOptions(int argc, const char* const* argv) {
  ParsedOptions parsed;
  Settings& settings = parsed.settings;
  int next = 1;
  while (next < argc && argv[next][0] == '-') {
    const char* argument = argv[next++];
    char letter = argument[1];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    switch (letter) {
      case 'A':
        settings.copyroutine = CopyRoutine::Athlon;
        break;
      case 'D':
        settings.window >>= 13 - OptionValue(ValueOptionFor('D'), argument, argc, argv, next);
        break;
      case 'E':
        if (!parsed.excludes.Add(
                OptionText("Unexpected end of command line following -E", argument, argc, argv, next))) {
          throw "Invalid exclude pattern specified";
        }
        break;
      case 'F':
        settings.runthreshold = OptionValue(ValueOptionFor('F'), argument, argc, argv, next);
        break;
      case 'L':
        settings.large = true;
        break;
      case 'N':
        // Each -n takes two stages off the count, down to 0 and never past it.
        settings.stagecount = settings.stagecount >= 2 ? settings.stagecount - 2 : 0;
        settings.noprepartition = true;
        break;
      case 'O':
        settings.optimal = true;
        break;
      case 'R':
        settings.recurse = true;
        break;
      case 'S':
        settings.numsplits = static_cast<int32_t>(OptionValue(ValueOptionFor('S'), argument, argc, argv, next));
        break;
      case 'T':
        settings.threads = OptionValue(ValueOptionFor('T'), argument, argc, argv, next);
        break;
      case 'U':
        settings.update = true;
        break;
      case 'V':
        settings.verbose = true;
        break;
      case 'X':
        settings.xvalue = OptionValue(ValueOptionFor('X'), argument, argc, argv, next);
        break;
      case 'Y':
        settings.yes = true;
        break;
      case 'Z':
        settings.recompress = true;
        break;
      default:
        throw "Invalid switch specified";
    }
  }
  parsed.firstName = next;
  return parsed;
}
