// libFuzzer target: a Windows command line built from any arguments parses
// back, by the C runtime's rules, into exactly those arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmdline.h"
#include "crt_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by NUL, which no Windows argument can hold.
  std::vector<std::string> args = {"hz"};
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  args.push_back(cur);
  if (parseCommandLine(buildCommandLine(args)) != args) abort();
  // What may go to a batch file holds nothing cmd.exe would act on.
  for (const std::string& a : args) {
    if (isSafeBatchArg(a) && a.find_first_of(" \t\"%!^&|<>(),;=") != std::string::npos) abort();
  }
  return 0;
}
