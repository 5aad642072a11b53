// Windows system calls behind platform.h and platform-impl.h (wide-character calls, the console); no rule or text that POSIX shares.
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cwchar>
#include <optional>

#include "cmdline.h"
#include "path.h"
#include "platform-impl.h"
#include "platform.h"
#include "utf16.h"

namespace {

std::wstring widen(std::string_view s) {
  std::u16string u = toUtf16(s);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view w) { return fromUtf16(std::u16string(w.begin(), w.end())); }

// The system's text for `err`. Where it has a place for an argument ("Bad
// EXE format for %1."), `insert` goes there.
std::string systemMessage(DWORD err, const std::string& insert = "") {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : std::string();
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "Windows error " + std::to_string(err);
  for (size_t at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + insert.size()))
    text.replace(at, 2, insert);
  return text;
}

std::string winError(const char* op, const std::string& path, DWORD err) { return sysError(op, path, systemMessage(err)); }

bool isSep(char c) { return c == '/' || c == '\\'; }

size_t volumeLen(std::string_view p) {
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

// The current directory in the plain form ("C:\a", "\\host\share\a").
std::string currentDir() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(n, L'\0');
  dir.resize(GetCurrentDirectoryW(n, dir.data()));
  std::string d = narrow(dir);
  if (d.starts_with("\\\\?\\UNC\\")) return "\\\\" + d.substr(8);
  if (d.starts_with("\\\\?\\")) return d.substr(4);
  return d;
}

// The path to hand to the system: the verbatim form, "\\?\" and the full
// path, which the system takes as it stands. The plain form would lose the
// trailing dots and spaces of a name ("sub." is "sub" to it), turn device
// names ("nul.pb.go", "com1.pb.go") into devices, and stop at MAX_PATH; so
// the path is made full and clean here, as the system would, but by the
// names alone.
std::wstring winPath(const std::string& path) {
  if (path.starts_with("\\\\?\\")) return widen(path);
  const size_t vol = volumeLen(path);
  const bool rooted = path.size() > vol && isSep(path[vol]);
  std::string full;
  if (vol == 0 && !rooted) {
    full = currentDir() + "\\" + path;
  } else if (vol > 0 && rooted) {
    full = path;
  } else {
    // "C:x" and "\x" lean on a drive's own current directory: the system's
    // resolution, for these rare forms.
    std::wstring w = widen(path);
    DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
    if (n == 0) return w;
    std::wstring buf(n, L'\0');
    buf.resize(GetFullPathNameW(w.c_str(), n, buf.data(), nullptr));
    full = narrow(buf);
  }
  full = cleanPath(full, '\\', volumeLen(full));
  if (full.starts_with("\\\\")) return L"\\\\?\\UNC\\" + widen(full.substr(2));
  return L"\\\\?\\" + widen(full);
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

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::string> findExecutable(const std::wstring& base) {
  for (const std::wstring& ext : executableExtensions()) {
    if (isFile(base + ext)) return narrow(base + ext);
  }
  return std::nullopt;
}

bool isBatchFile(std::wstring path) {
  while (!path.empty() && (path.back() == L'.' || path.back() == L' ')) path.pop_back();
  path = lower(path);
  return path.ends_with(L".bat") || path.ends_with(L".cmd");
}

// An inheritable copy of one of our standard handles, or null where we have none.
HANDLE inheritableCopy(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) return nullptr;
  return copy;
}

// What a console control event (Ctrl-C, Ctrl-Break, a closing console) waits
// for before it ends the process: hz while it runs, a file while it is
// rewritten. Once an event has come, neither starts. Windows gives a handler
// no say over how long it may take for a closing console, logoff or
// shutdown: past about five seconds the system ends the process anyway, and
// a large file can then still be left mixed.
SRWLOCK gate = SRWLOCK_INIT;  // ready before initProcess, which unit tests skip
bool ending = false;
HANDLE runningChild = nullptr;
bool holding = false;
HANDLE released = nullptr;  // set whenever no file is held

// The code a console program ends with on Ctrl-C. Set here rather than left
// to the default handler, whose code under Wine is 0: make and CI would take
// an interrupted run for a success.
[[noreturn]] void endInterrupted() { ExitProcess(STATUS_CONTROL_C_EXIT); }

BOOL WINAPI onConsoleControl(DWORD) {
  AcquireSRWLockExclusive(&gate);
  ending = true;
  HANDLE busy = holding ? released : runningChild;
  ReleaseSRWLockExclusive(&gate);
  if (busy) WaitForSingleObject(busy, INFINITE);
  endInterrupted();
}

// Runs in one project meet at a mutex named after the directory's identity,
// not its spelling, so that every path to it finds the same one.
HANDLE projectLock = nullptr;

