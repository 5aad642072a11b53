// A stand-in for the hz generator in end-to-end tests. It follows the script
// named by FAKE_HZ_SCRIPT, one command a line:
//   argv FILE          record the arguments after the program name, each ended by NUL
//   stdin FILE         record everything read from standard input
//   signals FILE       record which signals are ignored and which blocked
//   hold PATH          open PATH for appending and keep it open until the end
//   fill               make stdout non-blocking and write to it until it is
//                      full, then say "filled" on stderr
//   out TEXT / err TEXT  print TEXT and a line feed to stdout / stderr
//   bulk N             print N bytes to each of stdout and stderr
//   write PATH TEXT    create PATH (and its directories) holding TEXT
//   copy FROM PATH     create PATH (and its directories) holding what FROM holds
//   mtime PATH SEC     set PATH's modification time
//   rename FROM TO     rename FROM to TO, over what TO was
//   kill SIGNAL        end by that signal number
//   exit CODE          end with that exit code (the default is 0); on Windows any 32-bit code
//   generate BYTES     write goCode(BYTES) to biz/model/NAME/NAME.pb.go, NAME being the
//                      proto's (the last argument's) file name less its extension, as a
//                      buffered writer does: in 4 KiB pieces, a millisecond apart
//   sleep MS           wait MS milliseconds
//   enter DIR          make the directory DIR; if it is there already (another hz is between
//                      its enter and leave), append "overlap" and a line feed to DIR.overlap
//   leave DIR          remove the directory DIR
//   await PATH         wait until PATH exists
//   lock PATH          (Windows) lock all of PATH with LockFileEx, and hold it until the end
//   open-exclusive PATH  (Windows) open PATH sharing it with nobody, until the end
//   trap FILE          (POSIX) from now on append the number of every SIGINT, SIGTERM,
//                      SIGHUP and SIGQUIT that arrives to FILE, a line each, and go on
//   await-signal [N]   (POSIX) wait until N (1) trapped signals have arrived
//   tty-read FILE      (POSIX) read a line from the terminal, /dev/tty, into FILE, as a
//                      credential prompt does
//   child PIDFILE PATH (POSIX) start a child process of its own, which writes its id to
//                      PIDFILE, waits until PATH exists and then writes biz/model/child.pb.go
//   pid FILE           write this process's id to FILE, which is whole once it exists
//   ctrl-c             (Windows) ignore Ctrl-C, then send it to every process of the console
// TEXT takes \n, \r, \t and \\ escapes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <signal.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reference.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Paths are UTF-8 (std::string paths would be ANSI on Windows).
fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

