// Windows system calls for files: metadata, the listing, names, opening
// with the file lock, reading, writing, closing; wide-character calls by
// verbatim paths.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

#include "errors.h"
#include "files-impl.h"
#include "files.h"
#include "path.h"
#include "system-win32.h"

namespace {

// The operation names in the texts ("open", "lstat", "readdirent", "lock", …)
// are the POSIX calls' on purpose and printed as they stand (the README's
// "What it prints" shows them): keep them.
std::string winError(const char* op, const std::string& path, DWORD err) { return sysError(op, path, systemMessage(err)); }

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

// A lock that the file system does not keep (network and shared folders
// often refuse them) is no lock, not a failure.
bool lockRefused(DWORD err) {
  return err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION || err == ERROR_CALL_NOT_IMPLEMENTED;
}

// The neutral File keeps the HANDLE as an integer, as it keeps a descriptor.
HANDLE handleOf(const File& file) { return reinterpret_cast<HANDLE>(file.handle); }  // NOLINT(performance-no-int-to-ptr)

}  // namespace

const unsigned long kOutOfMemory = ERROR_NOT_ENOUGH_MEMORY;

std::string errorReason(unsigned long code) { return systemMessage(static_cast<DWORD>(code)); }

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

const char kPathSeparator = '\\';

size_t usableCores() { return std::max(1u, std::thread::hardware_concurrency()); }

void Dir::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, -1)));  // NOLINT(performance-no-int-to-ptr)
}

// FindFirstFileExW opens the directory by its path itself, and a handle of
// our own beside it would be one more open per directory: the walk goes by
// path here.
Expected<Dir> openDir(const Dir&, const std::string&, const std::string&, bool& outOfDescriptors) {
  outOfDescriptors = false;
  return Dir();
}

Status readDir(const Dir&, const std::string& path, bool& outOfDescriptors,
               const std::function<void(std::string_view name, bool isDir)>& onEntry) {
  outOfDescriptors = false;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileExW(winPath(path + "\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr,
                              FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return {};  // no entries at all, not even "."
    return fail(winError("open", path, e));
  }
  do {
    std::wstring_view name = fd.cFileName;
    if (name == L"." || name == L"..") continue;
    onEntry(narrow(name), isRealDir(fd.dwFileAttributes));
  } while (FindNextFileW(h, &fd));
  DWORD e = GetLastError();
  FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return fail(winError("readdirent", path, e));
  return {};
}

Expected<FileInfo> entryInfo(const Dir&, const std::string&, const std::string& path) { return fileInfo(path); }

std::string joinPath(const std::string& dir, const std::string& name) {
  return cleanPath(dir + "\\" + name, '\\', volumeLen(dir));
}

std::string joinName(const std::string& dir, std::string_view name) {
  // A root (C:\ or \), a bare drive (C:.) and "." are the clean forms that
  // a plain join would not keep clean.
  if (dir.empty() || dir.back() == '.' || dir.back() == '\\' || dir.back() == ':') return joinPath(dir, std::string(name));
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path += dir;
  path += '\\';
  path += name;
  return path;
}

bool sameEntryName(std::string_view a, std::string_view b) {
  // NTFS compares names ordinally, without regard to case, by its upper-case
  // table: CompareStringOrdinal's ignore-case form is that comparison. The
  // search asks for every .pb.go it meets, so names of ASCII alone, where the
  // table folds only a-z, are compared here without converting them.
  auto ascii = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }); };
  if (ascii(a) && ascii(b)) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
  }
  const std::wstring wa = widen(a), wb = widen(b);
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

Expected<File> openForRewrite(const std::string& path, bool followLink) {
  // Shared for reading and writing, so that a file another program has open
  // is still opened, and the lock below is what tells: held by another
  // program, it fails at once with its own text, rather than the open with
  // a sharing violation.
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
