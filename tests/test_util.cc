#include "test_util.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>  // _NSGetExecutablePath
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace testutil {

namespace {
// Paths are UTF-8 everywhere: a plain std::string would be taken in the ANSI
// code page on Windows.
fs::path fromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
#ifdef _WIN32
std::string toUtf8(const fs::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}
#endif
}  // namespace

void TempDirTest::SetUp() {
  oldCwd_ = fs::current_path();
  std::string templ = (fs::temp_directory_path() / "tagtrim-test-XXXXXX").string();
#ifdef _WIN32
  dir_ = fs::temp_directory_path() / ("tagtrim-test-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir_);
#else
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  dir_ = templ;
  // Readable by the unprivileged user of runUnprivileged.
  fs::permissions(dir_, fs::perms(0755));
#endif
  fs::current_path(dir_);
}

#ifndef _WIN32
namespace {
// Unlinks every entry of the open directory `fd` but its directories, which
// it gives back the permissions that a test took away (owner's rwx) and
// returns the names of.
std::vector<std::string> removeAllButDirectories(int fd) {
  std::vector<std::string> dirs;
  DIR* d = fdopendir(dup(fd));
  if (!d) return dirs;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      fchmodat(fd, e->d_name, (st.st_mode & 07777) | S_IRWXU, 0);
      dirs.push_back(name);
    } else {
      unlinkat(fd, e->d_name, 0);
    }
  }
  closedir(d);
  return dirs;
}

// Removes the tree at `root` holding one descriptor at a time, each folder
// opened from its parent and left by "..": no call names a deep path, so a
// tree of 2,000 levels (past PATH_MAX) costs what a shallow one of as many
// folders does. Walking it by whole paths, as std::filesystem's iterator and
// remove_all do, costs path lookups of every level for each one, which took
// a loaded machine past a test's time.
void removeTree(const std::string& root) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The folders still to remove at each level down to the current one.
  std::vector<std::vector<std::string>> pending = {removeAllButDirectories(fd)};
  for (;;) {
    if (!pending.back().empty()) {
      const int sub = openat(fd, pending.back().back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        pending.back().pop_back();  // left for the rm -rf after
        continue;
      }
      close(fd);
      fd = sub;
      pending.push_back(removeAllButDirectories(fd));
      continue;
    }
    pending.pop_back();
    if (pending.empty()) break;
    const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = parent;
    if (fd < 0) return;
    unlinkat(fd, pending.back().back().c_str(), AT_REMOVEDIR);
    pending.back().pop_back();
  }
  close(fd);
  rmdir(root.c_str());
}
}  // namespace
#endif

void TempDirTest::TearDown() {
  if (dir_.empty()) return;  // skipped before SetUp
  fs::current_path(oldCwd_);
  std::error_code ec;
#ifdef _WIN32
  // Give back what a test took away so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(dir_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(dir_, ec);
#else
  removeTree(dir_.string());
  // What the walk could not remove (never seen yet).
  if (fs::exists(dir_, ec)) (void)!std::system(("rm -rf '" + dir_.string() + "'").c_str());
#endif
}

