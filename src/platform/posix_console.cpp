// The console on POSIX: control handlers on a thread of their own, as the
// Windows console runs them, and one key without echo.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/console_handlers.h"
#include "platform/posix_internal.h"
#include "platform/winapi.h"

namespace {

constexpr int kEscape = 27;
constexpr int kPollMilliseconds = 50;

pthread_mutex_t handlerLock = PTHREAD_MUTEX_INITIALIZER;
ConsoleHandlerList handlers;
bool ignoreCtrlC = false;
bool signalThreadStarted = false;
std::atomic<bool> breakPending{false};

// A terminal hang-up, a polite request to stop and the signals that end a
// process unasked end the run as Ctrl+C does, so that they too leave nothing
// behind. A signal that the program was started with ignored (nohup, a
// script's background job) stays ignored, as the user chose.
constexpr int kBreakSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};
// As on Windows, a reader that went away and a file-size limit make writes
// fail instead of ending the process, so that the run cleans up after itself.
constexpr int kFailingWriteSignals[] = {SIGPIPE, SIGXFSZ};

// The break signals that were not ignored at start; set before the signal
// thread exists and only read afterwards.
sigset_t waitedSignals;

bool StartedIgnored(int signalNumber) {
  struct sigaction current = {};
  if (sigaction(signalNumber, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

// Returns how many there are.
int ChooseWaitedSignals(sigset_t* set) {
  sigemptyset(set);
  int count = 0;
  for (int signalNumber : kBreakSignals) {
    if (StartedIgnored(signalNumber)) continue;
    sigaddset(set, signalNumber);
    ++count;
  }
  return count;
}

// What the signal would have done without us: the process ends as interrupted.
[[noreturn]] void DefaultAction(int signalNumber) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signalNumber);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(signalNumber);
  _exit(128 + signalNumber);  // not reached unless the signal was ignored meanwhile
}

void* SignalThread(void*) {
  for (;;) {
    int signalNumber = 0;
    if (sigwait(&waitedSignals, &signalNumber) != 0) continue;
    const DWORD event = signalNumber == SIGQUIT ? CTRL_BREAK_EVENT : CTRL_C_EVENT;

    // The handlers run without the lock: they may remove themselves.
    PHANDLER_ROUTINE snapshot[kMaxConsoleHandlers];
    pthread_mutex_lock(&handlerLock);
    const int count = SnapshotConsoleHandlers(handlers, snapshot);
    const bool ignored = signalNumber == SIGINT && ignoreCtrlC;
    pthread_mutex_unlock(&handlerLock);
    if (ignored) continue;

    breakPending.store(true);
    if (!RunConsoleHandlers(snapshot, count, event)) DefaultAction(signalNumber);
  }
}

// Called with the lock held.
bool StartSignalThread() {
  if (signalThreadStarted) return true;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signalNumber : kFailingWriteSignals) {
    if (sigaction(signalNumber, &ignore, nullptr) != 0) return false;
  }
  // A signal ignored at start is neither waited for nor blocked: blocked, it
  // would be kept pending for sigwait() instead of being dropped.
  if (ChooseWaitedSignals(&waitedSignals) == 0) {
    signalThreadStarted = true;
    return true;
  }
  // Blocked here before the thread exists, so every thread started later
  // inherits the mask and only sigwait() sees these signals.
  sigset_t previous;
  if (pthread_sigmask(SIG_BLOCK, &waitedSignals, &previous) != 0) return false;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int error = pthread_create(&thread, &attributes, SignalThread, nullptr);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return false;
  }
  signalThreadStarted = true;
  return true;
}

int ReadKey(int fd) {
  for (;;) {
    if (breakPending.load()) return kEscape;
    pollfd request = {fd, POLLIN, 0};
    const int ready = poll(&request, 1, kPollMilliseconds);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kEscape;
    }
    if (ready == 0) continue;
    unsigned char key;
    const ssize_t count = read(fd, &key, 1);
    if (count == 1) return key;
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return kEscape;  // end of input or a read error: never a yes
  }
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  pthread_mutex_lock(&handlerLock);
  BOOL result = TRUE;
  if (handler == nullptr) {
    // As on Windows: a null handler switches Ctrl+C (not Ctrl+Break) off or on.
    if (add && !StartSignalThread()) {
      SetLastError(posix::kErrorNotEnoughMemory);
      result = FALSE;
    } else {
      ignoreCtrlC = add != FALSE;
    }
  } else if (add) {
    if (handlers.count == kMaxConsoleHandlers || !StartSignalThread()) {
      SetLastError(posix::kErrorNotEnoughMemory);
      result = FALSE;
    } else {
      AddConsoleHandler(handlers, handler);
    }
  } else if (!RemoveConsoleHandler(handlers, handler)) {
    SetLastError(posix::kErrorInvalidParameter);
    result = FALSE;
  }
  pthread_mutex_unlock(&handlerLock);
  return result;
}

bool ConsoleBreakPending() { return breakPending.load(); }

bool StandardOutputIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

uint32_t ConsoleColumns() {
  if (!isatty(STDOUT_FILENO)) return 0;
  winsize size = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int _getch() {
  // A question printed without a line end must be on the screen before we wait.
  std::fflush(stdout);
  const int fd = STDIN_FILENO;
  termios saved;
  bool restore = false;
  if (isatty(fd) && tcgetattr(fd, &saved) == 0) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_lflag |= ISIG;  // Ctrl+C still raises SIGINT
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    restore = tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  const int key = ReadKey(fd);
  if (restore) tcsetattr(fd, TCSANOW, &saved);
  return key;
}
