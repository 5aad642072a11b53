// The rewrite and its faults: a file that cannot be opened, read, written, cut or closed is left as it
// was, and an end requested meanwhile waits until the file is whole.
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

TEST_F(E2ETest, WritePastTheFileSizeLimitIsUndone) {
  // The text is about 3 MiB against a limit of 16384 bytes, so writing gets through the first 16
  // KiB and fails at the next write. By then the start of the file is already new text, and the
  // tool has to put it back. Those bytes lie below the limit, so the restoring write can succeed.
  const std::string old = goCode(3u << 20);
  createFile("biz/model/x.pb.go", old);
  script("");
  // SIGXFSZ at its default, as a shell leaves it; Wine's loader is no
  // program of ours and gets it ignored.
  Options o{.fileSizeLimit = 16384};
  if (target().windows) o.ignored = {SIGXFSZ};
  Result r = run({"idl/x.proto"}, o);
  const std::string file = target().below("x.pb.go");
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + file + "\n" + kRewriteFailed + "write " + file + ": " +
                       target().fileTooLarge + "\n");
  EXPECT_EQ(r.exitCode, 1);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, megabytes of them, on a
  // mismatch.
  EXPECT_TRUE(fileContent("biz/model/x.pb.go") == old);
}

TEST_F(E2ETest, ReadOnlyGeneratedFile) {
  SKIP_ON_WINDOWS("Wine, run by root, writes read-only files all the same");
  createFile("biz/model/ro.pb.go", "a,omitempty");
  fs::permissions("biz/model/ro.pb.go", fs::perms(0444));
  script("out nothing to generate\n");
  // Permission bits do not hold root back, so the run drops its privileges; otherwise the open
  // would succeed wherever the tests run as root.
  Result r = run({"idl/x.proto"}, Options{.unprivileged = true});
  // hz wrote no file in this run, yet the tool still goes on to the model it finds. The failure is
  // at the open, before any byte of the file can change.
  EXPECT_EQ(r.out, kStart + "nothing to generate\n" + kGenDone + kProcessing + target().below("ro.pb.go") + "\n" +
                       kRewriteFailed + "open biz/model/ro.pb.go: " + target().accessDenied + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(fileContent("biz/model/ro.pb.go"), "a,omitempty");
}

// The search has found the file and its name is printed before the open fails, so the processing
// line stands ahead of the failure. An open that may create files would succeed here and leave an
// empty model behind.
TEST_F(WithInterposer, FileVanishesBeforeTheRewrite) {
  createFile("biz/model/x.pb.go", "x,omitempty");
  Result r = run({"idl/x.proto"}, Options{.extraEnv = vanishing("OPEN", "biz/model/x.pb.go")});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "open biz/model/x.pb.go: " +
                       target().noSuchFile + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(fs::exists("biz/model/x.pb.go"));  // not made again
}

TEST_F(WithInterposer, ShortReadsAndWrites) {
  // As on FUSE and network file systems: a few bytes a call.
  const std::string old = goCode(100000);
  createFile("biz/model/x.pb.go", old);
  // With 7 bytes a call, 100000 bytes take at least 14286 calls each way. Code that takes one read
  // or write for the whole text would cut the file short.
  Result r = run({"idl/x.proto"}, Options{.extraEnv = faults({"TAGTRIM_FAULT_FILE=biz/model/x.pb.go", "TAGTRIM_FAULT_SHORT=7"})});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kDone + "biz/model/x.pb.go\n");
  EXPECT_EQ(fileContent("biz/model/x.pb.go"), referenceRemoveOmitempty(old));
}

// The new text is written over the old in place, and since it is shorter, a final truncate removes
// what is left of the old tail. The two cases fail on either side of that: 1500000 bytes is about
// half of the 3145728, while a failed cut comes after all the new text is written. The file then
// still has its old length, so writing the old bytes back restores it.
TEST_F(WithInterposer, FailedRewriteLeavesTheFileAsItWas) {
  // 3 MiB: several writes of the new text.
  const std::string old = goCode(3 << 20);
  const std::string fault = "TAGTRIM_FAULT_FILE=biz/model/x.pb.go";
  const std::string line = kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed;
  struct Case {
    const char* what;
    Options options;
    std::string failure;
  } cases[] = {
      {"the disk fills part way", Options{.extraEnv = faults({fault, "TAGTRIM_FAULT_WRITE_LIMIT=1500000"})},
       "write biz/model/x.pb.go: " + std::string(strerror(ENOSPC))},
      {"the final cut fails", Options{.extraEnv = faults({fault, "TAGTRIM_FAULT_TRUNCATE=1"})},
       "truncate biz/model/x.pb.go: " + std::string(strerror(EIO))},
  };
  for (Case& c : cases) {
    createFile("biz/model/x.pb.go", old);
    Result r = run({"idl/x.proto"}, c.options);
    EXPECT_EQ(r.out, line + c.failure + "\n") << c.what;
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_TRUE(fileContent("biz/model/x.pb.go") == old) << c.what;
  }
}

