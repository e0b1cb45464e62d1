/*
 * Handlers sit in a fixed array in the order they were added, the newest last. A run works on a
 * snapshot, which later changes to the list do not touch.
 */
#include "platform/console_handlers.h"

bool AddConsoleHandler(ConsoleHandlerList& list, PHANDLER_ROUTINE handler) {
  if (list.count == kMaxConsoleHandlers) return false;
  list.handlers[list.count++] = handler;
  return true;
}

bool RemoveConsoleHandler(ConsoleHandlerList& list, PHANDLER_ROUTINE handler) {
  int found = -1;
  for (int i = list.count - 1; i >= 0 && found < 0; --i) {
    if (list.handlers[i] == handler) found = i;
  }
  if (found < 0) return false;
  // Shifting down keeps the remaining handlers in order of age, which the newest-first run relies
  // on.
  for (int i = found; i + 1 < list.count; ++i) list.handlers[i] = list.handlers[i + 1];
  --list.count;
  list.handlers[list.count] = nullptr;
  return true;
}

int SnapshotConsoleHandlers(const ConsoleHandlerList& list, PHANDLER_ROUTINE* snapshot) {
  // The snapshot needs room for list.count entries, at most kMaxConsoleHandlers.
  for (int i = 0; i < list.count; ++i) snapshot[i] = list.handlers[i];
  return list.count;
}

bool RunConsoleHandlers(const PHANDLER_ROUTINE* snapshot, int count, DWORD event) {
  for (int i = count - 1; i >= 0; --i) {
    try {
      if (snapshot[i](event) != FALSE) return true;
    } catch (...) {
      // Nothing on this thread could catch it; end as an unhandled break.
      return false;
    }
  }
  return false;
}
