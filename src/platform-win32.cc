// Windows implementation of platform.h: wide-character Win32 calls only, the
// Windows program search, and the console.
#include "platform.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "cmdline.h"
#include "path.h"

namespace {

// UTF-8 and UTF-16 by hand (WTF-8): a file name may hold a lone surrogate,
// which the system conversions would replace, and the file could then not be
// opened again by the name we printed.
std::wstring widen(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc >> 6) == 0x2;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[len] || cp > 0x10FFFF) {
      out += L'\xFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string narrow(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t cp = w[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000)
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[++i] - 0xDC00);
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

std::string systemMessage(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(err);
  return text;
}

std::string sysError(const char* op, const std::string& path, DWORD err) {
  return std::string(op) + " " + path + ": " + systemMessage(err);
}

// The path to hand to the system. Past MAX_PATH only the "\\?\" form of the
// absolute path works, and that form is taken literally: it must be clean.
std::wstring winPath(const std::string& path) {
  std::wstring w = widen(path);
  if (w.size() < MAX_PATH - 12 || w.starts_with(L"\\\\?\\")) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

size_t volumeLen(std::string_view p) {
  auto isSep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  if (p.size() >= 3 && isSep(p[0]) && isSep(p[1]) && !isSep(p[2])) {
    // \\host\share
    size_t i = 2;
    while (i < p.size() && !isSep(p[i])) ++i;
    if (i + 1 >= p.size() || isSep(p[i + 1])) return 0;
    ++i;
    while (i < p.size() && !isSep(p[i])) ++i;
    return i;
  }
  return 0;
}

// FILETIME counts 100 ns steps from 1601.
FileTime fromFileTime(FILETIME ft) {
  int64_t t = static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  return FileTime{t / 10000000 - 11644473600LL, static_cast<int32_t>(t % 10000000) * 100};
}

// Every reparse point (symbolic link, junction, ...) counts as a link.
bool isRealDir(DWORD attrs) { return (attrs & FILE_ATTRIBUTE_DIRECTORY) && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT); }

