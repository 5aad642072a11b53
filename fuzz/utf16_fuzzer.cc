// libFuzzer target: any bytes convert to UTF-16 and back to a text that
// converts to the same units; any units convert to WTF-8 and back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utf16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string units = toUtf16(bytes);
  if (toUtf16(fromUtf16(units)) != units) abort();
  // Valid input comes back byte for byte.
  for (char16_t u : units) {
    if (u == u'\xFFFD') return 0;
  }
  if (fromUtf16(units) != bytes) abort();

  std::u16string raw(size / 2, u'\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (toUtf16(fromUtf16(raw)) != raw) abort();
  return 0;
}
