// Paths on Windows as the wide calls take them. Nothing outside src/platform/
// includes this.
#pragma once

#include <string>

#include "platform/winapi.h"

namespace windows {

// path (UTF-8) as a full path: a relative one resolved against the program's
// current directory, "." and ".." taken out, separators made backslashes.
// False, with the last error set, when there is no such path.
bool FullPath(LPCSTR path, std::wstring* full);

// path in the form the wide calls take at any length: a full path with the
// "\\?\" prefix, which turns off the 260-character limit. Devices ("\\.\")
// stay as they are.
bool SystemPath(LPCSTR path, std::wstring* system);

}  // namespace windows
