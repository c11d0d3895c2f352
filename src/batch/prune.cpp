/*
 * Prunes a folder depth first: pruneTree starts only at a real directory, and pruneFolder calls
 * itself for each subfolder that is not kept. Its return value carries the decision upward, since
 * a folder is removed by its caller once everything in it is gone. A dry run takes the same path
 * without the removals, so it reports the same files and folders.
 */
#include "batch/prune.h"

#include "batch/files.h"
#include "batch/walk.h"

#include <algorithm>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include "common/native_path.h"

#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <unistd.h>
#endif

namespace m2lk::batch {

namespace {

// Both system calls take only an empty folder, so one that gained a file after its listing stays
// and is reported as failed.
bool removeFolder(const std::string& path, std::string& reason) {
#ifdef _WIN32
  if (RemoveDirectoryW(nativePath(path).c_str())) return true;
  reason = "cannot remove the folder: error " + std::to_string(GetLastError());
#else
  if (::rmdir(path.c_str()) == 0) return true;
  reason = std::string("cannot remove the folder: ") + std::strerror(errno);
#endif
  return false;
}

// Prunes the folder `dir`; returns whether it is left empty (in a dry run:
// would be).
bool pruneFolder(const std::string& dir, const std::string& below, bool dryRun,
                 const pruneEvents& e) {
  std::vector<entry> entries;
  std::string reason;
  if (!listFolder(dir, isAnyTemporary, entries, reason)) {
    // An unlisted folder counts as not empty, which keeps it and every folder above it.
    e.failed(dir, reason);
    return false;
  }
  std::sort(entries.begin(), entries.end(),
            [](const entry& a, const entry& b) { return a.name < b.name; });
  // Worked out entry by entry, not by listing again, because in a dry run the files are still
  // there.
  bool empty = true;
  for (const entry& en : entries) {
    std::string path = joinPath(dir, en.name);
    std::string sub = below.empty() ? en.name : below + '/' + en.name;
    bool isFolder = en.kind == entryKind::folder;
    // A folder that is mapped or kept is not entered, so all it holds stays too.
    if (en.kind == entryKind::temporary || e.mapped(path) || e.kept(path, sub, isFolder)) {
      empty = false;
      continue;
    }
    if (isFolder) {
      if (!pruneFolder(path, sub, dryRun, e)) {
        empty = false;
        continue;
      }
      if (!dryRun && !removeFolder(path, reason)) {
        e.failed(path, reason);
        empty = false;
        continue;
      }
      e.removed(path, true);
      continue;
    }
    if (!dryRun && !removeFile(path)) {
      e.failed(path, "cannot remove it");
      empty = false;
      continue;
    }
    e.removed(path, false);
  }
  return empty;
}

} // namespace

void pruneTree(const std::string& place, bool dryRun, const pruneEvents& events) {
  if (inspectLink(place) != linkKind::directory) return; // nothing there yet, or not a folder
  pruneFolder(place, {}, dryRun, events);
}

} // namespace m2lk::batch
