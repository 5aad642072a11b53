// Running a program (the search, the arguments as the child sees them, the
// texts of its failures, through the stand-in generator) and rewriting a
// file through the platform calls.
#include "files.h"
#include "program-impl.h"
#include "program.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_args.h"
#include "reference.h"
#include "test_util.h"

namespace fs = std::filesystem;
using testutil::createFile;
using testutil::fileContent;
using testutil::setEnv;

namespace {

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The table states what a case-folding system answers; where bytes are compared, the expectation
// is worked out from the bytes instead. "User.pb.go" against "user.pb.go" is thus the same name on
// Windows and macOS, and two names on Linux.
TEST(SameEntryName, AsTheSystemComparesNames) {
  // Windows and macOS fold letter case; Linux compares bytes.
#if defined(_WIN32) || defined(__APPLE__)
  constexpr bool kFoldsCase = true;
#else
  constexpr bool kFoldsCase = false;
#endif
  struct Case {
    const char *a, *b;
    bool same;  // where case is folded
  } cases[] = {
      {"user.pb.go", "user.pb.go", true},   {"User.pb.go", "user.pb.go", true}, {"USER.PB.GO", "user.pb.go", true},
      {"user.pb.go", "users.pb.go", false}, {"user.pb.go", "user.pb.g", false}, {"", "", true},
      {"用户.pb.go", "用户.pb.go", true},
  };
  for (const Case& c : cases) {
    // One side has to be a string_view: comparing the two char pointers would compare addresses,
    // not text.
    const bool bytesEqual = std::string_view(c.a) == c.b;
    EXPECT_EQ(sameEntryName(c.a, c.b), kFoldsCase ? c.same : bytesEqual) << c.a << " / " << c.b;
  }
  if (kWindows) {
    // The two escapes are the UTF-8 bytes of U+00E9 and U+00C9. A hex escape takes in every hex
    // digit that follows it, so the dot right after is what ends it.
    EXPECT_TRUE(sameEntryName("\xc3\xa9.pb.go", "\xc3\x89.pb.go")) << "é and É, folded as NTFS does";
  }
}

class RunProgramTest : public testutil::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    for (const char* name : {"PATH", "PATHEXT", "NoDefaultCurrentDirectoryInExePath", "FAKE_HZ_SCRIPT"}) {
      const char* v = std::getenv(name);
      // Copied before the first setEnv below, since getenv's pointer may not outlive a change to
      // the environment. nullopt keeps "was unset" apart from "was empty", so that TearDown can
      // restore either.
      saved_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    bin_ = (dir_ / "bin").string();
    fs::create_directories(bin_);
    fs::copy_file(testutil::besideTestBinary(std::string("fake_hz") + testutil::kExeSuffix), hzIn(bin_));
    setEnv("PATH", bin_.c_str());
    setEnv("FAKE_HZ_SCRIPT", (dir_ / "script").string().c_str());
    script("argv argv\n");
  }

  void TearDown() override {
    // A null value removes the variable again, so later tests see the environment as it was before
    // SetUp.
    for (auto& [name, value] : saved_) setEnv(name, value ? value->c_str() : nullptr);
    TempDirTest::TearDown();
  }

  static std::string hzIn(const std::string& dir) { return (fs::path(dir) / "hz").string() + testutil::kExeSuffix; }

  // Replaces the whole script. FAKE_HZ_SCRIPT keeps naming the same file, so a test may call this
  // between runs without touching the environment.
  void script(const std::string& text) { createFile((dir_ / "script").string(), text); }

  // What the stand-in recorded, one entry an argument; empty if it never ran.
  std::vector<std::string> recorded() {
    if (!fs::exists("argv")) return {};
    std::vector<std::string> args = splitRecordedArgs(fileContent("argv"));
    // Removed once read; otherwise a later run that never started the program would seem to have
    // recorded these arguments.
    fs::remove("argv");
    return args;
  }

  // Folds success and failure into one string, "ok" or the error text, so that a table can hold
  // either as its expected value. The retry happens once at most, and only where executables have
  // a suffix; a second failure is returned as it is.
  std::string run(const std::vector<std::string>& args) {
    Status st = runProgram("hz", args);
    if (!st && testutil::kExeSuffix[0] && st.error().ends_with(": Internal error.")) {
      // Wine's own failure to start a process (ERROR_INTERNAL_ERROR from
      // CreateProcess), which hz never saw: once more, and said.
      std::printf("[ note ] Wine could not start hz (\"%s\"); once more\n", st.error().c_str());
      st = runProgram("hz", args);
    }
    return st ? "ok" : st.error();
  }

