// One writer at a time for a destination: a second m2lk-batch run into the
// same --into DIR, or the same --mpq FILE, waits for the first. The lock is
// the kernel's, tied to the process, so that a run that is killed holds none
// and leaves nothing behind to clear.
#pragma once

#include <functional>
#include <string>

namespace m2lk::batch {

// A lock taken on a folder: held until unlockDestination, or until the
// process ends.
struct destinationLock {
#ifdef _WIN32
  void* mutex = nullptr; // the named mutex, owned by the thread that took it
#else
  int fd = -1; // the folder, open, with the lock on its open file
#endif
};

// Called once, before waiting, when another process holds the lock.
using waitNotice = std::function<void()>;

// Takes the lock of `folder` (an existing folder): at once when it is free,
// else after `waiting` is called, once the other holder lets it go. On
// failure, `reason` says why (the lock is then not held).
bool lockDestination(const std::string& folder, destinationLock& held, std::string& reason,
                     const waitNotice& waiting);

// Lets go of a lock taken by lockDestination (on Windows, from the thread
// that took it); nothing when none is held.
void unlockDestination(destinationLock& held);

} // namespace m2lk::batch
