// The removal pass of --delete: below the places in DIR that folder PATHs
// map to, what no input of the run maps to is removed, and so are the
// folders this leaves empty. Nothing else is ever removed.
#pragma once

#include <functional>
#include <string>

namespace m2lk::batch {

struct pruneEvents {
  // Whether a file or folder is kept whatever else holds: an output of this
  // run (`mapped`), one that --exclude leaves out (`below` is its path below
  // the place, with '/' between names), an input or a PATH itself.
  std::function<bool(const std::string& path)> mapped;
  std::function<bool(const std::string& path, const std::string& below, bool isFolder)> kept;
  // A file or folder removed (in a dry run: that would be), or one that
  // could not be.
  std::function<void(const std::string& path, bool isFolder)> removed;
  std::function<void(const std::string& path, const std::string& reason)> failed;
};

// Prunes below `place` (never `place` itself). A dry run removes nothing
// and reports what a run would remove, empty folders included. Symlinks are
// removed as links, never followed; m2lk's temporary files are left to the
// walk, which knows which are stale.
void pruneTree(const std::string& place, bool dryRun, const pruneEvents& events);

} // namespace m2lk::batch
