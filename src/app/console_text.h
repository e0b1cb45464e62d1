// Text as the console shows it: names made safe to print, and their width.
//
// Names come from file systems and archives and may hold any byte. Printed
// raw, a control character moves the cursor, clears the screen or recolours
// it; shown here, it is the four characters of its escape ("\x1b"). The
// names themselves stay as they are everywhere else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// text with its control characters escaped as "\xNN": bytes below 0x20 and
// 0x7f, the C1 controls U+0080..U+009F of UTF-8, and the bytes 0x80..0x9f
// that are no part of a well-formed UTF-8 character.
std::string ShownText(std::string_view text);

// Columns that ShownText(text) takes on a terminal: one per character, two
// for the wide characters of East Asian scripts and emoji, none for combining
// marks; a byte that is no part of well-formed UTF-8 counts as one.
size_t ShownWidth(std::string_view text);

// The escaped form of the longest start of text, whole characters only, that
// fits in columns; *width (when given) gets the columns it takes.
std::string ShownPrefix(std::string_view text, size_t columns, size_t* width = nullptr);
