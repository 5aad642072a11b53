// The failure texts' common form, over each system's reasons.
#include "errors.h"

// The texts are part of what the tool prints (the README's "What it prints"
// shows them): keep the form and its words as they are.
std::string sysError(std::string_view op, const std::string& path, std::string_view reason) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

std::string outOfMemoryText() { return errorReason(kOutOfMemory); }
