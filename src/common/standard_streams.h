// What the programs need to know of their standard streams beyond what the
// library's openClosedStandardStreams does to them.
#pragma once

#include <cstdint>
#include <cstdio>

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

} // namespace m2lk
