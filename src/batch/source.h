// Where a run's inputs come from, behind one small table beside the
// destination's (destination.h): a source finds the files of the run and
// hands them to the taker, which gives each its role, claims its outputs and
// queues its jobs for the destination. The walk of the PATHs (batch.cpp) is
// the one source today; another (files read out of a game client's own
// archives) is a second table here, its state in its own file (from.cpp).
#pragma once

#include "batch/paths.h"
#include "batch/walk.h"

#include <functional>
#include <string>
#include <vector>

namespace m2lk::batch {

struct run;
struct job;
struct options;

// What a source hands on: the files of one folder as its listing found them
// (with their place below the tree's top), or one file taken as a model
// whatever its name. Called on the source's own thread, one at a time.
struct jobTaker {
  std::function<void(const std::string& dir, const std::vector<entry>& files,
                     const placement& where)>
      folder;
  std::function<void(const std::string& path)> file;
  // A job of the source's own (job::chain), queued for the workers as the
  // others are.
  std::function<void(job j)> queued;
};

struct source {
  // Before the destination is prepared, before anything is written: the
  // source made ready, or refused. -1 to go on, or the run's exit status.
  // May be null. A source that has one hands the destination no PATHs,
  // which are none of its files.
  int (*prepare)(run& r, const std::vector<std::string>& paths) = nullptr;
  // Finds the run's files among `paths` and hands them to `t`; reports what
  // it cannot find or list as failures of their own.
  void (*find)(run& r, const jobTaker& t, const std::vector<std::string>& paths) = nullptr;
  // A job of its own (job::chain), on a worker (in a dry run, in order).
  void (*take)(run& r, const job& j) = nullptr;
  // Once the destination is finished: what the source made meanwhile
  // removed. May be null.
  void (*finish)(run& r) = nullptr;
};

extern const source walkedPaths; // batch.cpp: the PATHs, walked
extern const source clientPaths; // from.cpp: game paths in a client's archives

// The source that a run's options ask for.
const source& sourceFor(const options& o);

} // namespace m2lk::batch
