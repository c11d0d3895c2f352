#include "batch/archive.h"

#include "batch/run.h"

#include "batch/roles.h"
#include "batch/walk.h"
#include "common/printable.h"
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
    r.p.counts.lk.fetch_add(1);
    if (r.o.verbose) reportNote(r.p, path, why);
    reportJson(r, modelRole(), path, model.name, "passed-over", why, 0);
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
      reportJson(r, skinRole(path), f.path, f.name, "passed-over", "empty: nothing to convert", 0);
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

// Resolves the groups `which` picks, `threads` at a time.
void resolveAll(const reporter& r, archiveFiles& a, const std::vector<std::size_t>& which,
                unsigned threads) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < which.size();) resolve(r, a, a.groups[which[i]]);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads && t < which.size(); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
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
    if (it != a.olderKeys.end() && mpq::isCompressed(a.older.entries[it->second].carried.flags)) {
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
  if (held.carried.locale != 0) return false; // m2lk writes the neutral locale alone
  const bool compressed = mpq::isCompressed(held.carried.flags);
  if (r.o.compress ? !compressed && !writtenCompressed(a) : compressed) return false;
  return !a.files[i].orphan ||
         mpq::entryHolds(older, held.carried, a.entries[i].path, a.files[i].size);
}

// With -u: whether the archive at `path` is up to date with the files
// gathered: no input newer than it; it holds every file that is not left
// out; a skin without its model it holds as it is (it held the converted
// one while it had its model); a model it holds as an lk model; and
// --delete finds nothing in it to remove. Only the groups of the names it
// lacks, or of a model it holds in another layout, are resolved: such a
// model must then be left out (refused), its entry carried over as a run
// would.
bool upToDate(const reporter& r, archiveFiles& a, mpq::entryReader& heads, const std::string& path,
              std::uint64_t& bytes) {
  fileInfo current = inspectFile(path);
  if (current.kind != pathKind::regular || current.written < a.newestInput.load()) return false;
  if (a.olderInfo.kind != pathKind::regular) return false;
  const std::unordered_map<std::string, std::size_t>& held = a.olderKeys;
  std::unordered_set<std::string> written;
  std::vector<std::size_t> lacking;
  for (std::size_t g = 0; g < a.groups.size(); ++g) {
    const groupRun& run = a.groups[g];
    bool lacks = false;
    for (std::size_t i = run.first; i < run.first + run.count; ++i) {
      std::string key = archiveKey(a.entries[i].name);
      auto it = held.find(key);
      lacks = lacks || it == held.end();
      if (it != held.end()) {
        const archiveEntry& e = a.older.entries[it->second];
        if (!standsFor(r, a, heads, e, i)) return false;
        if (run.model && i == run.first && staleModel(a, heads, e, i)) lacks = true;
      }
      if (a.removable) written.insert(std::move(key));
    }
    if (lacks) lacking.push_back(g);
  }
  if (a.removable)
    for (const archiveEntry& e : a.older.entries)
      if (!isUnnamed(e.carried) && written.count(archiveKey(e.name)) == 0 && a.removable(e.name))
        return false;
  resolveAll(r, a, lacking, r.o.dryRun ? 1 : r.o.jobs); // a dry run in one order
  // What it lacks must now be left out; what it holds of those groups and
  // is left out stays in it, carried over as a run would.
  for (std::size_t g : lacking)
    for (std::size_t i = a.groups[g].first; i < a.groups[g].first + a.groups[g].count; ++i)
      if (!a.files[i].dropped &&
          (a.files[i].stale || held.count(archiveKey(a.entries[i].name)) == 0))
        return false;
  bytes = current.size;
  return true;
}

