#include "batch/files.h"

#include "batch/paths.h"
#include "common/native_path.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace m2lk::batch {

namespace {
// Folders climbed at most from one folder to the root: far more than any
// path holds, so that a file system whose ".." never reaches its root
// cannot hold a run.
constexpr std::size_t kMostFolders = 4096;
} // namespace

fileTime timeNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

#ifdef _WIN32
namespace {
// FILETIME counts 100-nanosecond ticks from 1601.
fileTime fromFileTime(const FILETIME& t) {
  constexpr std::int64_t kTicksTo1970 = 116444736000000000LL;
  // The two 32-bit halves make one tick count. 10,000,000 ticks past the 1970 mark become
  // 1,000,000,000 nanoseconds, one second; earlier times come out negative.
  std::int64_t ticks = (std::int64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
  return (ticks - kTicksTo1970) * 100;
}
} // namespace

fileInfo inspectFile(const std::string& path) {
  fileInfo info;
  std::wstring name = nativePath(path);
  DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return info;
  // From here on the path is known to exist: if it cannot be opened or queried, the result is
  // `other`, with id, size and time left at their defaults.
  info.kind = pathKind::other;
  // A handle that reads nothing but attributes; it follows a symlink to its file.
  HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return info;
  BY_HANDLE_FILE_INFORMATION data;
  bool known = GetFileInformationByHandle(h, &data);
  CloseHandle(h);
  if (!known) return info;
  // Volume and file index name the file itself, not the path, so two hard links give one id.
  // convertBeside claims skins by it.
  info.id.device = data.dwVolumeSerialNumber;
  info.id.index = (std::uint64_t{data.nFileIndexHigh} << 32) | data.nFileIndexLow;
  info.size = (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  info.written = fromFileTime(data.ftLastWriteTime);
  info.kind =
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? pathKind::directory : pathKind::regular;
  return info;
}

// Judges the path itself without following it. The reparse point is tested before the directory
// flag because a junction carries both. `written` may be null, and is left untouched when the path
// is missing.
linkKind inspectLink(const std::string& path, fileTime* written) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(nativePath(path).c_str(), GetFileExInfoStandard, &data))
    return linkKind::missing;
  if (written) *written = fromFileTime(data.ftLastWriteTime);
  if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return linkKind::symlink;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return linkKind::directory;
  return linkKind::regular;
}

