// libFuzzer target: the ,omitempty removal against the plain byte-by-byte
// reference, on any input and with any chunk size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "postprocess.h"
#include "reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk size, so that occurrences meet its edges.
  const size_t chunk = data[0] % 32 + 1;
  const std::string in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string got;
  Status st = removeOmitempty(in, chunk, [&](std::string_view piece) -> Status {
    if (piece.empty() || piece.size() > chunk) abort();
    got += piece;
    return {};
  });
  if (!st || got != referenceRemoveOmitempty(in)) abort();
  return 0;
}
