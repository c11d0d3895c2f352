// The project's own files (its README, docs, man pages, header), for the tests
// that check what they say. M2LK_SOURCE_DIR is the source tree's path.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace m2lk::testing {

// A file of the source tree, whole; empty when it cannot be read.
inline std::string sourceFile(const std::string& name) {
  std::string path = M2LK_SOURCE_DIR "/" + name;
#ifdef _WIN32
  // A cross build names the source tree by its Unix path; wine maps / to Z:.
  if (path[0] == '/') path = "Z:" + path;
#endif
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

} // namespace m2lk::testing
