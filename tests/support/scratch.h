// Directories for tests that work on real files.
#pragma once

#include <filesystem>
#include <string>

namespace m2lk::fixture {

// A new, empty directory below `parent`, named from `label` and a count that
// no other call of this process or any earlier run has used.
std::filesystem::path scratchDirectory(const std::filesystem::path& parent,
                                       const std::string& label);

// A new, empty directory on another file system than `here` (under
// /dev/shm), where the kernel cannot copy between the two; empty when the
// platform has none.
std::filesystem::path scratchOnAnotherFileSystem(const std::filesystem::path& here,
                                                 const std::string& label);

} // namespace m2lk::fixture
