// Requests to end the process (Ctrl-C, a signal, a closing console) held
// while a file is rewritten, so that the file is never left half written.
// The system calls are in termination-posix.cc and termination-win32.cc,
// which also keep what the wait for hz shares with the hold.
#pragma once

// Hold and release every request that would end the process (Ctrl-C, any
// signal but a kill, a closing console). Between the two such a request
// waits; once released it takes effect as it would have.
void holdTermination();
void releaseTermination();

// Holds every request to end the process for as long as it lives.
struct TerminationHold {
  TerminationHold() { holdTermination(); }
  ~TerminationHold() { releaseTermination(); }
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};
