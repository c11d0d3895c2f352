#include "batch/files.h"

#include "common/native_path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#endif

namespace m2lk::batch {

#ifdef _WIN32
pathKind inspectPath(const std::string& path, fileId& id) {
  std::wstring name = nativePath(path);
  DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathKind::missing;
  // A handle that reads nothing but attributes; it follows a symlink to its file.
  HANDLE h = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return pathKind::other;
  BY_HANDLE_FILE_INFORMATION info;
  bool known = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!known) return pathKind::other;
  id.device = info.dwVolumeSerialNumber;
  id.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return pathKind::directory;
  return pathKind::regular;
}
#else
pathKind inspectPath(const std::string& path, fileId& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return pathKind::missing;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.index = static_cast<std::uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) return pathKind::regular;
  if (S_ISDIR(st.st_mode)) return pathKind::directory;
  return pathKind::other;
}
#endif

#ifdef _WIN32
// The console control handler runs on a thread of its own, so there is
// nothing to keep from the others.
void holdInterrupts(signalMask&) {}
void releaseInterrupts(const signalMask&) {}
#else
static_assert(sizeof(sigset_t) <= sizeof(signalMask::bytes));

void holdInterrupts(signalMask& saved) {
  sigset_t block;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, reinterpret_cast<sigset_t*>(saved.bytes));
}
void releaseInterrupts(const signalMask& saved) {
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(saved.bytes), nullptr);
}
#endif

} // namespace m2lk::batch
