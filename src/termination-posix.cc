// POSIX signals that end the process: the hold while a file is written, and
// the settings the process was started with, which the wait for hz in
// program-posix.cc hands on to hz.
#include <signal.h>

#include <initializer_list>

#include "termination-posix.h"
#include "termination.h"

// What the process was started with: the generator gets the same, not the
// changes this tool makes for itself.
sigset_t startMask;
sigset_t startIgnored;

namespace {

// Held while a file is rewritten: every signal but those that cannot be
// held (KILL, STOP) and the faults that the code itself raises, which a held
// mask would turn into a hang or a silent death.
sigset_t heldWhileWriting() {
  sigset_t set;
  sigfillset(&set);
  for (int s : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, s);
  return set;
}
sigset_t maskBeforeHold;

}  // namespace

void noteStartSignals() {
  sigprocmask(SIG_SETMASK, nullptr, &startMask);
  sigemptyset(&startIgnored);
  for (int s = 1; s < NSIG; ++s) {
    struct sigaction sa;
    if (sigaction(s, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) sigaddset(&startIgnored, s);
  }
}

void holdTermination() {
  sigset_t set = heldWhileWriting();
  sigprocmask(SIG_BLOCK, &set, &maskBeforeHold);
}

void releaseTermination() {
  // A signal that came meanwhile is delivered here and ends the process as
  // it would have then.
  sigprocmask(SIG_SETMASK, &maskBeforeHold, nullptr);
}
