// libFuzzer target: any proto text gives a go_package path and a package
// without a crash, the path without the ";name" part, the package "" or a
// dotted name, and both the same after leading whitespace, which no
// tokenizer state can hang on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proto.h"

namespace {

bool dottedName(const std::string& s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string::npos) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || c == '.' || (digit && i > 0 && s[i - 1] != '.'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ProtoPackages got = protoPackages(text);
  if (got.goPackage.find(';') != std::string::npos) abort();
  if (!got.package.empty() && !dottedName(got.package)) abort();
  const ProtoPackages again = protoPackages(" \n\t" + text);
  if (again.goPackage != got.goPackage || again.package != got.package) abort();
  return 0;
}
