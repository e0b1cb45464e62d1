#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <initializer_list>
#include <chrono>
#include <string>
#include <thread>

#include "platform/winapi.h"

namespace {

// Standard input replaced by a pipe holding the given bytes, then its end.
class StdinFromPipe {
 public:
  explicit StdinFromPipe(const std::string& bytes) : saved_(dup(STDIN_FILENO)) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  }
  ~StdinFromPipe() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  StdinFromPipe(const StdinFromPipe&) = delete;
  StdinFromPipe& operator=(const StdinFromPipe&) = delete;

 private:
  int saved_;
};

TEST(PlatformConsole, GetchReadsBytesThenAnswersEscapeAtTheEnd) {
  StdinFromPipe input("yN\xE0");
  EXPECT_EQ(_getch(), 'y');
  EXPECT_EQ(_getch(), 'N');
  EXPECT_EQ(_getch(), 224);  // a byte, never a negative char
  EXPECT_EQ(_getch(), 27);
  EXPECT_EQ(_getch(), 27);
}

// The signal tests run in a fresh child process each: installing a handler
// blocks the signals for good, and a delivered break stays pending.

constexpr int kBreakSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM};

void SetDisposition(int signalNumber, void (*disposition)(int)) {
  struct sigaction action = {};
  action.sa_handler = disposition;
  sigemptyset(&action.sa_mask);
  sigaction(signalNumber, &action, nullptr);
}

// The suite itself may run under nohup or as a script's background job.
void StartWithDefaultDispositions() {
  for (int signalNumber : kBreakSignals) SetDisposition(signalNumber, SIG_DFL);
}

