// Which files of a model's folder belong to it, by name: its companion skins
// and its animation files. The game's archives and Windows take names
// without regard to case, so a companion is found by its exact name, or,
// where no file has that name, by one that differs from it only in the case
// of ASCII letters (TIGER00.SKIN for Tiger.M2).
#pragma once

#include <cstddef>
#include <string_view>

namespace m2lk {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Whether `name` ends in `end`, the case of ASCII letters aside; a name
// that is all of `end` does not count, having no name before it.
inline bool endsWithIgnoringAsciiCase(std::string_view name, std::string_view end) {
  return name.size() > end.size() &&
         equalsIgnoringAsciiCase(name.substr(name.size() - end.size()), end);
}

// Whether `name` is an animation file of the model named `model` (a name,
// not a path): the model's name less its last three characters, four
// digits, '-', two digits and ".anim" (wolf0060-00.anim for wolf.m2), the
// letters in any case.
inline bool isAnimationOf(std::string_view model, std::string_view name) {
  if (model.size() < 3) return false;
  std::string_view base = model.substr(0, model.size() - 3);
  constexpr std::string_view kTail = "0000-00.anim";
  if (name.size() != base.size() + kTail.size()) return false;
  if (!equalsIgnoringAsciiCase(name.substr(0, base.size()), base)) return false;
  std::string_view tail = name.substr(base.size());
  for (std::size_t i = 0; i < kTail.size(); ++i) {
    char c = tail[i];
    if (kTail[i] == '0' ? !(c >= '0' && c <= '9') : asciiLower(c) != kTail[i]) return false;
  }
  return true;
}

} // namespace m2lk
