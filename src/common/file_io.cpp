#include "common/file_io.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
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
int statPath(const std::string& path, statBuf& st) { return _stat64(path.c_str(), &st); }
int statFd(int fd, statBuf& st) { return _fstat64(fd, &st); }
int openRead(const std::string& path) {
  return _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}
int openNew(const std::string& path) {
  return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
               _S_IREAD | _S_IWRITE);
}
long long readSome(int fd, std::uint8_t* p, std::size_t n) {
  return _read(fd, p, static_cast<unsigned>(n));
}
long long writeSome(int fd, const std::uint8_t* p, std::size_t n) {
  return _write(fd, p, static_cast<unsigned>(n));
}
int closeFd(int fd) { return _close(fd); }
int removeFile(const std::string& path) { return _unlink(path.c_str()); }
unsigned long processId() { return static_cast<unsigned long>(_getpid()); }
bool isDirectory(const statBuf& st) { return (st.st_mode & _S_IFMT) == _S_IFDIR; }
bool isRegular(const statBuf& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }

// MoveFileEx is the call that replaces an existing file; rename() refuses to.
std::string replaceFile(const std::string& from, const std::string& to) {
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  DWORD err = GetLastError();
  DWORD attrs = GetFileAttributesA(to.c_str());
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
int statPath(const std::string& path, statBuf& st) { return ::stat(path.c_str(), &st); }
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
long long readSome(int fd, std::uint8_t* p, std::size_t n) { return ::read(fd, p, n); }
long long writeSome(int fd, const std::uint8_t* p, std::size_t n) { return ::write(fd, p, n); }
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
std::string temporaryName(const std::string& path, unsigned attempt) {
  auto ticks =
      static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  unsigned long long mix = ticks * 0x9E3779B97F4A7C15ull ^ (processId() << 16) ^ attempt;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%08llx", mix & 0xFFFFFFFFull);
  return path + suffix;
}

} // namespace

std::string outputPath(const std::string& inputPath) { return inputPath + "_lk"; }

#ifdef MADV_HUGEPAGE
// Filling a large buffer costs a page fault per page, and with 4 KiB pages
// those faults cost more than the read itself; a mapping that the kernel may
// back with 2 MiB pages takes 512 times fewer. Smaller buffers come from new[].
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMapAtLeast = 2 * kHugePage;
#endif

void bufferRelease::operator()(std::uint8_t* p) const {
#ifdef MADV_HUGEPAGE
  if (mappedSize > 0) {
    ::munmap(p, mappedSize);
    return;
  }
#endif
  delete[] p;
}

byteBuffer allocateBytes(std::size_t size) {
  byteBuffer b;
#ifdef MADV_HUGEPAGE
  if (size >= kMapAtLeast) {
    std::size_t length = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return b;
    ::madvise(p, length, MADV_HUGEPAGE); // advice only: the buffer works without it
    b.data = {static_cast<std::uint8_t*>(p), bufferRelease{length}};
    b.size = size;
    return b;
  }
#endif
  // new[] without an initializer leaves the bytes as they are.
  b.data.reset(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
  b.size = b.data ? size : 0;
  return b;
}

openResult openInput(const std::string& path, inputFile& file, std::string& reason) {
  int fd = openRead(path);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return openResult::missing;
    statBuf st;
    if (statPath(path, st) == 0 && isDirectory(st)) {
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
    return openResult::opened;
  }
  closeFd(fd);
  return openResult::failed;
}

bool readExactly(inputFile& file, std::uint8_t* dst, std::size_t size, std::string& reason) {
  while (size > 0) {
    long long got = readSome(file.fd, dst, size < kChunk ? size : kChunk);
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
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

void closeInput(inputFile& file) {
  if (file.fd >= 0) closeFd(file.fd);
  file.fd = -1;
}

std::string writeFileAtomic(const std::string& path, std::span<const std::uint8_t> bytes) {
  std::string tmp;
  int fd = -1;
  for (unsigned attempt = 0; fd < 0; ++attempt) {
    tmp = temporaryName(path, attempt);
    fd = openNew(tmp);
    if (fd < 0 && (errno != EEXIST || attempt == 100))
      return "cannot create a temporary file beside it: " + describeErrno(errno);
  }
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  std::string reason;
  while (left > 0) {
    long long put = writeSome(fd, p, left < kChunk ? left : kChunk);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      reason = "cannot write: " + describeErrno(put < 0 ? errno : ENOSPC);
      break;
    }
    p += put;
    left -= static_cast<std::size_t>(put);
  }
  // close() is where some file systems report a failed write.
  if (closeFd(fd) != 0 && reason.empty()) reason = "cannot write: " + describeErrno(errno);
  if (reason.empty()) reason = replaceFile(tmp, path);
  if (!reason.empty()) removeFile(tmp);
  return reason;
}

} // namespace m2lk