  std::string bin_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(RunProgramTest, ArgumentsArriveUnchanged) {
  std::vector<std::vector<std::string>> cases = {{"update", "-I", "idl", "-idl", "idl/hello.proto"}, kHostileArgs};
  // Besides all at once, each hostile argument also goes alone in the last place, so that a
  // failure points at the one that was changed.
  for (const std::string& a : kHostileArgs) cases.push_back({"update", "-I", "idl", "-idl", a});
  for (const auto& args : cases) {
    EXPECT_EQ(run(args), "ok");
    EXPECT_EQ(recorded(), args);
  }
}

struct ExitCase {
  std::string script, want;
};

// The switch lies between 65535 and 65536. For 65536 the loop takes four zero digits from the low
// end and then a 1, putting each in front of the last, which gives 0x10000.
TEST(ExitStatusText, DecimalThenHexadecimal) {
  struct Case {
    uint32_t code;
    const char* want;
  } cases[] = {
      {0, "exit status 0"},
      {1, "exit status 1"},
      {2, "exit status 2"},
      {255, "exit status 255"},
      {65535, "exit status 65535"},
      {65536, "exit status 0x10000"},
      {0xC000013A, "exit status 0xc000013a"},  // STATUS_CONTROL_C_EXIT
      {0xFFFFFFFF, "exit status 0xffffffff"},
  };
  for (const Case& c : cases) EXPECT_EQ(exitStatusText(c.code), c.want) << c.code;
}

// What only a real child shows: success is no text, and its exit code comes
// through the wait. The texts themselves are the table above.
TEST_F(RunProgramTest, ExitStatusTexts) {
  const ExitCase cases[] = {{"exit 0", "ok"}, {"exit 2", "exit status 2"}};
  for (const ExitCase& c : cases) {
    script(c.script + "\n");
    EXPECT_EQ(run({}), c.want) << c.script;
  }
}

// 3221225477 is 0xc0000005, well past 65535, hence the hexadecimal text. A POSIX wait status would
// keep only the low eight bits, 5.
TEST_F(RunProgramTest, LargeExitCodesInHexadecimal) {
  if (!kWindows) GTEST_SKIP() << "exit codes past 255 exist on Windows only";
  // All 32 bits of the child's code come through.
  const ExitCase cases[] = {{"exit 3221225477", "exit status 0xc0000005"}};
  for (const ExitCase& c : cases) {
    script(c.script + "\n");
    EXPECT_EQ(run({}), c.want) << c.script;
  }
}

class RewriteTest : public testutil::TempDirTest {};

// The write goes by its offset, not by the position that readAll left at the end. Ten a's, then
// bcd at 10 to 12, then the seven a's at 13 to 19 make up the 20 bytes that the cut leaves.
TEST_F(RewriteTest, ReadsWritesAndCutsThroughOneHandle) {
  createFile("x.pb.go", std::string(100000, 'a'));
  Expected<File> f = openForRewrite("x.pb.go", true);
  ASSERT_TRUE(f) << f.error();
  Expected<Bytes> content = readAll(*f);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->view(), std::string(100000, 'a'));
  size_t done = 0;
  ASSERT_TRUE(writeAt(*f, 10, "bcd", done));
  EXPECT_EQ(done, 3u);
  ASSERT_TRUE(truncateFile(*f, 20));
  // Closed before the file is read back by name, because the open handle holds an exclusive lock
  // that may keep other readers out.
  ASSERT_TRUE(closeFile(*f));
  EXPECT_EQ(fileContent("x.pb.go"), "aaaaaaaaaabcdaaaaaaa");
}

// With a size hint of 0, readAll still allocates one byte, and its first read, returning 0, ends
// the loop with size 0.
TEST_F(RewriteTest, EmptyFile) {
  createFile("empty.pb.go", "");
  Expected<File> f = openForRewrite("empty.pb.go", true);
  ASSERT_TRUE(f) << f.error();
  Expected<Bytes> content = readAll(*f);
  ASSERT_TRUE(content) << content.error();
  EXPECT_EQ(content->size, 0u);
  EXPECT_TRUE(closeFile(*f));
}

TEST_F(RewriteTest, OpenFailures) {
  Expected<File> f = openForRewrite("no/such/dir/x.pb.go", true);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), kWindows ? "open no/such/dir/x.pb.go: " + testutil::reasonText(0, 3 /* ERROR_PATH_NOT_FOUND */)
                                : "open no/such/dir/x.pb.go: " + testutil::reasonText(ENOENT, 0));
  // A failed open must not have created the missing parent directories.
  EXPECT_FALSE(fs::exists("no"));
}

#ifdef _WIN32
const std::string kRelative = "exec: \"hz\": cannot run executable found relative to current directory";
const std::string kNotFound = "exec: \"hz\": executable file not found in %PATH%";

// A batch stand-in that records its fifth argument, as a batch file sees it.
void writeBatch(const std::string& path) {
  // %~5 drops the quotes around the argument. No space stands before the redirection, since echo
  // would write it to the file too.
  createFile(path, "@echo off\r\necho %~5>ran-batch\r\n");
}

