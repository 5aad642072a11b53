// Lexical path work: the cleaning that files-posix.cc and files-win32.cc
// share, and the last element of a path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `path` in clean form: separators single and written as `sep`, no trailing
// separator, no "." elements, "name/.." pairs folded away, "." for nothing.
// Both '/' and `sep` count as separators. The first `volumeLen` bytes (a
// Windows drive or share) are kept apart from the cleaning.
std::string cleanPath(std::string_view path, char sep, size_t volumeLen = 0);

// The last element of `path`, after either separator; trailing separators
// do not count.
std::string_view baseName(std::string_view path);
