// Text for one line of a message: a path may hold a newline or another
// control character, which would break the line in two or move the cursor.
#pragma once

#include <string>
#include <string_view>

namespace m2lk {

// `text` with each control character written as an escape: \n, \r, \t, and
// \xHH for the others (0x00 to 0x1F, 0x7F). Every other byte is kept, so
// UTF-8 names read as they are.
inline std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7F) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 0xF];
    }
  }
  return out;
}

// A count as a person reads it, its thousands apart: 1,204.
inline std::string withThousands(unsigned long long n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

} // namespace m2lk
