// What the batch needs of the platform beyond converting: which file a
// path names and when it was last written, folders made for outputs, and
// signals kept from the threads that convert.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace m2lk::batch {

// What stands at a path, following symlinks, and which file it is: two
// paths with the same identity name the same file.
enum class pathKind { missing, regular, directory, other };
struct fileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const fileId&) const = default;
};

struct fileIdHash {
  std::size_t operator()(const fileId& id) const {
    std::uint64_t h = id.index * 0x9E3779B97F4A7C15ull ^ id.device;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

// The last write of a file, in nanoseconds since 1970 (on Windows at the
// 100-nanosecond grain of the file system).
using fileTime = std::int64_t;

struct fileInfo {
  pathKind kind = pathKind::missing;
  fileId id;
  std::uint64_t size = 0;
  fileTime written = 0;
};

fileInfo inspectFile(const std::string& path);
inline pathKind inspectPath(const std::string& path, fileId& id) {
  fileInfo info = inspectFile(path);
  id = info.id;
  return info.kind;
}

// The identities of a folder and of each folder above it, from the folder
// up to the root, each found from the one below it by the file system's
// own ".." (on Windows, by the names of the folder's full path, found from
// the folder itself), so that whether one folder lies inside another is
// told by the folders, whatever names lead to them (symlinks, "..", a case
// that differs). A second name that a folder has (a bind mount of it, a
// drive letter mapped to it) climbs from where that name stands. Empty when
// the folder cannot be inspected; a folder above that cannot be ends it.
std::vector<fileId> folderAndParents(const std::string& dir);

// Whether `id` is among the identities of `chain`.
inline bool isAmong(const std::vector<fileId>& chain, const fileId& id) {
  for (const fileId& c : chain)
    if (c == id) return true;
  return false;
}

// What stands at a path itself, a symlink not followed (on Windows, any
// reparse point, such as a junction, counts as a symlink).
enum class linkKind { missing, regular, directory, symlink, other };
linkKind inspectLink(const std::string& path, fileTime* written = nullptr);

// In a dry run of --from, which writes no file: the inputs the run takes
// stand in memory alone, below a folder that does not exist (`folder`,
// with a separator after it). Of each, what the plans read is held
// (holdInMemory: a model's or a skin's head, an orphan skin whole), and
// readFrom and sameBytes read that; one not held cannot be read.
void memoryFolder(const std::string& folder);
bool inMemoryFolder(const std::string& path);
void holdInMemory(const std::string& path, std::vector<std::uint8_t> bytes);

// Reads up to `size` bytes of a file from `offset`; returns how many were
// read (fewer where it ends), or -1 when it cannot be opened or read.
long long readFrom(const std::string& path, std::uint64_t offset, std::uint8_t* dst,
                   std::size_t size);
inline long long readHead(const std::string& path, std::uint8_t* dst, std::size_t size) {
  return readFrom(path, 0, dst, size);
}

// Opens a file to read and keeps it open until the process ends, so that a
// file renamed over it leaves its room to be freed then, not during the
// rename (where the platform does so).
void keepOpenUntilExit(const std::string& path);

// Whether `size` bytes at `aAt` in the file at `a` are those at `bAt` in
// the file at `b`; false too when either cannot be read so far.
bool sameBytes(const std::string& a, std::uint64_t aAt, const std::string& b, std::uint64_t bAt,
               std::uint64_t size);

// Makes one folder; true when it was made or one already stands there.
bool makeFolder(const std::string& path, std::string& reason);

// Removes a file (never a folder).
bool removeFile(const std::string& path);

// The time now, on the same scale as fileTime.
fileTime timeNow();

// The full path of an existing file or folder with every symlink, "." and
// ".." resolved (on Windows junctions and short names too); empty when it
// cannot be told.
std::string resolvedPath(const std::string& path);

// The form of a path under which the file system tells names apart: on
// Windows, which takes names that differ only in case as one, the path in
// the system's own upper case (of every letter, not only ASCII's); elsewhere
// the path as it is.
std::string caseKey(const std::string& path);

// Gives back to the system the memory the process has freed but still
// holds, where the allocator keeps it (a large tree's claims, freed before
// its archive is written, would otherwise stay resident beside it).
void releaseFreeMemory();

// The calling thread's signal mask, where the platform has one.
struct signalMask {
  unsigned char bytes[128];
};

// Keeps the interrupt signals from the calling thread, and from the threads
// it starts until releaseInterrupts (they inherit the mask), so that an
// interrupt reaches a thread that creates no temporary files.
void holdInterrupts(signalMask& saved);
void releaseInterrupts(const signalMask& saved);

} // namespace m2lk::batch
