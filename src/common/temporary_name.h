// The name of the temporary file an output is written to before it is
// renamed into place: the output's name, ".tmp" and 8 lowercase hexadecimal
// digits. The file layer makes such names; m2lk-batch's walk knows a file
// left behind by a killed run by the same rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace m2lk {

constexpr std::string_view kTemporaryMark = ".tmp";
constexpr std::size_t kTemporaryDigits = 8;

// The output's name with the suffix of `token`.
inline std::string withTemporarySuffix(const std::string& output, std::uint32_t token) {
  std::string name = output;
  name += kTemporaryMark;
  for (std::size_t i = kTemporaryDigits; i-- > 0;)
    name += "0123456789abcdef"[(token >> (4 * i)) & 0xF];
  return name;
}

// Whether `name` ends in a temporary file's suffix after a name of its own;
// `stem` is then the length of that name, the output's.
inline bool hasTemporarySuffix(std::string_view name, std::size_t& stem) {
  constexpr std::size_t kSuffix = kTemporaryMark.size() + kTemporaryDigits;
  if (name.size() <= kSuffix) return false;
  stem = name.size() - kSuffix;
  if (name.substr(stem, kTemporaryMark.size()) != kTemporaryMark) return false;
  for (char c : name.substr(stem + kTemporaryMark.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace m2lk
