#include "common/temporaries.h"

#include "common/native_path.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>
#endif

namespace m2lk {

namespace {

#ifdef _WIN32
using nativeChar = wchar_t;
#else
using nativeChar = char;
#endif

// A slot's state: free, being filled by its owner, live (its path names a
// temporary file), or being removed by the interrupt handler. The handler
// only touches live slots, and an owner only changes a slot it has claimed,
// so neither can see the other's half-written path.
enum : int { kFree, kFilling, kLive, kRemoving };

struct slot {
  std::atomic<int> state{kFree};
  nativeChar* path = nullptr; // owned by the slot, kept for reuse
  std::size_t capacity = 0;
};
static_assert(std::atomic<int>::is_always_lock_free);

// One slot a conversion in flight; more than any number of workers.
constexpr int kSlots = 1024;
slot slots[kSlots];

// Creates in progress, and whether an interrupt has begun. A thread counts
// itself in before it looks at `ending`, and the handler sets `ending`
// before it looks at the count, so either the thread sees the interrupt and
// creates nothing, or the handler waits for its file to be listed.
std::atomic<int> creating{0};
std::atomic<bool> ending{false};

// The status an interrupt ends the process with, once the run's outcome is
// settled; -1 until then, and the interrupt ends it as its signal does.
std::atomic<int> settledStatus{-1};

void pauseBriefly() {
#ifdef _WIN32
  Sleep(1);
#else
  struct timespec ms = {0, 1000000};
  nanosleep(&ms, nullptr);
#endif
}

// The temporary folders listed, in the order they were made: each path set
// before its slot is marked ready, so that the handler reads whole ones.
constexpr int kFolderSlots = 4096;
struct folderSlot {
  std::atomic<bool> ready{false};
  nativeChar* path = nullptr;
};
folderSlot folderSlots[kFolderSlots];
std::atomic<int> foldersListed{0};

} // namespace

bool listTemporaryFolder(const std::string& path) {
  // Counted in as a file's create is, so that an interrupt waits for the
  // folder to be made (or not) before it removes the folders, and none is
  // made once it has begun.
  creating.fetch_add(1);
  if (ending.load()) {
    creating.fetch_sub(1);
    for (;;) pauseBriefly(); // the process ends around this thread
  }
  int i = foldersListed.fetch_add(1);
  if (i >= kFolderSlots) {
    foldersListed.fetch_sub(1);
    return false;
  }
#ifdef _WIN32
  std::wstring name = nativePath(path);
#else
  const std::string& name = path;
#endif
  auto* copy = new nativeChar[name.size() + 1];
  std::memcpy(copy, name.c_str(), (name.size() + 1) * sizeof(nativeChar));
  folderSlots[i].path = copy;
  folderSlots[i].ready.store(true);
  return true;
}

void temporaryCreated() { creating.fetch_sub(1); }

int listTemporary(const std::string& path) {
  creating.fetch_add(1);
  if (ending.load()) {
    creating.fetch_sub(1);
    for (;;) pauseBriefly(); // the process ends around this thread
  }
#ifdef _WIN32
  std::wstring name = nativePath(path);
#else
  const std::string& name = path;
#endif
  for (int i = 0; i < kSlots; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    slot& s = slots[i];
    if (s.capacity < name.size() + 1) {
      delete[] s.path;
      s.capacity = name.size() + 1;
      s.path = new nativeChar[s.capacity];
    }
    std::memcpy(s.path, name.c_str(), (name.size() + 1) * sizeof(nativeChar));
    s.state.store(kLive);
    return i;
  }
  return -1;
}

void releaseTemporary(int handle) {
  if (handle < 0) return;
  int expected = kLive;
  // A failed exchange means the interrupt handler holds the slot: the
  // process is ending, and the slot is left to it.
  slots[handle].state.compare_exchange_strong(expected, kFree);
}

void exitOnInterruptWith(int status) { settledStatus.store(status < 0 ? -1 : status); }

void removeTemporariesNow() {
  ending.store(true);
  // A bounded wait: the handler may run on a thread that was itself in the
  // middle of a create (its file is already listed).
  for (int i = 0; i < 500 && creating.load() > 0; ++i) pauseBriefly();
  for (slot& s : slots) {
    int expected = kLive;
    if (!s.state.compare_exchange_strong(expected, kRemoving)) continue;
#ifdef _WIN32
    DeleteFileW(s.path);
#else
    ::unlink(s.path);
#endif
  }
  // Then the folders, the last made first; one that is not empty stays.
  for (int i = std::min(foldersListed.load(), kFolderSlots) - 1; i >= 0; --i) {
    if (!folderSlots[i].ready.load()) continue;
#ifdef _WIN32
    RemoveDirectoryW(folderSlots[i].path);
#else
    ::rmdir(folderSlots[i].path);
#endif
  }
}

#ifdef _WIN32
namespace {
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
  case CTRL_C_EVENT:
  case CTRL_BREAK_EVENT:
  case CTRL_CLOSE_EVENT: {
    removeTemporariesNow();
    int settled = settledStatus.load();
    ExitProcess(settled >= 0 ? static_cast<UINT>(settled) : 130);
  }
  default:
    return FALSE;
  }
}
} // namespace

void removeTemporariesOnInterrupt() { SetConsoleCtrlHandler(onConsoleEvent, TRUE); }
void stopForClosedReader() {
  removeTemporariesNow();
  ExitProcess(kClosedReaderStatus);
}
#else
namespace {
// The signals that end a run: the interrupts a person or a service manager
// sends, and SIGPIPE, a reader of the run's output that went away.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void onSignal(int sig) {
  removeTemporariesNow();
  // A reader that went away is told as ever; any other signal, once the run
  // is settled, ends it with its own status.
  int settled = settledStatus.load();
  if (settled >= 0 && sig != SIGPIPE) _exit(settled);
  // Die of the signal itself, so that the parent (a shell, make, a script's
  // loop) knows the run was interrupted.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
} // namespace

void removeTemporariesOnInterrupt() {
  struct sigaction sa = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : kEndingSignals) sigaddset(&sa.sa_mask, sig);
  for (int sig : kEndingSignals) {
    struct sigaction old = {};
    // A signal ignored by whoever started the run (nohup, a background job)
    // stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  // Past the file size limit (ulimit -f) a write then fails with EFBIG, and
  // the conversion is reported and its temporary file removed like any other
  // failed write, where SIGXFSZ would kill the process and leave it behind.
  std::signal(SIGXFSZ, SIG_IGN);
}

void stopForClosedReader() {
  removeTemporariesNow();
  struct sigaction old = {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
    _exit(kClosedReaderStatus);
  // Die of SIGPIPE from whichever thread saw the write fail, though it may
  // be one that holds the signal back.
  std::signal(SIGPIPE, SIG_DFL);
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  std::raise(SIGPIPE);
  _exit(kClosedReaderStatus);
}
#endif

} // namespace m2lk
