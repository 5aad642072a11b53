// The tool's lines, on every system, over writeStdout.
#include "console.h"

#include <string>

void printLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeStdout(line);
}

void printLine(std::string_view text, std::string_view value) {
  std::string line(text);
  line += ' ';
  line += value;
  line += '\n';
  writeStdout(line);
}
