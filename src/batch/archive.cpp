#include "batch/archive.h"

#include "common/printable.h"

#include <algorithm>

namespace m2lk::batch {

std::string archiveKey(const std::string& name) {
  std::string key = name;
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '/') c = '\\';
  }
  return key;
}

void addToArchive(const reporter& r, archiveFiles& files, const fileRole& role,
                  const std::string& input, const fileInfo& info, const std::string& name,
                  bool copied) {
  archived a;
  a.entry.name = name;
  for (char& c : a.entry.name) // as the archive holds it
    if (c == '/') c = '\\';
  a.entry.path = input;
  a.entry.source = copied                         ? entrySource::copy
                   : role.type == fileType::model ? entrySource::model
                                                  : entrySource::skin;
  a.type = role.type;
  a.other = role.other;
  if (role.model) a.model = *role.model;
  if (a.entry.source == entrySource::skin) {
    std::uint8_t head[512];
    long long got =
        readHead(input, head, std::min<std::size_t>(headSize(fileType::skin), sizeof head));
    if (got == 0) {
      reportJson(r, role, input, name, "passed-over", "empty: nothing to convert", 0);
      return;
    }
    if (got > 0) {
      sizeResult size =
          convertedSize(fileType::skin, {head, static_cast<std::size_t>(got)}, info.size);
      if (!size.reason.empty()) {
        fail(r, role, input, name, input, size.reason);
        return;
      }
    }
  }
  for (fileTime newest = files.newestInput.load(); info.written > newest;)
    if (files.newestInput.compare_exchange_weak(newest, info.written)) break;
  std::lock_guard<std::mutex> hold(files.lock);
  files.files.push_back(std::move(a));
}

void finishArchive(const reporter& r, archiveFiles& gathered) {
  const options& o = r.o;
  std::vector<archived>& files = gathered.files;
  std::sort(files.begin(), files.end(),
            [](const archived& a, const archived& b) { return a.entry.name < b.entry.name; });
  std::vector<archiveEntry> entries;
  entries.reserve(files.size());
  for (const archived& a : files) entries.push_back(a.entry);
  auto roleOf = [](const archived& a) {
    return fileRole{a.type, a.other, a.type == fileType::skin ? &a.model : nullptr};
  };
  auto archiveLine = [&](const char* status, const std::string& reason, std::uint64_t bytes) {
    reportJsonLine(r, "archive", nullptr, &o.mpq, status, reason, bytes);
  };

  if (o.update && !o.dryRun) {
    fileInfo current = inspectFile(o.mpq);
    if (current.kind == pathKind::regular && current.written >= gathered.newestInput.load()) {
      archiveListing held = listArchive(o.mpq);
      std::vector<std::string> names;
      for (const archiveEntry& e : entries) names.push_back(archiveKey(e.name));
      for (std::string& n : held.names) n = archiveKey(n);
      std::sort(names.begin(), names.end());
      std::sort(held.names.begin(), held.names.end());
      if (held.reason.empty() && names == held.names) {
        for (const archived& a : files) {
          r.p.counts.upToDate.fetch_add(1);
          reportJson(r, roleOf(a), a.entry.path, a.entry.name, "up-to-date", {}, 0);
        }
        archiveLine("up-to-date", {}, current.size);
        return;
      }
    }
  }

  archiveResult result =
      o.dryRun ? planArchive(entries, o.jobs) : writeArchive(o.mpq, entries, o.jobs);
  bool ok = o.dryRun ? result.reason.empty() : result.written;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const archived& a = files[i];
    const entryResult& e = result.entries[i];
    fileRole role = roleOf(a);
    bool copied = a.entry.source == entrySource::copy;
    if (e.status == entryStatus::refused) {
      fail(r, role, a.entry.path, e.name, e.path, e.reason);
    } else if (ok && o.dryRun) {
      countWritten(r, role, copied);
      if (!o.json) printLine(r.p, printable(e.name));
      reportJson(r, role, a.entry.path, e.name, copied ? "would-copy" : "would-convert", {},
                 e.bytes);
    } else if (ok) {
      r.p.counts.bytes.fetch_add(e.bytes);
      countWritten(r, role, copied);
      if (o.verbose && !o.json) printLine(r.p, arrowLine(a.entry.path, e.name));
      reportJson(r, role, a.entry.path, e.name, copied ? "copied" : "converted", {}, e.bytes);
    } else {
      reportJson(r, role, a.entry.path, e.name, "not-written", "the archive was not written", 0);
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
