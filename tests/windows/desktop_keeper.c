/* Holds wine's desktop open while the terminal tests run: wine's console
   drops keys while a newly started desktop settles, and the desktop ends
   soon after its last user. Not part of the program. */
#include <windows.h>

int main(void) {
  (void)GetDesktopWindow();
  Sleep(INFINITE);
  return 0;
}
