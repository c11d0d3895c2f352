#include "batch/batch.h"

#include "batch/lock.h"
#include "batch/roles.h"
#include "batch/run.h"
#include "batch/walk.h"
#include "common/printable.h"

#include <exception>
#include <thread>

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

} // namespace

claimResult claimBeside(claims& c, const placed& key, const std::string& name, bool ownName) {
  std::lock_guard<std::mutex> hold(c.lock);
  auto [at, added] = c.beside.try_emplace(key);
  besideNames& names = at->second;
  if (added) {
    if (ownName) {
      names.own = name;
    } else {
      names.other = true;
    }
    return claimResult::first;
  }
  if (!ownName || names.other) return claimResult::again;
  for (std::size_t from = 0; from <= names.own.size();) {
    std::size_t end = std::min(names.own.find('/', from), names.own.size());
    if (names.own.compare(from, end - from, name) == 0) return claimResult::again;
    from = end + 1;
  }
  names.own += '/';
  names.own += name;
  return claimResult::first;
}

claimResult claimOutput(claims& c, const std::string& output, const fileId& input, bool archive) {
  std::string key = archive ? archiveKey(output) : caseKey(output);
  std::lock_guard<std::mutex> hold(c.lock);
  auto [at, added] = c.into.emplace(std::move(key), input);
  if (added) return claimResult::first;
  return at->second == input ? claimResult::again : claimResult::collides;
}

// The failure of the second of two inputs for one output.
std::string sameOutput(const run& r, const std::string& output) {
  if (!r.to.entries) return "another input of this run has the same output, " + output;
  // The other input's name differs from this one's in case alone.
  return "another input of this run has this name in the archive, told apart without regard "
         "to case";
}

// Where the output of `input` goes.
std::string outputOf(const run& r, const std::string& input, const placement& where) {
  if (!r.to.packs) return outputPath(input);
  return placedOutput(r.top, where, input);
}

judged judge(run& r, const fileRole& role, const std::string& input, const fileInfo& in,
             const std::string& output, updateRule rule, bool guardInput) {
  if (!guardInput && !r.o.update && !r.o.dryRun) return judged::toConvert;
  fileInfo out = inspectFile(output);
  if (r.o.dryRun && out.kind == pathKind::directory && inspectLink(output) == linkKind::directory) {
    fail(r.rep, role, input, output, output, "cannot replace: it is a directory");
    return judged::failed;
  }
  if (guardInput && out.kind != pathKind::missing && out.id == in.id) {
    fail(r.rep, role, input, output, input, "its output would replace it");
    return judged::failed;
  }
  bool current = rule == updateRule::byContent
                     ? out.kind == pathKind::regular && out.size == in.size &&
                           sameBytes(input, 0, output, 0, in.size)
                     : rule == updateRule::byTime && out.kind == pathKind::regular &&
                           out.written >= in.written;
  if (r.o.update && current) {
    tell(r.rep, {.what = status::upToDate, .role = role, .input = &input, .output = &output});
    return judged::upToDate;
  }
  return judged::toConvert;
}

// In a dry run: the lines for a file that would be written.
void wouldWrite(run& r, const fileRole& role, const std::string& input, const std::string& output,
                bool copied) {
  tell(r.rep, {.what = copied ? status::wouldCopy : status::wouldConvert,
               .role = role,
               .input = &input,
               .output = &output,
               .reason = writtenNote(role)});
}

// Converts (or copies) one file to `output`; the result says what became of it.
fileResult writeOne(run& r, const fileRole& role, const std::string& input,
                    const std::string& output, bool copied) {
  fileResult f = attemptOne(r, role, input, output, copied);
  reportOne(r, role, input, output, copied, f);
  return f;
}

fileResult attemptOne(run& r, const fileRole& role, const std::string& input,
                      const std::string& output, bool copied) {
  fileResult f;
  try {
    if (copied) {
      f = copyFile(input, output);
    } else if (!r.to.packs) {
      f = convertFile(role.type, input);
    } else {
      f = convertFile(role.type, input, output);
    }
  } catch (const std::exception& e) {
    f = {fileStatus::failed, input, e.what()};
  }
  return f;
}

