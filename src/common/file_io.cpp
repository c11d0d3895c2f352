// The file layer's logic, the same on every platform; the platform's own
// calls are behind file_io_platform.h.
#include "common/file_io.h"

#include "common/file_io_platform.h"
#include "common/temporaries.h"
#include "common/temporary_name.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>

namespace m2lk {

namespace {

// Reads and writes go in chunks that every platform's call accepts in one go.
constexpr std::size_t kChunk = std::size_t{1} << 30;

std::string describeErrno(int err) { return std::strerror(err); }

// A name for the temporary file that no other run is likely to choose; the
// exclusive create below settles any clash.
std::string temporaryName(const std::string& path, unsigned attempt, std::size_t limit) {
  auto ticks =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  unsigned long long mix = ticks * 0x9E3779B97F4A7C15ull ^ (platform::processId() << 16) ^ attempt;
  return withTemporarySuffix(path, static_cast<std::uint32_t>(mix), limit);
}

// Gives the output a temporary name beside its path: `make` makes the file
// of that name (creates it, or links the unnamed file to it) and returns 0
// or the errno of its failure. The name is listed for the interrupt handler
// before the file exists. A name taken already is retried with another, one
// refused as too long with a shorter one. Returns 0, or the errno of the
// last failure with no name left to the output.
template <typename make> int nameTemporary(outputFile& out, const make& makeFile) {
  std::size_t limits = 0; // which of kTemporaryNameLimits
  for (unsigned attempt = 0;; ++attempt) {
    const std::size_t limit = kTemporaryNameLimits[limits];
    out.temporary = temporaryName(out.path, attempt, limit);
    out.registration = listTemporary(out.temporary);
    int err = makeFile(out.temporary);
    temporaryCreated();
    if (err == 0) return 0;
    releaseTemporary(out.registration);
    out.registration = -1;
    out.temporary.clear();
    if (err == ENAMETOOLONG && limits + 1 < std::size(kTemporaryNameLimits)) {
      ++limits;
      continue;
    }
    if (err != EEXIST || attempt == 100) return err;
  }
}

std::atomic<bool> namedOnly{false};

} // namespace

void useNamedTemporariesOnly(bool only) { namedOnly.store(only); }

openResult openInput(const std::string& path, inputFile& file, std::string& reason) {
  int fd = platform::openRead(path);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return openResult::missing;
    // A name longer than the file system takes names no file there (a
    // companion skin of a model whose own name is near the limit).
    if (err == ENAMETOOLONG) {
      reason = "cannot open: " + describeErrno(err);
      return openResult::missing;
    }
    if (platform::isDirectoryPath(path)) {
      reason = "is a directory";
    } else {
      reason = "cannot open: " + describeErrno(err);
    }
    return openResult::failed;
  }
  platform::fileInfo info;
  if (!platform::infoOf(fd, info)) {
    reason = "cannot read: " + describeErrno(errno);
  } else if (info.directory) {
    reason = "is a directory";
  } else if (!info.regular) {
    reason = "is not a regular file";
  } else {
    file.fd = fd;
    file.size = info.size;
    file.mode = info.mode;
    return openResult::opened;
  }
  platform::closeFd(fd);
  return openResult::failed;
}

