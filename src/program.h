// Running hz: the project lock that keeps runs apart, and the program's
// search, start and wait. What is the same on every system lives in
// program.cc; the system calls in program-posix.cc and program-win32.cc,
// which the build picks, with the signals (SIGINT, SIGTERM, ...) that come
// while hz runs.
#pragma once

#include <string>
#include <vector>

#include "expected.h"

// Takes the lock that keeps whole runs in the current directory (the project
// root) apart, waiting without spinning while another run holds it, and
// holds it until the process ends. Where the system or the file system
// keeps no such lock, the run goes on without it.
void lockProject();

// Finds `program` on the program search path, runs it with `args` (after its
// name) sharing this process's environment, directory, standard output and
// standard error, with input from the null device, and waits for it.
// Fails unless it ran and ended with exit code 0. The program stays in this
// process's job (its process group, its console), so that what the user
// sends the whole run reaches it directly; a signal that would end this
// process meanwhile (SIGINT, SIGTERM, SIGHUP, SIGQUIT; Ctrl-C on Windows)
// is passed on to nobody, waits for the program to end, and then ends this
// process the same way. The program
// does not outlive this process where the system can see to that.
Status runProgram(const std::string& program, const std::vector<std::string>& args);
