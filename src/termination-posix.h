// What the POSIX files share of the signals: the settings the process was
// started with, noted by initProcess (console-posix.cc) before it changes
// any, and handed on to hz by program-posix.cc. For those files alone.
#pragma once

#include <signal.h>

// What the process was started with: the generator gets the same, not the
// changes this tool makes for itself.
extern sigset_t startMask;
extern sigset_t startIgnored;

// Notes the mask and the ignored signals in startMask and startIgnored.
void noteStartSignals();
