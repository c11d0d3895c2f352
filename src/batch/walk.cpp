#include "batch/walk.h"

#include "common/companion_rule.h"
#include "common/native_path.h"
#include "common/temporary_name.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/stat.h>
#endif

namespace m2lk::batch {

bool isModelName(std::string_view name) {
  if (name.size() < 3) return false;
  std::string_view end = name.substr(name.size() - 3);
  return end[0] == '.' && (end[1] == 'm' || end[1] == 'M') && end[2] == '2';
}

bool isOutputBesideInputs(std::string_view name) {
  return endsWithIgnoringAsciiCase(name, ".m2_lk") || endsWithIgnoringAsciiCase(name, ".skin_lk");
}

bool isTemporaryBesideInputs(std::string_view name) {
  std::size_t stem;
  if (!hasTemporarySuffix(name, stem)) return false;
  return isOutputBesideInputs(name.substr(0, stem));
}

bool isAnyTemporary(std::string_view name) {
  std::size_t stem;
  return hasTemporarySuffix(name, stem);
}

bool isTemporaryOf(std::string_view name, std::string_view output) {
  std::size_t stem;
  if (output.empty() || !hasTemporarySuffix(name, stem)) return false;
  for (std::size_t limit : kTemporaryNameLimits)
    if (name.substr(0, stem) == temporaryStem(output, limit)) return true;
  return false;
}

bool isTemporaryAmongCopies(std::string_view name) {
  return isAnyTemporary(name) && !isTemporaryBesideInputs(name);
}

bool isTemporaryAmongOutputs(std::string_view name) {
  std::size_t stem;
  if (!hasTemporarySuffix(name, stem)) return false;
  std::string_view output = name.substr(0, stem);
  return endsWithIgnoringAsciiCase(output, ".m2") || endsWithIgnoringAsciiCase(output, ".skin");
}

#ifdef _WIN32
bool listFolder(const std::string& dir, const std::function<bool(std::string_view)>& isTemporary,
                std::vector<entry>& entries, std::string& reason) {
  WIN32_FIND_DATAW data;
  HANDLE h = FindFirstFileExW(nativePath(joinPath(dir, "*")).c_str(), FindExInfoBasic, &data,
                              FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return true; // an empty folder
    reason = "cannot list: error " + std::to_string(err);
    return false;
  }
  do {
    std::string name = fromNative(data.cFileName);
    if (name == "." || name == "..") continue;
    DWORD a = data.dwFileAttributes;
    bool link = a & FILE_ATTRIBUTE_REPARSE_POINT;
    if (a & FILE_ATTRIBUTE_DIRECTORY) {
      // A junction or a symlink to a folder may lead back up the tree.
      entries.push_back({std::move(name), link ? entryKind::skip : entryKind::folder, {}, link});
    } else if (isTemporary && isTemporary(name)) {
      entries.push_back({std::move(name), entryKind::temporary, {}, false});
    } else {
      bool model = isModelName(name);
      entries.push_back({std::move(name), model ? entryKind::model : entryKind::file, {}, link});
    }
  } while (FindNextFileW(h, &data));
  FindClose(h);
  return true;
}
#else
bool listFolder(const std::string& dir, const std::function<bool(std::string_view)>& isTemporary,
                std::vector<entry>& entries, std::string& reason) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    reason = std::string("cannot list: ") + std::strerror(errno);
    return false;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    bool symlink = type == DT_LNK;
    if (type != DT_DIR && isTemporary && isTemporary(name)) {
      entries.push_back({std::move(name), entryKind::temporary, {}, false});
      continue;
    }
    if (type == DT_UNKNOWN || type == DT_LNK) {
      // The file system does not say, or a symlink: lstat tells a folder,
      // stat where the symlink leads. A symlink is taken only when it leads
      // to a regular file, never followed as a folder.
      struct stat st;
      std::string path = joinPath(dir, name);
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        symlink = true;
        if (::stat(path.c_str(), &st) != 0) continue;
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      } else if (S_ISREG(st.st_mode)) {
        type = DT_REG;
      } else if (S_ISDIR(st.st_mode)) {
        type = DT_DIR;
      } else {
        continue;
      }
    }
    if (type == DT_DIR) {
      entries.push_back({std::move(name), entryKind::folder, {}, false});
    } else if (type == DT_LNK) {
      entries.push_back({std::move(name), entryKind::skip, {}, true}); // a symlink to a folder
    } else if (type == DT_REG) {
      bool model = isModelName(name);
      entries.push_back({std::move(name), model ? entryKind::model : entryKind::file, {}, symlink});
    }
  }
  ::closedir(d);
  return true;
}
#endif

