/*
 * Turns text into a single printable line, going byte by byte through ASCII and sequence by
 * sequence through the rest. Valid characters beyond the C1 range are copied unchanged.
 */
#include "log_text.hpp"

#include <cstdio>

#include "utf8.hpp"

namespace marlune {

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buf[8];
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\\':
          out += "\\\\";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Utf8Step step = decodeUtf8At(text, i);
    // Only this one byte is escaped and decoding resumes at the next, so valid text after a broken
    // sequence survives.
    if (step.length == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
    } else if (step.codePoint >= 0x80 && step.codePoint <= 0x9f) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(step.codePoint));
      out += buf;
      i += step.length;
    } else {
      out.append(text.substr(i, step.length));
      i += step.length;
    }
  }
  return out;
}

}  // namespace marlune
