// Lexical path work: the cleaning that files-posix.cc and files-win32.cc
// share, the last element of a path, and the order in which a walk meets
// paths.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// `path` in clean form: separators single and written as `sep`, no trailing
// separator, no "." elements, "name/.." pairs folded away, "." for nothing.
// Both '/' and `sep` count as separators. The first `volumeLen` bytes (a
// Windows drive or share) are kept apart from the cleaning.
std::string cleanPath(std::string_view path, char sep, size_t volumeLen = 0);

// The last element of `path`, after '/' or `sep`; trailing separators do
// not count. Where `sep` is '/' (POSIX), a '\\' is part of a name.
std::string_view baseName(std::string_view path, char sep);

// Whether `a` comes before `b` in walk order: depth first with each
// directory's names in byte order, which is the order of paths compared
// element by element, each element's bytes as unsigned. So "a/x" comes
// before "a-b/x" ('-' is below '/', but "a" is a prefix of "a-b"), and a
// directory before what is in it. '/' and `sep` separate elements.
bool walkOrderLess(std::string_view a, std::string_view b, char sep);
