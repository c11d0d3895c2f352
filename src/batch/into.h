// Where outputs go under --into DIR, and the guards that keep them there:
// none lands outside DIR, none on an input.
#pragma once

#include "batch/paths.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace m2lk::batch {

// The folders below DIR that a run has found or made real ones, shared by
// the workers so that each is looked at once.
struct outputFolders {
  std::string prefix;  // DIR with a separator after it
  bool dryRun = false; // folders are taken as made, not made
  std::mutex lock;
  std::unordered_set<std::string> known;
};

// Checks that a path below DIR names no "." or ".." and that each folder on
// the way to the output is a real folder, made where missing (in a dry run,
// taken as made), so that no output lands outside DIR, whatever the names
// and symlinks there.
// With `onlyKnown`, nothing is looked at or made: false, with `where` and
// `reason` left empty, when a folder on the way is not yet known to be a
// real one.
bool prepareOutput(outputFolders& f, const std::string& output, std::string& where,
                   std::string& reason, bool onlyKnown = false);

// Makes DIR and the folders above it that are missing; on failure `where`
// and `reason` say which and why.
bool makeOutputFolder(const std::string& dir, std::string& where, std::string& reason);

// The full path DIR will have. Where it does not exist yet, the folders the
// run makes for it are real ones, so the missing part ("new/.." included)
// resolves by its names from the nearest folder above that exists.
std::string resolvedDir(const std::string& into);

// Refuses a DIR where an output could land on an input: a PATH that is DIR
// or lies inside it, at a place below DIR where some PATH would put an
// output (with `relative`, below the part of that PATH which -R keeps).
// Returns the PATH in question, or empty when there is none.
std::string outputsOverInputs(const std::vector<std::string>& paths, const std::string& into,
                              bool relative);

// Refuses --delete into a DIR that lies inside a folder PATH: the walk
// passes DIR over, so the inputs there would count as files no input maps
// to. Returns the PATH in question, or empty when there is none.
std::string deleteAmongInputs(const std::vector<std::string>& paths, const std::string& into);

// Refuses an --mpq FILE that the archive must not replace: a file PATH of
// the run (an input), or anything that stands there and is no MPQ archive
// (told by its signature at offset 0). Returns why, or empty when the
// archive may be written there.
std::string archiveOverInput(const std::vector<std::string>& paths, const std::string& file);

} // namespace m2lk::batch
