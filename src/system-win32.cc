// The helpers that every Windows file uses (system-win32.h).
#include "system-win32.h"

#include "utf16.h"

std::wstring widen(std::string_view s) {
  std::u16string u = toUtf16(s);
  // wchar_t is 16 bits on Windows, so each unit carries over unchanged, lone surrogates too.
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) { return fromUtf16(std::u16string(w.begin(), w.end())); }

std::string systemMessage(DWORD err, const std::string& insert) {
  wchar_t* buf = nullptr;
  // No arguments are passed, so IGNORE_INSERTS keeps "%1" in the text for the loop below to fill.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // On failure n is 0 and buf stays null, which LocalFree accepts.
  std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(err);
  // The search resumes after the inserted text, so an insert that itself holds "%1" cannot loop
  // forever.
  for (size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + insert.size()))
    text.replace(at, 2, insert);
  return text;
}

bool isSep(char c) { return c == '/' || c == '\\'; }
