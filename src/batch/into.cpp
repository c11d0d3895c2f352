#include "batch/into.h"

#include "batch/exclude.h"
#include "batch/files.h"
#include "batch/paths.h"
#include "batch/walk.h"
#include "common/temporaries.h"

#include <m2lk/m2lk.h>

#include <algorithm>
#include <string_view>

namespace m2lk::batch {

bool prepareOutput(outputFolders& f, const std::string& output, std::string& where,
                   std::string& reason, bool onlyKnown) {
  std::size_t at = f.prefix.size();
  for (std::size_t end = at;; at = end + 1) {
    end = endOfName(output, at);
    std::string_view part(output.data() + at, end - at);
    if (part.empty() || part == "." || part == "..") {
      where = output;
      reason = "this name would lead outside the output folder";
      return false;
    }
    if (end == output.size()) return true;
    std::string folder = output.substr(0, end);
    {
      std::lock_guard<std::mutex> hold(f.lock);
      if (f.known.count(folder)) continue;
    }
    if (onlyKnown) return false;
    linkKind kind = inspectLink(folder);
    if (kind == linkKind::missing) {
      const bool listed = !f.dryRun && f.listMade;
      if (listed) listTemporaryFolder(folder);
      const bool made = f.dryRun || makeFolder(folder, reason);
      if (listed) temporaryCreated();
      if (!made) {
        where = folder;
        return false;
      }
    } else if (kind != linkKind::directory) {
      where = folder;
      reason = kind == linkKind::symlink ? "a symlink, which outputs are not written through"
                                         : "not a folder, where a folder of outputs goes";
      return false;
    }
    std::lock_guard<std::mutex> hold(f.lock);
    f.known.insert(std::move(folder));
  }
}

bool makeOutputFolder(const std::string& dir, std::string& where, std::string& reason) {
  std::vector<std::string> missing; // from DIR up
  for (std::string d = dir; !d.empty() && inspectLink(d) == linkKind::missing;) {
    missing.push_back(d);
    d.resize(baseOfParent(d));
  }
  // Outermost first, since makeFolder makes one folder and needs its parent to exist.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!makeFolder(*it, reason)) {
      where = *it;
      return false;
    }
  }
  return true;
}

std::string resolvedDir(const std::string& into) {
  std::string full = resolvedPath(into);
  std::vector<std::string> missing; // its names from the end
  // For "out/new/../x" where only "out" resolves, the names x, .. and new are taken off in turn,
  // then put back in reverse order, which gives the full path of out/x.
  for (std::string d = into; full.empty();) {
    std::size_t start = baseOfParent(d);
    std::string name = nameOf(withoutTrailingSeparators(d.substr(start)));
    if (name.empty()) return {}; // the root itself cannot be told
    missing.push_back(std::move(name));
    d.resize(start);
    full = resolvedPath(d.empty() ? std::string(".") : d);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) full = climbTo(std::move(full), *it);
  return full;
}

std::string outputsOverInputs(const std::vector<std::string>& paths, const std::string& into,
                              bool relative) {
  std::string dir = caseKey(resolvedDir(into));
  if (dir.empty()) return {};
  for (const std::string& path : paths) {
    std::string full = caseKey(resolvedPath(path));
    if (full.empty()) continue;
    std::string below; // the PATH's place below DIR
    if (full == dir) return path;
    // The separator keeps /out2 from passing as a place below /out.
    std::string prefix = withSeparator(dir);
    if (full.compare(0, prefix.size(), prefix) != 0) continue;
    below = full.substr(prefix.size()); // in its case key, as the names it is compared with
    for (const std::string& other : paths) {
      fileId id;
      pathKind kind = inspectPath(other, id);
      if (kind == pathKind::missing) continue;
      placement where = placeOf(other, kind == pathKind::directory, relative);
      // The part of `below` under the other PATH's place in DIR.
      std::string keep = caseKey(where.keep);
      if (below.compare(0, keep.size(), keep) != 0) continue;
      std::string rest = below.substr(keep.size());
      // With DIR /out and PATH /out/a, a folder PATH src that keeps nothing leaves "a" as the
      // rest; if src/a exists, its output would land on /out/a, so that PATH is returned.
      if (kind == pathKind::directory) {
        // Its output at DIR/below would be this PATH, or lie in it.
        if (rest.empty() || inspectLink(joinPath(other, rest)) != linkKind::missing) return path;
      } else {
        // A file PATH's files, its own name, its skins and whatever of its
        // folder it brings, land beside it.
        std::string folder = other.substr(0, where.base);
        std::string first = rest.substr(0, endOfName(rest, 0));
        if (inspectLink(folder + first) != linkKind::missing) return path;
      }
    }
  }
  return {};
}

