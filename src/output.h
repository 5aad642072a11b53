// The tool's own lines: a fixed text and at most one value, joined by one
// space, each written whole so that it keeps its place among the generator's.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

inline void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeStdout(line);
}

inline void printLine(std::string_view text, std::string_view value) {
  std::string line(text);
  line += ' ';
  line += value;
  line += '\n';
  writeStdout(line);
}
