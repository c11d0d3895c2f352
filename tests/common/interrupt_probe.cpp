// A program for the interrupt tests: it installs the interrupt handlers,
// writes an output FOLDER/out as a named temporary file (listed for the
// handler), optionally settles its exit status with exitOnInterruptWith,
// prints "ready" and waits for a signal.
//
//   m2lk-interrupt-probe FOLDER [STATUS]
#include "common/file_io.h"
#include "common/temporaries.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: m2lk-interrupt-probe FOLDER [STATUS]\n");
    return 2;
  }
  m2lk::removeTemporariesOnInterrupt();
  // A named file, so that only the handler can remove it.
  m2lk::useNamedTemporariesOnly(true);
  m2lk::outputFile out;
  std::string reason;
  const std::string path = std::string(argv[1]) + "/out";
  const std::uint8_t bytes[] = {'p', 'r', 'o', 'b', 'e'};
  if (!m2lk::createOutput(path, out, reason) ||
      !m2lk::writeAt(out, 0, bytes, sizeof bytes, reason)) {
    std::fprintf(stderr, "m2lk-interrupt-probe: %s: %s\n", path.c_str(), reason.c_str());
    return 1;
  }
  if (argc == 3) m2lk::exitOnInterruptWith(std::atoi(argv[2]));
  std::printf("ready %s\n", out.temporary.c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