// Before the older archive is replaced: false (reported) when it is not the
// file that was read before the walk, since what is carried over was found
// there. It is then held open until the process ends, so that once the new
// archive is renamed over it the file system frees its blocks only at the
// process's end, after its exit status is set, not while an interrupt could
// still change that.
bool holdOlderArchive(const reporter& r, const archiveFiles& a) {
  fileInfo now = inspectFile(r.o.mpq);
  if (a.olderInfo.kind == pathKind::missing) return true;
  if (now.kind != a.olderInfo.kind || now.id != a.olderInfo.id || now.size != a.olderInfo.size ||
      now.written != a.olderInfo.written) {
    reportFailure(r.p, r.o.mpq,
                  "changed while this run went on (by another program?), so it is left as it "
                  "is: run again");
    return false;
  }
  keepOpenUntilExit(r.o.mpq);
  return true;
}

// With -u, of an archive that is not up to date as a whole: each group none
// of whose files is newer than the older archive, all of whose names it
// holds (a skin without its model as it is, a model as an lk model), takes
// its entries from there
// as they are, copied by the kernel, its inputs not read; the others are
// returned, to be resolved and written from their inputs. A run with one
// model changed then costs that model and a copy of the rest.
std::vector<std::size_t> keepUnchanged(const reporter& r, archiveFiles& a,
                                       mpq::entryReader& heads) {
  std::vector<std::size_t> changed;
  const bool judged = r.o.update && a.olderInfo.kind == pathKind::regular;
  const std::unordered_map<std::string, std::size_t>& held = a.olderKeys;
  for (std::size_t g = 0; g < a.groups.size(); ++g) {
    const groupRun& run = a.groups[g];
    bool same = judged && run.newest <= a.olderInfo.written;
    for (std::size_t i = run.first; same && i < run.first + run.count; ++i) {
      auto it = held.find(archiveKey(a.entries[i].name));
      same = it != held.end() && standsFor(r, a, heads, a.older.entries[it->second], i) &&
             !(run.model && i == run.first && staleModel(a, heads, a.older.entries[it->second], i));
    }
    if (!same) {
      changed.push_back(g);
      continue;
    }
    for (std::size_t i = run.first; i < run.first + run.count; ++i) {
      const archiveEntry& older = a.older.entries[held.at(archiveKey(a.entries[i].name))];
      a.files[i].kept = true;
      a.files[i].keptAt = static_cast<std::uint32_t>(a.keptInputs.size());
      a.keptInputs.push_back(std::move(a.entries[i].path));
      a.entries[i].source = entrySource::carried;
      a.entries[i].path = older.path;
      a.entries[i].carried = older.carried;
    }
  }
  return changed;
}

} // namespace

bool readOlderArchive(const reporter& r, archiveFiles& a) {
  a.olderInfo = inspectFile(r.o.mpq);
  if (a.olderInfo.kind == pathKind::missing) return true;
  a.older = readArchive(r.o.mpq);
  a.olderCompressed = mpq::isCompressed(a.older.listfileFlags);
  // -u looks its names up, here beside the walk rather than after it.
  if (r.o.update) a.olderKeys = olderByName(a);
  if (a.older.reason.empty()) return true;
  reportFailure(r.p, r.o.mpq,
                "what it holds cannot be carried over into the new archive, so it is left as it "
                "is: " +
                    a.older.reason);
  reportJsonLine(r, "archive", nullptr, &r.o.mpq, "failed", a.older.reason, 0);
  return false;
}

