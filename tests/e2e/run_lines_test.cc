// The run and its lines: what the tool prints at each stage and on each failure of hz, where its output
// goes, and what hz is given.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "reference.h"
#include "test_util.h"

namespace e2e {

using testutil::createFile;
using testutil::fileContent;

void E2ETest::expectGeneratorFailures(const std::vector<FailureCase>& cases) {
  createFile("biz/model/x.pb.go", "a,omitempty");
  for (const FailureCase& c : cases) {
    script("out partial output\nerr something broke\n" + c.script + "\n");
    Result r = run({"idl/x.proto"});
    EXPECT_EQ(r.out, kStart + "partial output\n" + kGenFailed + c.text + "\n");
    EXPECT_EQ(r.err, "something broke\n");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty");
  }
}

TEST_F(E2ETest, SuccessfulRun) {
  createFile("biz/model/old/old.pb.go", "Old int `json:\"old,omitempty\"`\n");
  testutil::setMtime("biz/model/old/old.pb.go", 1000);
  createFile("biz/model/api/api.pb.go", "Api int `json:\"api,omitempty\"`\n");
  script(recordArgs() +
         "out generating hello\n"
         "err a warning on stderr\n"
         "write biz/model/hello/hello.pb.go Name string `json:\"name,omitempty\" form:\"name,omitempty\"`\\r\\n\n"
         "write biz/model/api/api.pb.go Api int `json:\"api,omitempty\"`\\n\n");
  Result r = run({"idl/hello.proto"});
  const std::string file = target().below("hello/hello.pb.go");
  EXPECT_EQ(r.out, kStart + "generating hello\n" + kGenDone + kProcessing + file + "\n" + kDone + file + "\n");
  EXPECT_EQ(r.err, "a warning on stderr\n");
  EXPECT_EQ(r.exitCode, 0);
  // Both tags on the line are trimmed, and the CRLF ending stays as it was.
  EXPECT_EQ(fileContent("biz/model/hello/hello.pb.go"), "Name string `json:\"name\" form:\"name\"`\r\n");
  EXPECT_EQ(fileContent("biz/model/old/old.pb.go"), "Old int `json:\"old,omitempty\"`\n");
  EXPECT_EQ(fileContent("biz/model/api/api.pb.go"), "Api int `json:\"api,omitempty\"`\n");
  EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"update", "-I", "idl", "-idl", "idl/hello.proto"}));
}

TEST_F(E2ETest, PathsArePrintedAsTheyAre) {
  // Bytes that are not UTF-8 where names are bytes; Chinese everywhere.
  std::vector<std::string> names = {"中文/x.pb.go"};
  // The bytes ff and fe never occur in UTF-8, so any conversion on the way to the output would
  // change or reject this name. Windows names are UTF-16 and cannot hold it.
  if (!target().windows) names.push_back("\xff\xfe/x.pb.go");
  for (const std::string& name : names) {
    // Clears the previous name's file, so that the one hz writes is the only candidate.
    fs::remove_all("biz/model");
    script("write biz/model/" + name + " a,omitempty\n");
    Result r = run({"idl/x.proto"});
    EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + target().below(name) + "\n" + kDone + target().below(name) + "\n");
    EXPECT_EQ(fileContent("biz/model/" + name), "a");
  }
}

TEST_F(E2ETest, ProtoPathReachesTheGeneratorAsOneArgument) {
  struct Case {
    std::vector<std::string> args;
    // What hz must receive after -idl, byte for byte. An empty argument is still an argument and
    // does not bring up the usage text, -h is passed on as a path, and arguments after the first
    // are dropped.
    std::string want;
  } cases[] = {
      {{"idl/with space.proto"}, "idl/with space.proto"},
      {{""}, ""},
      {{"$(touch pwned); `touch pwned` | & > pwned < * ? ' \" \\ %PATH%"},
       "$(touch pwned); `touch pwned` | & > pwned < * ? ' \" \\ %PATH%"},
      {{"trailing\\"}, "trailing\\"},
      {{"-h"}, "-h"},
      {{"idl/中文.proto", "second", "third"}, "idl/中文.proto"},
  };
  createFile("biz/model/x.pb.go", "");
  script(recordArgs());
  for (const Case& c : cases) {
    Result r = run(c.args);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"update", "-I", "idl", "-idl", c.want}));
  }
  // The file would exist had a shell interpreted the argument with the touch commands and the
  // redirection in it.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(E2ETest, NoArgumentPrintsUsage) {
  createFile("biz/model/x.pb.go", "a,omitempty");
  script(recordArgs());
  Result r = run({});
  EXPECT_EQ(r.out, "用法: tagtrim.exe <proto文件路径>\n");
  // The usage text goes to stdout, with nothing on stderr, although the exit code is 1.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 1);
  // hz records its arguments when it runs, so a missing record shows that it was not started.
  EXPECT_FALSE(fs::exists(dir_ / "argv"));
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a,omitempty");
}

TEST_F(E2ETest, GeneratorFailures) {
  expectGeneratorFailures({{"exit 2", "exit status 2"}, {"exit 255", "exit status 255"}});
}

TEST_F(E2ETest, GeneratorEndedBySignal) {
  SKIP_ON_WINDOWS("signals exist on POSIX systems only");
  expectGeneratorFailures({{"kill 9", "signal: killed"}, {"kill 15", "signal: terminated"}});
}