std::optional<std::wstring> getEnv(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

std::vector<std::wstring> executableExtensions() {
  std::optional<std::wstring> env = getEnv(L"PATHEXT");
  std::vector<std::wstring> exts;
  std::wstring_view list = env ? std::wstring_view(*env) : std::wstring_view();
  while (!list.empty()) {
    size_t semi = list.find(L';');
    std::wstring ext = lower(std::wstring(list.substr(0, semi)));
    list = semi == std::wstring_view::npos ? std::wstring_view() : list.substr(semi + 1);
    if (ext.empty()) continue;
    if (ext[0] != L'.') ext = L"." + ext;
    exts.push_back(ext);
  }
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  return exts;
}

// PATH entries: ';' separates except inside double quotes, which are dropped.
std::vector<std::wstring> splitPathList(std::wstring_view list) {
  std::vector<std::wstring> dirs;
  std::wstring cur;
  bool quoted = false;
  for (wchar_t c : list) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      dirs.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  dirs.push_back(cur);
  return dirs;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::wstring> findExecutable(const std::wstring& base, const std::vector<std::wstring>& exts) {
  for (const std::wstring& ext : exts) {
    if (isFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

bool isAbsolute(std::wstring_view p) {
  auto isSep = [](wchar_t c) { return c == L'/' || c == L'\\'; };
  if (p.size() >= 3 && p[1] == L':' && isSep(p[2])) return true;
  return p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
}

bool sameFile(const std::wstring& a, const std::wstring& b) {
  auto identity = [](const std::wstring& p, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia, ib;
  return identity(a, ia) && identity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

// The Windows program search, without SearchPathW (which searches the current
// directory whatever the setting). A program found in the current directory,
// or through a relative PATH entry, is refused rather than run.
Expected<std::wstring> lookPath(const std::string& program) {
  const std::string prefix = "exec: \"" + program + "\": ";
  const std::string relative = prefix + "cannot run executable found relative to current directory";
  const std::wstring name = widen(program);
  const std::vector<std::wstring> exts = executableExtensions();

  std::optional<std::wstring> inCurrentDir;
  if (!getEnv(L"NoDefaultCurrentDirectoryInExePath")) inCurrentDir = findExecutable(L".\\" + name, exts);

  for (const std::wstring& dir : splitPathList(getEnv(L"PATH").value_or(L""))) {
    if (dir.empty()) continue;
    bool endsWithSep = dir.back() == L'\\' || dir.back() == L'/';
    std::optional<std::wstring> found = findExecutable(dir + (endsWithSep ? L"" : L"\\") + name, exts);
    if (!found) continue;
    if (inCurrentDir && !sameFile(*inCurrentDir, *found)) return fail(relative);
    if (!isAbsolute(*found)) return fail(relative);
    return *found;
  }
  if (inCurrentDir) return fail(relative);
  return fail(prefix + "executable file not found in %PATH%");
}

bool isBatchFile(std::wstring path) {
  while (!path.empty() && (path.back() == L'.' || path.back() == L' ')) path.pop_back();
  path = lower(path);
  return path.ends_with(L".bat") || path.ends_with(L".cmd");
}

std::string exitStatusText(DWORD code) {
  if (code < 65536) return "exit status " + std::to_string(code);
  char hex[16];
  snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(code));
  return std::string("exit status ") + hex;
}

// An inheritable copy of one of our standard handles, or null where we have none.
HANDLE inheritableCopy(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return copy;
}

}  // namespace

std::vector<std::string> initProcess(int, char**) {
  // The C runtime's argv is in the ANSI code page; read the real one.
  std::vector<std::string> args;
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 0; argv && i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

void writeStdout(std::string_view bytes) {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode;
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16 whatever its code page; large writes fail on
    // older consoles, so go in chunks that never split a surrogate pair.
    const std::wstring w = widen(bytes);
    size_t pos = 0;
    while (pos < w.size()) {
      size_t n = std::min<size_t>(w.size() - pos, 8192);
      if (pos + n < w.size() && w[pos + n - 1] >= 0xD800 && w[pos + n - 1] < 0xDC00) --n;
      DWORD written = 0;
      if (!WriteConsoleW(h, w.data() + pos, static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
      pos += written;
    }
    return;
  }
  while (!bytes.empty()) {
    DWORD written = 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    if (!WriteFile(h, bytes.data(), n, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

Status runProgram(const std::string& program, const std::vector<std::string>& args) {
  Expected<std::wstring> path = lookPath(program);
  if (!path) return fail(path.error());

  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring application = *path;
  std::wstring cmdline = widen(buildCommandLine(argv));
  if (isBatchFile(*path)) {
    // cmd.exe runs a batch file and parses its command line again, with its
    // own metacharacters; pass only what it cannot misread.
    const std::string where = narrow(*path);
    if (where.find('%') != std::string::npos)
      return fail("exec: \"" + program + "\": batch file " + where + " has a '%' in its path and cannot be run safely");
    for (size_t i = 0; i < args.size(); ++i) {
      if (!isSafeBatchArg(args[i]))
        return fail("exec: \"" + program + "\": argument " + std::to_string(i + 1) + " cannot be passed safely to batch file " +
                    where + " (only letters, digits and -_.:\\/+@#~ can)");
    }
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    application = std::wstring(system, n) + L"\\cmd.exe";
    std::string inner = "\"" + where + "\"";
    for (const std::string& a : args) inner += " " + a;
    cmdline = widen("cmd.exe /d /e:ON /v:OFF /c \"" + inner + "\"");
  }

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE) nul = nullptr;
  HANDLE out = inheritableCopy(STD_OUTPUT_HANDLE);
  HANDLE err = inheritableCopy(STD_ERROR_HANDLE);
  std::vector<HANDLE> handles;
  for (HANDLE h : {nul, out, err})
    if (h) handles.push_back(h);

  STARTUPINFOEXW si = {};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  // Hand the child these three handles and no other inheritable one we hold.
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList = !handles.empty() && InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
                  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                            handles.size() * sizeof(HANDLE), nullptr, nullptr);
  if (haveList) si.lpAttributeList = attrs;

  PROCESS_INFORMATION pi = {};
  BOOL started = CreateProcessW(application.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                haveList ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr, &si.StartupInfo, &pi);
  DWORD startError = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : handles) CloseHandle(h);
  if (!started) return fail("fork/exec " + narrow(*path) + ": " + systemMessage(startError));

  CloseHandle(pi.hThread);
  DWORD code = 0;
  bool waited = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  DWORD waitError = GetLastError();
  CloseHandle(pi.hProcess);
  if (!waited) return fail("wait: " + systemMessage(waitError));
  if (code != 0) return fail(exitStatusText(code));
  return {};
}

Expected<FileInfo> fileInfo(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(winPath(path).c_str(), GetFileExInfoStandard, &data))
    return fail(sysError("lstat", path, GetLastError()));
  return FileInfo{isRealDir(data.dwFileAttributes), fromFileTime(data.ftLastWriteTime)};
}

Expected<std::vector<DirEntry>> listDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(winPath(path + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return entries;  // no entries at all, not even "."
    return fail(sysError("open", path, e));
  }
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(DirEntry{narrow(name), isRealDir(fd.dwFileAttributes)});
  } while (FindNextFileW(h, &fd));
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return fail(sysError("readdirent", path, e));
  return entries;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return cleanPath(dir + "\\" + name, '\\', volumeLen(dir));
}

Expected<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(winPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
  LARGE_INTEGER size;
  size_t capacity = GetFileSizeEx(h, &size) && size.QuadPart > 0 ? static_cast<size_t>(size.QuadPart) : 0;
  // One byte more than the size we were told, so that the end shows at once.
  std::string content(capacity + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == content.size()) content.resize(content.size() * 2);
    DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - used, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(h, content.data() + used, want, &got, nullptr)) {
      DWORD e = GetLastError();
      CloseHandle(h);
      return fail(sysError("read", path, e));
    }
    if (got == 0) break;
    used += got;
  }
  CloseHandle(h);
  content.resize(used);
  return content;
}

Status writeFile(const std::string& path, std::string_view data) {
  // OPEN_ALWAYS keeps the file itself, with its attributes and links
  // (CREATE_ALWAYS would reset them). The new bytes go over the old ones and
  // the file is cut to their length after: the cache keeps its pages.
  HANDLE h = CreateFileW(winPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(sysError("open", path, GetLastError()));
  while (!data.empty()) {
    DWORD written = 0;
    DWORD n = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    BOOL ok = WriteFile(h, data.data(), n, &written, nullptr);
    if (!ok || written == 0) {
      DWORD e = ok ? ERROR_WRITE_FAULT : GetLastError();
      CloseHandle(h);
      return fail(sysError("write", path, e));
    }
    data.remove_prefix(written);
  }
  if (!SetEndOfFile(h)) {
    DWORD e = GetLastError();
    CloseHandle(h);
    return fail(sysError("truncate", path, e));
  }
  if (!CloseHandle(h)) return fail(sysError("close", path, GetLastError()));
  return {};
}
