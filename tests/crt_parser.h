// The C runtime's parser of a Windows command line (its rules since 2008),
// written out for the tests and the fuzzer to check the quoting against.
#pragma once

#include <string>
#include <string_view>
#include <vector>

inline std::vector<std::string> parseCommandLine(std::string_view cmd) {
  std::vector<std::string> args;
  size_t i = 0;
  // The program name: up to a blank, quotes grouping, no escapes.
  std::string name;
  bool quoted = false;
  for (; i < cmd.size() && (quoted || (cmd[i] != ' ' && cmd[i] != '\t')); ++i) {
    if (cmd[i] == '"')
      quoted = !quoted;
    else
      name += cmd[i];
  }
  args.push_back(name);
  for (;;) {
    while (i < cmd.size() && (cmd[i] == ' ' || cmd[i] == '\t')) ++i;
    if (i == cmd.size()) break;
    std::string arg;
    quoted = false;
    while (i < cmd.size() && (quoted || (cmd[i] != ' ' && cmd[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < cmd.size() && cmd[i] == '\\') ++backslashes, ++i;
      if (i < cmd.size() && cmd[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2) {
          arg += '"';
        } else if (quoted && i + 1 < cmd.size() && cmd[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < cmd.size() && (quoted || (cmd[i] != ' ' && cmd[i] != '\t'))) arg += cmd[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}