void put(const std::string& path, const std::string& content) {
  fs::path p = u8(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The model of the proto `proto`, written in pieces over some milliseconds
// as a generator that takes its time does.
void generate(const std::string& proto, size_t bytes) {
  std::string name = u8(proto).stem().string();
  fs::path p = u8("biz/model/" + name + "/" + name + ".pb.go");
  fs::create_directories(p.parent_path());
  const std::string text = goCode(bytes);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (size_t at = 0; at < text.size(); at += 4096) {
    out.write(text.data() + at, static_cast<std::streamsize>(std::min<size_t>(4096, text.size() - at)));
    out.flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

#ifndef _WIN32
int trapFd = -1;
volatile sig_atomic_t trapped = 0;  // how many

void onTrapped(int sig) {
  char line[4] = {static_cast<char>('0' + sig / 10), static_cast<char>('0' + sig % 10), '\n'};
  (void)!::write(trapFd, sig < 10 ? line + 1 : line, sig < 10 ? 2 : 3);
  trapped = trapped + 1;
}

void trap(const std::string& file) {
  trapFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  struct sigaction sa = {};
  sa.sa_handler = onTrapped;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

void awaitSignals(int count) {
  sigset_t mask, none;
  sigemptyset(&mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&mask, sig);
  sigemptyset(&none);
  // Blocked between the test and the wait, so that none slips in between.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  while (trapped < count) sigsuspend(&none);
  sigprocmask(SIG_UNBLOCK, &mask, nullptr);
}

void ttyRead(const std::string& file) {
  std::ifstream tty("/dev/tty");
  std::string line;
  if (!tty || !std::getline(tty, line)) line = "[no terminal]";
  put(file, line);
}

// A program that hz starts (a compiler, a plugin), in hz's process group.
void startChild(const std::string& pidFile, const std::string& release) {
  std::fflush(nullptr);
  if (fork() != 0) return;
  put(pidFile + ".part", std::to_string(getpid()));
  fs::rename(pidFile + ".part", pidFile);
  while (!fs::exists(release)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  put("biz/model/child.pb.go", "child,omitempty");
  _exit(0);
}

// "ignored: SIGHUP SIGPIPE; blocked: SIGUSR1", over the signals a tool or a
// shell is likely to change.
std::string signalsText() {
  const std::pair<int, const char*> names[] = {{SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"},
                                               {SIGUSR1, "SIGUSR1"}, {SIGPIPE, "SIGPIPE"}, {SIGTERM, "SIGTERM"},
                                               {SIGCHLD, "SIGCHLD"}, {SIGXFSZ, "SIGXFSZ"}};
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string ignored, blocked;
  for (auto [sig, name] : names) {
    struct sigaction sa;
    sigaction(sig, nullptr, &sa);
    if (sa.sa_handler == SIG_IGN) ignored += std::string(" ") + name;
    if (sigismember(&mask, sig)) blocked += std::string(" ") + name;
  }
  return "ignored:" + ignored + "; blocked:" + blocked;
}

// Fills the pipe on stdout without blocking, as a generator that left it
// non-blocking would.
void fillStdout() {
  fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  std::string chunk(4096, 'x');
  size_t total = 0;
  for (;;) {
    ssize_t n = ::write(1, chunk.data(), chunk.size());
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  std::string note = "filled " + std::to_string(total) + "\n";
  (void)!::write(2, note.data(), note.size());
}
#endif

}  // namespace

int run(int argc, char** argv) {
  const char* script = std::getenv("FAKE_HZ_SCRIPT");
  if (!script) {
    std::cerr << "fake_hz: FAKE_HZ_SCRIPT is not set\n";
    return 99;
  }
  // Read whole and closed before anything runs: the script's descriptor must
  // not be the one a command expects to get.
  std::istringstream in([&] {
    std::ifstream file(u8(script));
    return std::string(std::istreambuf_iterator<char>(file), {});
  }());
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string cmd, arg;
    words >> cmd >> arg;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (cmd == "argv") {
      std::string all;
      for (int i = 1; i < argc; ++i) all += std::string(argv[i]) + '\0';
      put(arg, all);
    } else if (cmd == "stdin") {
      put(arg, std::string(std::istreambuf_iterator<char>(std::cin), {}));
#ifndef _WIN32
    } else if (cmd == "signals") {
      put(arg, signalsText());
    } else if (cmd == "fill") {
      fillStdout();
    } else if (cmd == "trap") {
      trap(arg);
    } else if (cmd == "await-signal") {
      awaitSignals(arg.empty() ? 1 : std::stoi(arg));
    } else if (cmd == "tty-read") {
      ttyRead(arg);
    } else if (cmd == "child") {
      startChild(arg, rest);
#else
    } else if (cmd == "lock") {
      // Left open and locked on purpose, as another program holding the file.
      HANDLE h = CreateFileW(u8(arg).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
      OVERLAPPED whole = {};
      if (h == INVALID_HANDLE_VALUE || !LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) return 98;
    } else if (cmd == "open-exclusive") {
      // Left open on purpose, as another program that holds the file.
      HANDLE h = CreateFileW(u8(arg).wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) return 96;
    } else if (cmd == "ctrl-c") {
      if (!SetConsoleCtrlHandler(nullptr, TRUE) || !GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) return 97;
#endif
    } else if (cmd == "generate") {
      generate(argc > 1 ? argv[argc - 1] : "", std::stoul(arg));
    } else if (cmd == "enter") {
      if (!fs::create_directory(u8(arg))) {
        std::ofstream(u8(arg + ".overlap"), std::ios::app) << "overlap\n";
      }
    } else if (cmd == "leave") {
      fs::remove(u8(arg));
    } else if (cmd == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
    } else if (cmd == "await") {
      while (!fs::exists(u8(arg))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (cmd == "pid") {
      // Whole once it is there: tests wait for it to appear, then read it.
#ifdef _WIN32
      put(arg + ".part", std::to_string(GetCurrentProcessId()));
#else
      put(arg + ".part", std::to_string(getpid()));
#endif
      fs::rename(u8(arg + ".part"), u8(arg));
    } else if (cmd == "hold") {
      (void)!std::fopen(u8(arg).string().c_str(), "ab");  // left open on purpose
    } else if (cmd == "out" || cmd == "err") {
      std::string text = unescape(line.substr(cmd.size() + 1)) + "\n";
      std::fwrite(text.data(), 1, text.size(), cmd == "out" ? stdout : stderr);
      std::fflush(nullptr);
    } else if (cmd == "bulk") {
      std::string chunk(1 << 16, 'x');
      for (long left = std::stol(arg); left > 0; left -= static_cast<long>(chunk.size())) {
        size_t n = std::min<size_t>(chunk.size(), static_cast<size_t>(left));
        std::fwrite(chunk.data(), 1, n, stdout);
        std::fwrite(chunk.data(), 1, n, stderr);
      }
      std::fflush(nullptr);
    } else if (cmd == "write") {
      put(arg, unescape(rest));
    } else if (cmd == "copy") {
      std::ifstream from(u8(arg), std::ios::binary);
      put(rest, std::string(std::istreambuf_iterator<char>(from), {}));
    } else if (cmd == "mtime") {
      using namespace std::chrono;
      fs::last_write_time(u8(arg), file_clock::from_sys(sys_seconds(seconds(std::stoll(rest)))));
    } else if (cmd == "rename") {
      fs::rename(u8(arg), u8(rest));
    } else if (cmd == "kill") {
      std::fflush(nullptr);
      raise(std::stoi(arg));
    } else if (cmd == "exit") {
      std::fflush(nullptr);
      return static_cast<int>(std::stoul(arg));
    }
  }
  return 0;
}

#ifdef _WIN32
// The wide entry point: the narrow argv would be in the ANSI code page.
int wmain(int argc, wchar_t** wargv) {
  // Bytes out exactly as the script says, no CR added.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> store;
  for (int i = 0; i < argc; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wargv[i], -1, s.data(), n, nullptr, nullptr);
    store.push_back(s);
  }
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  return run(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run(argc, argv); }
#endif
