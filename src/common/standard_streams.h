// What the programs need to know of their standard streams beyond what the
// library's openClosedStandardStreams does to them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#endif

namespace m2lk {

// Whether `stream` is one the process was started without: on Windows, a
// missing standard handle, which stays a stream that fails every write, so
// what is written to it is to be dropped, as into the null device, and not
// taken for a failed write. Elsewhere never: each closed one has the null
// device behind it.
inline bool standardStreamMissing([[maybe_unused]] std::FILE* stream) {
#ifdef _WIN32
  int fd = _fileno(stream);
  if (fd < 0) return true;
  std::intptr_t h = _get_osfhandle(fd);
  return h == -1 || h == -2 || h == 0;
#else
  return false;
#endif
}

// Writes `text` to standard output as the whole of what a program prints
// there (its help, its version). A text that cannot be written (a full
// disk, /dev/full) is a failure, said in one line on standard error, as
// coreutils says it: returns the exit status, 0 or 1.
inline int answerOnStandardOutput(const char* program, const char* text) {
  if (standardStreamMissing(stdout)) return 0;
  errno = 0;
  bool written = std::fputs(text, stdout) >= 0;
  if (std::fflush(stdout) == 0 && written) return 0;
  int err = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "%s: standard output: cannot write: %s\n", program, std::strerror(err));
  return 1;
}

} // namespace m2lk
