// The console on Windows: control handlers that can come and go while a break
// is being handled, and the one key read of the overwrite question.
//
// The system calls the control handlers on a thread of its own, and may hold
// the lock that SetConsoleCtrlHandler takes meanwhile (wine does). The
// program's break handler waits there until the main thread has cleaned up,
// so a main thread that touched the system's handler list then would wait for
// ever. The program's
// handlers therefore live in a list of our own behind one system handler,
// which is installed once and notes the break before anything else runs.
//
// The system's _getch waits for a key however long it takes; the key read
// here polls instead and gives up as soon as a break is pending.
#include <atomic>
#include <cstdio>

#include "platform/console_handlers.h"
#include "platform/winapi.h"

// The system's own from here on.
#undef SetConsoleCtrlHandler
#undef _getch

namespace {

constexpr int kEscape = 27;
constexpr DWORD kPollMilliseconds = 50;

SRWLOCK handlerLock = SRWLOCK_INIT;
ConsoleHandlerList handlers;
bool dispatcherInstalled = false;
std::atomic<bool> breakPending{false};

BOOL WINAPI Dispatch(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) breakPending.store(true);

  // The handlers run without the lock: they may remove themselves.
  PHANDLER_ROUTINE snapshot[kMaxConsoleHandlers];
  AcquireSRWLockExclusive(&handlerLock);
  const int count = SnapshotConsoleHandlers(handlers, snapshot);
  ReleaseSRWLockExclusive(&handlerLock);
  // Not handled: the system's default ends the process.
  return RunConsoleHandlers(snapshot, count, event) ? TRUE : FALSE;
}

// _getch reads the console, never a redirected standard input: without a
// console there is nothing to wait for.
HANDLE OpenConsoleInput() {
  return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// Keys that _getch passes over without returning.
bool SkippedByGetch(const KEY_EVENT_RECORD& key) {
  if (!key.bKeyDown) return true;
  if (key.uChar.AsciiChar != 0) return false;
  switch (key.wVirtualKeyCode) {
    case VK_SHIFT:
    case VK_CONTROL:
    case VK_MENU:
    case VK_CAPITAL:
    case VK_NUMLOCK:
    case VK_SCROLL:
    case VK_LWIN:
    case VK_RWIN:
    case VK_APPS:
      return true;
    default:
      return false;
  }
}

// True once a key is waiting that _getch returns at once. Other events are
// dropped on the way, or they would hide the keys behind them.
bool KeyWaiting(HANDLE input) {
  INPUT_RECORD record;
  DWORD count = 0;
  while (PeekConsoleInputA(input, &record, 1, &count) && count == 1) {
    if (record.EventType == KEY_EVENT && !SkippedByGetch(record.Event.KeyEvent)) return true;
    if (!ReadConsoleInputA(input, &record, 1, &count)) return false;
  }
  return false;
}

}  // namespace

BOOL VelmorzeSetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  // A null handler switches Ctrl+C off or on, which the system keeps track of.
  if (handler == nullptr) return SetConsoleCtrlHandler(nullptr, add);

  BOOL result = TRUE;
  AcquireSRWLockExclusive(&handlerLock);
  if (add) {
    if (handlers.count == kMaxConsoleHandlers) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      result = FALSE;
    } else if (!dispatcherInstalled && !SetConsoleCtrlHandler(Dispatch, TRUE)) {
      result = FALSE;  // the system's error stays
    } else {
      dispatcherInstalled = true;
      AddConsoleHandler(handlers, handler);
    }
  } else if (!RemoveConsoleHandler(handlers, handler)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    result = FALSE;
  }
  ReleaseSRWLockExclusive(&handlerLock);
  return result;
}

bool ConsoleBreakPending() { return breakPending.load(); }

// A console answers for its mode; a file, a pipe and NUL do not, though the
// runtime's _isatty takes NUL for a terminal.
bool StandardOutputIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// A console wraps at the width of its buffer, whatever part of it the window shows.
uint32_t ConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) || info.dwSize.X <= 0) return 0;
  return static_cast<uint32_t>(info.dwSize.X);
}

int VelmorzeGetch() {
  // A question printed without a line end must be on the screen before we wait.
  std::fflush(stdout);
  HANDLE input = OpenConsoleInput();
  if (input == INVALID_HANDLE_VALUE) return kEscape;
  DWORD mode = 0;
  if (!GetConsoleMode(input, &mode)) {
    CloseHandle(input);
    return kEscape;
  }
  // Keys count as they are typed, not once a line is complete (a console on a
  // terminal passes the mode on to it); Ctrl+C stays a break.
  SetConsoleMode(input, (mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) | ENABLE_PROCESSED_INPUT);
  int key = kEscape;
  while (!breakPending.load()) {
    // _kbhit also sees the second half of an extended key, which the CRT keeps.
    if (_kbhit() || KeyWaiting(input)) {
      key = _getch();
      if (key == EOF) key = kEscape;  // a read error is never a yes
      break;
    }
    Sleep(kPollMilliseconds);
  }
  SetConsoleMode(input, mode);
  CloseHandle(input);
  return key;
}
