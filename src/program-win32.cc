// Windows system calls for running hz: the search with PATHEXT, batch
// files through cmd.exe, the start in a job that ends with us, the wait,
// the project lock. The console events while hz runs are termination-win32.cc's.
#include <windows.h>

#include <cwchar>
#include <initializer_list>
#include <optional>

#include "cmdline.h"
#include "program-impl.h"
#include "program.h"
#include "system-win32.h"
#include "termination-win32.h"

namespace {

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

}  // namespace

const char* const kSearchPathName = "%PATH%";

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
    // own metacharacters; pass only what it cannot misread. The "exec: …"
    // texts are printed as they stand (the README's "What it prints" shows
    // them): keep their words.
    if (path.find('%') != std::string::npos)
      return fail("exec: \"" + program + "\": batch file " + path + " has a '%' in its path and cannot be run safely");
    for (size_t i = 0; i < args.size(); ++i) {
      if (!isSafeBatchArg(args[i]))
        return fail("exec: \"" + program + "\": argument " + std::to_string(i + 1) + " cannot be passed safely to batch file " +
                    path + " (only letters, digits and -_.:\\/+@#~ can)");
    }
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    application = std::wstring(system, n) + L"\\cmd.exe";
    std::string inner = "\"" + path + "\"";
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
  watchChild(pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);

  DWORD code = 0;
  bool waited = WaitForSingleObject(pi.hProcess, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code);
  DWORD waitError = GetLastError();
  childEnded(waited && code == STATUS_CONTROL_C_EXIT);
  CloseHandle(pi.hProcess);
  if (job) CloseHandle(job);
  if (!waited) return fail(waitFailure(systemMessage(waitError)));
  if (code != 0) return fail(exitStatusText(static_cast<uint32_t>(code)));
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