// hz ends with us however we end: the job kills what it holds when its last
// handle closes, which the system does for a process that is terminated.
// nullptr where the system will not make one.
HANDLE killOnCloseJob() {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (!job) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  // A program hz starts that asks to leave the job may.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// A lock that the file system does not keep (network and shared folders
// often refuse them) is no lock, not a failure.
bool lockRefused(DWORD err) {
  return err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION || err == ERROR_CALL_NOT_IMPLEMENTED;
}

// The neutral File keeps the HANDLE as an integer, as it keeps a descriptor.
HANDLE handleOf(const File& file) { return reinterpret_cast<HANDLE>(file.handle); }  // NOLINT(performance-no-int-to-ptr)

}  // namespace

const unsigned long kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;
const char* const kSearchPathName = "%PATH%";

std::string errorReason(unsigned long code) { return systemMessage(static_cast<DWORD>(code)); }

std::vector<std::string> initProcess(int, char**) {
  released = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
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

// PATH entries: ';' separates except inside double quotes, which are
// dropped; empty entries mean nothing.
std::vector<std::string> searchPathDirs() {
  std::vector<std::string> dirs;
  std::wstring cur;
  bool quoted = false;
  for (wchar_t c : getEnv(L"PATH").value_or(L"") + L";") {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      if (!cur.empty()) dirs.push_back(narrow(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  return dirs;
}

std::optional<std::string> findProgramIn(const std::string& dir, const std::string& program) {
  bool endsWithSep = !dir.empty() && (dir.back() == '\\' || dir.back() == '/');
  return findExecutable(widen(dir + (endsWithSep ? "" : "\\") + program));
}

// Unlike SearchPathW, which looks there whatever the setting.
std::optional<std::string> programInCurrentDir(const std::string& program) {
  if (getEnv(L"NoDefaultCurrentDirectoryInExePath")) return std::nullopt;
  return findExecutable(L".\\" + widen(program));
}

bool isAbsolutePath(const std::string& p) {
  if (p.size() >= 3 && p[1] == ':' && isSep(p[2])) return true;
  return p.size() >= 2 && isSep(p[0]) && isSep(p[1]);
}

bool sameFile(const std::string& a, const std::string& b) {
  auto identity = [](const std::string& p, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE h = CreateFileW(widen(p).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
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

Status spawnAndWait(const std::string& path, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::wstring application = widen(path);
  std::wstring cmdline = widen(buildCommandLine(argv));
  if (isBatchFile(application)) {
    // cmd.exe runs a batch file and parses its command line again, with its
    // own metacharacters; pass only what it cannot misread.
    const std::string& where = path;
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

  // Started suspended, so that it is in the job before it can start anything.
  HANDLE job = killOnCloseJob();
  PROCESS_INFORMATION pi = {};
  BOOL started = CreateProcessW(application.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0) | CREATE_SUSPENDED, nullptr, nullptr,
                                &si.StartupInfo, &pi);
  DWORD startError = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attrs);
  for (HANDLE h : handles) CloseHandle(h);
  if (!started) {
    if (job) CloseHandle(job);
    return fail(startFailure(path, systemMessage(startError, path)));
  }
  // Refused (a job of ours that allows no other, before Windows 8): hz runs
  // as it would without one.
  if (job && !AssignProcessToJobObject(job, pi.hProcess)) {
    CloseHandle(job);
    job = nullptr;
  }
  AcquireSRWLockExclusive(&gate);
  runningChild = pi.hProcess;
  ReleaseSRWLockExclusive(&gate);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  DWORD code = 0;
  bool waited = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  DWORD waitError = GetLastError();
  AcquireSRWLockExclusive(&gate);
  runningChild = nullptr;
  // Ctrl-C came while hz ran (the console gave it to hz too): end now,
  // without a search or a rewrite. An hz that ended by it says so even when
  // our own handler has not run yet.
  if (ending || (waited && code == STATUS_CONTROL_C_EXIT)) endInterrupted();
  ReleaseSRWLockExclusive(&gate);
  CloseHandle(pi.hProcess);
  if (job) CloseHandle(job);
  if (!waited) return fail(waitFailure(systemMessage(waitError)));
  if (code != 0) return fail(exitStatusText(static_cast<uint32_t>(code)));
  return {};
}

Expected<FileInfo> fileInfo(const std::string& path) {
  // Opened for its attributes alone, which no other program's sharing mode
  // refuses; the link itself, not its target. One call then gives the
  // file's identity too, which the attribute calls do not.
  HANDLE h = CreateFileW(winPath(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("lstat", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION data;
  const bool known = GetFileInformationByHandle(h, &data);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!known) return fail(winError("lstat", path, err));
  return FileInfo{isRealDir(data.dwFileAttributes), (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0,
                  fromFileTime(data.ftLastWriteTime),
                  (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
                  FileId{data.dwVolumeSerialNumber, (static_cast<uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow}};
}

Expected<std::vector<DirEntry>> listDir(const std::string& path) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(winPath(path + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return entries;  // no entries at all, not even "."
    return fail(winError("open", path, e));
  }
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(DirEntry{narrow(name), isRealDir(fd.dwFileAttributes)});
  } while (FindNextFileW(h, &fd));
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return fail(winError("readdirent", path, e));
  return entries;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return cleanPath(dir + "\\" + name, '\\', volumeLen(dir));
}

bool sameEntryName(std::string_view a, std::string_view b) {
  // NTFS compares names ordinally, without regard to case, by its upper-case
  // table: CompareStringOrdinal's ignore-case form is that comparison.
  const std::wstring wa = widen(a), wb = widen(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

Expected<File> openForRewrite(const std::string& path, bool followLink) {
  // Shared for reading and writing, so that a second run gets as far as the
  // lock and waits there rather than failing to open.
  HANDLE h = CreateFileW(winPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT), nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winError("open", path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info;
  const bool link = !followLink && GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (link || GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return fail(sysError("open", path, kNotRegularFile));
  }
  // Byte-range locks are mandatory on Windows and belong to the handle: the
  // reads and writes go through this one. Held by another program, it fails
  // at once: runs in one project already take turns.
  OVERLAPPED whole = {};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
    DWORD e = GetLastError();
    if (!lockRefused(e)) {
      CloseHandle(h);
      return fail(winError("lock", path, e));
    }
  }
  return File{reinterpret_cast<intptr_t>(h), path};
}

// Large pages on Windows need a privilege that users do not have.
void adviseLargePages(char*, size_t) {}

uint64_t sizeHint(File& file) {
  LARGE_INTEGER size;
  return GetFileSizeEx(handleOf(file), &size) && size.QuadPart > 0 ? static_cast<uint64_t>(size.QuadPart) : 0;
}

Expected<size_t> readSome(File& file, char* buf, size_t size) {
  DWORD got = 0;
  if (!ReadFile(handleOf(file), buf, static_cast<DWORD>(std::min<size_t>(size, 1u << 30)), &got, nullptr))
    return fail(systemMessage(GetLastError()));
  return static_cast<size_t>(got);
}

Expected<size_t> writeSome(File& file, uint64_t offset, std::string_view data) {
  // An OVERLAPPED on a synchronous handle gives the write its offset.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD written = 0;
  BOOL ok = WriteFile(handleOf(file), data.data(), static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30)), &written, &at);
  if (!ok) return fail(systemMessage(GetLastError()));
  if (written == 0) return fail(systemMessage(ERROR_WRITE_FAULT));
  return static_cast<size_t>(written);
}

Status truncateFile(File& file, uint64_t size) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFilePointerEx(handleOf(file), at, nullptr, FILE_BEGIN) || !SetEndOfFile(handleOf(file)))
    return fail(winError("truncate", file.path, GetLastError()));
  return {};
}

File::~File() {
  if (handle != -1) CloseHandle(handleOf(*this));
}

Status closeFile(File& file) {
  HANDLE h = handleOf(file);
  file.handle = -1;
  if (!CloseHandle(h)) return fail(winError("close", file.path, GetLastError()));
  return {};
}

void lockProject() {
  HANDLE dir = CreateFileW(L".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION id;
  bool known = GetFileInformationByHandle(dir, &id);
  CloseHandle(dir);
  if (!known) return;
  wchar_t name[64];
  swprintf(name, 64, L"tagtrim-project-%08lx-%08lx%08lx", id.dwVolumeSerialNumber, id.nFileIndexHigh, id.nFileIndexLow);
  // Not inheritable: hz gets no handle to it. Global\ is shared by every
  // session of the machine, where we may make names there; else this
  // session's own.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, (std::wstring(L"Global\\") + name).c_str());
  if (!mutex) mutex = CreateMutexW(nullptr, FALSE, (std::wstring(L"Local\\") + name).c_str());
  if (!mutex) return;
  // WAIT_ABANDONED: its holder died without letting go, and it is ours now.
  DWORD got = WaitForSingleObject(mutex, INFINITE);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return;
  }
  projectLock = mutex;
}

void holdTermination() {
  AcquireSRWLockExclusive(&gate);
  if (ending) endInterrupted();
  holding = true;
  ResetEvent(released);
  ReleaseSRWLockExclusive(&gate);
}

void releaseTermination() {
  AcquireSRWLockExclusive(&gate);
  holding = false;
  SetEvent(released);
  ReleaseSRWLockExclusive(&gate);
}
