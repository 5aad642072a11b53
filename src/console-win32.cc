// Windows console: the process's start (the console control handler, the
// arguments as UTF-8) and standard output, in UTF-16 to a console.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>

#include "console.h"
#include "system-win32.h"
#include "termination-win32.h"

std::vector<std::string> initProcess(int, char**) {
  watchConsoleEvents();
  // The C runtime's argv is in the ANSI code page; read the real one.
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 0; argv && i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

void writeStdout(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 whatever its code page; large writes fail on
    // older consoles, so go in chunks that never split a surrogate pair.
    const std::wstring w = widen(bytes);
    size_t pos = 0;
    while (pos < w.size()) {
      size_t n = std::min<size_t>(w.size() - pos, 8192);
      if (pos + n < w.size() && w[pos + n - 1] >= 0xD800 && w[pos + n - 1] < 0xDC00) --n;
      DWORD written = 0;
      if (!WriteConsoleW(h, w.data() + pos, static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
      pos += written;
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), n, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}
