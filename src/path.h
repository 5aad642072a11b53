// Lexical path cleaning shared by files-posix.cc and files-win32.cc.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `path` in clean form: separators single and written as `sep`, no trailing
// separator, no "." elements, "name/.." pairs folded away, "." for nothing.
// Both '/' and `sep` count as separators. The first `volumeLen` bytes (a
// Windows drive or share) are kept apart from the cleaning.
std::string cleanPath(std::string_view path, char sep, size_t volumeLen = 0);
