// libFuzzer target: the ,omitempty removal against the plain byte-by-byte
// reference, on any input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "postprocess.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  const std::string want = referenceRemoveOmitempty(in);
  std::string got = in;
  removeOmitempty(got);
  if (got != want) abort();
  return 0;
}
