// Where a run's inputs come from, behind one small table beside the
// destination's (destination.h): a source finds the files of the run and
// hands them to the taker, which gives each its role, claims its outputs and
// queues its jobs for the destination. The walk of the PATHs (batch.cpp) is
// the one source today; another (files read out of a game client's own
// archives, say) is a second table here, its state in its own file.
#pragma once

#include "batch/paths.h"
#include "batch/walk.h"

#include <functional>
#include <string>
#include <vector>

namespace m2lk::batch {

struct run;
struct options;

// What a source hands on: the files of one folder as its listing found them
// (with their place below the tree's top), or one file taken as a model
// whatever its name. Called on the source's own thread, one at a time.
struct jobTaker {
  std::function<void(const std::string& dir, const std::vector<entry>& files,
                     const placement& where)>
      folder;
  std::function<void(const std::string& path)> file;
};

struct source {
  // Finds the run's files among `paths` and hands them to `t`; reports what
  // it cannot find or list as failures of their own.
  void (*find)(run& r, const jobTaker& t, const std::vector<std::string>& paths) = nullptr;
};

extern const source walkedPaths; // batch.cpp: the PATHs, walked

// The source that a run's options ask for.
const source& sourceFor(const options& o);

} // namespace m2lk::batch
