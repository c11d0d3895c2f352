#include "batch/batch.h"

#include "batch/files.h"
#include "batch/walk.h"

#include <m2lk/m2lk.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <unordered_set>

namespace m2lk::batch {

namespace {

// Models found and not yet taken. The walk waits when it is this far ahead
// of the workers, so memory follows the workers, not the tree.
constexpr std::size_t kQueueLimit = 4096;

struct workQueue {
  std::mutex lock;
  std::condition_variable ready, room;
  std::deque<std::string> models;
  bool closed = false;
};

void push(workQueue& q, std::string model) {
  std::unique_lock<std::mutex> hold(q.lock);
  q.room.wait(hold, [&] { return q.models.size() < kQueueLimit; });
  q.models.push_back(std::move(model));
  q.ready.notify_one();
}

bool pop(workQueue& q, std::string& model) {
  std::unique_lock<std::mutex> hold(q.lock);
  q.ready.wait(hold, [&] { return !q.models.empty() || q.closed; });
  if (q.models.empty()) return false;
  model = std::move(q.models.front());
  q.models.pop_front();
  q.room.notify_one();
  return true;
}

void close(workQueue& q) {
  std::lock_guard<std::mutex> hold(q.lock);
  q.closed = true;
  q.ready.notify_all();
}

struct idHash {
  std::size_t operator()(const fileId& id) const {
    return std::hash<std::uint64_t>()(id.index * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};

// Files already taken, by identity, so that one reached by two paths (two
// arguments, a symlink, two models sharing a skin) is converted once.
struct claims {
  std::mutex lock;
  std::unordered_set<fileId, idHash> taken;
};

bool claim(claims& c, const fileId& id) {
  std::lock_guard<std::mutex> hold(c.lock);
  return c.taken.insert(id).second;
}

struct run {
  progress& p;
  workQueue queue;
  claims models, skins;
};

// Converts one file; returns whether it was converted.
bool convertOne(run& r, const std::string& path, fileType type) {
  fileResult o;
  try {
    o = convertFile(type, path);
  } catch (const std::exception& e) {
    o = {fileStatus::failed, path, e.what()};
  }
  if (o.status == fileStatus::failed) reportFailure(r.p, o.path, o.reason);
  if (o.status != fileStatus::converted) return false;
  r.p.counts.bytes.fetch_add(o.bytes);
  return true;
}

// A model, then each of its companion skins that exists and that no other
// model has taken, as m2lk converts them.
void convertModel(run& r, const std::string& model) {
  if (convertOne(r, model, fileType::model)) r.p.counts.models.fetch_add(1);
  for (const std::string& skin : companionNames(model)) {
    fileId id;
    if (inspectPath(skin, id) == pathKind::missing) continue;
    if (!claim(r.skins, id)) continue;
    if (convertOne(r, skin, fileType::skin)) r.p.counts.skins.fetch_add(1);
  }
  r.p.counts.done.fetch_add(1);
}

void work(run& r) {
  std::string model;
  while (pop(r.queue, model)) convertModel(r, model);
}

void take(run& r, const std::string& model) {
  fileId id;
  // A path that is no regular file is passed on, for its conversion to say why.
  if (inspectPath(model, id) == pathKind::regular && !claim(r.models, id)) return;
  r.p.counts.found.fetch_add(1);
  push(r.queue, model);
}

} // namespace

int runBatch(const std::vector<std::string>& paths, unsigned jobs, progress& p) {
  run r{p, {}, {}, {}};
  std::vector<std::thread> workers;
  // The threads that convert never take an interrupt themselves: it comes to
  // this one, which makes no temporary file, so the handler can wait for
  // the others' creates to finish and then remove every temporary file.
  signalMask saved;
  holdInterrupts(saved);
  for (unsigned i = 0; i < jobs; ++i) workers.emplace_back(work, std::ref(r));

  // The progress line is redrawn at most ten times a second, whatever the
  // pace of the conversions.
  std::mutex tickLock;
  std::condition_variable tick;
  bool finished = false;
  std::thread drawer;
  if (p.terminal) {
    drawer = std::thread([&] {
      std::unique_lock<std::mutex> hold(tickLock);
      while (!tick.wait_for(hold, std::chrono::milliseconds(100), [&] { return finished; }))
        drawProgress(p);
    });
  }
  releaseInterrupts(saved);

  walkEvents events{
      [&](const std::string& model) { take(r, model); },
      [&](const std::string& dir, const std::string& reason) { reportFailure(p, dir, reason); }};
  for (const std::string& path : paths) {
    fileId id;
    switch (inspectPath(path, id)) {
    case pathKind::missing:
      reportFailure(p, path, "no such file or directory");
      break;
    case pathKind::directory:
      walkTree(path, events);
      break;
    case pathKind::regular:
    case pathKind::other:
      take(r, path);
      break;
    }
  }
  close(r.queue);
  for (std::thread& t : workers) t.join();
  if (drawer.joinable()) {
    {
      std::lock_guard<std::mutex> hold(tickLock);
      finished = true;
    }
    tick.notify_all();
    drawer.join();
  }
  drawSummary(p);
  return p.counts.failures.load() == 0 ? 0 : 1;
}

} // namespace m2lk::batch