long long readFromFile(const std::string& path, std::uint64_t offset, std::uint8_t* dst,
                       std::size_t size) {
  HANDLE h = CreateFileW(nativePath(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  long long total = 0;
  while (static_cast<std::size_t>(total) < size) {
    DWORD got = 0;
    OVERLAPPED at = {};
    std::uint64_t from = offset + static_cast<std::uint64_t>(total);
    at.Offset = static_cast<DWORD>(from);
    at.OffsetHigh = static_cast<DWORD>(from >> 32);
    if (!ReadFile(h, dst + total, static_cast<DWORD>(size - static_cast<std::size_t>(total)), &got,
                  &at)) {
      total = GetLastError() == ERROR_HANDLE_EOF ? total : -1;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  CloseHandle(h);
  return total;
}

// Windows frees a replaced file's room as a rename replaces it, and a file
// held open could not be replaced at all: nothing is held.
void keepOpenUntilExit(const std::string&) {}

// Creates first and looks afterwards, so that two workers making the same folder both succeed.
// Only the last name is created: the parent must exist. `reason` is set only when the result is
// false.
bool makeFolder(const std::string& path, std::string& reason) {
  if (CreateDirectoryW(nativePath(path).c_str(), nullptr)) return true;
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS && inspectLink(path) == linkKind::directory) return true;
  reason = err == ERROR_ALREADY_EXISTS ? "cannot make the folder: a file stands there"
                                       : "cannot make the folder: error " + std::to_string(err);
  return false;
}

bool removeFile(const std::string& path) { return DeleteFileW(nativePath(path).c_str()) != 0; }

std::string resolvedPath(const std::string& path) {
  std::wstring name = nativePath(path);
  if (GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES) return {};
  std::wstring full;
  // The path of the file or folder itself, found through every symlink and
  // junction, and with long names for short (8.3) ones.
  HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    // Asked without a buffer, the call returns the length with its terminator; the second call
    // returns it without. A second result that is not smaller did not fit, and leaves `full` empty
    // for the fallback.
    DWORD len = GetFinalPathNameByHandleW(h, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (len > 0) {
      full.assign(len, L'\0');
      len = GetFinalPathNameByHandleW(h, full.data(), len, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      full.resize(len < full.size() ? len : 0);
    }
    CloseHandle(h);
  }
  if (full.empty()) {
    // The fallback only makes the path absolute from its text; links in it stay unresolved.
    DWORD len = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (len == 0) return {};
    full.assign(len, L'\0');
    len = GetFullPathNameW(name.c_str(), len, full.data(), nullptr);
    full.resize(len);
  }
  // The same path with and without the long-path prefix must compare equal.
  if (full.rfind(L"\\\\?\\UNC\\", 0) == 0)
    full = L"\\\\" + full.substr(8);
  else if (full.rfind(L"\\\\?\\", 0) == 0)
    full = full.substr(4);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  // Trailing backslashes are gone by now, except in a root such as C:\, whose three characters
  // stop the trimming.
  return fromNative(full.c_str());
}

std::vector<fileId> folderAndParents(const std::string& dir) {
  // Windows reads ".." in a path by its names alone: the folders are
  // climbed by the names of the folder's full path, which the folder itself
  // gives (through symlinks and junctions).
  std::vector<fileId> chain;
  std::string full = resolvedPath(dir);
  for (std::size_t depth = 0; !full.empty() && depth < kMostFolders; ++depth) {
    fileInfo info = inspectFile(full);
    if (info.kind != pathKind::directory) break;
    chain.push_back(info.id);
    std::string up = climbTo(full, "..");
    if (up == full) break;
    full = std::move(up);
  }
  return chain;
}

// A key for comparing paths, not for showing them: Orc.m2 and ORC.M2 both give ORC.M2. An empty
// path, or one that cannot be converted, is returned as it is.
std::string caseKey(const std::string& path) {
  int n = MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  if (n <= 0) return path;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  // The invariant upper case, letter for letter, as NTFS compares names.
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(), n, wide.data(), n, nullptr,
                    nullptr, 0) == 0)
    return path;
  return fromNative(wide.c_str());
}
#else
namespace {
fileTime fromTimespec(const struct timespec& t) {
  // The cast precedes the multiplication so that a narrow time_t cannot overflow. 2 s and 5 ns
  // give 2000000005.
  return static_cast<fileTime>(t.tv_sec) * 1000000000 + t.tv_nsec;
}
} // namespace

fileInfo inspectFile(const std::string& path) {
  fileInfo info;
  struct stat st;
  // stat follows symlinks, so a link whose target is gone is `missing` here, while inspectLink
  // still reports `symlink`.
  if (::stat(path.c_str(), &st) != 0) return info;
  info.id.device = static_cast<std::uint64_t>(st.st_dev);
  info.id.index = static_cast<std::uint64_t>(st.st_ino);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.written = fromTimespec(st.st_mtim);
  info.kind = S_ISREG(st.st_mode)   ? pathKind::regular
              : S_ISDIR(st.st_mode) ? pathKind::directory
                                    : pathKind::other;
  return info;
}

linkKind inspectLink(const std::string& path, fileTime* written) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return linkKind::missing;
  if (written) *written = fromTimespec(st.st_mtim);
  if (S_ISLNK(st.st_mode)) return linkKind::symlink;
  if (S_ISDIR(st.st_mode)) return linkKind::directory;
  if (S_ISREG(st.st_mode)) return linkKind::regular;
  return linkKind::other;
}

long long readFromFile(const std::string& path, std::uint64_t offset, std::uint8_t* dst,
                       std::size_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  long long total = 0;
  while (static_cast<std::size_t>(total) < size) {
    ssize_t got = ::pread(fd, dst + total, size - static_cast<std::size_t>(total),
                          static_cast<off_t>(offset + static_cast<std::uint64_t>(total)));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      total = -1;
      break;
    }
    if (got == 0) break;
    total += got;
  }
  ::close(fd);
  return total;
}

// An open descriptor keeps a replaced file's blocks allocated, so the rename does not have to free
// them. Each call uses up one descriptor, and a failed open is ignored.
void keepOpenUntilExit(const std::string& path) {
  ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); // closed by the process's end
}

bool makeFolder(const std::string& path, std::string& reason) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  int err = errno;
  if (err == EEXIST && inspectLink(path) == linkKind::directory) return true;
  reason = err == EEXIST ? "cannot make the folder: a file stands there"
                         : std::string("cannot make the folder: ") + std::strerror(err);
  return false;
}

// Removes a symlink itself, not its target, and fails on a folder.
bool removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

