#include "batch/archive.h"

#include "common/printable.h"

#include "batch/roles.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

namespace m2lk::batch {

std::string archiveKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/') c = '\\';
  }
  return key;
}

void addToArchive(archiveFiles& a, archiveGroup group, fileTime newest) {
  for (archived& f : group.files)
    for (char& c : f.entry.name) // as the archive holds it
      if (c == '/') c = '\\';
  for (fileTime was = a.newestInput.load(); newest > was;)
    if (a.newestInput.compare_exchange_weak(was, newest)) break;
  std::lock_guard<std::mutex> hold(a.lock);
  a.groups.push_back(std::move(group));
}

namespace {

fileRole roleOf(const archived& f, const std::string* model) {
  return {f.type, f.other, f.type == fileType::skin ? model : nullptr};
}

// Tells what becomes of a group's files, as a run under --into does, and
// reports what is left out: a refused model with its skins, an lk one
// (copied, or with --converted-only passed over), a skin that is empty or
// whose header its conversion refuses.
void resolve(const reporter& r, archiveGroup& g) {
  if (!g.model) return;
  archived& model = g.files.front();
  const std::string& path = model.entry.path;
  std::string why;
  switch (fateOf(path, g.modelSize, r.o.convertedOnly, why)) {
  case fate::refuse:
    fail(r, modelRole(), path, model.entry.name, path, why);
    for (archived& f : g.files) f.dropped = true;
    return;
  case fate::passOver:
    r.p.counts.lk.fetch_add(1);
    if (r.o.verbose) reportNote(r.p, path, why);
    reportJson(r, modelRole(), path, model.entry.name, "passed-over", why, 0);
    for (archived& f : g.files) f.dropped = true;
    return;
  case fate::copy:
    for (archived& f : g.files) f.entry.source = entrySource::copy;
    return;
  default:
    break;
  }
  for (archived& f : g.files) {
    if (f.entry.source != entrySource::skin) continue;
    std::uint8_t head[512];
    long long got = readHead(f.entry.path, head,
                             std::min<std::size_t>(headSize(fileType::skin), sizeof head));
    if (got == 0) {
      reportJson(r, skinRole(path), f.entry.path, f.entry.name, "passed-over",
                 "empty: nothing to convert", 0);
      f.dropped = true;
      continue;
    }
    if (got < 0) continue; // left to the writer, which says why it cannot read it
    fileInfo info = inspectFile(f.entry.path);
    sizeResult size =
        convertedSize(fileType::skin, {head, static_cast<std::size_t>(got)}, info.size);
    if (!size.reason.empty()) {
      fail(r, skinRole(path), f.entry.path, f.entry.name, f.entry.path, size.reason);
      f.dropped = true;
    }
  }
}

// Resolves the groups `which` picks, `threads` at a time.
void resolveAll(const reporter& r, std::vector<archiveGroup>& groups,
                const std::vector<std::size_t>& which, unsigned threads) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < which.size();) resolve(r, groups[which[i]]);
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads && t < which.size(); ++t) helpers.emplace_back(work);
  work();
  for (std::thread& t : helpers) t.join();
}

// With -u: whether the archive at `path` is up to date with `groups`: no
// input newer than it, and it holds the names of their files but those
// left out. Only the groups of the names it lacks are resolved.
bool upToDate(const reporter& r, std::vector<archiveGroup>& groups, fileTime newest,
              const std::string& path, std::uint64_t& bytes) {
  fileInfo current = inspectFile(path);
  if (current.kind != pathKind::regular || current.written < newest) return false;
  archiveListing held = listArchive(path);
  if (!held.reason.empty()) return false;
  std::unordered_set<std::string> names;
  for (const std::string& n : held.names) names.insert(archiveKey(n));
  std::vector<std::size_t> lacking;
  std::size_t found = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    bool lacks = false;
    for (const archived& f : groups[i].files) {
      bool in = names.count(archiveKey(f.entry.name)) > 0;
      found += in;
      lacks = lacks || !in;
    }
    if (lacks) lacking.push_back(i);
  }
  if (found != names.size()) return false; // it holds names of no input
  resolveAll(r, groups, lacking, r.o.jobs);
  for (std::size_t i : lacking)
    for (const archived& f : groups[i].files)
      if (!f.dropped && !names.count(archiveKey(f.entry.name))) return false;
  // What it holds is still all there; a group it lacks a name of was
  // resolved, and whatever it holds of that group must now be left out.
  for (std::size_t i : lacking)
    for (const archived& f : groups[i].files)
      if (f.dropped && names.count(archiveKey(f.entry.name))) return false;
  bytes = current.size;
  return true;
}

} // namespace

