// Windows console control events (Ctrl-C, Ctrl-Break, a closing console):
// the one handler that holds them while a file is rewritten and while hz
// runs, and how the process then ends.
#include <windows.h>

#include "termination-win32.h"
#include "termination.h"

namespace {

// What a console control event (Ctrl-C, Ctrl-Break, a closing console) waits
// for before it ends the process: hz while it runs, a file while it is
// rewritten. Once an event has come, neither starts. Windows gives a handler
// no say over how long it may take for a closing console, logoff or
// shutdown: past about five seconds the system ends the process anyway, and
// a large file can then still be left mixed.
SRWLOCK gate = SRWLOCK_INIT;  // ready before initProcess, which unit tests skip
bool ending = false;
HANDLE runningChild = nullptr;
bool holding = false;
HANDLE released = nullptr;  // set whenever no file is held

// The code a console program ends with on Ctrl-C. Set here rather than left
// to the default handler, whose code under Wine is 0: make and CI would take
// an interrupted run for a success.
[[noreturn]] void endInterrupted() { ExitProcess(STATUS_CONTROL_C_EXIT); }

BOOL WINAPI onConsoleControl(DWORD) {
  AcquireSRWLockExclusive(&gate);
  ending = true;
  HANDLE busy = holding ? released : runningChild;
  ReleaseSRWLockExclusive(&gate);
  if (busy) WaitForSingleObject(busy, INFINITE);
  endInterrupted();
}

}  // namespace

void watchConsoleEvents() {
  released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void watchChild(HANDLE process) {
  AcquireSRWLockExclusive(&gate);
  runningChild = process;
  ReleaseSRWLockExclusive(&gate);
}

void childEnded(bool byCtrlC) {
  AcquireSRWLockExclusive(&gate);
  runningChild = nullptr;
  // Ctrl-C came while hz ran (the console gave it to hz too): end now,
  // without a search or a rewrite. An hz that ended by it says so even when
  // our own handler has not run yet.
  if (ending || byCtrlC) endInterrupted();
  ReleaseSRWLockExclusive(&gate);
}

void holdTermination() {
  AcquireSRWLockExclusive(&gate);
  if (ending) endInterrupted();
  holding = true;
  ResetEvent(released);
  ReleaseSRWLockExclusive(&gate);
}

void releaseTermination() {
  AcquireSRWLockExclusive(&gate);
  holding = false;
  SetEvent(released);
  ReleaseSRWLockExclusive(&gate);
}