std::vector<fileId> folderAndParents(const std::string& dir) {
  // Each folder opened from the one below by "..", which the kernel takes
  // as the folder's parent itself, not by the path's names; O_PATH needs no
  // permission to read the folder.
#ifdef O_PATH
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  std::vector<fileId> chain;
  // The climb ends at the root, told by its identity: a folder may be its
  // own parent by identity below it too (a folder bound onto one of its own
  // subfolders), so that is no sign of the root.
  struct stat st;
  if (::stat("/", &st) != 0) return chain;
  const fileId root{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  int fd = ::open(dir.c_str(), kFlags);
  for (std::size_t depth = 0; fd >= 0 && depth < kMostFolders; ++depth) {
    if (::fstat(fd, &st) != 0) break;
    fileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    chain.push_back(id);
    if (id == root) break;
    int up = ::openat(fd, "..", kFlags);
    ::close(fd);
    fd = up;
  }
  if (fd >= 0) ::close(fd);
  return chain;
}

// Names that differ only in case count as different files here.
std::string caseKey(const std::string& path) { return path; }

std::string resolvedPath(const std::string& path) {
  // Given no buffer, realpath allocates the result with malloc, hence the free. It fails when any
  // part of the path does not exist.
  char* full = ::realpath(path.c_str(), nullptr);
  if (!full) return {};
  std::string result = full;
  std::free(full);
  return result;
}
#endif

#ifdef _WIN32
// The console control handler runs on a thread of its own, so there is
// nothing to keep from the others.
void holdInterrupts(signalMask&) {}
void releaseInterrupts(const signalMask&) {}
#else
// Both functions below treat the caller's raw bytes as a sigset_t; a larger one would be written
// past their end.
static_assert(sizeof(sigset_t) <= sizeof(signalMask::bytes));

// Blocks for the calling thread, and for threads it starts afterwards, which inherit the mask. A
// signal sent to a blocked thread stays pending until it is released.
void holdInterrupts(signalMask& saved) {
  sigset_t block;
  sigemptyset(&block);
  // SIGPIPE too: a worker's write to a reader that went away fails with
  // EPIPE instead, and the worker then ends the run itself.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, reinterpret_cast<sigset_t*>(saved.bytes));
}
void releaseInterrupts(const signalMask& saved) {
  // Puts back the whole earlier mask instead of unblocking the five signals, so one that was
  // blocked before the hold stays blocked. It must run on the thread that held them.
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved.bytes), nullptr);
}
#endif

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

namespace {

// The files held in memory (see holdInMemory), by path.
struct memoryFiles {
  std::mutex lock;
  std::string folder; // with a separator after it; empty for none
  std::unordered_map<std::string, std::vector<std::uint8_t>> held;
};
memoryFiles& memory() {
  static memoryFiles m;
  return m;
}
std::atomic<bool> anyInMemory{false};

} // namespace

void memoryFolder(const std::string& folder) {
  std::lock_guard<std::mutex> hold(memory().lock);
  memory().folder = folder;
  anyInMemory.store(true);
}

bool inMemoryFolder(const std::string& path) {
  if (!anyInMemory.load()) return false;
  std::lock_guard<std::mutex> hold(memory().lock);
  const std::string& folder = memory().folder;
  return !folder.empty() && path.compare(0, folder.size(), folder) == 0;
}

void holdInMemory(const std::string& path, std::vector<std::uint8_t> bytes) {
  std::lock_guard<std::mutex> hold(memory().lock);
  memory().held[path] = std::move(bytes);
}

long long readFrom(const std::string& path, std::uint64_t offset, std::uint8_t* dst,
                   std::size_t size) {
  if (inMemoryFolder(path)) {
    std::lock_guard<std::mutex> hold(memory().lock);
    auto it = memory().held.find(path);
    if (it == memory().held.end()) return -1;
    const std::vector<std::uint8_t>& b = it->second;
    if (offset >= b.size()) return 0;
    std::size_t n = std::min<std::size_t>(size, b.size() - static_cast<std::size_t>(offset));
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(offset), n, dst);
    return static_cast<long long>(n);
  }
  return readFromFile(path, offset, dst, size);
}

// A failed or short read counts as a difference, so true means that every byte was read and
// matched. With `size` 0 the answer is true and neither file is opened.
bool sameBytes(const std::string& a, std::uint64_t aAt, const std::string& b, std::uint64_t bAt,
               std::uint64_t size) {
  // Compared a piece at a time, so that memory does not follow the file.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::vector<std::uint8_t> p(static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size))),
      q(p.size());
  for (std::uint64_t at = 0; at < size; at += kPiece) {
    // The last piece may be shorter: 2.5 MiB is compared as 1, 1 and 0.5 MiB.
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
    if (readFrom(a, aAt + at, p.data(), n) != static_cast<long long>(n) ||
        readFrom(b, bAt + at, q.data(), n) != static_cast<long long>(n) ||
        !std::equal(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n), q.begin()))
      return false;
  }
  return true;
}

} // namespace m2lk::batch
