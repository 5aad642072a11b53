// Plain versions of what the tool does fast, for tests and fuzzers to check
// it against.
#pragma once

#include <string>
#include <vector>

// Every ",omitempty" dropped, one byte at a time, in one pass.
inline std::string referenceRemoveOmitempty(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size();) {
    if (in.compare(i, 10, ",omitempty") == 0) {
      i += 10;
    } else {
      out += in[i++];
    }
  }
  return out;
}

// Go code of about `bytes` bytes with a ",omitempty" in every line, as the
// stand-in generator writes it and the tests expect it back.
inline std::string goCode(size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += "F" + std::to_string(i) + " int `json:\"f,omitempty\"`\n";
  return s;
}

// The arguments the stand-in generator recorded, each ended by a NUL.
inline std::vector<std::string> splitRecordedArgs(const std::string& all) {
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return args;
}
