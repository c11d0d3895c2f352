#include "batch/archive.h"

#include "batch/run.h"

#include "batch/roles.h"
#include "batch/walk.h"
#include "common/printable.h"
#include "common/thread_pool.h"
#include "mpq/entry_bytes.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace m2lk::batch {

void addToArchive(archiveFiles& a, archiveGroup group, fileTime newest) {
  for (archived& f : group.files) f.entry.name = archiveName(std::move(f.entry.name));
  for (fileTime was = a.newestInput.load(); newest > was;)
    if (a.newestInput.compare_exchange_weak(was, newest)) break;
  std::lock_guard<std::mutex> hold(a.lock);
  a.groups.push_back({a.entries.size(), group.files.size(), group.model, group.modelSize, newest});
  for (archived& f : group.files) {
    a.entries.push_back(std::move(f.entry));
    archiveFiles::about about;
    about.skin = f.type == fileType::skin;
    about.other = f.other;
    about.orphan = f.orphan;
    about.size = f.size;
    a.files.push_back(about);
  }
}

namespace {

using groupRun = archiveFiles::run;

// Tells what becomes of a group's files, as a run under --into does, and
// reports what is left out: a refused model with its skins, an lk one
// (copied, or with --converted-only passed over), a skin that is empty or
// whose header its conversion refuses.
void resolve(const reporter& r, archiveFiles& a, groupRun& g) {
  if (!g.model || g.resolved) return;
  g.resolved = true;
  auto drop = [&] {
    for (std::size_t i = g.first; i < g.first + g.count; ++i) a.files[i].dropped = true;
  };
  archiveEntry& model = a.entries[g.first];
  const std::string& path = model.path;
  const modelPlan plan = planModel(path, g.modelSize, r.o.convertedOnly);
  const std::string& why = plan.why;
  switch (plan.what) {
  case fate::refuse:
    refuse(r, modelRole(), path, model.name, path, why);
    drop();
    return;
  case fate::passOver:
    tell(r, {.what = status::passedOver,
             .role = modelRole(),
             .input = &path,
             .output = &model.name,
             .reason = why});
    drop();
    return;
  case fate::copy:
    for (std::size_t i = g.first; i < g.first + g.count; ++i)
      a.entries[i].source = entrySource::copy;
    return;
  default:
    break;
  }
  for (std::size_t i = g.first; i < g.first + g.count; ++i) {
    archiveEntry& f = a.entries[i];
    if (f.source != entrySource::skin) continue;
    std::uint8_t head[512];
    long long got =
        readHead(f.path, head, std::min<std::size_t>(headSize(fileType::skin), sizeof head));
    if (got == 0) {
      tell(r, {.what = status::passedOver,
               .role = skinRole(path),
               .input = &f.path,
               .output = &f.name,
               .reason = "empty: nothing to convert"});
      a.files[i].dropped = true;
      continue;
    }
    if (got < 0) continue; // left to the writer, which says why it cannot read it
    sizeResult size =
        convertedSize(fileType::skin, {head, static_cast<std::size_t>(got)}, a.files[i].size);
    if (!size.reason.empty()) {
      refuse(r, skinRole(path), f.path, f.name, f.path, size.reason);
      a.files[i].dropped = true;
    }
  }
}

// The inputs of the groups `which` picks made to stand, where the source
// stages them only once asked (see archiveFiles::fetch), `threads` at a time.
void fetchAll(archiveFiles& a, const std::vector<std::size_t>& which, unsigned threads) {
  if (!a.fetch) return;
  forEach(which.size(), threads, [&](std::size_t k) {
    groupRun& g = a.groups[which[k]];
    for (std::size_t i = g.first; i < g.first + g.count; ++i) {
      if (a.entries[i].source == entrySource::carried) continue;
      std::optional<std::uint64_t> size = a.fetch(a.entries[i].path);
      if (!size) continue;
      a.files[i].size = *size;
      if (i == g.first && g.model) g.modelSize = *size;
    }
    return true;
  });
}

// Resolves the groups `which` picks, `threads` at a time.
void resolveAll(const reporter& r, archiveFiles& a, const std::vector<std::size_t>& which,
                unsigned threads) {
  forEach(which.size(), threads, [&](std::size_t i) {
    resolve(r, a, a.groups[which[i]]);
    return true;
  });
}

// The older archive's entries by the key of their name (one of each name:
// the first, which holds the neutral locale where there is one).
std::unordered_map<std::string, std::size_t> olderByName(const archiveFiles& a) {
  std::unordered_map<std::string, std::size_t> byName;
  for (std::size_t i = 0; i < a.older.entries.size(); ++i)
    if (!isUnnamed(a.older.entries[i].carried))
      byName.emplace(archiveKey(a.older.entries[i].name), i);
  return byName;
}

// With -u: whether the older archive's entry for model `i` is not an lk
// model, told from its first 8 bytes (its signature and version), once for
// each model. m2lk writes a model only in the lk layout (converted, or
// copied as it is), so such an entry is another writer's (the raw cata
// model packed by another tool after the inputs were last written): what a
// run makes of the model is then told from its input, as for a name the
// archive lacks, however new the archive is. A skin cannot be told so: its
// conversion patches records that lie anywhere in it, and keeps its header.
bool staleModel(archiveFiles& a, mpq::entryReader& heads, const archiveEntry& held, std::size_t i) {
  archiveFiles::about& f = a.files[i];
  if (!f.headJudged) {
    std::uint8_t head[8];
    f.stale = !mpq::entryHead(heads, held.carried, head) || layoutOf(head) != modelLayout::lk;
    f.headJudged = true;
  }
  return f.stale;
}

// Whether the older archive was written compressed, so that its entries
// stored are those that did not shrink: its (listfile) is compressed, as a
// --compress run's is where it shrinks; or, for a (listfile) too short to
// shrink, one of its entries of a name this run gives is. Not where only
// another writer's entries, which this run carries over, are compressed.
// Told once.
bool writtenCompressed(archiveFiles& a) {
  if (a.olderCompressed || a.ownCompressed >= 0) return a.olderCompressed || a.ownCompressed > 0;
  a.ownCompressed = 0;
  for (const archiveEntry& e : a.entries) {
    auto it = a.olderKeys.find(archiveKey(e.name));
    if (it != a.olderKeys.end() && carriedCompressed(a.older.entries[it->second].carried)) {
      a.ownCompressed = 1;
      break;
    }
  }
  return a.ownCompressed > 0;
}

// Whether the older archive's entry for gathered file `i` may stand for it
// under -u, beside its time: it is in the form this run asks for (with
// --compress, compressed, or stored where the older archive was written
// compressed, as a file that does not shrink is: not where only another
// writer's entries are compressed; without it, stored), and a
// skin without its model is held as it is (it held the converted one while
// it had its model), in that form: compressed, its sectors inflated to
// compare.
bool standsFor(const reporter& r, archiveFiles& a, mpq::entryReader& older,
               const archiveEntry& held, std::size_t i) {
  if (carriedLocale(held.carried) != 0) return false; // m2lk writes the neutral locale alone
  const bool compressed = carriedCompressed(held.carried);
  if (r.o.compress ? !compressed && !writtenCompressed(a) : compressed) return false;
  return !a.files[i].orphan ||
         mpq::entryHolds(older, held.carried, a.entries[i].path, a.files[i].size);
}

// With -u, what the older archive holds of the files gathered, told in one
// pass over the groups, each name looked up once: whether the archive is up
// to date as a whole, and else which groups it holds unchanged.
struct olderVerdict {
  // Up to date: no input newer than it; it holds every file that is not
  // left out; a skin without its model it holds as it is (it held the
  // converted one while it had its model); a model it holds as an lk model;
  // and --delete finds nothing in it to remove. Only the groups of the
  // names it lacks, or of a model it holds in another layout, are resolved
  // to tell: such a model must then be left out (refused), its entry
  // carried over as a run would.
  bool upToDate = false;
  std::uint64_t bytes = 0; // the archive's size, when up to date
  // Else: each group none of whose files is newer than the older archive,
  // all of whose names it holds (a skin without its model as it is, a model
  // as an lk model), which takes its entries from there as they are, copied
  // by the kernel, its inputs not read; and the others (`changed`), to be
  // resolved and written from their inputs. A run with one model changed
  // then costs that model and a copy of the rest.
  std::vector<std::size_t> unchanged, changed;
};

olderVerdict judgeOlder(const reporter& r, archiveFiles& a, mpq::entryReader& heads,
                        const std::string& path) {
  olderVerdict v;
  const std::size_t groups = a.groups.size();
  const bool judged = r.o.update && a.olderInfo.kind == pathKind::regular;
  if (!judged) {
    for (std::size_t g = 0; g < groups; ++g) v.changed.push_back(g);
    return v;
  }
  fileInfo current = inspectFile(path);
  // Whether the archive may still be up to date as a whole: every file is
  // then looked at; once it cannot, only the groups that may be kept, each
  // up to its first file that is not.
  bool whole = current.kind == pathKind::regular && current.written >= a.newestInput.load();
  const std::unordered_map<std::string, std::size_t>& held = a.olderKeys;
  std::vector<std::size_t> lacking;
  for (std::size_t g = 0; g < groups; ++g) {
    const groupRun& run = a.groups[g];
    const bool mayKeep = run.newest <= a.olderInfo.written;
    bool all = true, stand = true, stale = false;
    for (std::size_t i = run.first; i < run.first + run.count; ++i) {
      if (!whole && !(mayKeep && all && stand && !stale)) break;
      auto it = held.find(archiveKey(a.entries[i].name));
      if (it == held.end()) {
        all = false;
        continue;
      }
      const archiveEntry& e = a.older.entries[it->second];
      if (!standsFor(r, a, heads, e, i)) {
        stand = false;
        whole = false;
        continue;
      }
      if (run.model && i == run.first && staleModel(a, heads, e, i)) stale = true;
    }
    if (mayKeep && all && stand && !stale) {
      v.unchanged.push_back(g);
    } else {
      v.changed.push_back(g);
      if (!all || stale) lacking.push_back(g);
    }
  }
  if (whole && a.removable) {
    std::unordered_set<std::string> written;
    for (const archiveEntry& e : a.entries) written.insert(archiveKey(e.name));
    for (const archiveEntry& e : a.older.entries)
      if (!isUnnamed(e.carried) && written.count(archiveKey(e.name)) == 0 && a.removable(e.name)) {
        whole = false;
        break;
      }
  }
  if (!whole) return v;
  fetchAll(a, lacking, r.o.jobs);
  resolveAll(r, a, lacking, r.o.dryRun ? 1 : r.o.jobs); // a dry run in one order
  // What it lacks must now be left out; what it holds of those groups and
  // is left out stays in it, carried over as a run would.
  for (std::size_t g : lacking)
    for (std::size_t i = a.groups[g].first; i < a.groups[g].first + a.groups[g].count; ++i)
      if (!a.files[i].dropped &&
          (a.files[i].stale || held.count(archiveKey(a.entries[i].name)) == 0))
        return v;
  v.upToDate = true;
  v.bytes = current.size;
  return v;
}

// The groups that the older archive holds unchanged take their entries
// from there.
void keepUnchanged(archiveFiles& a, const std::vector<std::size_t>& unchanged) {
  for (std::size_t g : unchanged) {
    const groupRun& run = a.groups[g];
    for (std::size_t i = run.first; i < run.first + run.count; ++i) {
      const archiveEntry& older = a.older.entries[a.olderKeys.at(archiveKey(a.entries[i].name))];
      a.files[i].kept = true;
      a.files[i].keptAt = static_cast<std::uint32_t>(a.keptInputs.size());
      a.keptInputs.push_back(std::move(a.entries[i].path));
      a.entries[i].source = entrySource::carried;
      a.entries[i].path = older.path;
      a.entries[i].carried = older.carried;
    }
  }
}

// Whether what stands at FILE is the file seen before: the same file, of
// the same size and last write.
bool sameAsSeen(const fileInfo& now, const fileInfo& seen) {
  return now.kind == seen.kind && now.id == seen.id && now.size == seen.size &&
         now.written == seen.written;
}

// Before the older archive is replaced: false when it is not the file that
// was read before the walk, since what is carried over was found there. It
// is then held open until the process ends, so that once the new archive is
// renamed over it the file system frees its blocks only at the process's
// end, after its exit status is set, not while an interrupt could still
// change that.
bool holdOlderArchive(const reporter& r, const archiveFiles& a) {
  fileInfo now = inspectFile(r.o.mpq);
  if (a.olderInfo.kind == pathKind::missing) return true;
  if (!sameAsSeen(now, a.olderInfo)) return false;
  keepOpenUntilExit(r.o.mpq);
  return true;
}

// The files gathered, as the reports tell them: a skin's model is the first
// file of its group, and a file's input is its own path, also when its entry
// is taken from the older archive.
struct gatheredFiles {
  archiveFiles& a;
  std::vector<std::size_t> modelOf;
  const std::string& inputOf(std::size_t i) const {
    const archiveFiles::about& f = a.files[i];
    return f.kept ? a.keptInputs[f.keptAt] : a.entries[i].path;
  }
  fileRole roleOf(std::size_t i) const {
    const archiveFiles::about& f = a.files[i];
    return fileRole{f.type(), f.other, f.skin && !f.orphan ? &inputOf(modelOf[i]) : nullptr};
  }
};

// The files left out taken away, in place: the entries go to the writer as
// they are, and each keeps what the reports say of it.
void dropLeftOut(gatheredFiles& g) {
  std::vector<archiveEntry>& entries = g.a.entries;
  std::vector<std::size_t> placed(entries.size()); // where each file kept goes
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (g.a.files[i].dropped) continue;
    placed[i] = kept;
    // A kept skin's model is kept, and comes before it in its group.
    std::size_t model = placed[g.modelOf[i]];
    if (kept != i) {
      entries[kept] = std::move(entries[i]);
      g.a.files[kept] = g.a.files[i];
    }
    g.modelOf[kept] = model; // modelOf[kept] was a file's already passed
    ++kept;
  }
  entries.resize(kept);
  g.a.files.resize(kept);
  g.modelOf.resize(kept);
}

