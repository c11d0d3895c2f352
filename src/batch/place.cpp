#include "batch/place.h"

#include "batch/into.h"
#include "batch/walk.h"

#include <string_view>
#include <vector>

namespace m2lk::batch {

std::string keptPart(const std::string& path) {
  std::vector<std::string_view> names;
  std::string_view p(path);
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t end = at;
    while (end < p.size() && !isSeparator(p[end])) ++end;
    names.push_back(p.substr(at, end - at));
    at = end + 1;
  }
  // The marker is a "." between two names: "a/./b", not a leading "./".
  std::size_t start = 0;
  for (std::size_t i = 1; i + 1 < names.size(); ++i) {
    if (names[i] == "." && !names[i - 1].empty()) {
      start = i + 1;
      break;
    }
  }
  std::string kept;
  for (std::size_t i = start; i < names.size(); ++i) {
    std::string_view n = names[i];
    if (n.empty() || n == "." || n == "..") continue;
#ifdef _WIN32
    if (i == 0 && n.size() == 2 && n[1] == ':') continue; // a drive, C:
#endif
    kept = joinPath(kept, std::string(n));
  }
  return kept;
}

placement placeOf(const std::string& path, bool isFolder, bool relative) {
  placement where;
  if (isFolder) {
    where.base = joinPath(path, "x").size() - 1;
    if (relative) where.keep = keptPart(path);
  } else {
    where.base = baseOfFile(path);
    if (relative) where.keep = keptPart(path.substr(0, where.base));
  }
  if (!where.keep.empty()) where.keep = joinPath(where.keep, "x"), where.keep.pop_back();
  return where;
}

} // namespace m2lk::batch