void reportOne(run& r, const fileRole& role, const std::string& input, const std::string& output,
               bool copied, const fileResult& f) {
  switch (f.status) {
  case fileStatus::converted:
    r.p.counts.bytes.fetch_add(f.bytes);
    tell(r.rep, {.what = copied ? status::copied : status::converted,
                 .role = role,
                 .input = &input,
                 .output = &output,
                 .reason = writtenNote(role),
                 .bytes = f.bytes});
    break;
  case fileStatus::passedOver:
    // Only an empty skin is passed over without a reason.
    tell(r.rep, {.what = status::passedOver,
                 .role = role,
                 .input = &input,
                 .output = &output,
                 .reason = f.reason.empty() ? "empty: nothing to convert" : f.reason});
    break;
  case fileStatus::failed:
    fail(r.rep, role, input, output, f.path, f.reason);
    break;
  }
}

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

namespace {

// A job taken to its destination.
void process(run& r, const job& j) {
  if (j.chain) {
    r.from.take(r, j); // read, then handed to the destination as the walk's are
    return;
  }
  r.to.take(r, j);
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
    pendingBytes += j.chain ? kBatchBytes / kBatchModels : j.info.size;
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

  // Whether a file the walk met is the destination itself (the archive),
  // which is no input.
  bool isItself(const std::string& input, const fileInfo& info) {
    return r.to.isItself && r.to.isItself(r, input, info);
  }

  // Claims an output under --into; false when it is not to be written by
  // this input: already claimed by it, or a failure for another's.
  bool claim(const fileRole& role, const std::string& input, const fileInfo& info,
             const std::string& output) {
    if (isItself(input, info)) return false;
    remember(info);
    claimResult c = claimOutput(r.outputs, output, info.id, r.to.entries);
    if (c == claimResult::first) return true;
    if (c == claimResult::collides)
      refuse(r.rep, role, input, output, input, sameOutput(r, output));
    return false;
  }

  // Beside the inputs: a model claimed by its file and the folder of its
  // path; another path of a file already taken there is converted no more,
  // but its skins are looked for by this path's name all the same.
  void claimBesideModel(job& j, const std::string& dir) {
    if (dir != lastFolder) {
      lastFolderId = inspectFile(dir).id;
      lastFolder = dir;
    }
    j.folder = lastFolderId;
    if (claimBeside(r.models, {j.folder, j.info.id}, nameOf(j.input), j.ownName) ==
        claimResult::again)
      j.convertIt = false;
  }

  // In the tree to pack: a model claimed by its output; false when it is
  // not to be taken (the destination itself, already claimed by it, or a
  // failure for another input's output).
  bool claimTreeModel(const job& j) {
    if (isItself(j.input, j.info)) return false;
    std::string output = outputOf(r, j.input, j.where);
    remember(j.info);
    claimResult c = claimOutput(r.outputs, output, j.info.id, r.to.entries);
    if (c == claimResult::again) return false;
    if (c == claimResult::collides) {
      r.p.counts.found.fetch_add(1);
      refuse(r.rep, modelRole(), j.input, output, j.input, sameOutput(r, output));
      r.p.counts.done.fetch_add(1);
      return false;
    }
    return true;
  }

  // In the tree to pack: a model's skins and animation files, each claimed
  // by its output, with what stands at each where the walk has told it
  // already (the others are inspected here), and the last write of any.
  void takeCompanions(job& j, const std::vector<std::string>& skins,
                      const std::vector<std::string>& extras,
                      const std::vector<fileInfo>& skinsSeen,
                      const std::vector<fileInfo>& extrasSeen) {
    j.newest = j.info.written;
    auto take = [&](const std::string& file, const fileInfo& info, const fileRole& role,
                    std::vector<std::string>& to, std::vector<fileInfo>& infos) {
      if (info.kind == pathKind::missing) return; // gone since its folder was listed
      if (!claim(role, file, info, outputOf(r, file, j.where))) return;
      j.newest = std::max(j.newest, info.written);
      to.push_back(file);
      infos.push_back(info);
    };
    for (std::size_t k = 0; k < skins.size(); ++k)
      take(skins[k], k < skinsSeen.size() ? skinsSeen[k] : inspectFile(skins[k]), skinRole(j.input),
           j.skins, j.skinInfos);
    for (std::size_t k = 0; k < extras.size(); ++k)
      take(extras[k], k < extrasSeen.size() ? extrasSeen[k] : inspectFile(extras[k]), otherRole(),
           j.extras, j.extraInfos);
  }

  // A model, with the paths of its companion skins and (under --into, for a
  // file PATH) its animation files; what stands at each skin's path, where
  // the walk has told it already.
  void takeModel(job j, const std::string& dir, const std::vector<std::string>& skins,
                 const std::vector<std::string>& extras,
                 const std::vector<fileInfo>& skinsSeen = {},
                 const std::vector<fileInfo>& extrasSeen = {}) {
    // A path that is no regular file is passed on, for its conversion to say why.
    if (j.info.kind == pathKind::regular) {
      if (!r.to.packs) {
        claimBesideModel(j, dir);
      } else if (!claimTreeModel(j)) {
        return;
      }
    }
    if (!r.to.packs) {
      j.skins = skins;
    } else {
      takeCompanions(j, skins, extras, skinsSeen, extrasSeen);
    }
    if (j.convertIt) r.p.counts.found.fetch_add(1);
    send(std::move(j));
  }

  // The files of one folder that the walk found.
  void takeFolder(const std::string& dir, const std::vector<entry>& files, const placement& where) {
    folderRoles roles;
    const bool copies = r.to.packs && !r.o.convertedOnly;
    // Under --into and --mpq a model's animation files go (or stay out) with it.
    assignRoles(files, roles, copies);
    // Under --into and --mpq every file is inspected with its folder's listing.
    const bool seen = r.to.packs;
    std::vector<std::string> skins, extras;
    std::vector<fileInfo> skinsSeen, extrasSeen;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::string path = joinPath(dir, files[i].name);
      if (files[i].kind == entryKind::model) {
        skins.clear();
        skinsSeen.clear();
        extras.clear();
        extrasSeen.clear();
        std::uint8_t skinsOwnNames = 0;
        for (int k : roles.skinsOf[i]) {
          if (k == kNoFile) continue;
          const entry& skin = files[static_cast<std::size_t>(k)];
          if (!skin.symlink) skinsOwnNames |= static_cast<std::uint8_t>(1u << skins.size());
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
        j.ownName = !files[i].symlink;
        j.skinsOwnNames = skinsOwnNames;
        takeModel(std::move(j), dir, skins, extras, skinsSeen, extrasSeen);
      } else if (copies && !roles.companion[i] && roles.caseVariantOf[i] != kNoFile) {
        caseVariant(path,
                    joinPath(dir, files[static_cast<std::size_t>(roles.caseVariantOf[i])].name),
                    where);
      } else if (copies && !roles.companion[i] && !isOutputBesideInputs(files[i].name) &&
                 !isAnyTemporary(files[i].name)) {
        job j;
        j.input = std::move(path);
        j.info = seen ? files[i].info : inspectFile(j.input);
        j.where = where;
        j.copy = true;
        j.orphanSkin = isSkinName(files[i].name);
        if (claim(j.orphanSkin ? orphanRole() : otherRole(), j.input, j.info,
                  outputOf(r, j.input, j.where)))
          send(std::move(j));
      }
    }
  }

  // A file beside a model's companion skin whose name differs from it only
  // in case: a failure of its own, never copied or packed, since an archive
  // takes the two names as one and would hold either in the skin's place.
  // Under --into, what stands at its output (where that is not the skin's,
  // on a file system that tells case) is kept from --delete, as a refused
  // model's is.
  void caseVariant(const std::string& path, const std::string& companion, const placement& where) {
    std::string output = outputOf(r, path, where);
    refuse(r.rep, orphanRole(), path, r.to.entries ? archiveName(output) : output, path,
           "its name differs only in case from the companion skin " + nameOf(companion) +
               " beside it, which an archive (it tells names apart without regard to case) "
               "takes as the same name: left out, never in that skin's place");
    if (!r.to.entries && caseKey(output) != caseKey(outputOf(r, companion, where)))
      claimOutput(r.outputs, output, fileId{~0ull, ~0ull}, false);
  }

  // An excluded model's skins and animation files stay out with it: none is
  // written, and --delete keeps what stands at their outputs, as it keeps
  // the model's.
  void keepExcluded(const placement& where, const std::vector<std::string>& skins,
                    const std::vector<std::string>& extras) {
    for (const auto* list : {&skins, &extras}) {
      for (const std::string& file : *list) {
        std::string output = outputOf(r, file, where);
        if (r.to.keep) r.to.keep(r, output);
        claimOutput(r.outputs, output, fileId{~0ull, ~0ull}, r.to.entries);
      }
    }
  }

  // A PATH that is a file: a model, whatever its name, with its companion
  // skins and (under --into) its animation files from its folder.
  void takeFile(const std::string& path) {
    std::size_t base = baseOfFile(path);
    std::string dir = folderOf(path);
    std::string name = nameOf(path);
    std::vector<entry> files;
    std::string reason;
    std::vector<std::string> skins, extras;
    // Whether the PATH, and each skin, is one of its file's own names that
    // the folder lists (not a symlink, nor a name in another case).
    bool ownName = false;
    std::uint8_t skinsOwnNames = 0;
    if (listFolder(dir, {}, files, reason)) {
      std::sort(files.begin(), files.end(),
                [](const entry& a, const entry& b) { return a.name < b.name; });
      // The PATH is a model whatever its name: give it that role among its folder's files.
      for (entry& e : files)
        e.kind = e.name == name               ? entryKind::model
                 : e.kind == entryKind::model ? entryKind::file
                                              : e.kind;
      folderRoles roles;
      assignRoles(files, roles, r.to.packs && !r.o.convertedOnly);
      for (std::size_t i = 0; i < files.size(); ++i) {
        if (files[i].name != name) continue;
        ownName = !files[i].symlink;
        for (int k : roles.skinsOf[i]) {
          if (k == kNoFile) continue;
          const entry& skin = files[static_cast<std::size_t>(k)];
          if (!skin.symlink) skinsOwnNames |= static_cast<std::uint8_t>(1u << skins.size());
          skins.push_back(path.substr(0, base) + skin.name);
        }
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
    j.ownName = ownName;
    j.skinsOwnNames = skinsOwnNames;
    takeModel(std::move(j), dir, skins, extras);
  }
};

// Before anything is written: what every destination refuses (under -R, a
// PATH whose ".." climbs above the start of the part it keeps would land
// nowhere the path says), then the destination made ready, or refused.
// Returns -1 to go on, or the run's exit status.
int prepareDestination(run& r, const std::vector<std::string>& paths) {
  if (r.o.relative) {
    std::string refused = climbsAboveItsKeptPart(paths);
    if (!refused.empty()) {
      reportFailure(r.p, refused, "with -R, a .. in it climbs above the start of the part kept");
      return 2;
    }
  }
  if (r.from.prepare) {
    int status = r.from.prepare(r, paths);
    // What the source made ready is let go when the run ends here.
    if (status < 0) status = r.to.prepare(r, {});
    if (status >= 0 && r.from.finish) r.from.finish(r);
    return status;
  }
  return r.to.prepare(r, paths);
}

// The walk of the PATHs, the one source of a run's inputs: each PATH that
// is a folder walked for models (and under --into and --mpq the files that
// go with them), each that is a file taken as a model, each given to the
// taker, which claims the outputs and queues the jobs.
void walkPaths(run& r, const jobTaker& t, const std::vector<std::string>& paths) {
  const options& o = r.o;
  placement where;
  walkEvents events{[&](const std::string& dir, const std::string&,
                        const std::vector<entry>& files) { t.folder(dir, files, where); },
                    [&](const std::string& dir, const std::string& reason) {
                      failPath(r.rep, "folder", dir, reason);
                    },
                    isTemporaryBesideInputs,
                    [&](const std::string& path) { staleTemporary(r, path); },
                    [&](const std::string& path, const std::string& below, bool isFolder) {
                      if (!r.excluded.patterns.empty() && isExcluded(r.excluded, below, isFolder)) {
                        // An excluded model is handed on, for its skins and
                        // animation files to stay out with it.
                        if (isFolder || !r.to.packs || !isModelName(nameOf(path))) return true;
                        r.excludedModels.insert(path);
                      }
                      return isFolder && r.to.ownsFolder && r.to.ownsFolder(r, path);
                    }};
  // The destination's own temporary files, where it is written inside the tree.
  if (r.to.ownsTemporary)
    events.isTemporary = [&](std::string_view name) {
      return isTemporaryBesideInputs(name) || r.to.ownsTemporary(r, name);
    };
  events.inspect = r.to.packs;
  events.listers = std::min(o.jobs, kListers);
  for (const std::string& path : paths) {
    fileId id;
    switch (inspectPath(path, id)) {
    case pathKind::missing:
      failPath(r.rep, "path", path, "no such file or directory");
      break;
    case pathKind::directory:
      where = placeOf(path, true, o.relative);
      if (o.deleteOthers) {
        r.walked.push_back(where);
        r.folders.insert(id);
      }
      walkTree(path, events);
      break;
    case pathKind::regular:
    case pathKind::other: {
      if (!r.excluded.patterns.empty() && isExcluded(r.excluded, nameOf(path), false)) break;
      t.file(path);
      break;
    }
    }
  }
}

} // namespace

const source walkedPaths{.find = walkPaths};

const source& sourceFor(const options& o) { return o.from.empty() ? walkedPaths : clientPaths; }

const destination& destinationFor(const options& o) {
  return !o.mpq.empty() ? intoArchive : !o.into.empty() ? intoFolder : besideInputs;
}

bool lockFor(run& r, const std::string& folder, const std::string& shown, const char* waiting) {
  // One writer at a time: a run into DIR, or into FILE's folder, waits for
  // another that writes there, saying so on a terminal. The lock is held
  // until the process ends, which lets it go however it ends.
  progress& p = r.p;
  std::string reason;
  bool waited = false;
  auto notice = [&] {
    waited = true;
    if (p.terminal) reportNote(p, shown, waiting);
  };
  if (!lockDestination(folder, r.held, reason, notice)) {
    reportFailure(p, folder, reason);
    return false;
  }
  if (waited) p.start = std::chrono::steady_clock::now(); // the summary's time is this run's
  return true;
}

int runBatch(const std::vector<std::string>& paths, const options& o, progress& p) {
  run r{o, p, sourceFor(o), destinationFor(o)};
  if (int status = prepareDestination(r, paths); status >= 0) return status;

  std::vector<std::thread> workers;
  // The threads that convert never take an interrupt themselves: it comes to
  // this one, which makes no temporary file, so the handler can wait for
  // the others' creates to finish and then remove every temporary file.
  signalMask saved;
  holdInterrupts(saved);
  if (!o.dryRun)
    for (unsigned i = 0; i < o.jobs; ++i) workers.emplace_back(work, std::ref(r));
  if (r.to.start) r.to.start(r);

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
  r.from.find(r,
              {[&](const std::string& dir, const std::vector<entry>& files,
                   const placement& where) { t.takeFolder(dir, files, where); },
               [&](const std::string& path) { t.takeFile(path); },
               [&](job j) { t.send(std::move(j)); }},
              paths);
  t.flush();
  close(r.queue);
  for (std::thread& w : workers) w.join();
  const int refused = r.to.finish(r);
  if (r.from.finish) r.from.finish(r);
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
  if (refused >= 0) return refused;
  return p.counts.failures.load() == 0 ? 0 : 1;
}

} // namespace m2lk::batch
