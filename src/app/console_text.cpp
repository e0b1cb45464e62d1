/*
 * Turns text of any bytes into a form fit for a terminal and measures the columns it takes.
 * NextCharacter classifies the start of the text, giving its bytes, its columns and whether it is
 * escaped, and the public functions loop over it, dropping those bytes each time. Measuring and
 * printing share that one classification, so a width agrees with what is printed. There is no
 * state between calls.
 */
#include "app/console_text.h"

#include <cstdint>

#include "platform/utf8.h"

namespace {

struct Character {
  size_t bytes;    // of the text
  size_t columns;  // on the terminal
  bool escaped;    // shown as "\xNN", one per byte
};

struct Range {
  uint32_t first;
  uint32_t last;
};

// Characters a terminal draws two columns wide: the East Asian wide and
// full-width blocks, and the emoji; a small table, not every last one.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Characters drawn over the one before: combining marks, joiners and
// variation selectors.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

// Both ends of a range count as inside. The scan is linear, so the tables need no particular
// order.
template <size_t N>
bool InRanges(const Range (&ranges)[N], uint32_t codePoint) {
  for (const Range& range : ranges) {
    if (codePoint >= range.first && codePoint <= range.last) return true;
  }
  return false;
}

// text must not be empty, since its first byte is read at once. At least one byte is consumed,
// which is what ends the callers' loops.
Character NextCharacter(std::string_view text) {
  const unsigned char byte = static_cast<unsigned char>(text[0]);
  if (byte < 0x20 || byte == 0x7F) return {1, 4, true};
  if (byte < 0x80) return {1, 1, false};
  uint32_t codePoint = 0;
  const size_t length = DecodeUtf8(text, &codePoint);
  // Only one byte is given up here, so decoding starts afresh at the next: a lone 0x9b is escaped,
  // a lone 0xe9 goes out raw.
  if (length == 0) return byte <= 0x9F ? Character{1, 4, true} : Character{1, 1, false};
  // U+009B, the bytes c2 9b, becomes "\xc2\x9b": 8 columns.
  if (codePoint <= 0x9F) return {length, 4 * length, true};  // a C1 control, as UTF-8
  // Must come before the wide test: U+3099 lies in both tables and has to count as 0, not 2.
  if (InRanges(kZeroWidth, codePoint)) return {length, 0, false};
  return {length, InRanges(kWide, codePoint) ? size_t{2} : size_t{1}, false};
}

void AppendShown(std::string& out, std::string_view character, bool escaped) {
  if (!escaped) {
    out += character;
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  for (const char c : character) {
    // Where char is signed, a byte from 0x80 up would otherwise give a negative index into kHex.
    const unsigned char byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
}

}  // namespace

std::string ShownText(std::string_view text) {
  return ShownPrefix(text, SIZE_MAX);
}

size_t ShownWidth(std::string_view text) {
  size_t width = 0;
  while (!text.empty()) {
    const Character character = NextCharacter(text);
    width += character.columns;
    text.remove_prefix(character.bytes);
  }
  return width;
}

std::string ShownPrefix(std::string_view text, size_t columns, size_t* width) {
  std::string out;
  size_t used = 0;
  while (!text.empty()) {
    const Character character = NextCharacter(text);
    // used never exceeds columns, so the subtraction cannot wrap. With 5 columns, "ab" and then
    // 0x1b stops at width 2, as the escape needs 4 and 3 are left. A combining mark still fits
    // when none are left.
    if (character.columns > columns - used) break;
    AppendShown(out, text.substr(0, character.bytes), character.escaped);
    used += character.columns;
    text.remove_prefix(character.bytes);
  }
  if (width != nullptr) *width = used;
  return out;
}