TEST_F(E2ETest, GeneratorLargeExitCodes) {
  if (!target().windows) GTEST_SKIP() << "exit codes past 255 exist on Windows only";
  // Codes this large are expected in hexadecimal, where 255 is still printed in decimal: 70000 is
  // 65536 + 4464, which gives 0x11170.
  expectGeneratorFailures({{"exit 70000", "exit status 0x11170"}, {"exit 3221225477", "exit status 0xc0000005"}});
}

TEST_F(E2ETest, GeneratorGetsNullInput) {
  createFile("biz/model/x.pb.go", "");
  script("stdin " + target().hostPath(dir_ / "stdin") + "\n");
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent(dir_.string() + "/stdin"), "");
}

TEST_F(E2ETest, OutputThatCannotBeWrittenDoesNotStopTheRun) {
  // SIGPIPE is at its default, as a shell leaves it: the tool must guard
  // itself against a reader that went away.
  for (Stdout mode : {Stdout::Closed, Stdout::PipeClosedByReader, Stdout::DevFull}) {
    // Written anew for each mode, since the run before has already removed the omitempty.
    createFile("biz/model/x.pb.go", "a,omitempty");
    script("err still running\n");
    Result r = run({"idl/x.proto"}, Options{.stdoutMode = mode});
    // The exit code tells whether the work was done, not whether its lines could be printed.
    EXPECT_EQ(r.exitCode, 0) << static_cast<int>(mode);
    EXPECT_EQ(r.err, "still running\n");
    EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a");
  }
  // The same truth on failure.
  fs::remove("biz/model/x.pb.go");
  // With no model left to process the run fails, and with stdout closed the exit code is what
  // still tells the caller.
  Result r = run({"idl/x.proto"}, Options{.stdoutMode = Stdout::Closed});
  EXPECT_EQ(r.exitCode, 1);
}

// POSIX open returns the lowest free descriptor, so if 1 were free in hz, the model it opens and
// holds would get that number. The final content being just the trimmed text shows that the
// printed line did not end up in it.
TEST_F(E2ETest, ClosedStdoutIsNotHandedOnToTheGenerator) {
  SKIP_ON_WINDOWS("a closed standard handle is a POSIX descriptor matter");
  // A generator given no stdout would have its first opened file become it,
  // and what it prints next would land in that file.
  script("write biz/model/x.pb.go a,omitempty\nhold biz/model/x.pb.go\nout printed to stdout\n");
  Result r = run({"idl/x.proto"}, Options{.stdoutMode = Stdout::Closed});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a");
}

TEST_F(WithInterposer, LinesWaitForAFullPipe) {
  // The generator leaves the shared pipe non-blocking and full; the harness
  // starts reading only once the tool has met the full pipe.
  createFile("biz/model/x.pb.go", "a,omitempty");
  // The non-blocking flag belongs to the open file description, which hz and the tool share, so it
  // still applies to the tool's writes after hz has ended. A write to the full pipe then fails
  // with EAGAIN instead of waiting, and the line would be lost if the tool did not try again.
  script("fill\n");
  Options o{.extraEnv = faults({"TAGTRIM_FAULT_EAGAIN_NOTE=1"}), .readStdoutAfter = "EAGAIN"};
  Result r = run({"idl/x.proto"}, o);
  ASSERT_NE(r.err.find("EAGAIN"), std::string::npos) << "the tool never met a full pipe: " << r.err;
  ASSERT_TRUE(r.err.starts_with("filled ")) << r.err;
  // The number starts after the 7 characters of "filled ", and stoul stops at the newline behind
  // it. It is the count of bytes hz got into the pipe, which must all come out between the start
  // line and the tool's next one.
  const size_t filled = std::stoul(r.err.substr(7));
  EXPECT_TRUE(r.err.ends_with("\nEAGAIN\n")) << r.err;
  EXPECT_EQ(r.out, kStart + std::string(filled, 'x') + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone +
                       "biz/model/x.pb.go\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), "a");
}

TEST_F(E2ETest, LinesShowOnATerminal) {
  // Under Wine a terminal is a Windows console: this is the console path.
  script("write biz/model/x.pb.go a,omitempty\n");
  Result r = run({"idl/x.proto"}, Options{.stdoutMode = Stdout::Terminal});
  EXPECT_EQ(r.exitCode, 0);
  // A terminal may add bytes of its own, such as a carriage return before each newline, so the
  // text is compared as it shows on the screen.
  EXPECT_EQ(shownOnScreen(r.out), kStart + kGenDone + kProcessing + target().below("x.pb.go") + "\n" + kDone +
                       target().below("x.pb.go") + "\n");
}

TEST_F(OnPosix, GeneratorWritesMegabytes) {
  createFile("biz/model/x.pb.go", "");
  // Four million bytes on each stream are far more than a pipe holds, so hz blocks again and again
  // until they are read. The tool's next line must still come after the last of them.
  script("bulk 4000000\n");
  Result r = run({"idl/x.proto"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kStart + std::string(4000000, 'x') + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone +
                       "biz/model/x.pb.go\n");
  EXPECT_EQ(r.err, std::string(4000000, 'x'));
}

}  // namespace e2e