bool readAt(const inputFile& file, std::uint64_t offset, std::uint8_t* dst, std::size_t size,
            std::string& reason) {
  while (size > 0) {
    long long got = platform::readSomeAt(file.fd, dst, size < kChunk ? size : kChunk, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reason = "cannot read: " + describeErrno(errno);
      return false;
    }
    if (got == 0) {
      reason = "cannot read: the file ended early (was it changed while being read?)";
      return false;
    }
    dst += got;
    offset += static_cast<std::uint64_t>(got);
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void closeInput(inputFile& file) {
  if (file.fd >= 0) platform::closeFd(file.fd);
  file.fd = -1;
}

bool createOutput(const std::string& path, outputFile& out, std::string& reason) {
  out.path = path;
  const bool only = namedOnly.load();
  // An unnamed file needs no name to be listed: a run killed while it
  // writes leaves nothing at all. Any failure here is the file system's
  // refusal of unnamed files or a failure the named create meets and
  // reports in its turn.
  if (!only) out.fd = platform::openUnnamed(path);
  if (out.fd >= 0) {
    out.unnamed = true;
  } else {
    int err = nameTemporary(out, [&](const std::string& name) {
      out.fd = platform::openNew(name);
      return out.fd >= 0 ? 0 : errno;
    });
    if (err != 0) {
      reason = "cannot create a temporary file beside it: " + describeErrno(err);
      return false;
    }
    out.removedOnClose = !only && platform::removeOnClose(out.fd);
  }
  out.replaces = platform::keepMode(out.fd, path);
  return true;
}

bool writeAt(outputFile& out, std::uint64_t offset, const std::uint8_t* src, std::size_t size,
             std::string& reason) {
  while (size > 0) {
    long long put = platform::writeSomeAt(out.fd, src, size < kChunk ? size : kChunk, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      reason = "cannot write: " + describeErrno(put < 0 ? errno : ENOSPC);
      return false;
    }
    src += put;
    offset += static_cast<std::uint64_t>(put);
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

bool commitOutput(outputFile& out, std::string& reason) {
  if (out.unnamed) {
    // A new output (nothing stood at its path when it was begun) is linked
    // straight to its path, so that no name but its own ever stands for it,
    // and a run killed at any moment leaves nothing of it but the whole
    // output. The link fails where anything stands at the path (made there
    // since: a file, a symlink, a folder). An output that replaces one, or
    // whose link failed so, is linked to a temporary name beside it
    // instead, and renamed over the path from there as a named temporary
    // file is, so that the path holds its old content until the rename.
    if (!out.replaces && platform::linkUnnamed(out.fd, out.path)) {
      out.unnamed = false;
      int closed = platform::closeFd(out.fd);
      out.fd = -1;
      if (closed == 0) return true;
      int err = errno;
      // close() is where some file systems report a failed write: the new
      // name, which this call made a moment ago, goes again.
      platform::removeFile(out.path);
      reason = "cannot write: " + describeErrno(err);
      return false;
    }
    int err = nameTemporary(out, [&](const std::string& name) {
      return platform::linkUnnamed(out.fd, name) ? 0 : errno;
    });
    if (err != 0) {
      reason = "cannot create a temporary file beside it: " + describeErrno(err);
      discardOutput(out);
      return false;
    }
    out.unnamed = false;
  } else if (out.removedOnClose) {
    if (!platform::keepOnClose(out.fd)) {
      reason = "cannot write: " + describeErrno(errno);
      discardOutput(out);
      return false;
    }
    out.removedOnClose = false;
  }
  // close() is where some file systems report a failed write.
  int closed = platform::closeFd(out.fd);
  out.fd = -1;
  if (closed != 0) {
    reason = "cannot write: " + describeErrno(errno);
  } else {
    reason = platform::replaceFile(out.temporary, out.path);
  }
  if (reason.empty()) {
    releaseTemporary(out.registration);
    out.registration = -1;
    out.temporary.clear();
    return true;
  }
  discardOutput(out);
  return false;
}

void discardOutput(outputFile& out) {
  // An unnamed file, or one marked, is gone once closed; removing its name
  // after could only remove a file another program made there since.
  if (out.fd >= 0) platform::closeFd(out.fd);
  out.fd = -1;
  if (!out.temporary.empty() && !out.removedOnClose) platform::removeFile(out.temporary);
  releaseTemporary(out.registration);
  out.registration = -1;
  out.temporary.clear();
  out.unnamed = false;
  out.removedOnClose = false;
}

namespace {

// The fallback copy's buffer: large enough that the calls cost little beside
// the bytes, small enough that memory does not grow with the file.
constexpr std::size_t kStreamBuffer = std::size_t{1} << 20;

copyResult streamRange(const inputFile& in, outputFile& out, std::uint64_t offset,
                       std::uint64_t length, std::uint64_t outOffset, copyState& state,
                       std::string& reason) {
  if (length == 0) return copyResult::copied;
  if (!state.buffer) {
    state.buffer.reset(new (std::nothrow) std::uint8_t[kStreamBuffer]);
    if (!state.buffer) {
      reason =
          "not enough memory to convert it (" + std::to_string(kStreamBuffer) + " bytes needed)";
      return copyResult::noMemory;
    }
  }
  while (length > 0) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, kStreamBuffer));
    if (!readAt(in, offset, state.buffer.get(), n, reason)) return copyResult::readFailed;
    if (!writeAt(out, outOffset, state.buffer.get(), n, reason)) return copyResult::writeFailed;
    offset += n;
    outOffset += n;
    length -= n;
    state.streamedBytes += n;
  }
  return copyResult::copied;
}

} // namespace

copyResult copyRange(const inputFile& in, outputFile& out, std::uint64_t offset,
                     std::uint64_t length, copyState& state, std::string& reason) {
  return copyRange(in, out, offset, length, offset, state, reason);
}

copyResult copyRange(const inputFile& in, outputFile& out, std::uint64_t offset,
                     std::uint64_t length, std::uint64_t outOffset, copyState& state,
                     std::string& reason) {
  // The bytes go from the input's page cache to the output's, or the file
  // system shares their extents, without passing through this process.
  while (length > 0 && !state.kernelRefused) {
    long long n =
        platform::copyInKernel(in.fd, offset, out.fd, outOffset,
                               static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = "cannot write: " + describeErrno(errno);
      return copyResult::writeFailed;
    }
    // A copy that makes no progress may be a file that shrank, or a file
    // system that reports no bytes: the streamed copy tells which.
    if (n == 0) {
      state.kernelRefused = true;
      break;
    }
    offset += static_cast<std::uint64_t>(n);
    outOffset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
    state.kernelBytes += static_cast<std::uint64_t>(n);
  }
  return streamRange(in, out, offset, length, outOffset, state, reason);
}

} // namespace m2lk