// What becomes of the older archive's entries beside the run's own: the
// older entries of the names this run writes in another locale than the
// neutral one (the run's neutral entry takes their place, and each is told
// once the archive is written or planned), and those --delete removes.
struct merged {
  struct replacedEntry {
    std::string name;
    std::uint16_t locale = 0;
  };
  std::vector<replacedEntry> replacedByName;
  std::vector<std::string> deleted;
};

// Every name this run gives, against which the older archive's entries are
// told: true for a file it writes, false for one it leaves out (an excluded
// or refused model's), which is neither written nor removed.
std::unordered_map<std::string, bool> namesGiven(const archiveFiles& a) {
  std::unordered_map<std::string, bool> given;
  if (a.older.entries.empty()) return given;
  for (std::size_t i = 0; i < a.entries.size(); ++i)
    given[archiveKey(a.entries[i].name)] |= !a.files[i].dropped;
  for (const std::string& name : a.kept) given.emplace(archiveKey(name), false);
  return given;
}

// The older archive's entries that this run does not write go in after the
// run's own, carried over as they are, but for those --delete removes. A
// name that this run leaves out (a refused model's) is kept, as --into
// keeps the older output of such a model. An entry without a name has no
// place to delete it from, and the writer tells whether a name written
// replaces it (one of its name hashes).
merged mergeOlder(archiveFiles& a, const std::unordered_map<std::string, bool>& given) {
  merged m;
  archiveFiles::about carried;
  carried.other = true;
  for (archiveEntry& e : a.older.entries) {
    if (!isUnnamed(e.carried)) {
      auto it = given.find(archiveKey(e.name));
      if (it != given.end() && it->second) {
        // Replaced by this run's: the neutral one is that file's older self,
        // which its own line tells; one of another locale goes with it.
        if (carriedLocale(e.carried) != 0)
          m.replacedByName.push_back({std::move(e.name), carriedLocale(e.carried)});
        continue;
      }
      if (it == given.end() && a.removable && a.removable(e.name)) {
        m.deleted.push_back(std::move(e.name));
        continue;
      }
    }
    a.entries.push_back(std::move(e));
    a.files.push_back(carried);
  }
  // Each vector let go with its memory (assigning {} would keep it).
  std::vector<archiveEntry>().swap(a.older.entries);
  return m;
}

