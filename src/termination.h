// The signals that would end the process (SIGINT, SIGTERM, SIGHUP, ...; on
// Windows the console's control events) held while a file is rewritten, so
// that the file is never left half written.
// The system calls are in termination-posix.cc and termination-win32.cc,
// which also keep what the wait for hz shares with the hold.
#pragma once

// Hold and release every signal that would end the process (SIGINT,
// SIGTERM, SIGHUP and the rest, but SIGKILL, SIGSTOP and the faults of the
// code itself; on Windows Ctrl-C, Ctrl-Break and a closing console).
// Between the two such a signal stays pending; once released it takes
// effect as it would have.
void holdTermination();
void releaseTermination();

// Holds every signal that would end the process for as long as it lives.
struct TerminationHold {
  TerminationHold() { holdTermination(); }
  ~TerminationHold() { releaseTermination(); }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};
