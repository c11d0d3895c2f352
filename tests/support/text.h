// Small helpers on the text the programs print and the names they take,
// shared by the end-to-end tests.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace m2lk::testing {

inline bool endsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

inline bool startsWith(const std::string& s, const std::string& start) {
  return s.compare(0, start.size(), start) == 0;
}

// The whole lines of `text`, without their line ends (a CR before the LF
// too, as a Windows console writes them).
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The native form of a relative name with '/' between its parts, as the
// programs print the paths they build (UTF-8 kept as it is).
inline std::string native(std::string name) {
#ifdef _WIN32
  std::replace(name.begin(), name.end(), '/', '\\');
#endif
  return name;
}

} // namespace m2lk::testing
