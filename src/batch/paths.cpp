/*
 * Works on paths purely as strings. Names end where isSeparator says so, which makes the same
 * bytes split differently on Windows. placeOf turns a PATH into the count of bytes to cut from its
 * inputs and the kept prefix to put in front, and placeInto maps the PATH itself with that prefix.
 * placeOf ignores the result of keptPart, so climbsAboveItsKeptPart has to pass the paths first.
 */
#include "batch/paths.h"

#include <string_view>
#include <vector>

namespace m2lk::batch {

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '/' || last == kSeparator) return dir + name;
  return dir + kSeparator + name;
}

std::string withSeparator(const std::string& dir) {
  // The dummy name lets joinPath decide: "a" becomes "a/x" and then "a/", "a/" stays as it is, and
  // an empty dir stays empty instead of turning into the root.
  std::string prefix = joinPath(dir, "x");
  prefix.pop_back();
  return prefix;
}

std::size_t baseOfFile(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  return end;
}

std::string folderOf(const std::string& path) {
  std::size_t end = baseOfFile(path);
  return end == 0 ? std::string(".") : path.substr(0, end);
}

std::string nameOf(const std::string& path) { return path.substr(baseOfFile(path)); }

std::size_t endOfName(std::string_view path, std::size_t at) {
  while (at < path.size() && !isSeparator(path[at])) ++at;
  return at;
}

std::size_t baseOfParent(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && isSeparator(path[end - 1])) --end;
  while (end > 0 && !isSeparator(path[end - 1])) --end;
  return end;
}

std::string withoutTrailingSeparators(std::string path) {
  while (path.size() > 1 && isSeparator(path.back())) path.pop_back();
  return path;
}

std::string climbTo(std::string full, const std::string& name) {
  if (name == ".") return full;
  if (name != "..") return joinPath(full, name);
  // Expects no separator at the end of `full` but a root's. "/a/b" is cut to "/a/" and then to
  // "/a"; "/a" is cut to "/" and stays there.
  std::size_t end = baseOfFile(full);
  // The separator after the folder above, unless it is the root's.
  while (end > 1 && isSeparator(full[end - 1]) && full[end - 2] != ':') --end;
  full.resize(end);
  return full;
}

bool isWithin(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  // The separator keeps "/ab" from counting as below "/a".
  std::string prefix = withSeparator(outer);
  return inner.compare(0, prefix.size(), prefix) == 0;
}

bool keptPart(const std::string& path, std::string& kept) {
  std::vector<std::string_view> names;
  std::string_view p(path);
  // With <=, a separator at the end yields a last empty name, so "a/./" still has its marker
  // between two names and keeps nothing.
  for (std::size_t at = 0; at <= p.size();) {
    std::size_t end = endOfName(p, at);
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
    // Stays false even when a later ".." takes this name away again, so the second ".." of
    // "a/../../x" fails instead of being dropped as a leading one.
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
  // For the folder "data" the base is 5, which leaves "x/y" of "data/x/y"; for the file "data/x/y"
  // it is 7, which leaves "y".
  placement where;
  if (isFolder) {
    where.base = withSeparator(path).size();
    if (relative) keptPart(path, where.keep);
  } else {
    where.base = baseOfFile(path);
    if (relative) keptPart(path.substr(0, where.base), where.keep);
  }
  if (!where.keep.empty()) where.keep = withSeparator(where.keep);
  return where;
}

std::string placeInto(const std::string& prefix, const placement& where, const std::string& into) {
  // Empty only when both the prefix and the kept part are.
  std::string place = withoutTrailingSeparators(prefix + where.keep);
  return place.empty() ? into : place;
}

std::string archiveKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    // Compared by hand, so the locale plays no part and bytes outside a to z keep their value:
    // "World/a" gives "WORLD\A".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/') c = '\\';
  }
  return key;
}

std::string archiveName(std::string name) {
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

std::string slashedName(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

bool misleadsTheArchive([[maybe_unused]] const std::string& name) {
#ifdef _WIN32
  return false; // '\' is a separator of the path already
#else
  return name.find('\\') != std::string::npos;
#endif
}

} // namespace m2lk::batch
