// The few calls of the file layer that differ by platform. Each is defined
// once for POSIX systems (file_io_posix.cpp) and once for Windows
// (file_io_windows.cpp), and the build compiles the one for its target; what
// is the same everywhere (the read and write loops, the copy through a
// buffer, the temporary file's name and its retries) is file_io.cpp's.
//
// A failure is reported as -1 (or false) with errno set, on Windows as the C
// runtime sets it, so that the portable code tells the errors apart the same
// way everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace m2lk::platform {

// What the file layer needs to know of an open file.
struct fileInfo {
  std::uint64_t size = 0;
  unsigned mode = 0; // the permission bits, where the platform has them
  bool directory = false;
  bool regular = false;
};

// Opens a file for reading: a descriptor, or -1.
int openRead(const std::string& path);
bool infoOf(int fd, fileInfo& info);
// Whether a directory stands at the path (asked after a failed open).
bool isDirectoryPath(const std::string& path);

// One read or write call at an offset: the bytes moved, or -1.
long long readSomeAt(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at);
long long writeSomeAt(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at);

// Copies up to `n` bytes from `in` at `offset` to `out` at `outOffset` inside
// the kernel: the bytes copied, 0 where the kernel declines (or the platform
// has no such copy), or -1 on a failure of the copy itself.
long long copyInKernel(int in, std::uint64_t offset, int out, std::uint64_t outOffset,
                       std::size_t n);

int closeFd(int fd);

// Creates a new file for writing, failing with EEXIST where one stands.
int openNew(const std::string& path);
// Marks a file that openNew made to be removed by the system when it is
// closed, by this process or at its end however it ends: whether it could
// (no platform or file system need allow it).
bool removeOnClose(int fd);
// Clears that mark, so that the file stays once closed.
bool keepOnClose(int fd);

// Opens a new file with no name in the folder of `path`, which vanishes with
// its descriptor: -1 where the platform or the file system has none, and the
// output is then made as a named file instead.
int openUnnamed(const std::string& path);
// Gives the unnamed file of `fd` the name `path`, failing with EEXIST where
// a file stands.
bool linkUnnamed(int fd, const std::string& path);
// Gives a new output the permission bits of the file that stands at `path`;
// returns whether anything may stand there (false only where nothing does).
bool keepMode(int fd, const std::string& path);
int removeFile(const std::string& path);
// Renames `from` over `to`, replacing what stands there: "" once done, else
// the reason it could not.
std::string replaceFile(const std::string& from, const std::string& to);

unsigned long processId();

} // namespace m2lk::platform
