// message_view.cpp - see message_view.h.
#include "message_view.h"

#include <cstdio>

namespace parentsim {

// Going through unsigned char keeps bytes above 0x7f positive, so 0xe9 prints as \xe9 and is not
// sign-extended. The backslash is doubled so that a real newline and the two characters "\n" stay
// distinct.
std::string Escape(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The limit counts raw bytes before escaping: 100 bytes with a limit of 80 show 80 and report 20
// more, though the escaped text may be longer than 80.
std::string Preview(const std::string& bytes, size_t limit) {
  if (bytes.size() <= limit) return Escape(bytes);
  return Escape(bytes.substr(0, limit)) + "... (" + std::to_string(bytes.size() - limit) +
         " more bytes; --full shows all)";
}

std::string HexDump(const std::string& bytes) {
  std::string out;
  char buf[32];
  for (size_t line = 0; line < bytes.size(); line += 16) {
    std::snprintf(buf, sizeof buf, "%08zx  ", line);
    out += buf;
    std::string ascii;
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[line + i]);
        std::snprintf(buf, sizeof buf, "%02x ", c);
        out += buf;
        ascii += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '.';
      } else {
        // Pads a short last line, so that its text column lines up with the lines above.
        out += "   ";
      }
      if (i == 7) out += ' ';
    }
    out += " |" + ascii + "|\n";
  }
  return out;
}

}  // namespace parentsim
