// The file layer's calls on Windows: paths through nativePath, descriptors
// of the C runtime, and the system's own calls where the runtime's fall
// short.
#include "common/file_io.h"
#include "common/file_io_platform.h"
#include "common/native_path.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

namespace m2lk {

namespace platform {

int openRead(const std::string& path) {
  return _wopen(nativePath(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

bool infoOf(int fd, fileInfo& info) {
  struct _stat64 st;
  if (_fstat64(fd, &st) != 0) return false;
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.mode = static_cast<unsigned>(st.st_mode) & 07777;
  info.directory = (st.st_mode & _S_IFMT) == _S_IFDIR;
  info.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
  return true;
}

// The C runtime's stat refuses a path with a '?' in it, as every \\?\ path
// has, so the attributes come from the system instead.
bool isDirectoryPath(const std::string& path) {
  DWORD attrs = GetFileAttributesW(nativePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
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

// No copy inside the kernel: every byte goes through the buffer.
long long copyInKernel(int, std::uint64_t, int, std::uint64_t, std::size_t) { return 0; }

int closeFd(int fd) { return _close(fd); }

namespace {
// The errno that the C runtime gives a failed call of the system, for the
// calls made here directly, so that the portable code tells them apart (a
// name taken, EEXIST) and words them as it words every other failure.
int errnoOf(DWORD err) {
  switch (err) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
  case ERROR_INVALID_DRIVE:
  case ERROR_NO_MORE_FILES:
  case ERROR_BAD_NETPATH:
  case ERROR_BAD_NET_NAME:
  case ERROR_BAD_PATHNAME:
  case ERROR_FILENAME_EXCED_RANGE:
    return ENOENT;
  case ERROR_TOO_MANY_OPEN_FILES:
    return EMFILE;
  case ERROR_ACCESS_DENIED:
  case ERROR_CURRENT_DIRECTORY:
  case ERROR_LOCK_VIOLATION:
  case ERROR_NETWORK_ACCESS_DENIED:
  case ERROR_CANNOT_MAKE:
  case ERROR_FAIL_I24:
  case ERROR_DRIVE_LOCKED:
  case ERROR_SEEK_ON_DEVICE:
  case ERROR_NOT_LOCKED:
  case ERROR_LOCK_FAILED:
    return EACCES;
  case ERROR_INVALID_HANDLE:
  case ERROR_INVALID_TARGET_HANDLE:
  case ERROR_DIRECT_ACCESS_HANDLE:
    return EBADF;
  case ERROR_ARENA_TRASHED:
  case ERROR_NOT_ENOUGH_MEMORY:
  case ERROR_INVALID_BLOCK:
  case ERROR_NOT_ENOUGH_QUOTA:
    return ENOMEM;
  case ERROR_NOT_SAME_DEVICE:
    return EXDEV;
  case ERROR_FILE_EXISTS:
  case ERROR_ALREADY_EXISTS:
    return EEXIST;
  case ERROR_BROKEN_PIPE:
    return EPIPE;
  case ERROR_DISK_FULL:
    return ENOSPC;
  case ERROR_DIR_NOT_EMPTY:
    return ENOTEMPTY;
  default:
    // The media errors, from a write-protected disk to a full sharing buffer.
    if (err >= ERROR_WRITE_PROTECT && err <= ERROR_SHARING_BUFFER_EXCEEDED) return EACCES;
    return EINVAL;
  }
}

// Sets or clears the mark that has the system remove the file once its
// last handle is closed: by this process, or by the system as the process
// ends, however it ends.
bool markForDeletion(int fd, bool remove) {
  auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  FILE_DISPOSITION_INFO info = {static_cast<BOOLEAN>(remove)};
  if (h != INVALID_HANDLE_VALUE &&
      SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info))
    return true;
  errno = errnoOf(GetLastError());
  return false;
}
} // namespace

// Made by the system's call rather than the C runtime's, for the access
// that the delete-on-close mark needs (DELETE), and shared for deletion so
// that the interrupt handler can remove the file while it is open. Then a
// descriptor of the C runtime, as every other file of the layer has.
int openNew(const std::string& path) {
  std::wstring name = nativePath(path);
  HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = errnoOf(GetLastError());
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    int err = errno;
    CloseHandle(h);
    DeleteFileW(name.c_str());
    errno = err;
  }
  return fd;
}

bool removeOnClose(int fd) { return markForDeletion(fd, true); }
bool keepOnClose(int fd) { return markForDeletion(fd, false); }

// No unnamed files: the named one, marked, serves instead.
int openUnnamed(const std::string&) { return -1; }
bool linkUnnamed(int, const std::string&) {
  errno = ENOSYS;
  return false;
}

bool keepMode(int, const std::string&) { return true; }

int removeFile(const std::string& path) { return DeleteFileW(nativePath(path).c_str()) ? 0 : -1; }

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

unsigned long processId() { return static_cast<unsigned long>(_getpid()); }

} // namespace platform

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

// Windows has no permission bits of this kind: a file's attributes stay.
void setPermissions(outputFile&, unsigned) {}

// The writes allocate as they go.
bool reserveOutput(outputFile&, std::uint64_t, std::string&) { return true; }

} // namespace m2lk
