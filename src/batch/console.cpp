/*
 * Holds a console window open until Enter, when this process is alone on it.
 */
#include "batch/console.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace m2lk::batch {

bool startedWithItsOwnConsole(unsigned long processesOnConsole) { return processesOnConsole == 1; }

void waitForEnter(std::FILE* in, std::FILE* out) {
  std::fputs("Press Enter to close this window", out);
  std::fflush(out);
  for (int c = std::fgetc(in); c != EOF && c != '\n'; c = std::fgetc(in)) {
  }
}

void holdWindowIfItsOwn() {
#ifdef _WIN32
  // Two slots are enough: with more processes the call returns their number, which is still not 1.
  DWORD ids[2];
  if (startedWithItsOwnConsole(GetConsoleProcessList(ids, 2))) waitForEnter(stdin, stderr);
#endif
}

} // namespace m2lk::batch