bool IsIgnored(int signalNumber) {
  struct sigaction current = {};
  return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

bool IsBlocked(int signalNumber) {
  sigset_t mask;
  return pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0 && sigismember(&mask, signalNumber) == 1;
}

pthread_t mainThread;
std::atomic<int> sequence{0};
std::atomic<int> recorded{0};
std::atomic<int> recordedAt{0};
std::atomic<int> declinedAt{0};
std::atomic<DWORD> lastEvent{99};
std::atomic<bool> onOtherThread{false};

BOOL Recording(DWORD event) {
  lastEvent = event;
  onOtherThread = pthread_equal(pthread_self(), mainThread) == 0;
  recordedAt = ++sequence;
  ++recorded;
  return TRUE;
}

BOOL Declining(DWORD) {
  declinedAt = ++sequence;
  return FALSE;
}

bool WaitForRecorded(int count) {
  for (int i = 0; i < 5000; ++i) {
    if (recorded.load() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

void DeliverBreaks() {
  StartWithDefaultDispositions();
  mainThread = pthread_self();
  if (!SetConsoleCtrlHandler(Recording, TRUE) || !SetConsoleCtrlHandler(Declining, TRUE)) _exit(10);
  if (ConsoleBreakPending()) _exit(11);

  kill(getpid(), SIGINT);
  if (!WaitForRecorded(1)) _exit(12);
  if (lastEvent != CTRL_C_EVENT || !onOtherThread) _exit(13);
  if (declinedAt.load() == 0 || declinedAt.load() > recordedAt.load()) _exit(14);  // newest first
  if (!ConsoleBreakPending()) _exit(15);

  kill(getpid(), SIGQUIT);
  if (!WaitForRecorded(2) || lastEvent != CTRL_BREAK_EVENT) _exit(16);

  {
    // A pending break ends the wait for a key even when one is there.
    StdinFromPipe input("y");
    if (_getch() != 27) _exit(17);
  }

  if (!SetConsoleCtrlHandler(Declining, FALSE)) _exit(18);
  if (SetConsoleCtrlHandler(Declining, FALSE)) _exit(19);  // no longer installed

  // With Ctrl+C switched off only Ctrl+Break arrives. SIGINT is taken first
  // when both are pending, so it has been dealt with once SIGQUIT is seen.
  if (!SetConsoleCtrlHandler(nullptr, TRUE)) _exit(20);
  kill(getpid(), SIGINT);
  kill(getpid(), SIGQUIT);
  if (!WaitForRecorded(3) || lastEvent != CTRL_BREAK_EVENT) _exit(21);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (recorded.load() != 3) _exit(22);
  _exit(0);
}

void DeclineBreak() {
  StartWithDefaultDispositions();
  SetConsoleCtrlHandler(Declining, TRUE);
  kill(getpid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  _exit(1);
}

// A hang-up, a termination request and the signals that end a process unasked
// come as Ctrl+C; a closed pipe and a file-size limit end nothing.
void DeliverStopSignals() {
  StartWithDefaultDispositions();
  if (!SetConsoleCtrlHandler(Recording, TRUE)) _exit(10);
  kill(getpid(), SIGPIPE);
  kill(getpid(), SIGXFSZ);
  int expected = 0;
  for (int signalNumber : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    lastEvent = CTRL_BREAK_EVENT;
    kill(getpid(), signalNumber);
    if (!WaitForRecorded(++expected) || lastEvent != CTRL_C_EVENT) _exit(10 + signalNumber);
  }
  _exit(0);
}

void DeclineSignal(int signalNumber) {
  StartWithDefaultDispositions();
  SetConsoleCtrlHandler(Declining, TRUE);
  kill(getpid(), signalNumber);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  _exit(1);
}

void BreakWithoutHandlers() {
  StartWithDefaultDispositions();
  SetConsoleCtrlHandler(Declining, TRUE);
  SetConsoleCtrlHandler(Declining, FALSE);
  kill(getpid(), SIGINT);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  _exit(1);
}

// What the program was started with ignored stays ignored, unblocked, and
// never reaches a handler; the others still do.
void KeepIgnoredSignals(std::initializer_list<int> ignored) {
  StartWithDefaultDispositions();
  for (int signalNumber : ignored) SetDisposition(signalNumber, SIG_IGN);
  if (!SetConsoleCtrlHandler(Recording, TRUE)) _exit(10);
  for (int signalNumber : ignored) {
    kill(getpid(), signalNumber);
    if (!IsIgnored(signalNumber) || IsBlocked(signalNumber)) _exit(11);
  }
  int expected = 0;
  for (int signalNumber : kBreakSignals) {
    if (IsIgnored(signalNumber)) continue;
    if (!IsBlocked(signalNumber)) _exit(12);
    kill(getpid(), signalNumber);
    if (!WaitForRecorded(++expected)) _exit(13);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (recorded.load() != expected) _exit(14);
  _exit(0);
}

TEST(PlatformConsoleDeathTest, SignalsIgnoredAtStartStayIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(KeepIgnoredSignals({SIGHUP}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(KeepIgnoredSignals({SIGINT, SIGQUIT}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(KeepIgnoredSignals({SIGTERM, SIGUSR1, SIGUSR2, SIGALRM}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(KeepIgnoredSignals({SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}),
              testing::ExitedWithCode(0), "");
}

TEST(PlatformConsoleDeathTest, HandlersRunOnTheirOwnThreadNewestFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DeliverBreaks(), testing::ExitedWithCode(0), "");
}

TEST(PlatformConsoleDeathTest, UnhandledBreakEndsTheProcessAsInterrupted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DeclineBreak(), testing::KilledBySignal(SIGINT), "");
  EXPECT_EXIT(BreakWithoutHandlers(), testing::KilledBySignal(SIGINT), "");
  for (int signalNumber : {SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM}) {
    EXPECT_EXIT(DeclineSignal(signalNumber), testing::KilledBySignal(signalNumber), "") << signalNumber;
  }
}

TEST(PlatformConsoleDeathTest, StopSignalsAreBreaksAndAClosedPipeIsNot) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(DeliverStopSignals(), testing::ExitedWithCode(0), "");
}

}  // namespace
