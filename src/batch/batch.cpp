#include "batch/batch.h"

#include "batch/archive.h"
#include "batch/exclude.h"
#include "batch/files.h"
#include "batch/into.h"
#include "batch/json.h"
#include "batch/lock.h"
#include "batch/place.h"
#include "batch/prune.h"
#include "batch/report.h"
#include "batch/roles.h"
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

// The threads that list folders (and inspect their files) ahead of the
// walk: the walk's own calls to the file system are most of what a run
// with little to write waits for.
constexpr unsigned kListers = 8;

// Batches found and not yet taken. The walk waits when it is this far ahead
// of the workers (4,096 models at most), so memory follows the workers, not
// the tree.
constexpr std::size_t kQueueLimit = 4096 / kBatchModels;

// A model to convert (with its companion skins), or under --into a file to
// copy, as the walk found it.
struct job {
  std::string input;
  fileInfo info;     // the input, as it stood when found
  fileId folder;     // the folder of this path of it
  placement where;   // with --into: where the files of its PATH land
  bool copy = false; // a file copied as it is, not a model
  // A copied file that is a skin no model of its folder has: copied as it
  // is, and said so, since it may be a cata skin.
  bool orphanSkin = false;
  // False for another path of a model already taken in the same folder:
  // only the skins of this path's name are looked for.
  bool convertIt = true;
  std::vector<std::string> skins;  // its companion skins that exist
  std::vector<std::string> extras; // under --into and --mpq: its animation files
  fileTime newest = 0; // the last write of it, its skins and extras, as the walk saw them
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

claimResult claimOutput(claims& c, const std::string& output, const fileId& input,
                        bool archive = false) {
  std::string key = archive ? archiveKey(output) : caseKey(output);
  std::lock_guard<std::mutex> hold(c.lock);
  auto [at, added] = c.into.emplace(std::move(key), input);
  if (added) return claimResult::first;
  return at->second == input ? claimResult::again : claimResult::collides;
}

struct run {
  const options& o;
  progress& p;
  reporter rep{o, p};
  workQueue queue;
  claims models, skins;
  claims outputs;     // with --into or --mpq: every output of the run, by its path
  outputFolders into; // with --into: DIR's prefix and its folders known to be real
  excludeRules excluded;
  std::unordered_set<fileId, fileIdHash> inputs; // with --delete: never removed
  // Where the outputs go: beside the inputs, into the folder of --into (the
  // tree to pack) or into the archive of --mpq (the same tree as one file).
  enum class destination { beside, folder, archive } to = destination::beside;
  archiveFiles archive; // with --mpq: the archive's files
  // Under --into and --mpq: the models that --exclude leaves out, which the
  // walk hands on so that their skins and animation files stay out with them.
  std::unordered_set<std::string> excludedModels;
  fileId archiveId; // with --mpq: the archive itself, where it stands, which is no input
};

// The destination's questions, asked in one word each.
bool packs(const run& r) { return r.to != run::destination::beside; } // the tree to pack
bool toFolder(const run& r) { return r.to == run::destination::folder; }
bool toArchive(const run& r) { return r.to == run::destination::archive; }

// The failure of the second of two inputs for one output.
std::string sameOutput(const run& r, const std::string& output) {
  if (!toArchive(r)) return "another input of this run has the same output, " + output;
  // The other input's name differs from this one's in case alone.
  return "another input of this run has this name in the archive, told apart without regard "
         "to case";
}

// Where the output of `input` goes.
std::string outputOf(const run& r, const std::string& input, const placement& where) {
  if (!packs(r)) return outputPath(input);
  return placedOutput(r.into.prefix, where, input);
}

enum class judged { toConvert, upToDate, failed };

// How an output is judged with -u: by its time against its input's, by
// what becomes of the model it goes with (a model written rewrites its
// skins and animation files, whose role may have changed with it), or, for
// a skin with no model, by its bytes: its output was a converted one while
// it had a model, with a time that says nothing of the change.
enum class updateRule { byTime, withModel, byContent };

// Whether an output is to be written: under --into, never over its own
// input; with -u, only when missing or not up to date by `rule`; in a dry
// run, not over a folder, which a run fails to replace.
judged judge(run& r, const fileRole& role, const std::string& input, const fileInfo& in,
             const std::string& output, updateRule rule = updateRule::byTime) {
  if (!toFolder(r) && !r.o.update && !r.o.dryRun) return judged::toConvert;
  fileInfo out = inspectFile(output);
  if (r.o.dryRun && out.kind == pathKind::directory && inspectLink(output) == linkKind::directory) {
    fail(r.rep, role, input, output, output, "cannot replace: it is a directory");
    return judged::failed;
  }
  if (toFolder(r) && out.kind != pathKind::missing && out.id == in.id) {
    fail(r.rep, role, input, output, input, "its output would replace it");
    return judged::failed;
  }
  bool current = rule == updateRule::byContent
                     ? out.kind == pathKind::regular && out.size == in.size &&
                           sameBytes(input, 0, output, 0, in.size)
                     : rule == updateRule::byTime && out.kind == pathKind::regular &&
                           out.written >= in.written;
  if (r.o.update && current) {
    r.p.counts.upToDate.fetch_add(1);
    reportJson(r.rep, role, input, output, "up-to-date", {}, 0);
    return judged::upToDate;
  }
  return judged::toConvert;
}

// In a dry run: the lines for a file that would be written.
void wouldWrite(run& r, const fileRole& role, const std::string& input, const std::string& output,
                bool copied) {
  countWritten(r.rep, role, copied);
  if (!r.o.json) printLine(r.p, arrowLine(input, output));
  reportJson(r.rep, role, input, output, copied ? "would-copy" : "would-convert", writtenNote(role),
             0);
}

// Converts (or copies) one file to `output`; the result says what became of it.
fileResult writeOne(run& r, const fileRole& role, const std::string& input,
                    const std::string& output, bool copied) {
  fileResult f;
  try {
    if (copied) {
      f = copyFile(input, output);
    } else if (!packs(r)) {
      f = convertFile(role.type, input);
    } else {
      f = convertFile(role.type, input, output);
    }
  } catch (const std::exception& e) {
    f = {fileStatus::failed, input, e.what()};
  }
  switch (f.status) {
  case fileStatus::converted:
    r.p.counts.bytes.fetch_add(f.bytes);
    countWritten(r.rep, role, copied);
    if (r.o.verbose && !r.o.json) printLine(r.p, arrowLine(input, output));
    reportJson(r.rep, role, input, output, copied ? "copied" : "converted", writtenNote(role),
               f.bytes);
    break;
  case fileStatus::passedOver:
    if (role.type == fileType::model && !role.other) {
      r.p.counts.lk.fetch_add(1);
      if (r.o.verbose) reportNote(r.p, input, f.reason);
    }
    reportJson(r.rep, role, input, output, "passed-over",
               f.reason.empty() ? "empty: nothing to convert" : f.reason, 0);
    break;
  case fileStatus::failed:
    fail(r.rep, role, input, output, f.path, f.reason);
    break;
  }
  return f;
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

// Beside the inputs: the model itself, converted, judged up to date, or in
// a dry run listed.
skinRule takeModel(run& r, const job& j, const std::string& output) {
  if (judge(r, modelRole(), j.input, j.info, output) != judged::toConvert) return skinRule::unknown;
  if (!r.o.dryRun) return ruleOf(writeOne(r, modelRole(), j.input, output, false).convertSkins);
  std::string why;
  modelLayout layout = layoutOfFile(j.input, j.info.size, &why);
  if (layout == modelLayout::lk) {
    r.p.counts.lk.fetch_add(1);
    if (r.o.verbose) reportNote(r.p, j.input, why);
    reportJson(r.rep, modelRole(), j.input, output, "passed-over", why, 0);
  } else if (layout != modelLayout::cata) {
    refuse(r.rep, modelRole(), j.input, output, j.input,
           why); // refused for its layout, as a run says
  } else {
    wouldWrite(r, modelRole(), j.input, output, false);
  }
  return ruleOf(convertsCompanionSkins(layout));
}

// Beside the inputs: a model, then each of its companion skins that no
// other path of this folder has taken, as m2lk converts them.
void convertBeside(run& r, const job& j) {
  skinRule skins = j.convertIt ? takeModel(r, j, outputOf(r, j.input, j.where)) : skinRule::unknown;
  if (skins == skinRule::leave) return;
  for (const std::string& skin : j.skins) {
    fileInfo info = inspectFile(skin);
    if (info.kind == pathKind::missing) continue;
    std::string skinOutput = outputPath(skin);
    if (claimBeside(r.skins, {j.folder, info.id}) == claimResult::again) continue;
    if (judge(r, skinRole(j.input), skin, info, skinOutput) != judged::toConvert) continue;
    if (skins == skinRule::unknown)
      skins = ruleOf(convertsCompanionSkins(layoutOfFile(j.input, j.info.size)));
    if (skins == skinRule::leave) break;
    if (r.o.dryRun) {
      if (info.kind != pathKind::regular || info.size > 0)
        wouldWrite(r, skinRole(j.input), skin, skinOutput, false);
    } else {
      writeOne(r, skinRole(j.input), skin, skinOutput, false);
    }
  }
}

// Under --into: one file written below DIR, its folders made first (only
// now, so that no folder is made for a file that is not written).
void writeInto(run& r, const fileRole& role, const std::string& input, const fileInfo& info,
               const std::string& output, bool copied) {
  // In a dry run the folders are looked at and taken as made.
  std::string where, reason;
  if (!prepareOutput(r.into, output, where, reason)) {
    fail(r.rep, role, input, output, where, reason);
    return;
  }
  if (!r.o.dryRun) {
    writeOne(r, role, input, output, copied);
  } else if (copied || role.type != fileType::skin || info.kind != pathKind::regular ||
             info.size > 0) {
    wouldWrite(r, role, input, output, copied); // an empty skin is passed over, not written
  }
}

// With --mpq: a model with its skins and animation files, or a file, for
// the archive; what becomes of a model is told once every file is known, so
// that a run with nothing to write reads no file.
void gather(run& r, const job& j) {
  archiveGroup g;
  g.model = !j.copy;
  g.modelSize = j.info.size;
  fileTime newest = j.info.written;
  // False when the file cannot go in as it is named.
  auto add = [&](const std::string& input, const fileRole& role, bool copied) {
    archived a;
    a.entry.name = outputOf(r, input, j.where);
#ifndef _WIN32
    // The archive takes '\\' as a folder separator, so such a name would
    // land in another folder: a failure of its file, never a move.
    if (a.entry.name.find('\\') != std::string::npos) {
      refuse(r.rep, role, input, a.entry.name, input,
             "its name holds a '\\', which the archive takes as a folder separator");
      return false;
    }
#endif
    a.entry.path = input;
    a.entry.source = copied                         ? entrySource::copy
                     : role.type == fileType::model ? entrySource::model
                                                    : entrySource::skin;
    a.type = role.type;
    a.other = role.other;
    a.orphan = role.orphan();
    g.files.push_back(std::move(a));
    return true;
  };
  const fileRole first = !j.copy ? modelRole() : j.orphanSkin ? orphanRole() : otherRole();
  if (!add(j.input, first, j.copy)) return; // nothing of a model that cannot go in
  for (const std::string& skin : j.skins) add(skin, skinRole(j.input), false);
  for (const std::string& extra : j.extras) add(extra, otherRole(), true);
  addToArchive(r.archive, std::move(g), std::max(newest, j.newest));
}

// Under --into: a model and its skins converted, or copied when the model is
// already lk, its animation files copied with it; nothing of a refused model.
// (An archive's files are gathered instead, and judged as a whole at the end.)
void convertInto(run& r, const job& j) {
  std::string why;
  fate f = fate::unknown;
  auto decide = [&] {
    if (f == fate::unknown) f = fateOf(j.input, j.info.size, r.o.convertedOnly, why);
    return f;
  };
  std::string output = outputOf(r, j.input, j.where);
  judged model = judge(r, modelRole(), j.input, j.info, output);
  const updateRule companions =
      model == judged::upToDate ? updateRule::byTime : updateRule::withModel;
  if (model == judged::toConvert) {
    switch (decide()) {
    case fate::refuse:
      refuse(r.rep, modelRole(), j.input, output, j.input, why);
      return;
    case fate::passOver:
      r.p.counts.lk.fetch_add(1);
      if (r.o.verbose) reportNote(r.p, j.input, why);
      reportJson(r.rep, modelRole(), j.input, output, "passed-over", why, 0);
      return;
    default:
      writeInto(r, modelRole(), j.input, j.info, output, f == fate::copy);
    }
  }
  for (const std::string& skin : j.skins) {
    fileInfo info = inspectFile(skin);
    if (info.kind == pathKind::missing) continue;
    std::string skinOutput = outputOf(r, skin, j.where);
    if (judge(r, skinRole(j.input), skin, info, skinOutput, companions) != judged::toConvert)
      continue;
    fate now = decide();
    if (now == fate::refuse || now == fate::passOver) return;
    writeInto(r, skinRole(j.input), skin, info, skinOutput, now == fate::copy);
  }
  for (const std::string& extra : j.extras) {
    fileInfo info = inspectFile(extra);
    std::string extraOutput = outputOf(r, extra, j.where);
    if (judge(r, otherRole(), extra, info, extraOutput, companions) != judged::toConvert) continue;
    if (decide() == fate::refuse) return;
    writeInto(r, otherRole(), extra, info, extraOutput, true);
  }
}

// Under --into: a file that is no model's, copied as it is.
void copyInto(run& r, const job& j) {
  std::string output = outputOf(r, j.input, j.where);
  const fileRole role = j.orphanSkin ? orphanRole() : otherRole();
  if (judge(r, role, j.input, j.info, output,
            j.orphanSkin ? updateRule::byContent : updateRule::byTime) != judged::toConvert)
    return;
  writeInto(r, role, j.input, j.info, output, true);
}

// A job taken to its destination: written beside its inputs or into the
// folder, or gathered for the archive, which is written once all are known.
void process(run& r, const job& j) {
  switch (r.to) {
  case run::destination::beside:
    convertBeside(r, j);
    break;
  case run::destination::folder:
    if (j.copy) {
      copyInto(r, j);
    } else {
      convertInto(r, j);
    }
    break;
  case run::destination::archive:
    gather(r, j);
    break;
  }
  if (!j.copy && j.convertIt) r.p.counts.done.fetch_add(1);
}

void work(run& r) {
  jobBatch jobs;
  while (pop(r.queue, jobs))
    for (const job& j : jobs) process(r, j);
}

// The walk's side: each file is given its role, each output claimed (so that
// none is written twice), and the jobs queued for the workers; in a dry run
// done at once, in the walk's order, so that its list is the same each time.
struct taker {
  run& r;
  jobBatch pending;
  std::uint64_t pendingBytes = 0;
  std::string lastFolder;
  fileId lastFolderId;

  void send(job j) {
    if (r.o.dryRun) {
      process(r, j);
      return;
    }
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

  void remember(const fileInfo& info) {
    if (r.o.deleteOthers && info.kind != pathKind::missing) r.inputs.insert(info.id);
  }

  // Claims an output under --into; false when it is not to be written by
  // this input: already claimed by it, or a failure for another's.
  bool claim(const fileRole& role, const std::string& input, const fileInfo& info,
             const std::string& output) {
    remember(info);
    claimResult c = claimOutput(r.outputs, output, info.id, toArchive(r));
    if (c == claimResult::first) return true;
    if (c == claimResult::collides)
      refuse(r.rep, role, input, output, input, sameOutput(r, output));
    return false;
  }

  // A model, with the paths of its companion skins and (under --into, for a
  // file PATH) its animation files; what stands at each skin's path, where
  // the walk has told it already (the others are inspected here).
  void takeModel(job j, const std::string& dir, const std::vector<std::string>& skins,
                 const std::vector<std::string>& extras,
                 const std::vector<fileInfo>& skinsSeen = {},
                 const std::vector<fileInfo>& extrasSeen = {}) {
    // A path that is no regular file is passed on, for its conversion to say why.
    if (j.info.kind == pathKind::regular) {
      if (!packs(r)) {
        if (dir != lastFolder) {
          lastFolderId = inspectFile(dir).id;
          lastFolder = dir;
        }
        j.folder = lastFolderId;
        // Its skins are looked for by this path's name all the same.
        if (claimBeside(r.models, {j.folder, j.info.id}) == claimResult::again) j.convertIt = false;
      } else {
        std::string output = outputOf(r, j.input, j.where);
        remember(j.info);
        claimResult c = claimOutput(r.outputs, output, j.info.id, toArchive(r));
        if (c == claimResult::again) return;
        if (c == claimResult::collides) {
          r.p.counts.found.fetch_add(1);
          refuse(r.rep, modelRole(), j.input, output, j.input, sameOutput(r, output));
          r.p.counts.done.fetch_add(1);
          return;
        }
      }
    }
    if (!packs(r)) {
      j.skins = skins;
    } else {
      j.newest = j.info.written;
      auto take = [&](const std::string& file, const fileInfo& info, const fileRole& role,
                      std::vector<std::string>& to) {
        if (info.kind == pathKind::missing) return; // gone since its folder was listed
        if (!claim(role, file, info, outputOf(r, file, j.where))) return;
        j.newest = std::max(j.newest, info.written);
        to.push_back(file);
      };
      for (std::size_t k = 0; k < skins.size(); ++k)
        take(skins[k], k < skinsSeen.size() ? skinsSeen[k] : inspectFile(skins[k]),
             skinRole(j.input), j.skins);
      for (std::size_t k = 0; k < extras.size(); ++k)
        take(extras[k], k < extrasSeen.size() ? extrasSeen[k] : inspectFile(extras[k]), otherRole(),
             j.extras);
    }
    if (j.convertIt) r.p.counts.found.fetch_add(1);
    send(std::move(j));
  }

  // The files of one folder that the walk found.
  void takeFolder(const std::string& dir, const std::vector<entry>& files, const placement& where) {
    folderRoles roles;
    const bool copies = packs(r) && !r.o.convertedOnly;
    // Under --into and --mpq a model's animation files go (or stay out) with it.
    assignRoles(files, roles, copies);
    // Under --into and --mpq every file is inspected with its folder's listing.
    const bool seen = packs(r);
    std::vector<std::string> skins, extras;
    std::vector<fileInfo> skinsSeen, extrasSeen;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string path = joinPath(dir, files[i].name);
      if (files[i].kind == entryKind::model) {
        skins.clear();
        skinsSeen.clear();
        extras.clear();
        extrasSeen.clear();
        for (int k : roles.skinsOf[i]) {
          if (k == kNoFile) continue;
          const entry& skin = files[static_cast<std::size_t>(k)];
          skins.push_back(joinPath(dir, skin.name));
          if (seen) skinsSeen.push_back(skin.info);
        }
        for (std::size_t k : roles.animationsOf[i]) {
          extras.push_back(joinPath(dir, files[k].name));
          extrasSeen.push_back(files[k].info);
        }
        if (r.excludedModels.count(path) > 0) {
          keepExcluded(where, skins, extras);
          continue;
        }
        job j;
        j.input = path;
        j.info = seen ? files[i].info : inspectFile(path);
        j.where = where;
        takeModel(std::move(j), dir, skins, extras, skinsSeen, extrasSeen);
      } else if (copies && !roles.companion[i] && !isOutputBesideInputs(files[i].name) &&
                 !isAnyTemporary(files[i].name)) {
        job j;
        j.input = std::move(path);
        j.info = seen ? files[i].info : inspectFile(j.input);
        if (toArchive(r) && j.info.id == r.archiveId) continue; // the archive itself
        j.where = where;
        j.copy = true;
        j.orphanSkin = isSkinName(files[i].name);
        if (claim(j.orphanSkin ? orphanRole() : otherRole(), j.input, j.info,
                  outputOf(r, j.input, j.where)))
          send(std::move(j));
      }
    }
  }

  // An excluded model's skins and animation files stay out with it: none is
  // written, and --delete keeps what stands at their outputs, as it keeps
  // the model's.
  void keepExcluded(const placement& where, const std::vector<std::string>& skins,
                    const std::vector<std::string>& extras) {
    for (const auto* list : {&skins, &extras}) {
      for (const std::string& file : *list) {
        std::string output = outputOf(r, file, where);
        if (toArchive(r)) r.archive.kept.push_back(output);
        claimOutput(r.outputs, output, fileId{~0ull, ~0ull}, toArchive(r));
      }
    }
  }

  // A PATH that is a file: a model, whatever its name, with its companion
  // skins and (under --into) its animation files from its folder.
  void takeFile(const std::string& path) {
    std::size_t base = baseOfFile(path);
    std::string dir = base == 0 ? std::string(".") : path.substr(0, base);
    std::string name = path.substr(base);
    std::vector<entry> files;
    std::string reason;
    std::vector<std::string> skins, extras;
    if (listFolder(dir, {}, files, reason)) {
      std::sort(files.begin(), files.end(),
                [](const entry& a, const entry& b) { return a.name < b.name; });
      // The PATH is a model whatever its name: give it that role among its folder's files.
      for (entry& e : files)
        e.kind = e.name == name               ? entryKind::model
                 : e.kind == entryKind::model ? entryKind::file
                                              : e.kind;
      folderRoles roles;
      assignRoles(files, roles, packs(r) && !r.o.convertedOnly);
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].name != name) continue;
        for (int k : roles.skinsOf[i])
          if (k != kNoFile)
            skins.push_back(path.substr(0, base) + files[static_cast<std::size_t>(k)].name);
        for (std::size_t k : roles.animationsOf[i])
          extras.push_back(path.substr(0, base) + files[k].name);
      }
    }
    if (skins.empty()) {
      // Not listed (or not among its folder's files): its skins by name.
      for (const std::string& skin : companionNames(path))
        if (inspectFile(skin).kind != pathKind::missing) skins.push_back(skin);
    }
    job j;
    j.input = path;
    j.info = inspectFile(path);
    j.where = placeOf(path, false, r.o.relative);
    takeModel(std::move(j), dir, skins, extras);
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

// Whether --delete may remove anything: not after a file or folder of the
// run could not be read or written, which may have left its view of the
// inputs short (a folder not listed), as rsync skips deletion after an I/O
// error. Says so when it may not.
bool mayRemove(run& r, const std::string& destination) {
  std::uint64_t failed = r.p.counts.unread.load();
  if (failed == 0) return true;
  reportNote(r.p, destination,
             "nothing deleted, since " + std::to_string(failed) +
                 (failed == 1 ? " file or folder" : " files or folders") +
                 " of this run could not be read or written");
  return false;
}

// With --delete --mpq: whether an entry of the older archive lies below a
// place that a folder PATH maps to (each with a separator after it, or
// empty for the archive's top) and is not one that --exclude leaves out,
// its folders' patterns included. What this run gives is told apart before.
bool removableEntry(const run& r, const std::vector<std::string>& places, const std::string& name) {
  std::string key = archiveKey(name);
  for (const std::string& place : places) {
    std::string at = archiveKey(place);
    if (key.compare(0, at.size(), at) != 0) continue;
    std::string below = name.substr(at.size());
    std::replace(below.begin(), below.end(), '\\', '/');
    if (r.excluded.patterns.empty()) return true;
    for (std::size_t cut = below.find('/'); cut != std::string::npos;
         cut = below.find('/', cut + 1))
      if (isExcluded(r.excluded, below.substr(0, cut), true)) return false;
    return !isExcluded(r.excluded, below, false);
  }
  return false;
}

// --delete: below each place in DIR that a folder PATH maps to, what no
// input maps to, and what --exclude does not keep.
void removeOthers(run& r, const std::vector<std::string>& places,
                  const std::unordered_set<fileId, fileIdHash>& folders) {
  pruneEvents e;
  e.mapped = [&](const std::string& path) { return r.outputs.into.count(caseKey(path)) > 0; };
  e.kept = [&](const std::string& path, const std::string& below, bool isFolder) {
    if (isExcluded(r.excluded, below, isFolder)) return true;
    fileInfo info = inspectFile(path);
    if (info.kind == pathKind::missing) return false;
    return isFolder ? folders.count(info.id) > 0 : r.inputs.count(info.id) > 0;
  };
  e.removed = [&](const std::string& path, bool isFolder) {
    r.p.counts.removed.fetch_add(1);
    if ((r.o.dryRun || r.o.verbose) && !r.o.json) printLine(r.p, "deleting " + printable(path));
    reportJsonLine(r.rep, isFolder ? "folder" : "file", nullptr, &path,
                   r.o.dryRun ? "would-delete" : "deleted", {}, 0);
  };
  e.failed = [&](const std::string& path, const std::string& reason) {
    reportFailure(r.p, path, reason);
    reportJsonLine(r.rep, "file", nullptr, &path, "failed", reason, 0);
  };
  for (const std::string& place : places) pruneTree(place, r.o.dryRun, e);
}

// Before anything is written, the destination made ready, or refused:
// with --into, DIR checked (no output may land on an input, --delete may
// not remove inputs) and made; with --mpq, FILE checked (no input, nothing
// but an archive replaced) and the archive's old temporary files swept;
// either locked, so that one run at a time writes there. Returns -1 to go
// on, or the run's exit status.
int prepareDestination(run& r, const std::vector<std::string>& paths, fileInfo& intoInfo,
                       bool& cleanInto, destinationLock& held) {
  const options& o = r.o;
  progress& p = r.p;
  if (toFolder(r)) {
    intoInfo = inspectFile(o.into);
    if (intoInfo.kind != pathKind::missing && intoInfo.kind != pathKind::directory) {
      reportFailure(p, o.into, "not a folder, which --into takes");
      return 2;
    }
    std::string inside = outputsOverInputs(paths, o.into, o.relative);
    if (!inside.empty()) {
      reportFailure(p, o.into, "outputs written there would replace inputs of " + inside);
      return 2;
    }
    if (o.deleteOthers) {
      std::string holder = deleteAmongInputs(paths, o.into);
      if (!holder.empty()) {
        reportFailure(p, o.into,
                      "--delete would remove inputs: it lies inside " + holder +
                          ", whose files there are not walked as inputs");
        return 2;
      }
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
  if (toArchive(r)) {
    std::string refused = archiveOverInput(paths, o.mpq);
    if (!refused.empty()) {
      reportFailure(p, o.mpq, refused);
      return 2;
    }
    // Names below the tree's top; the archive, where it stands, is no input.
    fileInfo archive = inspectFile(o.mpq);
    r.archiveId = archive.kind == pathKind::missing ? fileId{~0ull, ~0ull} : archive.id;
  }
  if (!packs(r)) return -1;

  // One writer at a time: a run into DIR, or into FILE's folder (FILE itself
  // is replaced by rename, so it cannot carry the lock), waits for another
  // that writes there, saying so on a terminal. The lock is held until the
  // process ends, which lets it go however it ends. A dry run writes nothing
  // and takes none.
  if (!o.dryRun) {
    std::string folder = toFolder(r) ? o.into : folderOf(o.mpq), reason;
    std::string shown = toFolder(r) ? o.into : o.mpq;
    bool waited = false;
    auto waiting = [&] {
      waited = true;
      if (p.terminal)
        reportNote(p, shown,
                   toFolder(r) ? "waiting for another run writing into it"
                               : "waiting for another run writing into its folder");
    };
    if (!lockDestination(folder, held, reason, waiting)) {
      reportFailure(p, folder, reason);
      return 1;
    }
    if (waited) p.start = std::chrono::steady_clock::now(); // the summary's time is this run's
    // The archive another run wrote while this one waited is no input either.
    fileInfo archive = toArchive(r) ? inspectFile(o.mpq) : fileInfo{};
    if (archive.kind != pathKind::missing) r.archiveId = archive.id;
  }

  if (toArchive(r)) {
    // Its temporary files that a killed run left beside it, where the file
    // system could not make them unnamed.
    std::vector<entry> beside;
    std::string folder = o.mpq.substr(0, baseOfFile(o.mpq)), reason;
    auto isArchives = [&](std::string_view name) {
      return isTemporaryOf(name, o.mpq.substr(baseOfFile(o.mpq)));
    };
    if (listFolder(folder.empty() ? std::string(".") : folder, isArchives, beside, reason))
      for (const entry& e : beside)
        if (e.kind == entryKind::temporary) staleTemporary(r, folder + e.name);
  }
  return -1;
}

} // namespace

int runBatch(const std::vector<std::string>& paths, const options& o, progress& p) {
  run r{o, p, {o, p}, {}, {}, {}, {}, {}, {o.excludes}, {}, run::destination::beside, {}, {}, {}};
  r.to = !o.mpq.empty()    ? run::destination::archive
         : !o.into.empty() ? run::destination::folder
                           : run::destination::beside;
  fileInfo intoInfo;
  bool cleanInto = false;
  destinationLock held; // until the process ends
  if (int status = prepareDestination(r, paths, intoInfo, cleanInto, held); status >= 0)
    return status;

  std::vector<std::thread> workers;
  // The threads that convert never take an interrupt themselves: it comes to
  // this one, which makes no temporary file, so the handler can wait for
  // the others' creates to finish and then remove every temporary file.
  signalMask saved;
  holdInterrupts(saved);
  if (!o.dryRun)
    for (unsigned i = 0; i < o.jobs; ++i) workers.emplace_back(work, std::ref(r));
  // The older archive at FILE is read while the tree is walked: nothing is
  // written before both are done, so a refusal of it still finds nothing
  // written.
  bool olderRead = true;
  std::thread older;
  if (toArchive(r)) older = std::thread([&] { olderRead = readOlderArchive(r.rep, r.archive); });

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

  taker t{r, {}, 0, {}, {}};
  placement where;
  fileId intoId = intoInfo.id;
  walkEvents events{[&](const std::string& dir, const std::string&,
                        const std::vector<entry>& files) { t.takeFolder(dir, files, where); },
                    [&](const std::string& dir, const std::string& reason) {
                      failPath(r.rep, "folder", dir, reason);
                    },
                    isTemporaryBesideInputs,
                    [&](const std::string& path) { staleTemporary(r, path); },
                    [&](const std::string& path, const std::string& below, bool isFolder) {
                      if (!r.excluded.patterns.empty() && isExcluded(r.excluded, below, isFolder)) {
                        // An excluded model is handed on, for its skins and
                        // animation files to stay out with it.
                        if (isFolder || !packs(r) || !isModelName(path.substr(baseOfFile(path))))
                          return true;
                        r.excludedModels.insert(path);
                      }
                      if (!isFolder || intoInfo.kind != pathKind::directory) return false;
                      // DIR, where it lies inside a PATH, is not walked for models.
                      fileInfo info = inspectFile(path);
                      return info.kind == pathKind::directory && info.id == intoId;
                    }};
  // The archive's own temporary files, where it is written inside the tree.
  const std::string archiveName = o.mpq.substr(baseOfFile(o.mpq));
  if (toArchive(r))
    events.isTemporary = [&](std::string_view name) {
      return isTemporaryBesideInputs(name) || isTemporaryOf(name, archiveName);
    };
  events.inspect = packs(r);
  events.listers = std::min(o.jobs, kListers);
  if (cleanInto) {
    walkEvents outputs{[](const std::string&, const std::string&, const std::vector<entry>&) {},
                       [&](const std::string& dir, const std::string& reason) {
                         failPath(r.rep, "folder", dir, reason);
                       },
                       // With copies, any name is one m2lk writes there.
                       o.convertedOnly ? isTemporaryAmongOutputs : isTemporaryAmongCopies,
                       [&](const std::string& path) { staleTemporary(r, path); },
                       {}};
    walkTree(o.into, outputs);
  }
  std::vector<std::string> places; // with --delete: what folder PATHs map to in DIR
  std::unordered_set<fileId, fileIdHash> folders;
  for (const std::string& path : paths) {
    fileId id;
    switch (inspectPath(path, id)) {
    case pathKind::missing:
      failPath(r.rep, "path", path, "no such file or directory");
      break;
    case pathKind::directory:
      where = placeOf(path, true, o.relative);
      if (o.deleteOthers) {
        std::string place = r.into.prefix + where.keep;
        while (place.size() > 1 && isSeparator(place.back())) place.pop_back();
        places.push_back(toArchive(r) ? where.keep : place.empty() ? o.into : place);
        folders.insert(id);
      }
      walkTree(path, events);
      break;
    case pathKind::regular:
    case pathKind::other: {
      std::size_t base = baseOfFile(path);
      if (!r.excluded.patterns.empty() && isExcluded(r.excluded, path.substr(base), false)) break;
      t.takeFile(path);
      break;
    }
    }
  }
  t.flush();
  close(r.queue);
  for (std::thread& w : workers) w.join();
  // Each destination's end: the folder's removals; the archive written.
  if (toFolder(r) && o.deleteOthers && mayRemove(r, o.into)) removeOthers(r, places, folders);
  if (toArchive(r)) {
    if (o.deleteOthers && mayRemove(r, o.mpq))
      r.archive.removable = [&](const std::string& name) {
        return removableEntry(r, places, name);
      };
    r.outputs.into = {}; // the claims are done with: their memory is the archive's now
    releaseFreeMemory();
    older.join();
    if (olderRead) finishArchive(r.rep, r.archive);
  }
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
  if (!olderRead) return 2;
  return p.counts.failures.load() == 0 ? 0 : 1;
}

} // namespace m2lk::batch
