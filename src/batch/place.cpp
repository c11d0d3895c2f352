#include "batch/place.h"

#include "batch/into.h"
#include "batch/walk.h"

#include <string_view>
#include <vector>

namespace m2lk::batch {

bool keptPart(const std::string& path, std::string& kept) {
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
  // The ".." names that a whole path starts with are dropped; after the
  // marker, or after a name, each one takes a name away.
  bool leading = start == 0;
  std::vector<std::string_view> keptNames;
  for (std::size_t i = start; i < names.size(); ++i) {
    std::string_view n = names[i];
    if (n.empty() || n == ".") continue;
#ifdef _WIN32
    if (i == 0 && n.size() == 2 && n[1] == ':') continue; // a drive, C:
#endif
    if (n == "..") {
      if (!keptNames.empty()) {
        keptNames.pop_back();
      } else if (!leading) {
        kept.clear();
        return false;
      }
      continue;
    }
    leading = false;
    keptNames.push_back(n);
  }
  kept.clear();
  for (std::string_view n : keptNames) kept = joinPath(kept, std::string(n));
  return true;
}

std::string climbsAboveItsKeptPart(const std::vector<std::string>& paths) {
  std::string kept;
  // A file PATH keeps its folder's part; its own name, the last, is never a
  // ".." (that would make it a folder), so the whole path tells the same.
  for (const std::string& path : paths)
    if (!keptPart(path, kept)) return path;
  return {};
}

placement placeOf(const std::string& path, bool isFolder, bool relative) {
  placement where;
  if (isFolder) {
    where.base = joinPath(path, "x").size() - 1;
    if (relative) keptPart(path, where.keep);
  } else {
    where.base = baseOfFile(path);
    if (relative) keptPart(path.substr(0, where.base), where.keep);
  }
  if (!where.keep.empty()) where.keep = joinPath(where.keep, "x"), where.keep.pop_back();
  return where;
}

} // namespace m2lk::batch