// The archive written, or in a dry run planned. A dry run lists its plan
// without compressing: what goes in and where is told without it; only the
// sizes are not, and are left out (`sized` false). Where that plan refuses
// the archive, or this build cannot compress, it is planned compressed after
// all, for the verdict a run would give.
archiveResult writeOrPlan(const reporter& r, std::span<const archiveEntry> entries, bool& sized) {
  const options& o = r.o;
  archiveOptions made{o.jobs, o.compress};
  sized = true;
  if (!o.dryRun) return writeArchive(o.mpq, entries, made, &r.p.counts.bytes);
  // Files that stand in memory alone (a dry run of --from) are planned by
  // their names, as entries of no bytes: where they go is told, not their
  // sizes.
  if (std::any_of(entries.begin(), entries.end(),
                  [](const archiveEntry& e) { return inMemoryFolder(e.path); })) {
    std::vector<archiveEntry> named(entries.begin(), entries.end());
    for (archiveEntry& e : named)
      if (inMemoryFolder(e.path)) {
        e.source = entrySource::bytes;
        e.path.clear();
      }
    sized = false;
    return planArchive(named, made);
  }
  archiveResult result = planArchive(entries, archiveOptions{o.jobs, false});
  sized = !o.compress;
  if (o.compress && (!result.reason.empty() || !planArchive({}, made).reason.empty())) {
    result = planArchive(entries, made);
    sized = true;
  }
  return result;
}

