#include "batch/batch.h"

#include "batch/files.h"
#include "batch/into.h"
#include "batch/json.h"
#include "batch/walk.h"
#include "common/printable.h"

#include <m2lk/m2lk.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace m2lk::batch {

namespace {

// A temporary file whose last write is older than this is no live
// conversion's: each one writes its file from start to end without pause.
constexpr fileTime kStaleTemporary = fileTime{10} * 60 * 1000000000;

// Models go to the workers in batches, so that a tree of many small models
// does not cost a lock and a wake-up each, which with many workers costs
// more than the models themselves; a batch goes once it holds this many
// models or this many of their bytes, so that large models still spread
// over the workers.
constexpr std::size_t kBatchModels = 64;
constexpr std::uint64_t kBatchBytes = std::uint64_t{1} << 20;

// Batches found and not yet taken. The walk waits when it is this far ahead
// of the workers (4,096 models at most), so memory follows the workers, not
// the tree.
constexpr std::size_t kQueueLimit = 4096 / kBatchModels;

// A model to convert, as the walk found it.
struct job {
  std::string model;
  fileInfo info;        // the model, as it stood when found
  fileId folder;        // the folder of this path of it
  std::size_t base = 0; // with --into: the bytes of `model` before its path below the PATH
  // False for another path of a model already taken in the same folder:
  // only the skins of this path's name are looked for.
  bool convertIt = true;
};

using jobBatch = std::vector<job>;

struct workQueue {
  std::mutex lock;
  std::condition_variable ready, room;
  std::deque<jobBatch> jobs;
  bool closed = false;
};

void push(workQueue& q, jobBatch j) {
  std::unique_lock<std::mutex> hold(q.lock);
  q.room.wait(hold, [&] { return q.jobs.size() < kQueueLimit; });
  q.jobs.push_back(std::move(j));
  q.ready.notify_one();
}

bool pop(workQueue& q, jobBatch& j) {
  std::unique_lock<std::mutex> hold(q.lock);
  q.ready.wait(hold, [&] { return !q.jobs.empty() || q.closed; });
  if (q.jobs.empty()) return false;
  j = std::move(q.jobs.front());
  q.jobs.pop_front();
  q.room.notify_one();
  return true;
}

void close(workQueue& q) {
  std::lock_guard<std::mutex> hold(q.lock);
  q.closed = true;
  q.ready.notify_all();
}

// A file as seen from a folder: one output per pair.
struct placed {
  fileId folder, file;
  bool operator==(const placed&) const = default;
};

struct placedHash {
  std::size_t operator()(const placed& k) const {
    std::uint64_t h = k.file.index * 0x9E3779B97F4A7C15ull ^ k.file.device;
    h = (h ^ k.folder.index) * 0x9E3779B97F4A7C15ull ^ k.folder.device;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

enum class claimResult { first, again, collides };

// The outputs already given to an input, so that none is written twice:
// beside the inputs, by the input and the folder of its path; under --into,
// by the output's path, which two different inputs may not share.
struct claims {
  std::mutex lock;
  std::unordered_set<placed, placedHash> beside;
  std::unordered_map<std::string, fileId> into;
};

claimResult claimBeside(claims& c, const placed& key) {
  std::lock_guard<std::mutex> hold(c.lock);
  return c.beside.insert(key).second ? claimResult::first : claimResult::again;
}

claimResult claimOutput(claims& c, const std::string& output, const fileId& input) {
  std::string key = caseKey(output);
  std::lock_guard<std::mutex> hold(c.lock);
  auto [at, added] = c.into.emplace(std::move(key), input);
  if (added) return claimResult::first;
  return at->second == input ? claimResult::again : claimResult::collides;
}

struct run {
  const options& o;
  progress& p;
  workQueue queue;
  claims models, skins;
  outputFolders into; // with --into: DIR's prefix and its folders known to be real
};

const char* kindName(fileType type) { return type == fileType::model ? "model" : "skin"; }

// One line of --json: a file's, or with no output a PATH's or a folder's.
void reportJsonLine(run& r, const char* kind, const std::string& input, const std::string* output,
                    const char* status, const std::string& reason, std::uint64_t bytes) {
  if (!r.o.json) return;
  std::string line = "{\"input\":";
  appendJsonString(line, input);
  line += ",\"output\":";
  if (output) {
    appendJsonString(line, *output);
  } else {
    line += "null";
  }
  line += ",\"kind\":\"";
  line += kind;
  line += "\",\"status\":\"";
  line += status;
  line += '"';
  if (!reason.empty()) {
    line += ",\"reason\":";
    appendJsonString(line, reason);
  }
  line += ",\"bytes\":" + std::to_string(bytes) + "}";
  printLine(r.p, std::move(line));
}

void reportJson(run& r, fileType type, const std::string& input, const std::string& output,
                const char* status, const std::string& reason, std::uint64_t bytes) {
  reportJsonLine(r, kindName(type), input, &output, status, reason, bytes);
}

// A PATH that does not exist, or a folder that cannot be listed: a failure
// of no one file.
void failPath(run& r, const char* kind, const std::string& path, const std::string& reason) {
  reportFailure(r.p, path, reason);
  reportJsonLine(r, kind, path, nullptr, "failed", reason, 0);
}

// The line of -v and -n for a file written (or to be).
std::string arrowLine(const std::string& input, const std::string& output) {
  return printable(input) + " -> " + printable(output);
}

void fail(run& r, fileType type, const std::string& input, const std::string& output,
          const std::string& path, const std::string& reason) {
  reportFailure(r.p, path, reason);
  reportJson(r, type, input, output, "failed", reason, 0);
}

// Where the output of `input` goes.
std::string outputOf(const run& r, const std::string& input, std::size_t base) {
  if (r.o.into.empty()) return outputPath(input);
  return r.into.prefix + input.substr(base);
}

enum class judged { toConvert, upToDate, failed };

// Whether an output is to be written: under --into, never over its own
// input; with -u, only when missing or older than its input; in a dry run,
// not over a folder, which a run fails to replace.
judged judge(run& r, fileType type, const std::string& input, const fileInfo& in,
             const std::string& output) {
  if (r.o.into.empty() && !r.o.update && !r.o.dryRun) return judged::toConvert;
  fileInfo out = inspectFile(output);
  if (r.o.dryRun && out.kind == pathKind::directory && inspectLink(output) == linkKind::directory) {
    fail(r, type, input, output, output, "cannot replace: it is a directory");
    return judged::failed;
  }
  if (!r.o.into.empty() && out.kind != pathKind::missing && out.id == in.id) {
    fail(r, type, input, output, input, "its output would replace it");
    return judged::failed;
  }
  if (r.o.update && out.kind == pathKind::regular && out.written >= in.written) {
    r.p.counts.upToDate.fetch_add(1);
    reportJson(r, type, input, output, "up-to-date", {}, 0);
    return judged::upToDate;
  }
  return judged::toConvert;
}

// One model or skin more converted (in a dry run: that would be).
void countConverted(run& r, fileType type) {
  (type == fileType::model ? r.p.counts.models : r.p.counts.skins).fetch_add(1);
}

// Converts one file to `output`; the result says what became of it.
fileResult convertOne(run& r, fileType type, const std::string& input, const std::string& output) {
  fileResult f;
  try {
    f = r.o.into.empty() ? convertFile(type, input) : convertFile(type, input, output);
  } catch (const std::exception& e) {
    f = {fileStatus::failed, input, e.what()};
  }
  switch (f.status) {
  case fileStatus::converted:
    r.p.counts.bytes.fetch_add(f.bytes);
    countConverted(r, type);
    if (r.o.verbose && !r.o.json) printLine(r.p, arrowLine(input, output));
    reportJson(r, type, input, output, "converted", {}, f.bytes);
    break;
  case fileStatus::passedOver:
    if (type == fileType::model) {
      r.p.counts.lk.fetch_add(1);
      if (r.o.verbose) reportNote(r.p, input, f.reason);
    }
    reportJson(r, type, input, output, "passed-over",
               f.reason.empty() ? "empty: nothing to convert" : f.reason, 0);
    break;
  case fileStatus::failed:
    fail(r, type, input, output, f.path, f.reason);
    break;
  }
  return f;
}

// In a dry run: the line for a conversion that would be done.
void wouldConvert(run& r, fileType type, const std::string& input, const std::string& output) {
  countConverted(r, type);
  printLine(r.p, arrowLine(input, output));
}

// The model's layout from its first bytes; an unreadable model counts as
// one whose skins are converted, as a failed conversion of it would. For any
// layout but cata, `why` is set to the reason it is not converted.
modelLayout layoutOfFile(const std::string& path, std::uint64_t size, std::string* why = nullptr) {
  std::uint8_t head[8];
  long long got = readHead(path, head, sizeof head);
  if (got < 0) return modelLayout::cata;
  std::span<const std::uint8_t> bytes(head, static_cast<std::size_t>(got));
  modelLayout layout = layoutOf(bytes);
  if (layout != modelLayout::cata && why) *why = convertedSize(fileType::model, bytes, size).reason;
  return layout;
}

// Whether a model's companion skins are to be converted.
enum class skinRule { unknown, convert, leave };

skinRule ruleOf(bool convertSkins) { return convertSkins ? skinRule::convert : skinRule::leave; }

// The model itself: converted, judged up to date, or in a dry run listed.
skinRule takeModel(run& r, const job& j, const std::string& output) {
  std::string where, reason;
  if (!r.o.into.empty() && !prepareOutput(r.into, output, where, reason)) {
    fail(r, fileType::model, j.model, output, where, reason);
    return skinRule::unknown;
  }
  if (judge(r, fileType::model, j.model, j.info, output) != judged::toConvert)
    return skinRule::unknown;
  if (!r.o.dryRun) return ruleOf(convertOne(r, fileType::model, j.model, output).convertSkins);
  std::string why;
  modelLayout layout = layoutOfFile(j.model, j.info.size, &why);
  if (layout == modelLayout::lk) {
    r.p.counts.lk.fetch_add(1);
    if (r.o.verbose) reportNote(r.p, j.model, why);
  } else if (layout != modelLayout::cata) {
    // Refused for its layout, as the run would say.
    reportFailure(r.p, j.model, why);
  } else {
    wouldConvert(r, fileType::model, j.model, output);
  }
  return ruleOf(convertsCompanionSkins(layout));
}

// A model, then each of its companion skins that exists and that no other
// path of this folder has taken, as m2lk converts them.
void convertModel(run& r, const job& j) {
  const bool into = !r.o.into.empty();
  std::string where, reason;
  skinRule skins = j.convertIt ? takeModel(r, j, outputOf(r, j.model, j.base)) : skinRule::unknown;
  if (skins == skinRule::leave) {
    if (j.convertIt) r.p.counts.done.fetch_add(1);
    return;
  }
  for (const std::string& skin : companionNames(j.model)) {
    fileInfo info = inspectFile(skin);
    if (info.kind == pathKind::missing) continue;
    std::string skinOutput;
    if (into) {
      // A skin is placed like its model, by its path below the same PATH.
      if (skin.compare(0, j.base, j.model, 0, j.base) != 0) continue;
      skinOutput = outputOf(r, skin, j.base);
      claimResult c = claimOutput(r.skins, skinOutput, info.id);
      if (c == claimResult::again) continue;
      if (c == claimResult::collides) {
        fail(r, fileType::skin, skin, skinOutput, skin,
             "another input of this run has the same output, " + skinOutput);
        continue;
      }
      if (!prepareOutput(r.into, skinOutput, where, reason)) {
        fail(r, fileType::skin, skin, skinOutput, where, reason);
        continue;
      }
    } else {
      skinOutput = outputPath(skin);
      if (claimBeside(r.skins, {j.folder, info.id}) == claimResult::again) continue;
    }
    if (judge(r, fileType::skin, skin, info, skinOutput) != judged::toConvert) continue;
    if (skins == skinRule::unknown)
      skins = ruleOf(convertsCompanionSkins(layoutOfFile(j.model, j.info.size)));
    if (skins == skinRule::leave) break;
    if (r.o.dryRun) {
      if (info.kind != pathKind::regular || info.size > 0)
        wouldConvert(r, fileType::skin, skin, skinOutput);
    } else {
      convertOne(r, fileType::skin, skin, skinOutput);
    }
  }
  if (j.convertIt) r.p.counts.done.fetch_add(1);
}

void work(run& r) {
  jobBatch jobs;
  while (pop(r.queue, jobs))
    for (const job& j : jobs) convertModel(r, j);
}

// The walk's side: each path of a model is claimed for its folder (or its
// place under DIR) and queued.
struct taker {
  run& r;
  std::string lastFolder;
  fileId lastFolderId;
  jobBatch pending;
  std::uint64_t pendingBytes = 0;

  void send(job j) {
    pendingBytes += j.info.size;
    pending.push_back(std::move(j));
    if (pending.size() >= kBatchModels || pendingBytes >= kBatchBytes) flush();
  }

  void flush() {
    if (pending.empty()) return;
    push(r.queue, std::move(pending));
    pending = {};
    pendingBytes = 0;
  }

  void take(const std::string& model, std::size_t base) {
    job j{model, inspectFile(model), {}, base};
    // A path that is no regular file is passed on, for its conversion to say why.
    if (j.info.kind == pathKind::regular) {
      if (r.o.into.empty()) {
        std::string folder = folderOf(model);
        if (folder != lastFolder) {
          lastFolderId = inspectFile(folder).id;
          lastFolder = std::move(folder);
        }
        j.folder = lastFolderId;
        // Its skins are looked for by this path's name all the same.
        if (claimBeside(r.models, {j.folder, j.info.id}) == claimResult::again) {
          j.convertIt = false;
          send(std::move(j));
          return;
        }
      } else {
        std::string output = outputOf(r, model, base);
        claimResult c = claimOutput(r.models, output, j.info.id);
        if (c == claimResult::again) return;
        if (c == claimResult::collides) {
          r.p.counts.found.fetch_add(1);
          fail(r, fileType::model, model, output, model,
               "another input of this run has the same output, " + output);
          r.p.counts.done.fetch_add(1);
          return;
        }
      }
    }
    r.p.counts.found.fetch_add(1);
    send(std::move(j));
  }
};

// A temporary file of m2lk's that the walk met: removed (in a dry run,
// listed) when no live conversion can be writing it.
void staleTemporary(run& r, const std::string& path) {
  fileTime written = 0;
  if (inspectLink(path, &written) != linkKind::regular) return;
  if (timeNow() - written <= kStaleTemporary) return;
  if (r.o.dryRun) {
    reportNote(r.p, path, "a temporary file left by an interrupted run, which a run removes");
  } else if (removeFile(path)) {
    reportNote(r.p, path, "removed a temporary file left by an interrupted run");
  } else {
    reportNote(r.p, path, "cannot remove this temporary file left by an interrupted run");
  }
}

// The bytes of a walked path before its path below `root`.
std::size_t baseOfFolder(const std::string& root) { return joinPath(root, "x").size() - 1; }

} // namespace

int runBatch(const std::vector<std::string>& paths, const options& o, progress& p) {
  run r{o, p, {}, {}, {}, {}};
  fileInfo intoInfo;
  bool cleanInto = false;
  if (!o.into.empty()) {
    intoInfo = inspectFile(o.into);
    if (intoInfo.kind != pathKind::missing && intoInfo.kind != pathKind::directory) {
      reportFailure(p, o.into, "not a folder, which --into takes");
      return 2;
    }
    std::string inside = outputsOverInputs(paths, o.into);
    if (!inside.empty()) {
      reportFailure(p, o.into, "outputs written there would replace inputs of " + inside);
      return 2;
    }
    cleanInto = intoInfo.kind == pathKind::directory;
    if (!cleanInto && !o.dryRun) {
      std::string where, reason;
      if (!makeOutputFolder(o.into, where, reason)) {
        reportFailure(p, where, reason);
        return 1;
      }
      intoInfo = inspectFile(o.into);
    }
    r.into.prefix = joinPath(o.into, "x");
    r.into.prefix.pop_back();
    r.into.dryRun = o.dryRun;
  }

  std::vector<std::thread> workers;
  // The threads that convert never take an interrupt themselves: it comes to
  // this one, which makes no temporary file, so the handler can wait for
  // the others' creates to finish and then remove every temporary file.
  signalMask saved;
  holdInterrupts(saved);
  for (unsigned i = 0; i < o.jobs; ++i) workers.emplace_back(work, std::ref(r));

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

  taker t{r, {}, {}, {}, 0};
  std::size_t base = 0;
  walkEvents events{
      [&](const std::string& model) { t.take(model, base); },
      [&](const std::string& dir, const std::string& reason) {
        failPath(r, "folder", dir, reason);
      },
      isTemporaryBesideInputs,
      [&](const std::string& path) { staleTemporary(r, path); },
      {}};
  if (intoInfo.kind == pathKind::directory) {
    // DIR, where it lies inside a PATH, is not walked for models.
    fileId intoId = intoInfo.id;
    events.skipFolder = [intoId](const std::string& dir) {
      fileInfo info = inspectFile(dir);
      return info.kind == pathKind::directory && info.id == intoId;
    };
  }
  if (cleanInto) {
    walkEvents outputs{
        [](const std::string&) {},
        [&](const std::string& dir, const std::string& reason) {
          failPath(r, "folder", dir, reason);
        },
        isTemporaryAmongOutputs,
        [&](const std::string& path) { staleTemporary(r, path); },
        {}};
    walkTree(o.into, outputs);
  }
  for (const std::string& path : paths) {
    fileId id;
    switch (inspectPath(path, id)) {
    case pathKind::missing:
      failPath(r, "path", path, "no such file or directory");
      break;
    case pathKind::directory:
      base = baseOfFolder(path);
      walkTree(path, events);
      break;
    case pathKind::regular:
    case pathKind::other:
      t.take(path, baseOfFile(path));
      break;
    }
  }
  t.flush();
  close(r.queue);
  for (std::thread& w : workers) w.join();
  if (drawer.joinable()) {
    {
      std::lock_guard<std::mutex> hold(tickLock);
      finished = true;
    }
    tick.notify_all();
    drawer.join();
  }
  finishOutput(p);
  drawSummary(p);
  return p.counts.failures.load() == 0 ? 0 : 1;
}

} // namespace m2lk::batch
