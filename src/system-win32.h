// What the Windows files share: UTF-8 and UTF-16 for the wide-character
// calls, the system's error texts, the path separators. For those files
// alone.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);

// The system's text for `err`. Where it has a place for an argument ("Bad
// EXE format for %1."), `insert` goes there.
std::string systemMessage(DWORD err, const std::string& insert = "");

bool isSep(char c);