// The archive's order, in which its files and entries are told: the byte
// order of the names, and the entries without a name after them, by their
// old slots. Entries from `fromRun` on are carried.
std::vector<std::size_t> archiveOrder(const std::vector<archiveEntry>& entries, std::size_t fromRun,
                                      const archiveResult& result) {
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto unnamed = [&](std::size_t i) { return i >= fromRun && isUnnamed(entries[i].carried); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (unnamed(a) != unnamed(b)) return unnamed(b);
    if (unnamed(a)) return carriedSlot(entries[a].carried) < carriedSlot(entries[b].carried);
    return result.entries[a].name < result.entries[b].name;
  });
  return order;
}

// What became of the archive's file or entry `i` once the archive is
// written (`ok`) or not. Decided one at a time, each told before the next
// is decided, so that a tree of many files holds no outcome for each.
outcome entryOutcome(const reporter& r, const gatheredFiles& g,
                     const std::vector<archiveEntry>& entries, std::size_t fromRun,
                     const archiveResult& result, bool ok, bool sized, std::size_t i) {
  const options& o = r.o;
  const archiveEntry& a = entries[i];
  const entryResult& e = result.entries[i];
  if (i >= fromRun) {
    // An entry without a name is told by its block in the older archive.
    const bool unnamed = isUnnamed(a.carried);
    outcome c{.kind = "entry", .input = &o.mpq, .output = unnamed ? nullptr : &e.name};
    if (unnamed) c.block = carriedBlockIndex(a.carried);
    if (e.status == entryStatus::replaced) {
      // By a file of its name hashes that this run writes.
      c.what = !ok ? status::notWritten : o.dryRun ? status::wouldReplace : status::replaced;
      if (!unnamed) c.locale = carriedLocale(a.carried);
    } else if (e.status == entryStatus::refused) {
      c.what = status::failed;
      c.reason = e.reason;
      c.said = (unnamed ? "its an entry without a name (block " +
                              std::to_string(carriedBlockIndex(a.carried)) + ")"
                        : "its entry " + e.name) +
               " cannot be carried over: " + e.reason;
    } else {
      c.what = !ok ? status::notWritten : o.dryRun ? status::wouldCarryOver : status::carriedOver;
      c.bytes = e.bytes;
    }
    return c;
  }
  outcome f{.role = g.roleOf(i), .input = &a.path, .output = &e.name};
  const bool copied = a.source == entrySource::copy;
  if (g.a.files[i].kept && e.status != entryStatus::refused) {
    f.what = ok ? status::upToDate : status::notWritten;
    f.input = &g.inputOf(i);
    f.bytes = e.bytes;
  } else if (e.status == entryStatus::refused) {
    f.what = status::failed;
    f.reason = e.reason;
    f.failedAt = &e.path;
    f.unread = true;
  } else if (ok) {
    f.what = o.dryRun ? (copied ? status::wouldCopy : status::wouldConvert)
                      : (copied ? status::copied : status::converted);
    f.reason = writtenNote(f.role);
    f.bytes = !o.dryRun || sized ? e.bytes : 0;
    f.entryLine = o.dryRun;
  } else {
    f.what = status::notWritten;
    f.reason = "the archive was not written";
  }
  return f;
}

} // namespace

