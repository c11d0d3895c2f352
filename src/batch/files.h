// What the batch needs of the platform beyond converting: which file a
// path names, and signals kept from the threads that convert.
#pragma once

#include <cstdint>
#include <string>

namespace m2lk::batch {

// What stands at a path, following symlinks, and which file it is: two
// paths with the same identity name the same file.
enum class pathKind { missing, regular, directory, other };
struct fileId {
  std::uint64_t device = 0;
  std::uint64_t index = 0;
  bool operator==(const fileId&) const = default;
};
pathKind inspectPath(const std::string& path, fileId& id);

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