std::vector<fileId> intoAndParents(const std::string& into) {
  std::string d = resolvedDir(into);
  // DIR still to be made: the folders the run makes for it lie inside the
  // nearest one that stands.
  while (!d.empty() && inspectFile(d).kind != pathKind::directory) {
    std::size_t up = baseOfParent(d);
    if (up == 0) return {};
    d = withoutTrailingSeparators(d.substr(0, up));
  }
  return d.empty() ? std::vector<fileId>{} : folderAndParents(d);
}

namespace {

// The first folder PATH for which `holds(path, id)` is true, or empty.
template <typename Test>
std::string firstFolderPath(const std::vector<std::string>& paths, Test holds) {
  for (const std::string& path : paths) {
    fileId id;
    if (inspectPath(path, id) == pathKind::directory && holds(path, id)) return path;
  }
  return {};
}

} // namespace

std::string deleteAmongInputs(const std::vector<std::string>& paths,
                              const std::vector<fileId>& intoChain) {
  return firstFolderPath(paths,
                         [&](const std::string&, fileId id) { return isAmong(intoChain, id); });
}

std::string deleteOverOthers(const std::vector<std::string>& paths, const fileInfo& into) {
  if (into.kind != pathKind::directory) return {}; // a DIR still to be made holds nothing
  return firstFolderPath(paths, [&](const std::string& path, fileId) {
    return isAmong(folderAndParents(path), into.id);
  });
}

std::string intoIsAPath(const std::vector<std::string>& paths, const fileInfo& into) {
  if (into.kind != pathKind::directory) return {};
  return firstFolderPath(paths, [&](const std::string&, fileId id) { return id == into.id; });
}

namespace {

// Whether the walk of the folder PATH `folder` would leave out the file
// `file` that lies inside it, by --exclude: the file, or a folder on the
// way to it, is excluded. Told by their full paths; where those do not say
// how the file lies below the PATH (another name of a folder: a bind mount),
// it is not left out.
bool excludedBelow(const excludeRules& rules, const std::string& folder, const std::string& file) {
  if (rules.patterns.empty()) return false;
  std::string top = caseKey(resolvedPath(folder));
  std::string at = resolvedPath(folderOf(file));
  if (top.empty() || at.empty()) return false;
  std::string place = joinPath(at, nameOf(file));
  std::string prefix = withSeparator(top);
  if (caseKey(place).compare(0, prefix.size(), prefix) != 0) return false;
  // The names below the PATH, '/' between them, as the walk gives them.
  std::string below;
  for (std::size_t from = prefix.size(); from < place.size();) {
    std::size_t end = endOfName(place, from);
    if (!below.empty()) below += '/';
    below.append(place, from, end - from);
    from = end + 1;
  }
  return isExcludedOnTheWay(rules, below);
}

} // namespace

std::string archiveOverInput(const std::vector<std::string>& paths, const std::string& file,
                             const excludeRules& excluded,
                             const std::function<long long(std::uint8_t*, std::size_t)>& head) {
  fileInfo archive = inspectFile(file);
  if (archive.kind == pathKind::directory) return "a folder, where --mpq writes an archive";
  if (archive.kind != pathKind::missing) {
    for (const std::string& path : paths) {
      fileInfo given = inspectFile(path);
      if (given.kind != pathKind::missing && given.kind != pathKind::directory &&
          given.id == archive.id)
        return "an input of this run (" + path + "), which the archive would replace";
    }
    // "MPQ\x1A" starts an archive's header, "MPQ\x1B" the user data that
    // some archives have before it.
    std::uint8_t first[4] = {};
    long long got = archive.kind != pathKind::regular ? -1
                    : head                            ? head(first, sizeof first)
                                                      : readHead(file, first, sizeof first);
    if (got < 0 && archive.kind == pathKind::regular)
      return "cannot read it, to tell that it is an MPQ archive";
    if (got != 4 || first[0] != 'M' || first[1] != 'P' || first[2] != 'Q' ||
        (first[3] != 0x1A && first[3] != 0x1B))
      return "not an MPQ archive (no MPQ signature at its start), which --mpq would replace";
  }
  // A symlink whose file the walk would take as an input: the archive would
  // replace the symlink and leave that input out. Told by the folders
  // themselves; FILE's own place inside a PATH is no input (the walk passes
  // it over, as a run before this one may have written it there).
  if (archive.kind == pathKind::missing || inspectLink(file) != linkKind::symlink) return {};
  std::string target = resolvedPath(file);
  std::vector<fileId> targetChain =
      target.empty() ? std::vector<fileId>{} : folderAndParents(folderOf(target));
  for (const std::string& path : paths) {
    fileId id;
    if (inspectPath(path, id) != pathKind::directory) continue;
    if (isAmong(targetChain, id) && !excludedBelow(excluded, path, target))
      return "a symlink to " + target + ", a file inside " + path +
             " that this run packs: the archive would leave that input out";
  }
  return {};
}

} // namespace m2lk::batch