void createFile(const std::string& path, const std::string& content) {
  fs::path p = fromUtf8(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

std::string fileContent(const std::string& path) {
  std::ifstream in(fromUtf8(path), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifdef _WIN32
std::string makeDeepFile(const std::string& base, int levels, const std::string& name, const std::string& file) {
  // Only the "\\?\" form of an absolute path goes past MAX_PATH.
  fs::create_directories(fromUtf8(base));
  std::wstring abs = L"\\\\?\\" + fs::absolute(fromUtf8(base)).wstring();
  std::string rel = base;
  for (int i = 0; i < levels; ++i) {
    abs += L"\\" + fromUtf8(name).wstring();
    rel += "/" + name;
    CreateDirectoryW(abs.c_str(), nullptr);
  }
  HANDLE h = CreateFileW((abs + L"\\" + fromUtf8(file).wstring()).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  return rel + "/" + file;
}
#else
std::string makeDeepFile(const std::string& base, int levels, const std::string& name, const std::string& file) {
  // One directory descriptor at a time: no single call names the bottom.
  fs::create_directories(base);
  int fd = open(base.c_str(), O_RDONLY | O_DIRECTORY);
  std::string rel = base;
  for (int i = 0; i < levels; ++i) {
    mkdirat(fd, name.c_str(), 0755);
    int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = sub;
    rel += "/" + name;
  }
  close(openat(fd, file.c_str(), O_WRONLY | O_CREAT, 0644));
  close(fd);
  return rel + "/" + file;
}
#endif

bool withDescriptorLimit(unsigned limit, const std::function<void()>& body) {
#ifdef _WIN32
  (void)limit;
  (void)body;
  return false;
#else
  struct rlimit old;
  if (getrlimit(RLIMIT_NOFILE, &old) != 0) return false;
  struct rlimit low = old;
  low.rlim_cur = limit;
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
  body();
  setrlimit(RLIMIT_NOFILE, &old);
  return true;
#endif
}

bool withDescriptorsLeft(unsigned limit, unsigned left, const std::function<void()>& body) {
#ifdef _WIN32
  (void)limit;
  (void)left;
  (void)body;
  return false;
#else
  return withDescriptorLimit(limit, [&] {
    std::vector<int> taken;
    for (int fd; (fd = dup(0)) >= 0;) taken.push_back(fd);
    for (unsigned i = 0; i < left && !taken.empty(); ++i) {
      close(taken.back());
      taken.pop_back();
    }
    body();
    for (int fd : taken) close(fd);
  });
#endif
}

void setMtime(const std::string& path, int64_t sec, int32_t nsec, bool ofLink) {
#ifndef _WIN32
  struct timespec times[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, ofLink ? AT_SYMLINK_NOFOLLOW : 0), 0) << path;
#else
  // SetFileTime, which takes directories too (the C runtime's utime does not).
  ASSERT_FALSE(ofLink) << "link times are not set on Windows";
  int64_t t = (sec + 11644473600LL) * 10000000 + nsec / 100;
  FILETIME ft = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
  HANDLE h = CreateFileW(fromUtf8(path).wstring().c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  EXPECT_TRUE(SetFileTime(h, nullptr, &ft, &ft)) << path;
  CloseHandle(h);
#endif
}

#ifdef _WIN32
const char* const kExeSuffix = ".exe";


void setEnv(const std::string& name, const char* value) {
  std::wstring wname = fromUtf8(name).wstring();
  std::wstring wvalue = value ? fromUtf8(value).wstring() : std::wstring();
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
}

std::string besideTestBinary(const std::string& name) {
  wchar_t buf[32768];
  DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
  return toUtf8(fs::path(std::wstring(buf, n)).parent_path() / fromUtf8(name));
}

bool canTestPermissions() { return false; }
bool canTestLinks() { return false; }

fs::perms umaskPerms() { return fs::perms::none; }

bool canTestReadOnlyFiles() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr; }

std::string reasonText(int, unsigned long windowsError) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, windowsError, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = toUtf8(fs::path(std::wstring(buf, n)));
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}
std::string runUnprivileged(const std::function<std::string()>& body) { return body(); }
#else
const char* const kExeSuffix = "";

void setEnv(const std::string& name, const char* value) {
  if (value)
    setenv(name.c_str(), value, 1);
  else
    unsetenv(name.c_str());
}

std::string besideTestBinary(const std::string& name) {
#ifdef __APPLE__
  char exe[4096];
  uint32_t size = sizeof exe;
  if (_NSGetExecutablePath(exe, &size) != 0) return name;
  return (fs::path(exe).parent_path() / name).string();
#else
  return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
#endif
}

bool canTestPermissions() { return true; }
bool canTestLinks() { return true; }

bool canTestReadOnlyFiles() { return true; }

fs::perms umaskPerms() {
  mode_t mask = umask(0);
  umask(mask);
  return fs::perms(mask);
}

std::string reasonText(int posixErrno, unsigned long) { return strerror(posixErrno); }

std::string runUnprivileged(const std::function<std::string()>& body) {
  if (geteuid() != 0) return body();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
      result = "could not drop privileges";
    else
      result = body();
    (void)!write(fds[1], result.data(), result.size());
    _exit(0);
  }
  close(fds[1]);
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status;
  waitpid(pid, &status, 0);
  return result;
}
#endif

}  // namespace testutil
