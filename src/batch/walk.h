// The walk of a folder tree for models.
#pragma once

#include "batch/files.h"
#include "batch/paths.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::batch {

// A model's name ends in ".m2", in any case of the letters. Outputs end in
// "_lk", so they are never taken.
bool isModelName(std::string_view name);

// Whether a file's name is one of m2lk's outputs beside an input (NAME_lk of
// a model or a skin, in any case), which is never an input.
bool isOutputBesideInputs(std::string_view name);

// The names of m2lk's temporary files for an output it writes in that place:
// the output's name (or its shortened form) followed by ".m2lk-", 8
// lowercase hexadecimal digits and ".tmp". Beside the inputs the output's
// name ends in ".m2_lk" or ".skin_lk"; in a folder of outputs (--into) it is
// a model's or a skin's own name, ending in ".m2" or ".skin"; in any case.
bool isTemporaryBesideInputs(std::string_view name);
bool isTemporaryAmongOutputs(std::string_view name);
// Under DIR when every file of the tree is copied there: a name of any
// output but one beside the inputs (".m2_lk", ".skin_lk").
bool isTemporaryAmongCopies(std::string_view name);
// Any of m2lk's temporary names, whatever the output's.
bool isAnyTemporary(std::string_view name);
// A temporary name of the output called `output` (a name, not a path).
bool isTemporaryOf(std::string_view name, std::string_view output);

// What the walk found in a folder, by name.
enum class entryKind { model, file, folder, temporary, skip };

struct entry {
  std::string name;
  entryKind kind;
  // With walkEvents::inspect, for a model or a file: what stood at its path
  // when its folder was listed (inspectFile).
  fileInfo info;
  // A model or a file that is a symlink (on Windows, a reparse point): a
  // path to a file that has a name of its own, not one of its names.
  bool symlink = false;
};

struct walkEvents {
  // The models and the other regular files of one folder (symlinks to
  // regular files included), in name order, with the folder's path and its
  // path below the root (with '/' between names; empty for the root).
  std::function<void(const std::string& dir, const std::string& below,
                     const std::vector<entry>& files)>
      folder;
  std::function<void(const std::string& path, const std::string& reason)> error;
  // When set: a file whose name this takes may be a temporary file left
  // behind, and is reported to `temporary` (symlinks included: the receiver
  // tells what it is).
  std::function<bool(std::string_view name)> isTemporary;
  std::function<void(const std::string& path)> temporary;
  // When set: a file or subfolder for which this returns true is passed over
  // (a subfolder is not walked). `below` is its path below the root.
  std::function<bool(const std::string& path, const std::string& below, bool isFolder)> skip;
  // Each model and file inspected with its folder's listing (entry::info).
  bool inspect = false;
  // When above 0: the folders the walk will come to next are listed (and
  // inspected) ahead of it by this many threads, a bounded number at a
  // time; the events come in the same order, on the walk's own thread.
  unsigned listers = 0;
};

// Reports every folder below `root` and the root itself, one after the
// other, depth first, each folder's subfolders in name order. A model is a
// regular file or a symlink to one whose name isModelName takes; a symlink
// to a folder is not followed, so a tree with a symlink loop ends. A folder
// that cannot be listed is reported and the walk goes on. A folder's
// temporary files are reported before its files.
void walkTree(const std::string& root, const walkEvents& events);

// The entries of one folder, as the walk lists them, unsorted: models,
// files, subfolders (symlinks to folders as `skip`) and, when `isTemporary`
// is given, temporary files. False sets `reason`.
bool listFolder(const std::string& dir, const std::function<bool(std::string_view)>& isTemporary,
                std::vector<entry>& entries, std::string& reason);

} // namespace m2lk::batch
