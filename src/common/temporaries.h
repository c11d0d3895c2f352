// The process-wide list of temporary files that are being written, so that
// an interrupted run leaves none of them behind.
#pragma once

#include <string>

namespace m2lk {

// Adds a temporary file that now exists; returns a handle for
// releaseTemporary, or -1 when the list is full (the file is then only
// removed by the code that made it).
int registerTemporary(const std::string& path);

// Takes a temporary file off the list once it is renamed or removed.
void releaseTemporary(int handle);

// Removes every listed temporary file. Safe in a signal handler: it takes
// no lock and allocates nothing.
void removeTemporariesNow();

// On SIGINT, SIGTERM or SIGHUP (on Windows, Ctrl+C, Ctrl+Break or a closed
// console), removes the listed temporary files and ends the process as that
// signal ends it: a shell sees 130 for SIGINT and 143 for SIGTERM, and
// Windows sees exit code 130. Finished outputs stay, since each was renamed
// into place whole.
void removeTemporariesOnInterrupt();

} // namespace m2lk
