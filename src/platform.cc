// What running a program and reading and writing a file come to on every
// system: the rules and texts, over the system calls of platform-impl.h.
#include "platform.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform-impl.h"

std::string sysError(std::string_view op, const std::string& path, std::string_view reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

std::string startFailure(const std::string& path, std::string_view reason) { return sysError("fork/exec", path, reason); }

std::string waitFailure(std::string_view reason) { return "wait: " + std::string(reason); }

std::string outOfMemoryText() { return errorReason(kOutOfMemory); }

std::string exitStatusText(uint32_t code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint32_t c = code; c != 0; c >>= 4) hex.insert(hex.begin(), kDigits[c & 0xF]);
  return "exit status 0x" + hex;
}

namespace {

// The program search. A hit through a relative entry ("", ".", "bin"), or in
// the current directory where the system looks there first, is refused
// rather than run: it would start whatever the current project holds.
Expected<std::string> lookPath(const std::string& program) {
  const std::string prefix = "exec: \"" + program + "\": ";
  const std::string relative = prefix + "cannot run executable found relative to current directory";
  const std::optional<std::string> inCurrentDir = programInCurrentDir(program);
  for (const std::string& dir : searchPathDirs()) {
    std::optional<std::string> found = findProgramIn(dir, program);
    if (!found) continue;
    // The current directory's copy is fine only where it is the very file
    // that the search path names.
    if (!isAbsolutePath(*found) || (inCurrentDir && !sameFile(*inCurrentDir, *found))) return fail(relative);
    return *found;
  }
  if (inCurrentDir) return fail(relative);
  return fail(prefix + "executable file not found in " + kSearchPathName);
}

}  // namespace

Status runProgram(const std::string& program, const std::vector<std::string>& args) {
  Expected<std::string> path = lookPath(program);
  if (!path) return fail(path.error());
  return spawnAndWait(*path, program, args);
}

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