bool readOlderArchive(const reporter& r, archiveFiles& a) {
  a.olderInfo = inspectFile(r.o.mpq);
  // The file opened before the lock was waited for is read only where it
  // still stands at FILE as it did: one that another run wrote meanwhile
  // (or anything else put there) is opened anew.
  if (!sameAsSeen(a.olderInfo, a.openedInfo)) mpq::closeEntries(a.olderFile);
  if (a.olderInfo.kind == pathKind::missing) return true;
  a.older = mpq::readArchive(a.olderFile);
  // Held open only for -u, which asks what its entries hold.
  if (!r.o.update) mpq::closeEntries(a.olderFile);
  a.olderCompressed = mpq::isCompressed(a.older.listfileFlags);
  // -u looks its names up, here beside the walk rather than after it.
  if (r.o.update) a.olderKeys = olderByName(a);
  if (a.older.reason.empty()) return true;
  tell(r, {.what = status::failed,
           .kind = "archive",
           .output = &r.o.mpq,
           .reason = a.older.reason,
           .said = "what it holds cannot be carried over into the new archive, so it is left as "
                   "it is: " +
                   a.older.reason});
  return false;
}

void finishArchive(const reporter& r, archiveFiles& gathered) {
  const options& o = r.o;
  gatheredFiles g{gathered, std::vector<std::size_t>(gathered.entries.size())};
  for (const groupRun& run : gathered.groups)
    for (std::size_t i = run.first; i < run.first + run.count; ++i) g.modelOf[i] = run.first;

  // The older archive, held open while -u asks what its entries hold.
  mpq::entryReader& heads = gathered.olderFile;
  // A dry run judges as a run does, and says the archive would be left.
  olderVerdict verdict = judgeOlder(r, gathered, heads, o.mpq);
  if (verdict.upToDate) {
    std::uint64_t files = 0;
    for (std::size_t i = 0; i < gathered.entries.size(); ++i) {
      if (gathered.files[i].dropped) continue;
      ++files;
      tell(r, {.what = status::upToDate,
               .role = g.roleOf(i),
               .input = &gathered.entries[i].path,
               .output = &gathered.entries[i].name});
    }
    tell(r,
         {.what = status::upToDate, .kind = "archive", .output = &o.mpq, .bytes = verdict.bytes});
    r.p.archive = {o.mpq, files, verdict.bytes};
    r.p.stage.store(progress::archiveStage::upToDate);
    return;
  }
  keepUnchanged(gathered, verdict.unchanged);
  fetchAll(gathered, verdict.changed, o.jobs);
  // A dry run tells its failures in the same order every time.
  resolveAll(r, gathered, verdict.changed, o.dryRun ? 1 : o.jobs);
  mpq::closeEntries(heads);
  // Each vector let go with its memory (assigning {} would keep it).
  std::vector<groupRun>().swap(gathered.groups);
  const merged m = [&] {
    const std::unordered_map<std::string, bool> given = namesGiven(gathered);
    dropLeftOut(g);
    return mergeOlder(gathered, given);
  }();
  const std::size_t fromRun = g.modelOf.size();
  std::vector<archiveEntry>& entries = gathered.entries;
  for (const std::string& name : m.deleted)
    tell(r, {.what = o.dryRun ? status::wouldDelete : status::deleted,
             .kind = "entry",
             .input = &o.mpq,
             .output = &name});
  for (const std::string& name : gathered.older.dropped)
    reportNote(r.p, o.mpq,
               o.dryRun ? name + " would be dropped: the new archive would make it stale"
                        : name + " dropped: the new archive makes it stale");

  r.p.archive.path = o.mpq;
  if (!o.dryRun) r.p.stage.store(progress::archiveStage::writing);
  if (!o.dryRun && !holdOlderArchive(r, gathered)) {
    r.p.stage.store(progress::archiveStage::none);
    tell(r, {.what = status::failed,
             .kind = "archive",
             .output = &o.mpq,
             .reason = "changed while this run went on",
             .said = "changed while this run went on (by another program?), so it is left as it "
                     "is: run again"});
    return;
  }
  bool sized = true;
  const archiveResult result = writeOrPlan(r, entries, sized);
  const bool ok = o.dryRun ? result.reason.empty() : result.written;
  if (ok && !o.dryRun) exitOnInterruptWith(r.p.counts.failures.load() == 0 ? 0 : 1);
  // The older entries replaced by name first, then every file and entry.
  for (const merged::replacedEntry& e : m.replacedByName)
    tell(r, {.what = !ok        ? status::notWritten
                     : o.dryRun ? status::wouldReplace
                                : status::replaced,
             .kind = "entry",
             .input = &o.mpq,
             .output = &e.name,
             .locale = e.locale});
  std::size_t carried = 0, replaced = 0;
  for (std::size_t i : archiveOrder(entries, fromRun, result)) {
    if (i >= fromRun) ++(result.entries[i].status == entryStatus::replaced ? replaced : carried);
    tell(r, entryOutcome(r, g, entries, fromRun, result, ok, sized, i));
  }
  if (ok) {
    tell(r, {.what = o.dryRun ? status::wouldWrite : status::written,
             .kind = "archive",
             .output = &o.mpq,
             .bytes = sized ? result.bytes : 0});
    r.p.archive.files = entries.size() - replaced;
    r.p.archive.carried = carried;
    r.p.archive.bytes = sized ? result.bytes : 0;
    r.p.archive.sized = sized;
    r.p.stage.store(o.dryRun ? progress::archiveStage::wouldWrite
                             : progress::archiveStage::written);
    return;
  }
  r.p.stage.store(progress::archiveStage::none);
  const std::string reason = result.reason.empty() ? "not written" : result.reason;
  tell(r, {.what = status::failed, .kind = "archive", .output = &o.mpq, .reason = reason});
}

