// The lock of a destination on Windows: a named mutex, one per folder.
//
// Why a mutex: Windows has no lock on a folder that a process can take and
// wait for. LockFileEx takes files alone, and a lock file in the folder would
// be one more file in the tree the run writes (under --mpq, in a folder that
// may be an input); an open of the folder that shares nothing would also keep
// every other program from listing it. A mutex is a kernel object that a
// process waits for, and that the kernel lets go of, as abandoned, when its
// owner ends however it ends: a killed run holds no lock, and the next run
// takes an abandoned mutex as taken.
//
// Its name comes from the folder's full path with every link and short name
// resolved, in the form under which the file system tells names apart, so
// that every spelling of one folder names one mutex; it is a hash of that
// path, since a mutex's name may hold no backslash and is at most MAX_PATH
// long. Two folders of one hash would only wait for each other. It lives in
// the Local\ namespace, that of the logon session: a Global\ object that one
// user makes cannot be opened by another by default, so their second run
// would fail where it should wait. Runs of two sessions at once into one
// folder are therefore not kept apart.
#include "batch/lock.h"

#include "batch/files.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace m2lk::batch {

namespace {
// FNV-1a, 64 bits, over the bytes of the path.
std::uint64_t hashOf(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

std::string errorText(const char* what, DWORD err) {
  return std::string(what) + ": error " + std::to_string(err);
}
} // namespace

bool lockDestination(const std::string& folder, destinationLock& held, std::string& reason,
                     const waitNotice& waiting) {
  std::string full = resolvedPath(folder);
  if (full.empty() || inspectFile(folder).kind != pathKind::directory) {
    reason = "cannot lock the folder: it cannot be found";
    return false;
  }
  std::wstring name = L"Local\\m2lk-batch-";
  std::uint64_t h = hashOf(caseKey(full));
  for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789abcdef"[(h >> shift) & 15];
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  if (!mutex) {
    reason = errorText("cannot lock the folder", GetLastError());
    return false;
  }
  DWORD got = WaitForSingleObject(mutex, 0);
  if (got == WAIT_TIMEOUT) {
    if (waiting) waiting();
    got = WaitForSingleObject(mutex, INFINITE);
  }
  // An abandoned mutex is one whose owner ended without letting it go: taken now.
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) {
    reason = errorText("cannot lock the folder", GetLastError());
    CloseHandle(mutex);
    return false;
  }
  held.mutex = mutex;
  return true;
}

void unlockDestination(destinationLock& held) {
  if (!held.mutex) return;
  ReleaseMutex(static_cast<HANDLE>(held.mutex));
  CloseHandle(static_cast<HANDLE>(held.mutex));
  held.mutex = nullptr;
}

} // namespace m2lk::batch
