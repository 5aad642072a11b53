// Shared test fixtures: a scratch directory per test, file helpers, and
// running a piece of a test as an unprivileged user.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace testutil {

// Each test runs in a new, empty current directory that is removed after it.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::filesystem::path dir_;  // absolute

 private:
  std::filesystem::path oldCwd_;
};

// Creates the parent directories as needed.
void createFile(const std::string& path, const std::string& content);
std::string fileContent(const std::string& path);

// Makes `levels` nested directories named `name` below `base` and an empty
// file `file` at the bottom; returns the file's path. Works past the
// platform's usual path length limit.
std::string makeDeepFile(const std::string& base, int levels, const std::string& name, const std::string& file);

// Sets the modification time, of a link itself where `ofLink`.
void setMtime(const std::string& path, int64_t sec, int32_t nsec = 0, bool ofLink = false);

// True where permission bits can be made to refuse us: not as root on
// Windows, and as root only through runUnprivileged.
bool canTestPermissions();

// True where tests can make symbolic links and set their own times (not
// under Wine, whose C++ runtime has no symlink support).
bool canTestLinks();

// The system's reason text for an error: `posixErrno` on POSIX systems,
// `windowsError` on Windows.
std::string reasonText(int posixErrno, unsigned long windowsError);

// True where a file with mode 0444 (the read-only attribute on Windows)
// refuses a write to `runUnprivileged`: not under Wine run by root, which
// opens such files for writing all the same.
bool canTestReadOnlyFiles();

// The process's umask as permission bits (none on Windows).
std::filesystem::perms umaskPerms();

// Runs `body` as an unprivileged user (in a child process when we are root)
// and returns the text it returned.
std::string runUnprivileged(const std::function<std::string()>& body);

// Runs `body` with the process's limit of open descriptors lowered to
// `limit`, and gives the old one back after it; false, with `body` not run,
// where the system has no such limit to lower (Windows).
bool withDescriptorLimit(unsigned limit, const std::function<void()>& body);

// Runs `body` with all but `left` of the process's descriptors taken, under
// a limit of `limit`; false as withDescriptorLimit.
bool withDescriptorsLeft(unsigned limit, unsigned left, const std::function<void()>& body);

// Sets (or, for nullptr, removes) a variable of this process's environment.
void setEnv(const std::string& name, const char* value);

// A file that the build puts beside the running test program.
std::string besideTestBinary(const std::string& name);

// ".exe" on Windows, "" elsewhere.
extern const char* const kExeSuffix;

// The unprivileged user's ids, for chown of fixtures it must write to.
constexpr unsigned kNobody = 65534;

}  // namespace testutil
