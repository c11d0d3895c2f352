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

int openNew(const std::string& path) {
  return _wopen(nativePath(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _S_IREAD | _S_IWRITE);
}

void keepMode(int, const std::string&) {}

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
