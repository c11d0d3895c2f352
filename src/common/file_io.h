// The file layer: reads at offsets from an input, and outputs written to a
// temporary file beside their path and renamed into place when complete.
// Where the system allows, the temporary file never outlives the process,
// however it ends (even killed): on Linux it has no name until it is
// complete (a new output then takes its own name at once; one that replaces
// another has a temporary name for the instant before its rename), and on
// Windows the system removes it when the process's handles are closed,
// until the output is committed.
//
// Paths are narrow UTF-8 strings; every operation hands them to the platform
// the same way (see native_path.h).
#pragma once

#include <m2lk/m2lk.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace m2lk {

struct inputFile {
  int fd = -1;
  std::uint64_t size = 0;
  unsigned mode = 0; // its permission bits, where the platform has them
};

enum class openResult { opened, missing, failed };

// Opens a regular file for reading and takes its size. `missing` means no
// file stands at the path (with `reason` set when the name is too long for
// one to stand there); `failed` sets `reason`.
M2LK_API openResult openInput(const std::string& path, inputFile& file, std::string& reason);

// Reads exactly `size` bytes from `offset`; false sets `reason`, which tells
// a file that ended early (it shrank while it was read) from a failed read.
M2LK_API bool readAt(const inputFile& file, std::uint64_t offset, std::uint8_t* dst,
                     std::size_t size, std::string& reason);

M2LK_API void closeInput(inputFile& file);

// Whether anything stands at `path`.
M2LK_API bool pathExists(const std::string& path);

// The names in a folder ("." and ".." left out); false when it cannot be
// listed.
M2LK_API bool listNames(const std::string& dir, std::vector<std::string>& names);

// An output while it is written: a new temporary file beside `path`.
struct outputFile {
  int fd = -1;
  std::string path;
  // The temporary file's path, while it has one; empty while it is unnamed.
  std::string temporary;
  int registration = -1; // in the list that an interrupt cleans up
  // The file has no name yet (Linux's O_TMPFILE, in the folder of `path`):
  // it vanishes with its descriptor, and commitOutput names it.
  bool unnamed = false;
  // Whether something stood at `path` when the output was begun (as far as
  // the platform tells): only an output that found nothing there is linked
  // straight to it.
  bool replaces = true;
  // The system removes the named temporary file when its descriptor is
  // closed, or when the process ends however it ends (Windows'
  // delete-on-close mark); commitOutput clears the mark.
  bool removedOnClose = false;
};

// Creates the temporary file for an output at `path`: an unnamed file in
// its folder where the file system takes one, else a named file beside it
// (`temporary`), listed so that an interrupt removes it and, where the
// system can, marked to be removed when the process ends. It gets the
// permission bits of the file that stands at `path`, as truncating that file
// would have kept them, or those of a newly created file (0666 less the
// umask) when there is none. False sets `reason`.
M2LK_API bool createOutput(const std::string& path, outputFile& out, std::string& reason);

// For tests: outputs made as on a file system that takes neither unnamed
// files nor the delete-on-close mark, a named temporary file that only the
// file layer and the interrupt list remove. For the whole process.
void useNamedTemporariesOnly(bool only);

// Gives the output the permission bits `mode` (where the platform has them),
// as a copy keeps its input's.
void setPermissions(outputFile& out, unsigned mode);

// Allocates the output's first `size` bytes on disk where the file system
// can, for an output whose size is known before it is written; false sets
// `reason` (no room on the disk, a size limit). A file system that cannot
// allocate ahead is no failure: the writes then allocate as they go.
bool reserveOutput(outputFile& out, std::uint64_t size, std::string& reason);

// Writes exactly `size` bytes at `offset`; false sets `reason`.
M2LK_API bool writeAt(outputFile& out, std::uint64_t offset, const std::uint8_t* src,
                      std::size_t size, std::string& reason);

// Puts the finished output at its path. An unnamed file is linked straight
// to the path where nothing stands there, so a new output never has any
// other name; where something stands (a file, a symlink, a folder), it is
// given a temporary name beside the path (listed for the interrupt
// handler), as a named temporary file has from the start, whose
// delete-on-close mark is cleared; then the temporary file is closed and
// renamed over the output path, so that the path holds either its old
// content or the whole new one, and a symlink there is replaced rather than
// written through. On failure, sets `reason` and removes the temporary file
// (or the new name it was just given).
M2LK_API bool commitOutput(outputFile& out, std::string& reason);

// Closes and removes the temporary file (an unnamed one, or one marked,
// vanishes as it is closed); the output path is left as it was.
M2LK_API void discardOutput(outputFile& out);

// How the unchanged bytes of one conversion are copied: inside the kernel
// where it can, else through one fixed buffer.
struct copyState {
  bool kernelRefused = false; // once refused, the rest of the file is streamed
  std::unique_ptr<std::uint8_t[]> buffer;
  std::uint64_t kernelBytes = 0;   // copied by the kernel
  std::uint64_t streamedBytes = 0; // passed through the buffer
};

enum class copyResult { copied, readFailed, writeFailed, noMemory };

// Copies `length` bytes at `offset` in the input to the same offset in the
// output. Anything other than `copied` sets `reason`.
copyResult copyRange(const inputFile& in, outputFile& out, std::uint64_t offset,
                     std::uint64_t length, copyState& state, std::string& reason);

// The same, to `outOffset` in the output, for an output that holds the
// input at another place (a file in an archive).
copyResult copyRange(const inputFile& in, outputFile& out, std::uint64_t offset,
                     std::uint64_t length, std::uint64_t outOffset, copyState& state,
                     std::string& reason);

} // namespace m2lk
