// libFuzzer target: any bytes convert to UTF-16 and back to a text that
// converts to the same units; well-formed WTF-8 comes back byte for byte;
// any units convert to WTF-8 and back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utf16.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u16string units = toUtf16(bytes);
  if (toUtf16(fromUtf16(units)) != units) abort();
  // Well-formed input comes back byte for byte: no replacement character,
  // and no surrogate pair written as two three-byte halves, which WTF-8
  // leaves out (the pair comes back as one four-byte code point).
  bool wellFormed = true;
  for (char16_t u : units) wellFormed = wellFormed && u != u'\xFFFD';
  for (size_t i = 0; wellFormed && i + 3 < size; ++i) {
    wellFormed = !(data[i] == 0xED && (data[i + 1] & 0xF0) == 0xA0 && data[i + 3] == 0xED && i + 4 < size &&
                   (data[i + 4] & 0xF0) == 0xB0);
  }
  if (wellFormed && fromUtf16(units) != bytes) abort();

  std::u16string raw(size / 2, u'\0');
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (toUtf16(fromUtf16(raw)) != raw) abort();
  return 0;
}
