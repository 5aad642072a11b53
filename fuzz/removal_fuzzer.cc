// libFuzzer target: the ,omitempty removal against the plain byte-by-byte
// reference, on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "postprocess.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::string want;
  for (size_t i = 0; i < in.size();) {
    if (in.compare(i, 10, ",omitempty") == 0) {
      i += 10;
    } else {
      want += in[i++];
    }
  }
  std::string got = in;
  removeOmitempty(got);
  if (got != want) abort();
  return 0;
}