void finishArchive(const reporter& r, archiveFiles& gathered) {
  const options& o = r.o;
  std::vector<archiveGroup>& groups = gathered.groups;
  auto archiveLine = [&](const char* status, const std::string& reason, std::uint64_t bytes) {
    reportJsonLine(r, "archive", nullptr, &o.mpq, status, reason, bytes);
  };

  std::uint64_t held = 0;
  if (o.update && !o.dryRun && upToDate(r, groups, gathered.newestInput.load(), o.mpq, held)) {
    for (const archiveGroup& g : groups)
      for (const archived& f : g.files) {
        if (f.dropped) continue;
        r.p.counts.upToDate.fetch_add(1);
        reportJson(r, roleOf(f, &g.files.front().entry.path), f.entry.path, f.entry.name,
                   "up-to-date", {}, 0);
      }
    archiveLine("up-to-date", {}, held);
    return;
  }
  std::vector<std::size_t> all(groups.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  // A dry run tells its failures in the same order every time.
  resolveAll(r, groups, all, o.dryRun ? 1 : o.jobs);

  // The files that go in, moved out of their groups, with what the reports
  // need of each: its role and, for a skin, where its model is.
  struct kept {
    fileType type;
    bool other;
    std::size_t model; // index in `entries` of the model of a skin
  };
  std::vector<archiveEntry> entries;
  std::vector<kept> roles;
  for (archiveGroup& g : groups) {
    std::size_t model = entries.size();
    for (archived& f : g.files) {
      if (f.dropped) continue;
      roles.push_back({f.type, f.other, model});
      entries.push_back(std::move(f.entry));
    }
  }
  groups = {};

  archiveResult result =
      o.dryRun ? planArchive(entries, o.jobs) : writeArchive(o.mpq, entries, o.jobs);
  bool ok = o.dryRun ? result.reason.empty() : result.written;
  // Reported in the archive's order, the byte order of the names.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return result.entries[a].name < result.entries[b].name;
  });
  for (std::size_t i : order) {
    const archiveEntry& a = entries[i];
    const entryResult& e = result.entries[i];
    fileRole role{roles[i].type, roles[i].other,
                  roles[i].type == fileType::skin ? &entries[roles[i].model].path : nullptr};
    bool copied = a.source == entrySource::copy;
    if (e.status == entryStatus::refused) {
      fail(r, role, a.path, e.name, e.path, e.reason);
    } else if (ok && o.dryRun) {
      countWritten(r, role, copied);
      if (!o.json) printLine(r.p, printable(e.name));
      reportJson(r, role, a.path, e.name, copied ? "would-copy" : "would-convert", {}, e.bytes);
    } else if (ok) {
      r.p.counts.bytes.fetch_add(e.bytes);
      countWritten(r, role, copied);
      if (o.verbose && !o.json) printLine(r.p, arrowLine(a.path, e.name));
      reportJson(r, role, a.path, e.name, copied ? "copied" : "converted", {}, e.bytes);
    } else {
      reportJson(r, role, a.path, e.name, "not-written", "the archive was not written", 0);
    }
  }
  if (ok) {
    archiveLine(o.dryRun ? "would-write" : "written", {}, result.bytes);
    return;
  }
  std::string reason = result.reason.empty() ? "not written" : result.reason;
  reportFailure(r.p, o.mpq, reason);
  archiveLine("failed", reason, 0);
}

} // namespace m2lk::batch
