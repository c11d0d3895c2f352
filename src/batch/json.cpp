/*
 * Turns arbitrary bytes into one JSON string literal. appendJsonString steps through the text by
 * the length validSequence reports: longer sequences are copied whole, ASCII is copied or escaped,
 * and a length of 0 escapes a single byte, so each step moves forward.
 */
#include "batch/json.h"

#include <cstdint>
#include <cstdio>

namespace m2lk::batch {

namespace {
// The length of the valid UTF-8 sequence at `s`, or 0 when its first byte
// starts none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t validSequence(std::string_view s) {
  // The view must not be empty, as b(0) is read unchecked; cont tests the length first, so a
  // sequence cut off at the end yields 0.
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  std::uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0; // a surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0; // above U+10FFFF
    return 4;
  }
  return 0;
}

void appendEscape(std::string& out, unsigned code) {
  char text[8];
  std::snprintf(text, sizeof text, "\\u%04x", code);
  out += text;
}
} // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = validSequence(text.substr(i));
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      appendEscape(out, 0xDC00 + c);
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      appendEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
    i += n;
  }
  out += '"';
}

} // namespace m2lk::batch
