// Where a run's outputs go, behind one small table: a destination is
// prepared before the walk, takes each job the walk finds, and finishes once
// every job is taken. Each destination lives in its own file with its own
// state: beside the inputs (beside.cpp), the folder of --into (folder.cpp),
// the archive of --mpq (archive.cpp). batch.cpp walks, queues and runs the
// workers, and asks the run's destination alone.
#pragma once

#include "batch/files.h"

#include <string>
#include <string_view>
#include <vector>

namespace m2lk::batch {

struct run;
struct job;
struct options;

struct destination {
  // Its outputs form a tree below a top (DIR, the archive's root), each
  // placed by its path below its PATH, rather than beside their inputs: the
  // walk then inspects every file with its folder's listing, claims each
  // output by its path, and hands a model on with its skins and animation
  // files.
  bool packs = false;
  // Its outputs are an archive's entries: named as the archive names them,
  // and told apart without regard to case.
  bool entries = false;

  // Before anything is written: the destination checked, made and locked,
  // or refused. -1 to go on, or the run's exit status.
  int (*prepare)(run& r, const std::vector<std::string>& paths) = nullptr;
  // Once the workers are started, before the walk; may be null.
  void (*start)(run& r) = nullptr;
  // Whether a file the walk met is the destination itself (the archive,
  // which is no input); may be null.
  bool (*isItself)(run& r, const std::string& input, const fileInfo& info) = nullptr;
  // Whether a folder the walk met is the destination's own, not walked for
  // inputs (DIR by another name); may be null.
  bool (*ownsFolder)(run& r, const std::string& path) = nullptr;
  // Whether a name the walk met is one of the destination's own temporary
  // files, where it is written inside the tree; may be null.
  bool (*ownsTemporary)(const run& r, std::string_view name) = nullptr;
  // An output that this run neither writes nor lets --delete remove (an
  // excluded model's skin); may be null.
  void (*keep)(run& r, const std::string& output) = nullptr;
  // A job, from any worker (in a dry run, in the walk's order).
  void (*take)(run& r, const job& j) = nullptr;
  // Once every job is taken: -1 to go on, or the run's exit status.
  int (*finish)(run& r) = nullptr;
};

extern const destination besideInputs; // beside.cpp
extern const destination intoFolder;   // folder.cpp
extern const destination intoArchive;  // archive.cpp

// The destination that a run's options ask for.
const destination& destinationFor(const options& o);

} // namespace m2lk::batch