namespace {

archiveState& stateOf(run& r) { return std::get<archiveState>(r.state); }

// With --mpq: a model with its skins and animation files, or a file, for
// the archive; what becomes of a model is told once every file is known, so
// that a run with nothing to write reads no file.
void gather(run& r, const job& j) {
  archiveGroup g;
  g.model = !j.copy;
  g.modelSize = j.info.size;
  fileTime newest = j.info.written;
  // False when the file cannot go in as it is named.
  auto add = [&](const std::string& input, const fileInfo& info, const fileRole& role,
                 bool copied) {
    archived a;
    a.entry.name = outputOf(r, input, j.where);
    // A failure of its file, never a move into another folder; and a name
    // the archive cannot hold (a line break, too long) the same: the file
    // is left out and the archive written without it, in a dry run too.
    // Its line names it as the archive would, but for a name with a '\' of
    // its own, which the archive would read as another name.
    std::string problem, shown = a.entry.name;
    if (misleadsTheArchive(a.entry.name))
      problem = "its name holds a '\\', which the archive takes as a folder separator";
    else if (std::string why = archiveNameProblem(a.entry.name); !why.empty()) {
      problem = "its name cannot go into the archive: " + why;
      shown = archiveName(shown);
    }
    if (!problem.empty()) {
      refuse(r.rep, role, input, shown, input, problem);
      return false;
    }
    a.entry.path = input;
    a.entry.source = copied                         ? entrySource::copy
                     : role.type == fileType::model ? entrySource::model
                                                    : entrySource::skin;
    a.type = role.type;
    a.other = role.other;
    a.orphan = role.orphan();
    a.size = info.size;
    g.files.push_back(std::move(a));
    return true;
  };
  const fileRole first = !j.copy ? modelRole() : j.orphanSkin ? orphanRole() : otherRole();
  if (!add(j.input, j.info, first, j.copy)) return; // nothing of a model that cannot go in
  for (std::size_t k = 0; k < j.skins.size(); ++k)
    add(j.skins[k], j.skinInfos[k], skinRole(j.input), false);
  for (std::size_t k = 0; k < j.extras.size(); ++k)
    add(j.extras[k], j.extraInfos[k], otherRole(), true);
  addToArchive(stateOf(r).files, std::move(g), std::max(newest, j.newest));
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
    std::string below = slashedName(name.substr(at.size()));
    return r.excluded.patterns.empty() || !isExcludedOnTheWay(r.excluded, below);
  }
  return false;
}

