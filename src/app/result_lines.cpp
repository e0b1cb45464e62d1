// The result lines of a file: its saving and, with -v, its blocks.
#include "app/result_lines.h"

#include <cstdio>

#include "app/progress.h"

namespace {

constexpr char kStageWord[] = "Velmorzing ";
constexpr char kKeptWord[] = "Keeping    ";
// Equal sizes let KeptResultLine swap one word for the other without shifting the columns behind
// it.
static_assert(sizeof kStageWord == sizeof kKeptWord);

const char* BlockTypeName(uint32_t type) {
  switch (type) {
    case 0:
      return "Stored";
    case 1:
      return "Fixed trees";
    case 2:
      return "Dynamic trees";
    default:
      return "Unknown";
  }
}

}  // namespace

double SavedPercent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 0.0;
  // A part of 50 in a whole of 200 gives 75; a part larger than the whole gives a negative saving,
  // so 300 of 200 gives -50.
  return 100.0 - 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

std::string ResultLine(const char* path, uint64_t compressedSize, uint64_t size) {
  char label[kStageLabelSize];
  FormatFileLabel(path, label);
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "%14s /%14s  (%3.0f%%)", FormatNumber(compressedSize), FormatNumber(size),
                SavedPercent(compressedSize, size));
  return std::string(label) + numbers;
}

std::string KeptResultLine(const char* path, uint64_t compressedSize, uint64_t size, const char* why) {
  std::string line = ResultLine(path, compressedSize, size);
  // The size of the array counts its terminating null, which is not part of the text to replace.
  constexpr size_t kWordLength = sizeof kStageWord - 1;
  const size_t word = line.rfind(kStageWord);
  // A label without the stage word leaves the line as it is, and only the ending then tells that
  // the member was kept.
  if (word != std::string::npos) line.replace(word, kWordLength, kKeptWord);
  return line + "  kept" + why;
}

uint32_t PrintBlockReport(const std::vector<BlockInfo>& blocks) {
  uint32_t maxPasses = 0;
  const uint32_t n = static_cast<uint32_t>(blocks.size());
  std::printf("    Number of blocks:%9s\n\n", FormatNumber(n));
  for (uint32_t k = 1; k <= n; ++k) {
    const BlockInfo& block = blocks[k - 1];
    const uint32_t length = block.end - block.start;
    // Input bits per output bit: 1000 bytes in 2000 bits give 4.00. A block with no bits shows 0
    // instead of dividing by zero.
    const double ratio = block.bits != 0 ? 8.0 * length / block.bits : 0.0;
    // Four FormatNumber results are in use at once here, so each must stay intact until printf has
    // read it.
    std::printf(
        "      Block    :%14s\n      Blocktype:%14u  (%s)\n      Passes   :%14u\n"
        "      Offset   :%14s\n      Length   :%14s\n      Bits     :%14s  (%0.2f bits/bit)\n\n",
        FormatNumber(k), static_cast<unsigned>(block.type), BlockTypeName(block.type),
        static_cast<unsigned>(block.passes), FormatNumber(block.start), FormatNumber(length),
        FormatNumber(block.bits), ratio);
    if (block.passes > maxPasses) maxPasses = block.passes;
  }
  // Stays 0 when there are no blocks.
  return maxPasses;
}
