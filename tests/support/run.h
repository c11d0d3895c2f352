// Runs the built m2lk executable as a user would, with no shell in between.
#pragma once

#include <string>
#include <vector>

namespace m2lk::testing {

struct runResult {
  int status = -1; // exit status, or -1 when the process did not exit normally
  std::string out; // what it printed on standard output
  std::string err; // what it printed on standard error
};

struct runOptions {
  std::string cwd = ".";
  long long fileSizeLimit = -1;     // RLIMIT_FSIZE for the child, where the platform has it
  long long addressSpaceLimit = -1; // RLIMIT_AS for the child, where the platform has it
};

// Runs m2lk with `args` (not counting the program name).
runResult runM2lk(const std::vector<std::string>& args, const runOptions& options = {});

} // namespace m2lk::testing
