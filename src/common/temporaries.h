// The process-wide list of temporary files that are being written, so that
// an interrupted run leaves none of them behind.
#pragma once

#include <m2lk/m2lk.h>

#include <string>

namespace m2lk {

// Lists a temporary file that is about to be created, before it exists, so
// that an interrupt at any moment finds it; then the caller creates it and
// calls temporaryCreated(), whether the create succeeded or not. Returns a
// handle for releaseTemporary, or -1 when the list is full (the file is then
// only removed by the code that made it). Once an interrupt has begun, it
// never returns: the process is ending, and no new file may appear.
M2LK_API int listTemporary(const std::string& path);
M2LK_API void temporaryCreated();

// Takes a temporary file off the list once it is renamed or removed.
M2LK_API void releaseTemporary(int handle);

// Lists a temporary folder that is about to be made (a run's staging
// folder, and the folders made in it), before it exists: an interrupt
// removes it once the listed files are removed, if it is empty by then,
// the folders listed last first (so one made inside another goes first).
// False when the list is full: the folder is then left for the code that
// made it, or for the next run. A folder stays listed until the process
// ends; one already removed is passed over. As for a file, the caller then
// makes it and calls temporaryCreated(), whether it was listed and made or
// not, so that an interrupt never meets a folder half made.
M2LK_API bool listTemporaryFolder(const std::string& path);

// Removes every listed temporary file, after letting any create in progress
// on another thread finish, and keeps new ones from being made. Safe in a
// signal handler: it takes no lock and allocates nothing.
void removeTemporariesNow();

// On SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE (on Windows, Ctrl+C,
// Ctrl+Break or a closed console), removes the listed temporary files and
// ends the process as that signal ends it: a shell sees 130 for SIGINT, 143
// for SIGTERM and 141 for SIGPIPE, and Windows sees exit code 130. Finished
// outputs stay, since each was renamed into place whole. SIGXFSZ is ignored,
// so that a write past the file size limit fails as a write.
void removeTemporariesOnInterrupt();

// exitOnInterruptWith, for a run whose outputs are all in place, is declared
// in the library's header.

// The exit status of a run whose reader went away, where it cannot die of
// SIGPIPE (on Windows, or with SIGPIPE ignored): 141, as a shell shows a
// death by SIGPIPE.
constexpr int kClosedReaderStatus = 141;

// stopForClosedReader, for a write to standard output or error that failed
// with EPIPE, is declared in the library's header.

} // namespace m2lk
