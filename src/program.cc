// What running a program comes to on every system: the program search and
// the texts of its failures, over the system calls of program-impl.h.
#include "program.h"

#include "errors.h"
#include "program-impl.h"

// These texts, like all failure texts, are printed as they stand (the
// README's "What it prints" shows them): keep their words.
std::string startFailure(const std::string& path, std::string_view reason) { return sysError("fork/exec", path, reason); }

std::string waitFailure(std::string_view reason) { return "wait: " + std::string(reason); }

// Printed as it stands (the README's "What it prints" shows it): keep the
// words and the number's form.
std::string exitStatusText(uint32_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint32_t c = code; c != 0; c >>= 4) hex.insert(hex.begin(), kDigits[c & 0xF]);
  return "exit status 0x" + hex;
}

namespace {

// The program search. A hit through a relative entry ("", ".", "bin"), or in
// the current directory where the system looks there first, is refused rather
// than run: it would start whatever the current project holds. Its "exec: …"
// texts are printed as they stand (the README's "What it prints" shows them):
// keep their words.
Expected<std::string> lookPath(const std::string& program) {
  const std::string prefix = "exec: \"" + program + "\": ";
  const std::string relative = prefix + "cannot run executable found relative to current directory";
  const std::optional<std::string> inCurrentDir = programInCurrentDir(program);
  for (const std::string& dir : searchPathDirs()) {
    std::optional<std::string> found = findProgramIn(dir, program);
    if (!found) continue;
    // The current directory's copy is fine only where it is the very file
    // that the search path names.
    if (!isAbsolutePath(*found) || (inCurrentDir && !sameFile(*inCurrentDir, *found))) return fail(relative);
    return *found;
  }
  if (inCurrentDir) return fail(relative);
  return fail(prefix + "executable file not found in " + kSearchPathName);
}

}  // namespace

Status runProgram(const std::string& program, const std::vector<std::string>& args) {
  Expected<std::string> path = lookPath(program);
  if (!path) return fail(path.error());
  return spawnAndWait(*path, program, args);
}
