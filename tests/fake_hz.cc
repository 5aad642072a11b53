// A stand-in for the hz generator in end-to-end tests. It follows the script
// named by FAKE_HZ_SCRIPT, one command a line:
//   argv FILE          record the arguments after the program name, each ended by NUL
//   stdin FILE         record everything read from standard input
//   signals FILE       record the SIGPIPE handling and the blocked signals
//   out TEXT / err TEXT  print TEXT and a line feed to stdout / stderr
//   bulk N             print N bytes to each of stdout and stderr
//   write PATH TEXT    create PATH (and its directories) holding TEXT
//   mtime PATH SEC     set PATH's modification time
//   kill SIGNAL        end by that signal number
//   exit CODE          end with that exit code (the default is 0); on Windows any 32-bit code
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
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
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

std::string signalsText() {
#ifdef _WIN32
  return "n/a";
#else
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool anyBlocked = false;
  for (int s = 1; s < 32; ++s) anyBlocked = anyBlocked || sigismember(&mask, s);
  return std::string("SIGPIPE ") + (sa.sa_handler == SIG_DFL ? "default" : "changed") +
         (anyBlocked ? ", some blocked" : ", none blocked");
#endif
}

}  // namespace

int run(int argc, char** argv) {
  const char* script = std::getenv("FAKE_HZ_SCRIPT");
  if (!script) {
    std::cerr << "fake_hz: FAKE_HZ_SCRIPT is not set\n";
    return 99;
  }
  std::ifstream in(u8(script));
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
    } else if (cmd == "signals") {
      put(arg, signalsText());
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
    } else if (cmd == "mtime") {
      using namespace std::chrono;
      fs::last_write_time(u8(arg), file_clock::from_sys(sys_seconds(seconds(std::stoll(rest)))));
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
