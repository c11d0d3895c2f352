#include "common/file_io.h"

#include "common/native_path.h"
#include "common/temporaries.h"
#include "common/temporary_name.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace m2lk {

namespace {

// Reads and writes go in chunks that every platform's call accepts in one go.
constexpr std::size_t kChunk = std::size_t{1} << 30;

std::string describeErrno(int err) { return std::strerror(err); }

#ifdef _WIN32
using statBuf = struct _stat64;
// The C runtime's stat refuses a path with a '?' in it, as every \\?\ path
// has, so the attributes come from the system instead.
bool pathIsDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(nativePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}
int statFd(int fd, statBuf& st) { return _fstat64(fd, &st); }
int openRead(const std::string& path) {
  return _wopen(nativePath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
int openNew(const std::string& path) {
  return _wopen(nativePath(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}
// The C runtime has no positional reads or writes; each conversion owns its
// descriptors, so a seek before each call serves as well.
long long readSomeAt(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at) {
  if (_lseeki64(fd, static_cast<long long>(at), SEEK_SET) < 0) return -1;
  return _read(fd, p, static_cast<unsigned>(n));
}
long long writeSomeAt(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
  if (_lseeki64(fd, static_cast<long long>(at), SEEK_SET) < 0) return -1;
  return _write(fd, p, static_cast<unsigned>(n));
}
void keepMode(int, const std::string&) {}
int closeFd(int fd) { return _close(fd); }
int removeFile(const std::string& path) { return DeleteFileW(nativePath(path).c_str()) ? 0 : -1; }
unsigned long processId() { return static_cast<unsigned long>(_getpid()); }
bool isDirectory(const statBuf& st) { return (st.st_mode & _S_IFMT) == _S_IFDIR; }
bool isRegular(const statBuf& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }

// MoveFileEx is the call that replaces an existing file; rename() refuses to.
std::string replaceFile(const std::string& from, const std::string& to) {
  std::wstring target = nativePath(to);
  if (MoveFileExW(nativePath(from).c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  DWORD err = GetLastError();
  DWORD attrs = GetFileAttributesW(target.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return "cannot replace: it is a directory";
  char text[256] = {};
  DWORD len = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             err, 0, text, sizeof text, nullptr);
  while (len > 0 && (text[len - 1] == '\r' || text[len - 1] == '\n' || text[len - 1] == '.'))
    text[--len] = '\0';
  return "cannot replace: " + (len > 0 ? std::string(text) : "error " + std::to_string(err));
}
#else
using statBuf = struct stat;
bool pathIsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
int statFd(int fd, statBuf& st) { return ::fstat(fd, &st); }
// O_NONBLOCK keeps a FIFO at the path from hanging the run in open(); it has
// no effect on the regular files that are read.
int openRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}
// Mode 0666 lets the umask decide, so a new output gets the permissions that
// a normally created file gets.
int openNew(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
long long readSomeAt(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at) {
  return ::pread(fd, p, n, static_cast<off_t>(at));
}
long long writeSomeAt(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
  return ::pwrite(fd, p, n, static_cast<off_t>(at));
}
// A replaced output keeps the permission bits of the file at its path, as
// truncating that file in place would have; a new one keeps 0666 less the umask.
void keepMode(int fd, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 0777);
}
int closeFd(int fd) { return ::close(fd); }
int removeFile(const std::string& path) { return ::unlink(path.c_str()); }
unsigned long processId() { return static_cast<unsigned long>(::getpid()); }
bool isDirectory(const statBuf& st) { return S_ISDIR(st.st_mode); }
bool isRegular(const statBuf& st) { return S_ISREG(st.st_mode); }

// rename() replaces the target atomically, and replaces a symlink itself
// rather than the file it points to.
std::string replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR) return "cannot replace: it is a directory";
  return "cannot replace: " + describeErrno(err);
}
#endif

// A name for the temporary file that no other run is likely to choose; the
// exclusive create below settles any clash.
std::string temporaryName(const std::string& path, unsigned attempt, std::size_t limit) {
  auto ticks =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  unsigned long long mix = ticks * 0x9E3779B97F4A7C15ull ^ (processId() << 16) ^ attempt;
  return withTemporarySuffix(path, static_cast<std::uint32_t>(mix), limit);
}

// Shorter limits on a name, tried in turn where a folder refuses a temporary
// name as too long although the output's own name fits: some file systems
// (eCryptfs, some network shares) take fewer bytes than 255.
constexpr std::size_t kShorterNameLimits[] = {143, 64};

} // namespace

openResult openInput(const std::string& path, inputFile& file, std::string& reason) {
  int fd = openRead(path);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return openResult::missing;
    // A name longer than the file system takes names no file there (a
    // companion skin of a model whose own name is near the limit).
    if (err == ENAMETOOLONG) {
      reason = "cannot open: " + describeErrno(err);
      return openResult::missing;
    }
    if (pathIsDirectory(path)) {
      reason = "is a directory";
    } else {
      reason = "cannot open: " + describeErrno(err);
    }
    return openResult::failed;
  }
  statBuf st;
  if (statFd(fd, st) != 0) {
    reason = "cannot read: " + describeErrno(errno);
  } else if (isDirectory(st)) {
    reason = "is a directory";
  } else if (!isRegular(st)) {
    reason = "is not a regular file";
  } else {
    file.fd = fd;
    file.size = static_cast<std::uint64_t>(st.st_size);
    file.mode = static_cast<unsigned>(st.st_mode) & 07777;
    return openResult::opened;
  }
  closeFd(fd);
  return openResult::failed;
}

bool readAt(const inputFile& file, std::uint64_t offset, std::uint8_t* dst, std::size_t size,
            std::string& reason) {
  while (size > 0) {
    long long got = readSomeAt(file.fd, dst, size < kChunk ? size : kChunk, offset);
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

#ifdef _WIN32
bool pathExists(const std::string& path) {
  return GetFileAttributesW(nativePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool listNames(const std::string& dir, std::vector<std::string>& names) {
  std::string pattern = dir;
  if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(nativePath(pattern + "*").c_str(), FindExInfoBasic, &data,
                              FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::string name = fromNative(data.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return true;
}
#else
bool pathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool listNames(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return false;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return true;
}
#endif

void closeInput(inputFile& file) {
  if (file.fd >= 0) closeFd(file.fd);
  file.fd = -1;
}

bool createOutput(const std::string& path, outputFile& out, std::string& reason) {
  out.path = path;
  std::size_t limit = kNameLimit, shorter = 0;
  for (unsigned attempt = 0; out.fd < 0; ++attempt) {
    out.temporary = temporaryName(path, attempt, limit);
    out.registration = listTemporary(out.temporary);
    out.fd = openNew(out.temporary);
    int err = errno;
    temporaryCreated();
    if (out.fd >= 0) break;
    releaseTemporary(out.registration);
    out.registration = -1;
    if (err == ENAMETOOLONG && shorter < std::size(kShorterNameLimits)) {
      limit = kShorterNameLimits[shorter++];
      continue;
    }
    if (err != EEXIST || attempt == 100) {
      reason = "cannot create a temporary file beside it: " + describeErrno(err);
      out.temporary.clear();
      return false;
    }
  }
  keepMode(out.fd, path);
  return true;
}

void setPermissions([[maybe_unused]] outputFile& out, [[maybe_unused]] unsigned mode) {
#ifndef _WIN32
  ::fchmod(out.fd, mode & 0777);
#endif
}

bool reserveOutput(outputFile& out, std::uint64_t size, std::string& reason) {
#ifdef __linux__
  if (size == 0) return true;
  int err = 0;
  while ((err = ::fallocate(out.fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno) == EINTR) {
  }
  if (err == 0 || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return true;
  reason = "cannot write: " + describeErrno(err);
  return false;
#else
  (void)out;
  (void)size;
  (void)reason;
  return true;
#endif
}

bool writeAt(outputFile& out, std::uint64_t offset, const std::uint8_t* src, std::size_t size,
             std::string& reason) {
  while (size > 0) {
    long long put = writeSomeAt(out.fd, src, size < kChunk ? size : kChunk, offset);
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
  // close() is where some file systems report a failed write.
  int closed = closeFd(out.fd);
  out.fd = -1;
  if (closed != 0) {
    reason = "cannot write: " + describeErrno(errno);
  } else {
    reason = replaceFile(out.temporary, out.path);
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
  if (out.fd >= 0) closeFd(out.fd);
  out.fd = -1;
  if (!out.temporary.empty()) removeFile(out.temporary);
  releaseTemporary(out.registration);
  out.registration = -1;
  out.temporary.clear();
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

#ifdef __linux__
// The kernel declines to copy between these two files (another file system,
// or one that cannot); any other error is a real failure of the copy.
bool kernelDeclined(int err) {
  return err == EXDEV || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}
#endif

} // namespace

copyResult copyRange(const inputFile& in, outputFile& out, std::uint64_t offset,
                     std::uint64_t length, copyState& state, std::string& reason) {
  return copyRange(in, out, offset, length, offset, state, reason);
}

copyResult copyRange(const inputFile& in, outputFile& out, std::uint64_t offset,
                     std::uint64_t length, std::uint64_t outOffset, copyState& state,
                     std::string& reason) {
#ifdef __linux__
  // The bytes go from the input's page cache to the output's, or the file
  // system shares their extents, without passing through this process.
  while (length > 0 && !state.kernelRefused) {
    auto from = static_cast<loff_t>(offset), to = static_cast<loff_t>(outOffset);
    ssize_t n =
        ::copy_file_range(in.fd, &from, out.fd, &to,
                          static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !kernelDeclined(errno)) {
      reason = "cannot write: " + describeErrno(errno);
      return copyResult::writeFailed;
    }
    // A copy that makes no progress may be a file that shrank, or a file
    // system that reports no bytes: the streamed copy tells which.
    if (n <= 0) {
      state.kernelRefused = true;
      break;
    }
    offset += static_cast<std::uint64_t>(n);
    outOffset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
    state.kernelBytes += static_cast<std::uint64_t>(n);
  }
#endif
  return streamRange(in, out, offset, length, outOffset, state, reason);
}

} // namespace m2lk
