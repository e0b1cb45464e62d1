// The list of console control handlers that the program installs, kept by
// the platform layer itself on every system: handlers run newest first, on
// the thread that delivers the event, without the list's lock held (a handler
// may remove itself). The caller guards the list with its own lock.
#pragma once

#include "platform/winapi.h"

inline constexpr int kMaxConsoleHandlers = 64;

struct ConsoleHandlerList {
  PHANDLER_ROUTINE handlers[kMaxConsoleHandlers];
  int count;
};

// False when the list is full.
bool AddConsoleHandler(ConsoleHandlerList& list, PHANDLER_ROUTINE handler);
// Removes the newest entry of handler; false when it is not in the list.
bool RemoveConsoleHandler(ConsoleHandlerList& list, PHANDLER_ROUTINE handler);
// Copies the list out so that the handlers can run without the lock; returns the count.
int SnapshotConsoleHandlers(const ConsoleHandlerList& list, PHANDLER_ROUTINE* snapshot);
// Runs the snapshot newest first until one handles the event; false when none did.
bool RunConsoleHandlers(const PHANDLER_ROUTINE* snapshot, int count, DWORD event);