// Before anything is written: FILE checked (no input, nothing but an
// archive replaced), its folder locked, so that one run at a time writes
// there (FILE itself is replaced by rename, so it cannot carry the lock; a
// dry run writes nothing and takes none), and the archive's old temporary
// files swept.
int prepare(run& r, const std::vector<std::string>& paths) {
  const options& o = r.o;
  archiveState& a = r.state.emplace<archiveState>();
  a.name = nameOf(o.mpq);
  // FILE is opened here, once, by its signature's check; what stood there
  // just before tells whether the file opened is the one read later.
  fileInfo archive = inspectFile(o.mpq);
  archiveFiles& files = a.files;
  files.olderFile.path = o.mpq;
  files.openedInfo = archive;
  auto head = [&files](std::uint8_t* dst, std::size_t size) -> long long {
    if (!mpq::openEntries(files.olderFile).empty()) return -1;
    return mpq::readEntriesFile(files.olderFile, 0, dst, size);
  };
  std::string refused = archiveOverInput(paths, o.mpq, r.excluded, head);
  if (!refused.empty()) {
    reportFailure(r.p, o.mpq, refused);
    return 2;
  }
  // Another name of the archive that the walk meets (a hard link) is
  // refused by its identity.
  a.id = archive.kind == pathKind::missing ? fileId{~0ull, ~0ull} : archive.id;
#ifdef _WIN32
  // A file held open there cannot be renamed over, and another run (or this
  // one's wait for it) must be free to replace FILE: it is opened again
  // when its entries are read.
  mpq::closeEntries(files.olderFile);
#endif
  if (!o.dryRun) {
    if (!lockFor(r, folderOf(o.mpq), o.mpq, "waiting for another run writing into its folder"))
      return 1;
    // The archive another run wrote while this one waited is the one whose
    // other names the walk refuses.
    archive = inspectFile(o.mpq);
    if (archive.kind != pathKind::missing) a.id = archive.id;
  }
  // Its temporary files that a killed run left beside it, where the file
  // system could not make them unnamed.
  std::vector<entry> beside;
  std::string folder = o.mpq.substr(0, baseOfFile(o.mpq)), reason;
  auto isArchives = [&](std::string_view seen) { return isTemporaryOf(seen, a.name); };
  if (listFolder(folderOf(o.mpq), isArchives, beside, reason))
    for (const entry& e : beside)
      if (e.kind == entryKind::temporary) staleTemporary(r, folder + e.name);
  return -1;
}

