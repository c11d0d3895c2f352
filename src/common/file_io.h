// The file layer: whole-file reads and atomic whole-file writes.
//
// Paths are narrow strings passed to the platform unchanged, so every
// operation on a file takes its name the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace m2lk {

// The output path of an input: its full name followed by "_lk".
std::string outputPath(const std::string& inputPath);

// Releases a byteBuffer's memory the way it was obtained.
struct bufferRelease {
  std::size_t mappedSize = 0; // 0: from new[]; else the length of an anonymous mapping
  void operator()(std::uint8_t* p) const;
};

// A heap buffer that is not zero-filled: every byte of it is about to be
// overwritten by a read, so clearing it first would only cost time.
struct byteBuffer {
  std::unique_ptr<std::uint8_t, bufferRelease> data;
  std::size_t size = 0;
};

// Returns an empty buffer (data == nullptr) when memory is exhausted.
byteBuffer allocateBytes(std::size_t size);

struct inputFile {
  int fd = -1;
  std::uint64_t size = 0;
};

enum class openResult { opened, missing, failed };

// Opens a regular file for reading and takes its size. `missing` means no
// file stands at the path; `failed` sets `reason`.
openResult openInput(const std::string& path, inputFile& file, std::string& reason);

// Reads exactly `size` bytes from the current position; false sets `reason`.
bool readExactly(inputFile& file, std::uint8_t* dst, std::size_t size, std::string& reason);

void closeInput(inputFile& file);

// Writes `bytes` to a new temporary file beside `path` and renames it over
// `path` once it is complete, so that `path` holds either its old content or
// the whole new one, and a symlink there is replaced rather than written
// through. Returns an empty string on success, else the reason; on failure
// no temporary file is left behind.
std::string writeFileAtomic(const std::string& path, std::span<const std::uint8_t> bytes);

} // namespace m2lk
