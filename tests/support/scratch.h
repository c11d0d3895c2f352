// Directories for tests that work on real files.
#pragma once

#include <cstdio>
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

// A new, empty file open for reading and writing, in a directory of its own
// below the system's temporary directory, for a test that needs a FILE*.
// (tmpfile()'s names on Windows are the same in every process, so tests run
// side by side would take each other's.) closeScratchFile closes it and
// removes its directory.
struct scratchFile {
  std::FILE* file = nullptr;
  std::filesystem::path dir;
};
scratchFile openScratchFile(const std::string& label);
void closeScratchFile(scratchFile& f);

} // namespace m2lk::fixture
