// The file layer's calls on POSIX systems (Linux, and the others that build
// m2lk), with Linux's own where it has them: allocation ahead and copies
// inside the kernel.
#include "common/file_io.h"
#include "common/file_io_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace m2lk {

namespace platform {

// O_NONBLOCK keeps a FIFO at the path from hanging the run in open(); it has
// no effect on the regular files that are read.
int openRead(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
}

bool infoOf(int fd, fileInfo& info) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode) & 07777;
  info.directory = S_ISDIR(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  return true;
}

bool isDirectoryPath(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

long long readSomeAt(int fd, std::uint8_t* p, std::size_t n, std::uint64_t at) {
  return ::pread(fd, p, n, static_cast<off_t>(at));
}

long long writeSomeAt(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at) {
  return ::pwrite(fd, p, n, static_cast<off_t>(at));
}

#ifdef __linux__
namespace {
// The kernel declines to copy between these two files (another file system,
// or one that cannot); any other error is a real failure of the copy.
bool kernelDeclined(int err) {
  return err == EXDEV || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}
} // namespace

long long copyInKernel(int in, std::uint64_t offset, int out, std::uint64_t outOffset,
                       std::size_t n) {
  auto from = static_cast<loff_t>(offset), to = static_cast<loff_t>(outOffset);
  ssize_t copied = ::copy_file_range(in, &from, out, &to, n, 0);
  if (copied < 0 && kernelDeclined(errno)) return 0;
  return copied;
}
#else
long long copyInKernel(int, std::uint64_t, int, std::uint64_t, std::size_t) { return 0; }
#endif

int closeFd(int fd) { return ::close(fd); }

// No such mark here: a named temporary file is removed by the file layer,
// or by the interrupt handler.
bool removeOnClose(int) { return false; }
bool keepOnClose(int) { return true; }

#if defined(__linux__) && defined(O_TMPFILE)
namespace {
// The unnamed file is named at the end through its /proc/self/fd link, so
// that no privilege is needed; without /proc (a bare chroot, a container that
// hides it) the outputs are named temporary files from the start.
bool haveProcFds() {
  static const bool have = ::access("/proc/self/fd", X_OK) == 0;
  return have;
}
} // namespace

// Mode 0666 lets the umask decide, as for a named file. A kernel or file
// system without unnamed files refuses with EOPNOTSUPP, EISDIR (a kernel
// older than O_TMPFILE opens the folder itself) or EINVAL; whatever the
// refusal, the named file is made instead, and reports any failure that the
// folder has for it too (no folder, no room, no permission).
int openUnnamed(const std::string& path) {
  if (!haveProcFds()) return -1;
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  return ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
}

bool linkUnnamed(int fd, const std::string& path) {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, link, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  int err = errno;
  // /proc gone since the file was made: the descriptor itself, where the
  // process may link it so (CAP_DAC_READ_SEARCH, or Linux 6.10 on).
  if (err == ENOENT && ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return true;
  errno = err;
  return false;
}
#else
int openUnnamed(const std::string&) { return -1; }
bool linkUnnamed(int, const std::string&) {
  errno = ENOSYS;
  return false;
}
#endif

// Mode 0666 lets the umask decide, so a new output gets the permissions that
// a normally created file gets.
int openNew(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

// A replaced output keeps the permission bits of the file at its path, as
// truncating that file in place would have; a new one keeps 0666 less the umask.
bool keepMode(int fd, const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno != ENOENT;
  if (S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 0777);
  return true;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()); }

// rename() replaces the target atomically, and replaces a symlink itself
// rather than the file it points to.
std::string replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (err == EISDIR) return "cannot replace: it is a directory";
  return std::string("cannot replace: ") + std::strerror(err);
}

unsigned long processId() { return static_cast<unsigned long>(::getpid()); }

} // namespace platform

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

void setPermissions(outputFile& out, unsigned mode) { ::fchmod(out.fd, mode & 0777); }

bool reserveOutput(outputFile& out, std::uint64_t size, std::string& reason) {
#ifdef __linux__
  if (size == 0) return true;
  int err = 0;
  while ((err = ::fallocate(out.fd, 0, 0, static_cast<off_t>(size)) == 0 ? 0 : errno) == EINTR) {
  }
  if (err == 0 || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL) return true;
  reason = std::string("cannot write: ") + std::strerror(err);
  return false;
#else
  (void)out;
  (void)size;
  (void)reason;
  return true;
#endif
}

} // namespace m2lk
