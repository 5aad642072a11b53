// POSIX console: the process's start (standard handles, signal settings)
// and standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "console.h"
#include "termination-posix.h"

std::vector<std::string> initProcess(int argc, char** argv) {
  // A closed standard handle would be handed to the next file opened, here
  // or in the generator, and lines would land in the user's file; point it
  // at the null device.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int nul = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (nul >= 0 && nul != fd) {
        dup2(nul, fd);
        close(nul);
      }
    }
  }
  noteStartSignals();
  // A reader that went away, or a write past the file-size limit, must not
  // kill the run: the write fails and the failure gets its line. A parent
  // that ignored SIGCHLD would leave us no child to wait for.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGCHLD, SIG_DFL);
  return std::vector<std::string>(argv, argv + argc);
}

void writeStdout(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The generator may leave a shared pipe non-blocking: wait for room.
      struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
    } else if (errno != EINTR) {
      return;
    }
  }
}