void finishArchive(const reporter& r, archiveFiles& gathered) {
  const options& o = r.o;
  auto archiveLine = [&](const char* status, const std::string& reason, std::uint64_t bytes) {
    reportJsonLine(r, "archive", nullptr, &o.mpq, status, reason, bytes);
  };
  // A skin's model is the first file of its group.
  std::vector<std::size_t> modelOf(gathered.entries.size());
  for (const groupRun& g : gathered.groups)
    for (std::size_t i = g.first; i < g.first + g.count; ++i) modelOf[i] = g.first;
  // A file's input, also when its entry is taken from the older archive.
  auto inputOf = [&](std::size_t i) -> const std::string& {
    const archiveFiles::about& f = gathered.files[i];
    return f.kept ? gathered.keptInputs[f.keptAt] : gathered.entries[i].path;
  };
  auto roleOf = [&](std::size_t i) {
    const archiveFiles::about& f = gathered.files[i];
    return fileRole{f.type(), f.other, f.skin && !f.orphan ? &inputOf(modelOf[i]) : nullptr};
  };

  std::uint64_t held = 0;
  // The older archive, held open while -u asks what its entries hold.
  mpq::entryReader heads{o.mpq, gathered.olderInfo.size, {}};
  // A dry run judges as a run does, and says the archive would be left.
  if (o.update && upToDate(r, gathered, heads, o.mpq, held)) {
    std::uint64_t files = 0;
    for (std::size_t i = 0; i < gathered.entries.size(); ++i) {
      if (gathered.files[i].dropped) continue;
      ++files;
      r.p.counts.upToDate.fetch_add(1);
      reportJson(r, roleOf(i), gathered.entries[i].path, gathered.entries[i].name, "up-to-date", {},
                 0);
    }
    if (o.dryRun && !o.json) printLine(r.p, printable(o.mpq) + ": up to date, left as it is");
    archiveLine("up-to-date", {}, held);
    r.p.archive = {o.mpq, files, held};
    r.p.stage.store(progress::archiveStage::upToDate);
    return;
  }
  // A dry run tells its failures in the same order every time.
  resolveAll(r, gathered, keepUnchanged(r, gathered, heads), o.dryRun ? 1 : o.jobs);
  mpq::closeEntries(heads);
  // Every name this run gives, against which the older archive's entries
  // are told: true for a file it writes, false for one it leaves out (an
  // excluded or refused model's), which is neither written nor removed.
  // Each vector let go with its memory (assigning {} would keep it).
  std::vector<groupRun>().swap(gathered.groups);
  std::unordered_map<std::string, bool> given;
  if (!gathered.older.entries.empty()) {
    for (std::size_t i = 0; i < gathered.entries.size(); ++i)
      given[archiveKey(gathered.entries[i].name)] |= !gathered.files[i].dropped;
    for (const std::string& name : gathered.kept) given.emplace(archiveKey(name), false);
  }

  // The files left out taken away, in place: the entries go to the writer as
  // they are, and each keeps what the reports say of it.
  std::vector<archiveEntry>& entries = gathered.entries;
  std::vector<std::size_t> placed(entries.size()); // where each file kept goes
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (gathered.files[i].dropped) continue;
    placed[i] = kept;
    // A kept skin's model is kept, and comes before it in its group.
    std::size_t model = placed[modelOf[i]];
    if (kept != i) {
      entries[kept] = std::move(entries[i]);
      gathered.files[kept] = gathered.files[i];
    }
    modelOf[kept] = model; // modelOf[kept] was a file's already passed
    ++kept;
  }
  entries.resize(kept);
  gathered.files.resize(kept);
  modelOf.resize(kept);
  std::vector<std::size_t>().swap(placed);

  // The older archive's entries that this run does not write go in after
  // the run's own, carried over as they are, but for those --delete removes.
  // A name that this run leaves out (a refused model's) is kept, as --into
  // keeps the older output of such a model. An entry without a name has no
  // place to delete it from, and the writer tells whether a name written
  // replaces it (one of its name hashes).
  const std::size_t fromRun = entries.size();
  // The older entries of the names this run writes in another locale than
  // the neutral one: the run's neutral entry takes their place, and each is
  // told once the archive is written (or planned).
  struct replacedEntry {
    std::string name;
    std::uint16_t locale = 0;
  };
  std::vector<replacedEntry> replacedByName;
  for (archiveEntry& e : gathered.older.entries) {
    if (isUnnamed(e.carried)) {
      entries.push_back(std::move(e));
      archiveFiles::about carried;
      carried.other = true;
      gathered.files.push_back(carried);
      continue;
    }
    auto it = given.find(archiveKey(e.name));
    if (it != given.end() && it->second) {
      // Replaced by this run's: the neutral one is that file's older self,
      // which its own line tells; one of another locale goes with it.
      if (e.carried.locale != 0) replacedByName.push_back({std::move(e.name), e.carried.locale});
      continue;
    }
    if (it == given.end() && gathered.removable && gathered.removable(e.name)) {
      r.p.counts.removed.fetch_add(1);
      if ((o.dryRun || o.verbose) && !o.json) printLine(r.p, "deleting " + printable(e.name));
      reportJsonLine(r, "entry", &o.mpq, &e.name, o.dryRun ? "would-delete" : "deleted", {}, 0);
      continue;
    }
    entries.push_back(std::move(e));
    archiveFiles::about carried;
    carried.other = true;
    gathered.files.push_back(carried);
  }
  std::vector<archiveEntry>().swap(gathered.older.entries);
  for (const std::string& name : gathered.older.dropped)
    reportNote(r.p, o.mpq,
               o.dryRun ? name + " would be dropped: the new archive would make it stale"
                        : name + " dropped: the new archive makes it stale");

  r.p.archive.path = o.mpq;
  if (!o.dryRun) r.p.stage.store(progress::archiveStage::writing);
  if (!o.dryRun && !holdOlderArchive(r, gathered)) {
    r.p.stage.store(progress::archiveStage::none);
    archiveLine("failed", "changed while this run went on", 0);
    return;
  }
  archiveOptions made{o.jobs, o.compress};
  // A dry run lists its plan without compressing: what goes in and where is
  // told without it; only the sizes are not, and are left out (0). Where
  // that plan refuses the archive, or this build cannot compress, it is
  // planned compressed after all, for the verdict a run would give.
  bool sized = true;
  archiveResult result;
  if (!o.dryRun) {
    result = writeArchive(o.mpq, entries, made, &r.p.counts.bytes);
  } else {
    result = planArchive(entries, archiveOptions{o.jobs, false});
    sized = !o.compress;
    if (o.compress && (!result.reason.empty() || !planArchive({}, made).reason.empty())) {
      result = planArchive(entries, made);
      sized = true;
    }
  }
  bool ok = o.dryRun ? result.reason.empty() : result.written;
  if (ok && !o.dryRun) exitOnInterruptWith(r.p.counts.failures.load() == 0 ? 0 : 1);
  // Reported in the archive's order, the byte order of the names, and the
  // entries without a name after them, by their old slots.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto unnamed = [&](std::size_t i) { return i >= fromRun && isUnnamed(entries[i].carried); };
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (unnamed(a) != unnamed(b)) return unnamed(b);
    if (unnamed(a)) return entries[a].carried.slot < entries[b].carried.slot;
    return result.entries[a].name < result.entries[b].name;
  });
  std::size_t carried = 0, replaced = 0;
  const char* replacedStatus = !ok ? "not-written" : o.dryRun ? "would-replace" : "replaced";
  // A line for each entry replaced, in a dry run and with -v: `replacing
  // NAME (locale 0x0407)` (`"locale":"0x0407"` in --json), or for one
  // without a name, told by its block alone, `replacing an entry without a
  // name (block 7)`.
  auto tellReplaced = [&](const std::string& what, const std::string* output,
                          const std::uint32_t* block, std::uint16_t locale) {
    const bool named = block == nullptr;
    if (ok && (o.dryRun || o.verbose) && !o.json)
      printLine(r.p, "replacing " + what +
                         (named ? " (locale " + localeText(locale) + ")" : std::string()));
    reportJsonLine(r, "entry", &o.mpq, output, replacedStatus, {}, 0, nullptr, block,
                   named ? &locale : nullptr);
  };
  for (const replacedEntry& e : replacedByName)
    tellReplaced(printable(e.name), &e.name, nullptr, e.locale);
  for (std::size_t i : order) {
    const archiveEntry& a = entries[i];
    const entryResult& e = result.entries[i];
    if (i >= fromRun) {
      // An entry without a name is told by its block in the older archive.
      const bool noName = unnamed(i);
      const std::string what =
          noName ? "an entry without a name (block " + std::to_string(a.carried.block) + ")"
                 : printable(e.name);
      const std::string* output = noName ? nullptr : &e.name;
      const std::uint32_t* block = noName ? &a.carried.block : nullptr;
      if (e.status == entryStatus::replaced) {
        // By a file of its name hashes that this run writes.
        ++replaced;
        tellReplaced(what, output, block, a.carried.locale);
        continue;
      }
      ++carried;
      if (e.status == entryStatus::refused) {
        reportFailure(r.p, o.mpq,
                      (noName ? "its " + what : "its entry " + e.name) +
                          " cannot be carried over: " + e.reason);
        reportJsonLine(r, "entry", &o.mpq, output, "failed", e.reason, 0, nullptr, block);
      } else {
        if (ok && o.dryRun && !o.json) printLine(r.p, "carrying over " + what);
        reportJsonLine(r, "entry", &o.mpq, output,
                       !ok        ? "not-written"
                       : o.dryRun ? "would-carry-over"
                                  : "carried-over",
                       {}, e.bytes, nullptr, block);
      }
      continue;
    }
    fileRole role = roleOf(i);
    bool copied = a.source == entrySource::copy;
    if (gathered.files[i].kept && e.status != entryStatus::refused) {
      if (ok) r.p.counts.upToDate.fetch_add(1);
      reportJson(r, role, inputOf(i), e.name, ok ? "up-to-date" : "not-written", {}, e.bytes);
      continue;
    }
    if (e.status == entryStatus::refused) {
      fail(r, role, a.path, e.name, e.path, e.reason);
    } else if (ok && o.dryRun) {
      countWritten(r, role, copied);
      if (!o.json) printLine(r.p, printable(e.name));
      reportJson(r, role, a.path, e.name, copied ? "would-copy" : "would-convert",
                 writtenNote(role), sized ? e.bytes : 0);
    } else if (ok) {
      countWritten(r, role, copied);
      if (o.verbose && !o.json) printLine(r.p, arrowLine(a.path, e.name));
      reportJson(r, role, a.path, e.name, copied ? "copied" : "converted", writtenNote(role),
                 e.bytes);
    } else {
      reportJson(r, role, a.path, e.name, "not-written", "the archive was not written", 0);
    }
  }
  if (ok) {
    archiveLine(o.dryRun ? "would-write" : "written", {}, sized ? result.bytes : 0);
    r.p.archive.files = entries.size() - replaced;
    r.p.archive.carried = carried;
    r.p.archive.bytes = sized ? result.bytes : 0;
    r.p.archive.sized = sized;
    r.p.stage.store(o.dryRun ? progress::archiveStage::wouldWrite
                             : progress::archiveStage::written);
    return;
  }
  r.p.stage.store(progress::archiveStage::none);
  std::string reason = result.reason.empty() ? "not written" : result.reason;
  reportFailure(r.p, o.mpq, reason);
  archiveLine("failed", reason, 0);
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
    if (r.excluded.patterns.empty()) return true;
    for (std::size_t cut = below.find('/'); cut != std::string::npos;
         cut = below.find('/', cut + 1))
      if (isExcluded(r.excluded, below.substr(0, cut), true)) return false;
    return !isExcluded(r.excluded, below, false);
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
  std::string refused = archiveOverInput(paths, o.mpq, r.excluded);
  if (!refused.empty()) {
    reportFailure(r.p, o.mpq, refused);
    return 2;
  }
  // Another name of the archive that the walk meets (a hard link) is
  // refused by its identity.
  fileInfo archive = inspectFile(o.mpq);
  a.id = archive.kind == pathKind::missing ? fileId{~0ull, ~0ull} : archive.id;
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
    reportFailure(r.p, o.mpq, why);
    reportJsonLine(r.rep, "archive", nullptr, &o.mpq, "failed", why, 0);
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