TEST_F(RunProgramTest, WindowsSearch) {
  const std::string other = (dir_ / "other").string();
  fs::create_directories(other);
  fs::copy_file(hzIn(bin_), hzIn(other));
  const std::string hzDir = (dir_ / "dirbin").string();
  // Matches the program's name exactly, so a search that only asked whether the entry exists would
  // stop here.
  fs::create_directories(fs::path(hzIn(hzDir)));  // a directory named hz.exe

  struct Case {
    const char* what;
    std::string path;
    bool inCurrentDir;
    bool noCurrentDir;
    std::string want;  // "ok" where it runs
  } cases[] = {
      {"absolute entry", bin_, false, false, "ok"},
      {"quoted entry, empty entries skipped", ";;\"" + bin_ + "\";", false, false, "ok"},
      {"a directory never matches", hzDir + ";" + bin_, false, false, "ok"},
      {"nothing found", hzDir, false, false, kNotFound},
      {"no PATH at all", "", false, false, kNotFound},
      {"relative entry", "bin", false, false, kRelative},
      {"relative entry with dot", ".\\bin", false, false, kRelative},
      {"current directory first", bin_, true, false, kRelative},
      {"current directory, nothing on PATH", hzDir, true, false, kRelative},
      {"current directory is the PATH hit", dir_.string(), true, false, "ok"},
      {"current directory left out", bin_, true, true, "ok"},
      {"current directory left out, relative entry", ".", true, true, kRelative},
  };
  // With a copy in the current directory and bin_ on PATH, lookPath does find the absolute hit,
  // but sameFile tells the two copies apart and the run is refused. With dir_ itself on PATH both
  // are one file, and it runs. An entry of "." is refused even when the current directory is left
  // out of the search, because the hit is relative.
  for (const Case& c : cases) {
    // Clears the copy an earlier case may have left, which would also make copy_file fail.
    fs::remove("hz.exe");
    if (c.inCurrentDir) fs::copy_file(hzIn(bin_), "hz.exe");
    setEnv("PATH", c.path.empty() ? nullptr : c.path.c_str());
    setEnv("NoDefaultCurrentDirectoryInExePath", c.noCurrentDir ? "" : nullptr);
    EXPECT_EQ(run({"x"}), c.want) << c.what;
    // A refusal must come before anything starts, so a record exists exactly where "ok" is
    // expected. The call also removes the record before the next case.
    EXPECT_EQ(recorded().empty(), c.want != "ok") << c.what;
  }
}

TEST_F(RunProgramTest, WindowsExtensionsInOrder) {
  // hz.exe and hz.cmd now share one directory, so only the order in PATHEXT decides between them.
  // ".CMD;.EXE" picks the batch file, "EXE;CMD" the program, dots or not.
  writeBatch(bin_ + "\\hz.cmd");
  struct Case {
    const char* pathext;  // nullptr: unset
    bool wantBatch;
  } cases[] = {
      {nullptr, false},  // .com;.exe;.bat;.cmd
      {".CMD;.EXE", true},
      {"EXE;CMD", false},
      {";;.cmd", true},
      {"", false},
  };
  for (const Case& c : cases) {
    fs::remove("ran-batch");
    setEnv("PATHEXT", c.pathext);
    EXPECT_EQ(run({"update", "-I", "idl", "-idl", "idl/x.proto"}), "ok") << (c.pathext ? c.pathext : "unset");
    EXPECT_EQ(fs::exists("ran-batch"), c.wantBatch) << (c.pathext ? c.pathext : "unset");
    // Exactly one of the two may have run: the batch file leaves ran-batch, the executable leaves
    // argv.
    EXPECT_EQ(recorded().empty(), c.wantBatch);
  }
}

TEST_F(RunProgramTest, WindowsBatchArguments) {
  // Leaves hz.bat as the only hz that the search can find.
  fs::remove(hzIn(bin_));
  writeBatch(bin_ + "\\hz.bat");
  for (const char* ok : {"idl/x.proto", "idl\\sub\\x-y_z.proto"}) {
    fs::remove("ran-batch");
    EXPECT_EQ(run({"update", "-I", "idl", "-idl", ok}), "ok") << ok;
    EXPECT_EQ(fileContent("ran-batch"), std::string(ok) + "\r\n") << ok;
  }
  // Quotes, &, %, and ^ mean something to the command interpreter, and a space or comma would
  // split the argument. The empty argument and the non-ASCII name are refused as well.
  for (const char* bad : {"a\"&calc&\".proto", "a&echo pwned>pwned", "%PATH%", "a b", "", "a^b", "a,b", "idl/中文.proto"}) {
    fs::remove("ran-batch");
    std::string got = run({"update", "-I", "idl", "-idl", bad});
    // Arguments are counted from 1 after the program name: update is 1, so the path in the last
    // place is 5.
    EXPECT_NE(got.find("argument 5 cannot be passed safely to batch file"), std::string::npos) << bad << ": " << got;
    EXPECT_FALSE(fs::exists("ran-batch")) << bad;
  }
  // This file would appear if the text after & in the second bad argument had been run as a
  // command of its own.
  EXPECT_FALSE(fs::exists("pwned"));
}
#endif

}  // namespace
