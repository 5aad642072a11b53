// What the Windows files share of the console's control events: one
// handler (termination-win32.cc) serves both the hold while a file is
// written and the wait for hz, so its state lives in one file, and these
// are the calls the console and program files make on it. For those files
// alone.
#pragma once

#include <windows.h>

// Installs the console control handler; initProcess calls it first.
void watchConsoleEvents();

// hz has started as `process`: a console event now waits for it to end.
void watchChild(HANDLE process);

// hz has ended, by Ctrl-C where `byCtrlC`: ends this process if a console
// event came meanwhile or hz was interrupted, and otherwise returns.
void childEnded(bool byCtrlC);
