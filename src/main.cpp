// m2lk MODEL.m2: converts a model and its companion skins to the lk layout.
//
// The first argument is the model path, whatever its form, except for the
// three words that only ask (-h, --help, --version); a model of one of
// those names is given as ./--help. Arguments after the model are not
// converted, and one line says so.
//
// Exit status: 0 when every conversion succeeded (missing skins included)
// and for the answers, 1 when any failed or the run was cut short, 2 when
// no model was given.
#include "common/standard_streams.h"
#include "driver.h"

#include <m2lk/m2lk.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#ifdef _WIN32
// The Windows command interpreter hands wildcards to the program unexpanded;
// this asks the runtime's start-up to expand them, as a Unix shell would.
extern "C" {
int _dowildcard = -1;
}
#endif

namespace {
const char kHelp[] =
    "usage: m2lk MODEL.m2\n"
    "Converts the model MODEL.m2 from the cata to the lk layout, writing MODEL.m2_lk\n"
    "beside it, and each of its companion skins that exists (MODEL00.skin to\n"
    "MODEL03.skin) to the skin's name followed by _lk. The inputs are only read.\n"
    "m2lk takes one model path; a model named like an option is given as ./--help.\n"
    "To convert several models or whole folders, use m2lk-batch.\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n"
    "Exit status: 0 done, 1 something failed, 2 no model given.\n";
} // namespace

int main(int argc, char** argv) {
  m2lk::openClosedStandardStreams();
  if (argc < 2) {
    std::fputs("usage: m2lk MODEL.m2\n", stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    return m2lk::answerOnStandardOutput("m2lk", kHelp);
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::string line = std::string("m2lk ") + m2lk::version() + "\n";
    return m2lk::answerOnStandardOutput("m2lk", line.c_str());
  }
  m2lk::removeTemporaryFilesOnInterrupt();
  int status = 1;
  try {
    status = m2lk::convertModelAndSkins(argv[1], stderr);
  } catch (const std::exception& e) {
    // Only exhausted memory gets here; the run ends, and what was written stays.
    std::fprintf(stderr, "m2lk: %s\n", e.what());
  }
  m2lk::reportNotConverted(argc - 2, argv + 2, stderr);
  return status;
}
