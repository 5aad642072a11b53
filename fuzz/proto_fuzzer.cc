// libFuzzer target: any proto text gives a go_package path without a
// crash, without the ";name" part, and the same one after leading
// whitespace, which no tokenizer state can hang on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = goPackagePath(text);
  if (path.find(';') != std::string::npos) abort();
  if (goPackagePath(" \n\t" + text) != path) abort();
  return 0;
}