namespace {

// One folder's listing, sorted by name and its files inspected, as the
// walk takes it.
struct listing {
  bool listed = false;
  std::string reason; // why it could not be listed
  std::vector<entry> entries;
};

void listForWalk(const std::string& dir, const walkEvents& events, listing& l) {
  try {
    l.listed = listFolder(dir, events.isTemporary, l.entries, l.reason);
    std::sort(l.entries.begin(), l.entries.end(),
              [](const entry& a, const entry& b) { return a.name < b.name; });
    if (events.inspect)
      for (entry& e : l.entries)
        if (e.kind == entryKind::model || e.kind == entryKind::file)
          e.info = inspectFile(joinPath(dir, e.name));
  } catch (const std::bad_alloc&) {
    l = {};
    l.reason = "cannot list: not enough memory";
  }
}

// A folder still to walk, and its listing when one is made ahead.
struct pendingFolder {
  std::string dir, below;
  std::shared_ptr<listing> ahead;
  bool ready = false; // guarded by the listers' lock
};

// The threads that list folders ahead of the walk, in the order it takes
// them.
struct listers {
  const walkEvents& events;
  std::mutex lock;
  std::condition_variable wake, done;
  std::deque<std::shared_ptr<pendingFolder>> queue;
  bool stop = false;
  std::vector<std::thread> threads;

  void loop() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
      wake.wait(hold, [&] { return stop || !queue.empty(); });
      if (stop) return;
      std::shared_ptr<pendingFolder> f = std::move(queue.front());
      queue.pop_front();
      hold.unlock();
      listForWalk(f->dir, events, *f->ahead);
      hold.lock();
      f->ready = true;
      done.notify_all();
    }
  }
};

// How many folders are listed ahead of the walk at most, for each lister:
// enough to keep them busy, few enough that memory does not grow with the
// tree's width.
constexpr std::size_t kAheadPerLister = 4;

} // namespace

void walkTree(const std::string& root, const walkEvents& events) {
  // Folders still to walk, with their paths below the root, deepest last,
  // so the walk goes depth first and holds few listings at a time.
  std::vector<std::shared_ptr<pendingFolder>> pending;
  pending.push_back(std::make_shared<pendingFolder>(pendingFolder{root, {}, nullptr}));
  listers ahead{events, {}, {}, {}, {}, false, {}};
  const std::size_t most = events.listers * kAheadPerLister;
  for (unsigned i = 0; i < events.listers; ++i) {
    try {
      ahead.threads.emplace_back([&ahead] { ahead.loop(); });
    } catch (...) {
      break; // fewer listers, or none: the walk lists what they do not
    }
  }
  const bool handing = !ahead.threads.empty();
  // The folders next to be walked (the last ones pending) handed to the
  // listers, up to `most` at a time.
  auto handOut = [&] {
    std::size_t out = 0, added = 0;
    {
      std::lock_guard<std::mutex> hold(ahead.lock);
      for (auto it = pending.rbegin(); it != pending.rend() && out < most; ++it, ++out) {
        if ((*it)->ahead) continue;
        (*it)->ahead = std::make_shared<listing>();
        ahead.queue.push_back(*it);
        ++added;
      }
    }
    for (std::size_t i = 0; i < added; ++i) ahead.wake.notify_one();
  };
  struct stopListers {
    listers& l;
    ~stopListers() {
      {
        std::lock_guard<std::mutex> hold(l.lock);
        l.stop = true;
      }
      l.wake.notify_all();
      for (std::thread& t : l.threads) t.join();
    }
  } stopping{ahead};

  listing here;
  std::vector<entry> files;
  while (!pending.empty()) {
    std::shared_ptr<pendingFolder> f = std::move(pending.back());
    pending.pop_back();
    if (f->ahead) {
      std::unique_lock<std::mutex> hold(ahead.lock);
      ahead.done.wait(hold, [&] { return f->ready; });
      here = std::move(*f->ahead);
    } else {
      here = {};
      listForWalk(f->dir, events, here);
    }
    const std::string& dir = f->dir;
    const std::string& below = f->below;
    files.clear();
    if (!here.listed) {
      events.error(dir, here.reason);
      if (handing) handOut();
      continue;
    }
    auto belowOf = [&](const std::string& name) {
      return below.empty() ? name : below + '/' + name;
    };
    for (const entry& e : here.entries)
      if (e.kind == entryKind::temporary) events.temporary(joinPath(dir, e.name));
    for (entry& e : here.entries) {
      if (e.kind != entryKind::model && e.kind != entryKind::file) continue;
      if (events.skip && events.skip(joinPath(dir, e.name), belowOf(e.name), false)) continue;
      files.push_back(std::move(e));
    }
    events.folder(dir, below, files);
    // Pushed in reverse, so the first subfolder by name is walked next.
    for (auto it = here.entries.rbegin(); it != here.entries.rend(); ++it) {
      if (it->kind != entryKind::folder) continue;
      std::string path = joinPath(dir, it->name);
      std::string sub = belowOf(it->name);
      if (events.skip && events.skip(path, sub, true)) continue;
      pending.push_back(
          std::make_shared<pendingFolder>(pendingFolder{std::move(path), std::move(sub), nullptr}));
    }
    if (handing) handOut();
  }
}

} // namespace m2lk::batch
