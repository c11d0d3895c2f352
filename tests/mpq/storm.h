// StormLib, the community's reader of archives, as the tests' independent
// oracle: a test-only program (storm_oracle.cpp) linked with Debian's
// libstorm-dev, run with one of its commands (list, extract, entries, make,
// compare, hashes) and their arguments. Only where the build has it.
#pragma once

#include "run.h"

#include <string>
#include <vector>

#ifdef M2LK_STORM_ORACLE
namespace m2lk::testing {

inline runResult oracle(const std::vector<std::string>& args) {
  started s = startProgram(M2LK_STORM_ORACLE, args);
  return finishProgram(s);
}

} // namespace m2lk::testing
#endif