// The older archive at FILE is read while the tree is walked: nothing is
// written before both are done, so a refusal of it still finds nothing
// written.
void start(run& r) {
  archiveState& a = stateOf(r);
  a.older = std::thread([&r, &a] { a.olderRead = readOlderArchive(r.rep, a.files); });
}

// Whether a file the walk met is the archive, by the identity the walk has
// at hand. At FILE's own place (its folder and name: FILE inside a PATH) it
// is no input, and passed over. By another name (a hard link, a symlink to
// it) it is an input the archive would leave out, or hold a stale copy of:
// the run is then refused once the walk is done, before anything is
// written.
bool isItself(run& r, const std::string& input, const fileInfo& info) {
  archiveState& a = stateOf(r);
  if (info.kind == pathKind::missing || !(info.id == a.id)) return false;
  const bool itself = caseKey(nameOf(input)) == caseKey(a.name) &&
                      inspectFile(folderOf(input)).id == inspectFile(folderOf(r.o.mpq)).id;
  if (!itself && a.amongInputs.empty()) a.amongInputs = input;
  return true;
}

// The archive's own temporary files, where it is written inside the tree.
bool ownsTemporary(const run& r, std::string_view name) {
  return isTemporaryOf(name, std::get<archiveState>(r.state).name);
}

void keep(run& r, const std::string& output) { stateOf(r).files.kept.push_back(output); }

// Once every job is taken: the archive written (or planned), unless it is
// another name of an input, or the older one cannot be read.
int finish(run& r) {
  const options& o = r.o;
  archiveState& a = stateOf(r);
  std::vector<std::string> places; // with --delete: what folder PATHs map to in the archive
  for (const placement& where : r.walked) places.push_back(where.keep);
  if (o.deleteOthers && mayRemove(r, o.mpq))
    a.files.removable = [&](const std::string& name) { return removableEntry(r, places, name); };
  // The claims are done with: their memory, buckets too (assigning {} would
  // keep those), is the archive's now.
  decltype(r.outputs.into)().swap(r.outputs.into);
  releaseFreeMemory();
  if (a.older.joinable()) a.older.join();
  if (!a.amongInputs.empty()) {
    std::string why = "it is " + a.amongInputs +
                      " by another name (a hard link or a symlink), an input of this run: the "
                      "archive would be one of its own inputs";
    tell(r.rep, {.what = status::failed, .kind = "archive", .output = &o.mpq, .reason = why});
    return 2; // refused, as an older archive that cannot be read
  }
  if (!a.olderRead) return 2;
  finishArchive(r.rep, a.files);
  return -1;
}

} // namespace

const destination intoArchive{.packs = true,
                              .entries = true,
                              .prepare = prepare,
                              .start = start,
                              .isItself = isItself,
                              .ownsTemporary = ownsTemporary,
                              .keep = keep,
                              .take = gather,
                              .finish = finish};

} // namespace m2lk::batch
