// The lock of a destination on POSIX systems: flock on the folder itself.
// An flock belongs to the open file, which the kernel closes when the process
// ends however it ends, so a killed run holds no lock. The folder, not a file
// in it, carries the lock: a lock file would be one more file in the tree the
// run writes (and under --mpq, in a folder that may be an input), and a
// folder's identity does not change while it is written into, as an archive's
// does when it is replaced by rename.
#include "batch/lock.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace m2lk::batch {

namespace {
// flock, again after an interrupted wait.
int flockAgain(int fd, int operation) {
  int result;
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  return result;
}
} // namespace

bool lockDestination(const std::string& folder, destinationLock& held, std::string& reason,
                     const waitNotice& waiting) {
  // Not inherited: a program this one started must not keep the lock after it.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("cannot open the folder to lock it: ") + std::strerror(errno);
    return false;
  }
  if (flockAgain(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      if (waiting) waiting();
      if (flockAgain(fd, LOCK_EX) == 0)
        err = 0;
      else
        err = errno;
    }
    if (err != 0) {
      reason = std::string("cannot lock the folder: ") + std::strerror(err);
      ::close(fd);
      return false;
    }
  }
  held.fd = fd;
  return true;
}

void unlockDestination(destinationLock& held) {
  if (held.fd < 0) return;
  ::close(held.fd); // closing the only descriptor of the open file lets go of its lock
  held.fd = -1;
}

} // namespace m2lk::batch
