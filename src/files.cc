// What reading and writing a file come to on every system: the read loop
// and its buffer, the write loop, over the system calls of files-impl.h.
#include "files.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "errors.h"
#include "files-impl.h"

namespace {

// The size of a large page: buffers start on one so that all of it can be.
constexpr std::align_val_t kBufferAlign{2 << 20};

}  // namespace

void BytesDelete::operator()(char* p) const { ::operator delete[](p, kBufferAlign); }

Expected<Bytes> readAll(File& file) {
  // One byte more than the size we were told, so that the end shows at once;
  // a file that grows, or tells no size, doubles the buffer.
  size_t capacity = static_cast<size_t>(std::min<uint64_t>(sizeHint(file), SIZE_MAX / 2 - 1)) + 1;
  Bytes out;
  for (;;) {
    if (out.size == capacity || !out.data) {
      if (out.data) capacity *= 2;
      std::unique_ptr<char[], BytesDelete> bigger(static_cast<char*>(::operator new[](capacity, kBufferAlign, std::nothrow)));
      if (!bigger) return fail(sysError("read", file.path, outOfMemoryText()));
      adviseLargePages(bigger.get(), capacity);
      if (out.size) memcpy(bigger.get(), out.data.get(), out.size);
      out.data = std::move(bigger);
    }
    Expected<size_t> n = readSome(file, out.data.get() + out.size, capacity - out.size);
    if (!n) return fail(sysError("read", file.path, n.error()));
    if (*n == 0) return out;
    out.size += *n;
  }
}

Status writeAt(File& file, uint64_t offset, std::string_view data, size_t& done) {
  done = 0;
  while (done < data.size()) {
    Expected<size_t> n = writeSome(file, offset + done, data.substr(done));
    if (!n) return fail(sysError("write", file.path, n.error()));
    done += *n;
  }
  return {};
}
