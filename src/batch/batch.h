// A batch run: every model under a list of paths, converted in parallel.
#pragma once

#include "batch/progress.h"

#include <string>
#include <vector>

namespace m2lk::batch {

// Converts each path that is a file as a model, and every model found below
// each path that is a folder, each with its companion skins, `jobs` at a
// time. A model or a skin reached twice is converted once. Failures are
// reported through `p` as they happen. Returns the exit status: 0 when
// everything succeeded, 1 when anything failed.
int runBatch(const std::vector<std::string>& paths, unsigned jobs, progress& p);

} // namespace m2lk::batch
