// Runs the built executables as a user would, with no shell in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace m2lk::testing {

struct runResult {
  int status = -1; // exit status, or -1 when the process did not exit normally
  int signal = 0;  // the signal it died of, if it did
  std::string out; // what it printed on standard output
  std::string err; // what it printed on standard error
};

struct runOptions {
  std::string cwd = ".";
  long long fileSizeLimit = -1;     // RLIMIT_FSIZE for the child, where the platform has it
  long long addressSpaceLimit = -1; // RLIMIT_AS for the child, where the platform has it
  bool terminal = false;            // standard error on a pseudo-terminal, where there is one
  // Standard input, output or error closed when the program starts (on
  // Windows: no standard handle), as `<&-`, `>&-` and `2>&-` start it.
  bool closeIn = false, closeOut = false, closeErr = false;
  // Standard output opened on this file instead of a capture (/dev/full).
  std::string outTo;
  // Standard output a pipe that the test reads from (`started::outPipe`).
  bool outPipe = false;
  // Variables set in the program's environment (such as TMPDIR).
  std::vector<std::pair<std::string, std::string>> environment = {};
};

// A process started and not yet waited for.
struct started {
  std::intptr_t pid = -1; // the process id, or on Windows its handle
  std::string outPath, errPath;
  int terminal = -1; // the pseudo-terminal's master side, when it has one
  int outPipe = -1;  // the read side of standard output, when it is a pipe
};

started startProgram(const std::string& exe, const std::vector<std::string>& args,
                     const runOptions& options = {});
runResult finishProgram(started& s);

// Waits until the started program writes `files` files at once below `dir`,
// for at most 20 s: on Linux, until it holds as many there open for writing,
// named or not (an output is an unnamed file until it is whole); elsewhere,
// until as many temporary files' names stand there. False if it never does.
bool waitUntilWriting(const started& s, const std::string& dir, std::size_t files = 1);

// Runs m2lk, or m2lk-batch, with `args` (not counting the program name).
runResult runM2lk(const std::vector<std::string>& args, const runOptions& options = {});
runResult runBatch(const std::vector<std::string>& args, const runOptions& options = {});

// The path of a built executable, as this platform starts it.
std::string m2lkExe();
std::string batchExe();

} // namespace m2lk::testing