TEST_F(WithInterposer, FailedRestoreIsReportedToo) {
  // The second write fails, and so does every one after it: the restoring
  // write as well.
  createFile("biz/model/x.pb.go", goCode(3 << 20));
  // One write call is let through, so part of the new text is in the file when the restore fails.
  // The content is therefore not compared; the message must carry both errors, the first failure
  // and then the restore's, joined by a semicolon.
  Result r = run({"idl/x.proto"},
                 Options{.extraEnv = faults({"TAGTRIM_FAULT_FILE=biz/model/x.pb.go", "TAGTRIM_FAULT_WRITE_CALLS=1"})});
  const std::string eio = strerror(EIO);
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "write biz/model/x.pb.go: " +
                       eio + "; write biz/model/x.pb.go: " + eio + "\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(WithInterposer, TerminationWaitsUntilTheFileIsWhole) {
  const std::string old = goCode(3 << 20);
  // By default each of these ends the process, so one left unhandled would stop the tool in the
  // middle of the file.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU}) {
    createFile("biz/model/x.pb.go", old);
    // Raised from inside the first write of the new text.
    Result r = run({"idl/x.proto"}, Options{.extraEnv = faults({"TAGTRIM_FAULT_FILE=biz/model/x.pb.go",
                                                                 "TAGTRIM_FAULT_RAISE=" + std::to_string(sig)})});
    // The tool must end by the signal itself, not by an ordinary exit code, so that its parent
    // sees what ended it. The done line is left out even though the rewrite was completed.
    EXPECT_EQ(r.signal, sig) << strsignal(sig);
    EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n") << strsignal(sig);
    // Whole means the new text here: the rewrite is carried to its end, not undone.
    EXPECT_TRUE(fileContent("biz/model/x.pb.go") == referenceRemoveOmitempty(old)) << strsignal(sig);
  }
}

TEST_F(WithInterposer, FailedCloseIsReported) {
  createFile("biz/model/x.pb.go", "a,omitempty");
  // Some file systems, NFS among them, report a delayed write error only at close. An error there
  // counts as a failed rewrite, with exit code 1 and no done line, although the writes before it
  // succeeded.
  Result r = run({"idl/x.proto"}, Options{.extraEnv = faults({"TAGTRIM_FAULT_FILE=biz/model/x.pb.go", "TAGTRIM_FAULT_CLOSE=1"})});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "close biz/model/x.pb.go: " +
                       strerror(EIO) + "\n");
  EXPECT_EQ(r.exitCode, 1);
}

TEST_F(WithInterposer, OnlyRegularFilesAreRewritten) {
  fs::create_directories(dir_ / "dir");
  // Opening a FIFO for reading alone blocks until a writer comes, unless the open is non-blocking.
  // None comes here, so a plain open would hang the run.
  ASSERT_EQ(mkfifo("biz/model/fifo.pb.go", 0644), 0);
  {
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "biz/model/sock.pb.go");
    // bind makes the socket's name in the file system, and closing the descriptor leaves it there.
    // The result is kept until after close because a failed ASSERT returns from the test at once.
    int bound = bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    close(sock);
    ASSERT_EQ(bound, 0);
  }
  fs::create_symlink("/dev/zero", "biz/model/zero.pb.go");
  fs::create_symlink("/dev/null", "biz/model/null.pb.go");
  fs::create_symlink(dir_ / "dir", "biz/model/dir.pb.go");
  // A regular file when the search meets it, a link out of the project by
  // the time it is opened.
  createFile("biz/model/swapped.pb.go", "swapped,omitempty");
  createFile((dir_ / "outside").string(), "outside,omitempty");
  // ELOOP is what open gives for a link when told not to follow one. The links made above were
  // links already at the search and are reported by what they lead to: a device is not a regular
  // file, a directory gives EISDIR.
  const std::vector<std::string> swap =
      faults({"TAGTRIM_LINK_ON_OPEN=biz/model/swapped.pb.go", "TAGTRIM_LINK_TARGET=" + (dir_ / "outside").string()});
  struct Case {
    const char* name;
    std::string reason;
    std::vector<std::string> env = {};
  } cases[] = {
      {"fifo.pb.go", "not a regular file"},
      {"sock.pb.go", "not a regular file"},
      {"zero.pb.go", "not a regular file"},
      {"null.pb.go", "not a regular file"},
      {"dir.pb.go", strerror(EISDIR)},
      {"swapped.pb.go", strerror(ELOOP), swap},
  };
  // Files just made carry the current time, far later than the times set below, and would win the
  // search. Setting them all back to 500 lets the loop choose.
  for (const Case& c : cases) testutil::setMtime(std::string("biz/model/") + c.name, 500, 0, true);
  // The times run from 1001 for the FIFO to 1006 for the swapped file, so a case already tried is
  // older than the next one.
  int64_t t = 1000;
  for (const Case& c : cases) {
    // The newest each time.
    testutil::setMtime(std::string("biz/model/") + c.name, ++t, 0, true);
    Result r = run({"idl/x.proto"}, Options{.extraEnv = c.env});
    const std::string path = std::string("biz/model/") + c.name;
    EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + path + "\n" + kRewriteFailed + "open " + path + ": " + c.reason + "\n")
        << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name;
  }
  // Nothing may have been written through a link, neither into the directory nor into the file
  // outside the project.
  EXPECT_TRUE(fs::is_empty(dir_ / "dir"));
  EXPECT_EQ(fileContent((dir_ / "outside").string()), "outside,omitempty");
}

TEST_F(OnPosix, FileLargerThanTheMemoryAllowed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#endif
  // Sparse: a gigabyte that takes no room on the disk.
  createFile("biz/model/x.pb.go", "");
  fs::resize_file("biz/model/x.pb.go", 1 << 30);
  // The limit of 512 MiB is half the file's size, so memory for the whole text cannot be had. That
  // must come out as an ordinary read failure with exit code 1, not as a crash.
  Result r = run({"idl/x.proto"}, Options{.addressSpaceLimit = 512 << 20});
  EXPECT_EQ(r.out, kStart + kGenDone + kProcessing + "biz/model/x.pb.go\n" + kRewriteFailed + "read biz/model/x.pb.go: " +
                       strerror(ENOMEM) + "\n");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(fs::file_size("biz/model/x.pb.go"), 1u << 30);
}

}  // namespace e2e
