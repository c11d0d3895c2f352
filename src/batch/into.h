// Where outputs go under --into DIR, and the guards that keep them there:
// none lands outside DIR, none on an input.
#pragma once

#include "batch/exclude.h"
#include "batch/files.h"
#include "batch/paths.h"

#include <cstddef>
#include <cstdint>
#include <functional>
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
  // Each folder made is listed first for the interrupt handler, which
  // removes it when it is left empty (a staging folder's).
  bool listMade = false;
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

// The identities of DIR and of the folders above it (folderAndParents), for
// a DIR still to be made those of the nearest folder above it that stands,
// inside which the run makes it. Empty when they cannot be told.
std::vector<fileId> intoAndParents(const std::string& into);

// Refuses --delete into a DIR that lies inside a folder PATH, told by the
// folders themselves (`intoChain`, DIR's intoAndParents): the walk passes
// DIR over, so the inputs there would count as files no input maps to.
// Returns the PATH in question, or empty when there is none.
std::string deleteAmongInputs(const std::vector<std::string>& paths,
                              const std::vector<fileId>& intoChain);

// Refuses --delete into a DIR (`into`, as it stands) that holds a folder
// PATH, told by the folders themselves: DIR is then no folder of outputs
// alone, and what --delete removes there would be files that are not this
// run's (the other files of a working folder, the user's notes). Returns the
// PATH in question, or empty when there is none.
std::string deleteOverOthers(const std::vector<std::string>& paths, const fileInfo& into);

// A folder PATH that is DIR itself by its identity (another name of it: a
// bind mount, a symlink), whose outputs would land on its inputs; empty
// when there is none.
std::string intoIsAPath(const std::vector<std::string>& paths, const fileInfo& into);

// Refuses an --mpq FILE that the archive must not replace: a file PATH of
// the run (an input); anything that stands there and is no MPQ archive
// (told by its signature at offset 0); or a symlink to a file inside a
// folder PATH, told by the folders themselves, unless --exclude
// (`excluded`) leaves that file out of the walk. Returns why, or empty when
// the archive may be written there. (FILE's own place inside a folder PATH
// is no input: the walk passes it over. Another name of FILE among the files
// the walk finds, a hard link or a symlink, is refused by the walk, which
// sees each file's identity.)
// `head` reads FILE's first bytes (as readHead does, which it is when
// empty), for a caller that holds FILE open.
std::string archiveOverInput(const std::vector<std::string>& paths, const std::string& file,
                             const excludeRules& excluded,
                             const std::function<long long(std::uint8_t*, std::size_t)>& head = {});

} // namespace m2lk::batch
