// m2lk MODEL.m2: converts a model and its companion skins to the lk layout.
//
// Exit status: 0 when every conversion succeeded (missing skins included),
// 1 when any failed or the run was cut short, 2 when no model was given.
#include "driver.h"

#include <m2lk/m2lk.h>

#include <cstdio>
#include <exception>

#ifdef _WIN32
// The Windows command interpreter hands wildcards to the program unexpanded;
// this asks the runtime's start-up to expand them, as a Unix shell would.
extern "C" {
int _dowildcard = -1;
}
#endif

int main(int argc, char** argv) {
  m2lk::openClosedStandardStreams();
  if (argc < 2) {
    std::fputs("usage: m2lk MODEL.m2\n", stderr);
    return 2;
  }
  m2lk::removeTemporaryFilesOnInterrupt();
  try {
    return m2lk::convertModelAndSkins(argv[1], stderr);
  } catch (const std::exception& e) {
    // Only exhausted memory gets here; the run ends, and what was written stays.
    std::fprintf(stderr, "m2lk: %s\n", e.what());
    return 1;
  }
}
