// m2lk-batch --mpq: the files of the tree to pack gathered as the walk and
// the workers find them, then written as one archive.
#pragma once

#include "batch/files.h"
#include "batch/report.h"

#include <m2lk/m2lk.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace m2lk::batch {

// The names of an archive are told apart without regard to ASCII case, and
// '/' and '\' are one: the key under which two names are the same.
std::string archiveKey(const std::string& name);

// With --mpq: a file of the archive, and what the reports say of it.
struct archived {
  archiveEntry entry;
  std::string model; // a skin's model
  fileType type = fileType::model;
  bool other = false;
};

// The files gathered for the archive, from any worker, and the last write of
// any of their inputs.
struct archiveFiles {
  std::mutex lock;
  std::vector<archived> files;
  std::atomic<fileTime> newestInput{0};
};

// A file of the tree goes into the archive, checked as a run under --into
// would check it: a skin whose header the conversion refuses is reported and
// left out, an empty one passed over. `name` is its path below the tree's top.
void addToArchive(const reporter& r, archiveFiles& a, const fileRole& role,
                  const std::string& input, const fileInfo& info, const std::string& name,
                  bool copied);

// Once every file is known: the archive written at --mpq's FILE (in a dry
// run, the names it would hold listed), unless with -u it is up to date: no
// input newer than it and the same names.
void finishArchive(const reporter& r, archiveFiles& a);

} // namespace m2lk::batch
