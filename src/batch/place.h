// Where an input lands below --into DIR: a folder PATH's files at their path
// below it, a file PATH's at DIR's top; with -R (--relative, as rsync's)
// each under the part of its PATH that is kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace m2lk::batch {

struct placement {
  std::size_t base = 0; // the bytes of an input's path before its path below the PATH
  std::string keep;     // with -R: the kept part of the PATH, a separator after it
};

// The part of `path` that -R keeps, in `kept`: what follows a "/./" in it (a
// "." name after the first name), else all of it; without its "." names, a
// leading separator or a Windows drive, and, where it is all of the path,
// the ".." names it starts with (which, like a leading separator, climb to
// where the path begins, not into what is kept). Each other ".." takes away
// the name before it, by name alone as the path reads ("r/a/b/../c" keeps
// "r/a/c"), so that the files land where the path says; where there is no
// name before it to take away ("a/../../x", "data/./../x") the path climbs
// above the start of its kept part, and false is returned. What is kept
// never climbs out of DIR. Names are joined with the platform's separator.
bool keptPart(const std::string& path, std::string& kept);

// Under -R, the first PATH whose kept part cannot be told (keptPart is
// false), which is refused before anything is written; empty when none.
std::string climbsAboveItsKeptPart(const std::vector<std::string>& paths);

// The placement of the files of a PATH that is a folder (`isFolder`) or a
// file, for a PATH that climbsAboveItsKeptPart passes.
placement placeOf(const std::string& path, bool isFolder, bool relative);

// The output below DIR (`prefix`: DIR and a separator) of an input found
// below a PATH placed at `where`.
inline std::string placedOutput(const std::string& prefix, const placement& where,
                                const std::string& input) {
  return prefix + where.keep + input.substr(where.base);
}

} // namespace m2lk::batch
