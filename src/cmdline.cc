/*
 * Joins arguments into one command line, quoting just those that need it, and checks single
 * arguments against a list of allowed characters.
 */
#include "cmdline.h"

void appendQuotedArg(std::string& cmdline, std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    cmdline += arg;
    return;
  }
  // Backslashes are literal unless they stand before a quote: there they are
  // doubled, and one more escapes the quote itself.
  cmdline += '"';
  // Length of the current run, held back until the next character decides whether it is doubled.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // For a\"b the run of 1 becomes 1 * 2 + 1 = 3 backslashes before the quote.
    cmdline.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    cmdline += c;
  }
  // The closing quote comes next, so a trailing run is doubled too.
  cmdline.append(backslashes * 2, '\\');
  cmdline += '"';
}

std::string buildCommandLine(const std::vector<std::string>& args) {
  std::string cmdline;
  for (const std::string& a : args) {
    // Empty only before the first argument, since even an empty one appends two quotes.
    if (!cmdline.empty()) cmdline += ' ';
    appendQuotedArg(cmdline, a);
  }
  return cmdline;
}

bool isSafeBatchArg(std::string_view arg) {
  if (arg.empty()) return false;
  for (char c : arg) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-_.:\\/+@#~").find(c) == std::string_view::npos) return false;
  }
  return true;
}
