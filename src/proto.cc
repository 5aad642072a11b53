#include "proto.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "utf16.h"

namespace {

bool isWordStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isWordChar(char c) { return isWordStart(c) || (c >= '0' && c <= '9'); }

// A reader of proto source: tokens as protoc's tokenizer tells them, with
// whitespace and comments between them passed over.
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // The next identifier, punctuation mark or string literal (quotes kept);
  // "" at the end.
  std::string_view next() {
    skipSpace();
    if (pos_ >= text_.size()) return {};
    const size_t start = pos_;
    const char c = text_[pos_];
    if (isWordChar(c)) {
      while (pos_ < text_.size() && (isWordChar(text_[pos_]) || text_[pos_] == '.')) ++pos_;
    } else if (c == '"' || c == '\'') {
      ++pos_;
      while (pos_ < text_.size() && text_[pos_] != c && text_[pos_] != '\n') pos_ += text_[pos_] == '\\' ? 2 : 1;
      pos_ = std::min(pos_ + 1, text_.size());
    } else {
      ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  // Peeks at the next token without taking it.
  std::string_view peek() {
    const size_t saved = pos_;
    std::string_view t = next();
    pos_ = saved;
    return t;
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        const size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else if (text_.substr(pos_, 2) == "/*") {
        const size_t end = text_.find("*/", pos_ + 2);
        pos_ = end == std::string_view::npos ? text_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool isString(std::string_view token) { return !token.empty() && (token[0] == '"' || token[0] == '\''); }

// An identifier, a number, or several joined by dots, as Tokens tells them.
bool isWord(std::string_view token) { return !token.empty() && isWordChar(token[0]); }

// `a.b.c`: identifiers joined by single dots, as a package name is.
bool isDottedName(std::string_view name) {
  for (size_t at = 0;; ++at) {
    const size_t dot = std::min(name.find('.', at), name.size());
    if (dot == at || !isWordStart(name[at])) return false;
    if (dot == name.size()) return true;
    at = dot;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that a string literal stands for, its escapes decoded as
// protoc decodes them: \n and the like, octal, \x hex, \u and \U.
std::string unquote(std::string_view token) {
  std::string out;
  const std::string_view body = token.substr(1, token.size() >= 2 && token.back() == token[0] ? token.size() - 2 : token.size() - 1);
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x':
      case 'X': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < body.size() && hexValue(body[i + 1]) >= 0) v = v * 16 + hexValue(body[++i]), ++n;
        out += n ? static_cast<char>(v) : e;
        break;
      }
      case 'u':
      case 'U': {
        const int digits = e == 'u' ? 4 : 8;
        uint32_t v = 0;
        int n = 0;
        while (n < digits && i + 1 < body.size() && hexValue(body[i + 1]) >= 0) v = v * 16 + static_cast<uint32_t>(hexValue(body[++i])), ++n;
        if (n == digits && v <= 0x10FFFF) appendUtf8(out, v);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0', n = 1;
          while (n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7') v = v * 8 + (body[++i] - '0'), ++n;
          out += static_cast<char>(v);
        } else {
          out += e;  // \\, \', \" and \? stand for themselves
        }
    }
  }
  return out;
}

}  // namespace

ProtoPackages protoPackages(std::string_view text) {
  Tokens tokens(text);
  ProtoPackages found;
  bool goPackageFound = false, packageFound = false;
  // File options and the package stand outside every block: an option of a
  // message or a service is not the file's.
  int depth = 0;
  for (std::string_view t = tokens.next(); !t.empty() && !(goPackageFound && packageFound); t = tokens.next()) {
    if (t == "{") ++depth;
    if (t == "}" && depth > 0) --depth;
    if (depth != 0) continue;
    if (t == "package" && !packageFound) {
      // Its name's identifiers and dots may stand apart (`a . b`), with
      // comments between, as protoc's tokenizer allows; but no two words
      // in a row.
      std::string name;
      auto follows = [&](std::string_view n) { return isWord(n) ? name.empty() || name.back() == '.' : n == "." && !name.empty(); };
      while (follows(tokens.peek())) name += tokens.next();
      if (tokens.peek() == ";" && isDottedName(name)) {
        found.package = name;
        packageFound = true;
      }
      continue;
    }
    if (goPackageFound || t != "option" || tokens.peek() != "go_package") continue;
    tokens.next();
    if (tokens.next() != "=" || !isString(tokens.peek())) continue;
    // Adjacent literals are one string, as in C.
    std::string value;
    while (isString(tokens.peek())) value += unquote(tokens.next());
    found.goPackage = value.substr(0, value.find(';'));
    goPackageFound = true;
  }
  return found;
}

ProtoPackages protoPackagesOf(const std::string& path) {
  // Paths are UTF-8; a std::filesystem::path made from UTF-8 opens the same
  // file on Windows, where a narrow path would be read in the ANSI code page.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  // Not a FIFO or a device: reading one could wait for ever, or take what
  // hz has not left.
  if (!std::filesystem::is_regular_file(p, ec)) return {};
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return in.bad() ? ProtoPackages() : protoPackages(text);
}
