// The rules of m2lk-batch's paths, by their bytes alone (no file system):
// separators and names, where an input lands below --into DIR or in the
// archive of --mpq, what -R keeps of a PATH, and the archive's names.
//
// A folder PATH's files land at their path below it, a file PATH's at DIR's
// top; with -R (--relative, as rsync's) each under the part of its PATH
// that is kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::batch {

// Windows takes '\' as a separator too; elsewhere it is a byte of a name.
#ifdef _WIN32
constexpr bool isSeparator(char c) { return c == '/' || c == '\\'; }
constexpr char kSeparator = '\\';
#else
constexpr bool isSeparator(char c) { return c == '/'; }
constexpr char kSeparator = '/';
#endif

// `dir` and `name` joined with the platform's separator (none added after
// one `dir` ends in, nor to an empty `dir`).
std::string joinPath(const std::string& dir, const std::string& name);

// `dir` with a separator after it, as the start of the paths below it.
std::string withSeparator(const std::string& dir);

// The bytes of a path up to its last name, the folder they name ("." for
// none), and the last name itself.
std::size_t baseOfFile(const std::string& path);
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

// Where the name that starts at `at` in `path` ends: at the separator after
// it, or the path's end.
std::size_t endOfName(std::string_view path, std::size_t at);

// The bytes of a path up to its last name, separators that end it not
// counted: "a/b/" and "a/b" give 2 ("a/"), "b" 0; what is left of a path
// when its last name is taken away.
std::size_t baseOfParent(const std::string& path);

// `path` without the separators at its end, but one standing alone (the root).
std::string withoutTrailingSeparators(std::string path);

// `full` (a resolved path) followed by `name`, by name alone: "." stays,
// ".." takes away the last name, never a root's ("/", "C:\").
std::string climbTo(std::string full, const std::string& name);

// Whether `inner` is `outer` or lies below it, by their bytes.
bool isWithin(const std::string& inner, const std::string& outer);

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

// The output below DIR (`prefix`: DIR and a separator, or empty for the
// archive's top) of an input found below a PATH placed at `where`.
inline std::string placedOutput(const std::string& prefix, const placement& where,
                                const std::string& input) {
  return prefix + where.keep + input.substr(where.base);
}

// With --delete: the place in DIR (`prefix`: DIR and a separator) that a
// folder PATH placed at `where` maps to, without a separator at its end
// (DIR itself, `into`, for the top).
std::string placeInto(const std::string& prefix, const placement& where, const std::string& into);

// The names of an archive are told apart without regard to ASCII case, and
// '/' and '\' are one: the key under which two names are the same.
std::string archiveKey(const std::string& name);

// A name below the tree's top as the archive holds it: '\' between names.
std::string archiveName(std::string name);

// An archive's name with '/' between names, as --exclude's patterns read it.
std::string slashedName(std::string name);

// Whether a name below the tree's top cannot go into the archive as it is
// named: where '\' is a byte of a name, the archive would take it as a
// folder separator, so the file would land in another folder.
bool misleadsTheArchive(const std::string& name);

} // namespace m2lk::batch
