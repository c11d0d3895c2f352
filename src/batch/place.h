// Where an input lands below --into DIR: a folder PATH's files at their path
// below it, a file PATH's at DIR's top; with -R (--relative, as rsync's)
// each under the part of its PATH that is kept.
#pragma once

#include <cstddef>
#include <string>

namespace m2lk::batch {

struct placement {
  std::size_t base = 0; // the bytes of an input's path before its path below the PATH
  std::string keep;     // with -R: the kept part of the PATH, a separator after it
};

// The part of `path` that -R keeps: what follows a "/./" in it (a "." name
// after the first name), else all of it; without its "." and ".." names,
// a leading separator or a Windows drive, so it never climbs out of DIR.
// Names are joined with the platform's separator.
std::string keptPart(const std::string& path);

// The placement of the files of a PATH that is a folder (`isFolder`) or a
// file.
placement placeOf(const std::string& path, bool isFolder, bool relative);

// The output below DIR (`prefix`: DIR and a separator) of an input found
// below a PATH placed at `where`.
inline std::string placedOutput(const std::string& prefix, const placement& where,
                                const std::string& input) {
  return prefix + where.keep + input.substr(where.base);
}

} // namespace m2lk::batch
