// The command-line driver: one model and its four companion skins.
#pragma once

#include <cstdio>

namespace m2lk {

// Converts the model and then each companion skin that exists, reporting
// each failure as one line on `err`. Returns the process exit status:
// 0 when all went well, 1 when any conversion failed.
int convertModelAndSkins(char* modelPath, std::FILE* err);

// m2lk converts one model: names the `count` paths given after it, which
// were not converted, in one line on `err` (the first three and how many
// more), pointing to m2lk-batch. Prints nothing when there are none.
void reportNotConverted(int count, char* const* paths, std::FILE* err);

} // namespace m2lk
