/*
 * Passes the command line to RunVelmorze, converted to UTF-8 first on Windows.
 */
#include "app/driver.h"

#ifdef _WIN32
#include "platform/winapi.h"

int wmain(int argc, wchar_t** argv) {
  ShowConsoleOutputAsUtf8();
  return RunVelmorze(argc, Utf8Arguments(argc, argv));
}
#else
int main(int argc, char** argv) { return RunVelmorze(argc, argv); }
#endif
