#include "path.h"

#include <algorithm>

std::string cleanPath(std::string_view path, char sep, size_t volumeLen) {
  auto isSep = [sep](char c) { return c == '/' || c == sep; };
  std::string out;
  out.reserve(path.size() + 1);
  for (char c : path.substr(0, volumeLen)) out += isSep(c) ? sep : c;
  const size_t volEnd = out.size();
  std::string_view rest = path.substr(volumeLen);
  if (rest.empty()) {
    // A bare share ("\\host\share") stays as it is; a bare drive gets a ".".
    if (volumeLen > 1 && isSep(path[0]) && isSep(path[1])) return out;
    return out + ".";
  }

  const bool rooted = isSep(rest[0]);
  if (rooted) out += sep;
  // Bytes before `floor` are never removed by "..": the root, or ".." kept
  // at the front of a relative path.
  size_t floor = out.size();
  const size_t n = rest.size();
  size_t r = rooted ? 1 : 0;
  while (r < n) {
    if (isSep(rest[r]) || (rest[r] == '.' && (r + 1 == n || isSep(rest[r + 1])))) {
      ++r;  // an empty or "." element
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || isSep(rest[r + 2]))) {
      r += 2;
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (out.size() > volEnd) out += sep;
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() > (rooted ? volEnd + 1 : volEnd)) out += sep;
      while (r < n && !isSep(rest[r])) out += rest[r++];
    }
  }
  if (out.size() == volEnd) out += '.';
  return out;
}

std::string_view baseName(std::string_view path, char sep) {
  auto isSep = [sep](char c) { return c == '/' || c == sep; };
  while (path.size() > 1 && isSep(path.back())) path.remove_suffix(1);
  size_t at = path.size();
  while (at > 0 && !isSep(path[at - 1])) --at;
  return path.substr(at);
}

bool walkOrderLess(std::string_view a, std::string_view b, char sep) {
  // A separator ends an element, so it sorts before every byte of a name;
  // past the first difference nothing else counts.
  auto isSep = [sep](char c) { return c == '/' || c == sep; };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    if (isSep(a[i]) != isSep(b[i])) return isSep(a[i]);
    if (isSep(a[i])) continue;  // '/' and '\\' alike where both separate
    return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}
