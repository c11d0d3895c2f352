// Standard input, output and error that are closed when the program starts
// (a service manager, cron, `prog >&-`): each gets the null device, before
// the program opens anything, so that no file it creates takes the number of
// one of them and receives the messages or the report meant for it.
#include <m2lk/m2lk.h>

#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace m2lk {

#ifdef _WIN32
// A process started without one of its standard handles has a C runtime
// descriptor with no handle behind it, and its stream (stdout) may have no
// descriptor at all. The descriptor is marked open all the same, so no file
// opened later takes its number; NUL put behind it takes what is written
// there and gives an end of input. Writes through the stream still fail:
// standardStreamMissing tells the programs to take it as a sink.
void openClosedStandardStreams() {
  static const DWORD kHandles[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int fd = 0; fd < 3; ++fd) {
    intptr_t h = _get_osfhandle(fd);
    if (h != -1 && h != -2 && reinterpret_cast<HANDLE>(h) != nullptr) continue;
    int nul = _open("NUL", _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (nul < 0) continue;
    if (nul != fd) {
      _dup2(nul, fd);
      _close(nul);
    }
    h = _get_osfhandle(fd);
    if (h != -1 && h != -2) SetStdHandle(kHandles[fd], reinterpret_cast<HANDLE>(h));
  }
}

#else
void openClosedStandardStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is the one that is closed; dup2 for certainty.
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) continue;
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}
#endif

} // namespace m2lk
