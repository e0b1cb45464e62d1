// What a run on Windows sets up before the program proper starts.
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/windows_text.h"
#include "platform/winapi.h"

namespace {

UINT consoleOutputCodePage = 0;  // the console's own, to restore; 0 when unchanged

void RestoreConsoleOutput() {
  if (consoleOutputCodePage != 0) SetConsoleOutputCP(consoleOutputCodePage);
}

}  // namespace

char** Utf8Arguments(int argc, wchar_t** argv) {
  static std::vector<std::string> texts;
  static std::vector<char*> pointers;
  texts.clear();
  for (int i = 0; i < argc; ++i) texts.push_back(windows::Utf8FromWide(argv[i], wcslen(argv[i])));
  pointers.clear();
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers.data();
}

void ShowConsoleOutputAsUtf8() {
  DWORD mode = 0;
  if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) return;
  const UINT codePage = GetConsoleOutputCP();
  if (codePage == 0 || codePage == CP_UTF8 || !SetConsoleOutputCP(CP_UTF8)) return;
  consoleOutputCodePage = codePage;
  std::atexit(RestoreConsoleOutput);
}
