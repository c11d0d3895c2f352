// A batch run: every model under a list of paths, converted in parallel.
#pragma once

#include "batch/progress.h"

#include <string>
#include <vector>

namespace m2lk::batch {

struct options {
  unsigned jobs = 1;
  bool update = false;  // convert only what is missing or older than its input
  bool dryRun = false;  // print what would be converted, write nothing
  bool verbose = false; // print each file as it is written
  bool json = false;    // one JSON object a line for each file handled
  std::string into;     // when set, the folder that outputs are written under
  // Under --into:
  bool relative = false;             // -R: each PATH keeps its path below DIR
  bool deleteOthers = false;         // --delete: remove what no input maps to
  bool convertedOnly = false;        // only conversions, no copies of other files
  std::vector<std::string> excludes; // --exclude: patterns of names or paths left out
  // When set: the tree that --into would build is written as one MPQ
  // archive at this path instead.
  std::string mpq;
  bool compress = false; // --compress: the archive's new entries compressed with zlib
  // When set: the inputs are read out of the archives of this game client's
  // Data folder (or the folder that holds it), and the PATHs are game paths
  // in them (from.cpp).
  std::string from;
  std::string locale; // --locale: the client's locale whose archives are read
};

// Converts each path that is a file as a model, and every model found below
// each path that is a folder, each with its companion skins, `jobs` at a
// time. Every path of a model gets its output; each name a folder lists for
// a file is its own input (hard links), other paths that reach one file
// from one folder get one, and a skin that two models of a folder share is
// converted once. Failures are reported through `p` as they happen.
// Returns the exit status: 0 when everything succeeded, 1 when anything
// failed, 2 when `into`, `mpq` or `from` is refused before anything is
// written.
int runBatch(const std::vector<std::string>& paths, const options& o, progress& p);

} // namespace m2lk::batch
