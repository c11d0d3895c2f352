// The archive written through the file layer: the library's planArchive and
// writeArchive. The layout comes from the archive format's pure core
// (mpq.h), so an archive written here is byte for byte the one makeArchive
// makes of the same files in memory.
#include <m2lk/m2lk.h>

#include "common/convert_file.h"
#include "common/file_io.h"
#include "model/model.h"
#include "mpq/mpq.h"
#include "skin/skin.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>

namespace m2lk {

namespace {

// A model or skin entry is converted as convertFile converts it, but an
// archive entry is never passed over: a missing or empty input is refused.
const fileKind& kindOf(entrySource source) {
  static const fileKind model = [] {
    fileKind k = modelFile;
    k.skipMissingOrEmpty = false;
    return k;
  }();
  static const fileKind skin = [] {
    fileKind k = skinFile;
    k.skipMissingOrEmpty = false;
    return k;
  }();
  return source == entrySource::model ? model : skin;
}

// Runs work(i) for i in [0, count), on up to `threads` threads (the caller's
// among them), until work returns false. Memory exhausted on a helper thread
// stops the others and is thrown again on the caller's.
template <class F> void forEach(std::size_t count, unsigned threads, F work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false}, noMemory{false};
  auto loop = [&] {
    try {
      for (std::size_t i; !stop.load() && (i = next.fetch_add(1)) < count;)
        if (!work(i)) stop.store(true);
    } catch (const std::bad_alloc&) {
      noMemory.store(true);
      stop.store(true);
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads && t < count; ++t) {
    try {
      helpers.emplace_back(loop);
    } catch (...) {
      break; // fewer threads: the work is the same
    }
  }
  loop();
  for (std::thread& t : helpers) t.join();
  if (noMemory.load()) throw std::bad_alloc();
}

// The threads that write the files into the archive at most. Every write to
// one file takes that file's lock in the kernel, so more writers than this
// only wait for one another, and their waits cost more than they bring.
constexpr unsigned kWriters = 4;

unsigned threadsFor(unsigned threads) {
#ifdef _WIN32
  // The file layer's writes on Windows seek, then write: one thread at a time.
  (void)threads;
  return 1;
#else
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return threads;
#endif
}

// Why an entry's input cannot go in, or empty; `size` is then its size in
// the archive. The input is closed again: an archive of many files never
// holds them all open.
std::string checkInput(const archiveEntry& e, std::uint64_t& size) {
  if (e.source == entrySource::bytes) {
    size = e.bytes.size();
    return {};
  }
  if (e.source == entrySource::copy) {
    inputFile in;
    std::string reason;
    switch (openInput(e.path, in, reason)) {
    case openResult::missing:
      return "cannot open: no such file";
    case openResult::failed:
      return reason;
    case openResult::opened:
      break;
    }
    size = in.size;
    closeInput(in);
    return {};
  }
  plannedInput p;
  outcome o = openPlanned(e.path, kindOf(e.source), p);
  if (o.kind != outcomeKind::converted) return o.reason;
  closeInput(p.in);
  size = p.plan.outputSize;
  return {};
}

std::string changed(std::uint64_t now, std::uint64_t was) {
  return "changed while the archive was written: " + std::to_string(now) + " bytes, where " +
         std::to_string(was) + " were planned";
}

// What the write of one entry found wrong: the entry's input (`ofEntry`) or
// the archive.
struct fault {
  bool ofEntry = false;
  std::string reason;
};

bool writeEntry(const archiveEntry& e, const mpq::placedFile& f, outputFile& out, fault& bad) {
  std::string reason;
  switch (e.source) {
  case entrySource::bytes:
    if (writeAt(out, f.offset, e.bytes.data(), e.bytes.size(), reason)) return true;
    bad = {false, reason};
    return false;
  case entrySource::copy: {
    inputFile in;
    switch (openInput(e.path, in, reason)) {
    case openResult::missing:
      bad = {true, "cannot open: no such file"};
      return false;
    case openResult::failed:
      bad = {true, reason};
      return false;
    case openResult::opened:
      break;
    }
    if (in.size != f.size) {
      closeInput(in);
      bad = {true, changed(in.size, f.size)};
      return false;
    }
    copyState state;
    copyResult r = copyRange(in, out, 0, f.size, f.offset, state, reason);
    closeInput(in);
    if (r == copyResult::copied) return true;
    bad = {r != copyResult::writeFailed, reason};
    return false;
  }
  case entrySource::model:
  case entrySource::skin: {
    plannedInput p;
    outcome o = openPlanned(e.path, kindOf(e.source), p);
    if (o.kind != outcomeKind::converted) {
      bad = {true, o.reason};
      return false;
    }
    if (p.plan.outputSize != f.size) {
      closeInput(p.in);
      bad = {true, changed(p.plan.outputSize, f.size)};
      return false;
    }
    outcome failed;
    bool written = writePlanned(p, e.path, out, f.offset, failed);
    closeInput(p.in);
    if (written) return true;
    bad = {failed.path != out.path, failed.reason};
    return false;
  }
  }
  return false;
}

const std::string& pathOf(const archiveEntry& e) {
  return e.source == entrySource::bytes ? e.name : e.path;
}

// The checks both calls make: every entry's input and name, and the layout
// of those that pass.
mpq::archiveLayout check(std::span<const archiveEntry> entries, unsigned threads,
                         archiveResult& result, std::size_t& refused) {
  result.entries.resize(entries.size());
  // The names on the caller's thread, where the memory it has freed is.
  for (std::size_t i = 0; i < entries.size(); ++i)
    result.entries[i].name = mpq::archiveName(entries[i].name);
  forEach(entries.size(), threads, [&](std::size_t i) {
    const archiveEntry& e = entries[i];
    entryResult& r = result.entries[i];
    r.reason = checkInput(e, r.bytes);
    r.status = r.reason.empty() ? entryStatus::accepted : entryStatus::refused;
    // What a reason is about; only a refused entry has one, and a tree of
    // many files keeps no second copy of every path.
    if (!r.reason.empty()) {
      r.path = pathOf(e);
      r.bytes = 0;
    }
    return true;
  });

  std::size_t accepted = 0;
  for (const entryResult& r : result.entries) accepted += r.status == entryStatus::accepted;
  std::vector<mpq::layoutFile> given;
  std::vector<std::size_t> entryOf;
  given.reserve(accepted);
  entryOf.reserve(accepted);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (result.entries[i].status == entryStatus::refused) continue;
    given.push_back({result.entries[i].name, result.entries[i].bytes});
    entryOf.push_back(i);
  }
  mpq::archiveLayout layout = mpq::layOut(given);
  for (const mpq::refusedFile& f : layout.refused) {
    entryResult& r = result.entries[entryOf[f.input]];
    r.status = entryStatus::refused;
    r.reason = f.reason;
    r.bytes = 0;
    r.path = pathOf(entries[entryOf[f.input]]);
  }
  for (mpq::placedFile& f : layout.files) {
    f.input = entryOf[f.input]; // from here on, an index among the entries
    entryResult& r = result.entries[f.input];
    r.bytes = f.size;
    r.offset = f.offset;
  }
  refused = 0;
  for (const entryResult& r : result.entries) refused += r.status == entryStatus::refused;
  result.reason = layout.error;
  if (layout.error.empty()) result.bytes = layout.size;
  return layout;
}

std::string refusals(std::size_t n) {
  return "not written: " + std::to_string(n) +
         (n == 1 ? " of its files was" : " of its files were") + " refused";
}

} // namespace

archiveResult planArchive(std::span<const archiveEntry> entries, unsigned threads) {
  archiveResult result;
  std::size_t refused = 0;
  check(entries, threadsFor(threads), result, refused);
  return result;
}

archiveResult writeArchive(const std::string& path, std::span<const archiveEntry> entries,
                           unsigned threads) {
  threads = threadsFor(threads);
  archiveResult result;
  result.path = path;
  std::size_t refused = 0;
  mpq::archiveLayout layout = check(entries, threads, result, refused);
  auto notWritten = [&](std::string reason) {
    for (entryResult& r : result.entries)
      if (r.status != entryStatus::refused) r.status = entryStatus::notWritten;
    if (!reason.empty()) result.reason = std::move(reason);
    return result;
  };
  if (refused > 0) return notWritten(refusals(refused));
  if (!layout.error.empty()) return notWritten({});

  outputFile out;
  std::string reason;
  if (!createOutput(path, out, reason)) return notWritten(reason);
  // The whole archive's room at once: a full disk is found before any file
  // is written, and the writes that follow need no allocation of their own.
  if (!reserveOutput(out, layout.size, reason)) {
    discardOutput(out);
    return notWritten(reason);
  }

  std::mutex lock;
  fault first;
  bool failed = false;
  // Memory exhausted while writing takes the temporary file away with it.
  struct discardOnThrow {
    outputFile& out;
    bool armed = true;
    ~discardOnThrow() {
      if (armed) discardOutput(out);
    }
  } guard{out};
  forEach(layout.files.size(), std::min(threads, kWriters), [&](std::size_t i) {
    const mpq::placedFile& f = layout.files[i];
    fault bad;
    if (writeEntry(entries[f.input], f, out, bad)) return true;
    std::lock_guard<std::mutex> hold(lock);
    if (!failed) {
      failed = true;
      first = bad;
      if (bad.ofEntry) {
        result.entries[f.input].status = entryStatus::refused;
        result.entries[f.input].reason = bad.reason;
        result.entries[f.input].path = pathOf(entries[f.input]);
      }
    }
    return false;
  });
  if (failed) {
    discardOutput(out); // and the guard's call finds nothing left to remove
    return notWritten(first.ofEntry ? refusals(1) : first.reason);
  }

  // One after the other, each freed once written.
  auto put = [&](std::uint64_t at, std::vector<std::uint8_t> bytes) {
    return writeAt(out, at, bytes.data(), bytes.size(), reason);
  };
  mpq::headerBytes header = mpq::headerOf(layout);
  if (!put(layout.listfileOffset, mpq::listfileBytes(layout)) ||
      !put(layout.hashTableOffset, mpq::tableBytes(layout)) ||
      !writeAt(out, 0, header.data(), header.size(), reason)) {
    discardOutput(out);
    return notWritten(reason);
  }
  guard.armed = false;
  if (!commitOutput(out, reason)) return notWritten(reason);
  result.written = true;
  for (entryResult& r : result.entries) r.status = entryStatus::stored;
  return result;
}

archiveListing listArchive(const std::string& path) {
  archiveListing listing;
  inputFile in;
  switch (openInput(path, in, listing.reason)) {
  case openResult::missing:
    listing.reason = "cannot open: no such file";
    return listing;
  case openResult::failed:
    return listing;
  case openResult::opened:
    break;
  }
  auto done = [&](std::string reason) {
    closeInput(in);
    listing.reason = std::move(reason);
    if (!listing.reason.empty()) listing.names.clear();
    return listing;
  };
  std::string reason;
  mpq::headerBytes head{};
  if (in.size < head.size()) return done("not an MPQ archive (no MPQ signature at its start)");
  if (!readAt(in, 0, head.data(), head.size(), reason)) return done(reason);
  mpq::tablesPlace place;
  reason = mpq::readHeader(head, in.size, place);
  if (!reason.empty()) return done(reason);
  std::vector<std::uint8_t> tables(static_cast<std::size_t>(place.size));
  if (!readAt(in, place.offset, tables.data(), tables.size(), reason)) return done(reason);
  mpq::storedPlace list;
  reason = mpq::findStored(tables, place, in.size, mpq::kListfileName, list);
  if (!reason.empty()) return done(reason);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(list.size));
  if (!readAt(in, list.offset, bytes.data(), bytes.size(), reason)) return done(reason);
  listing.names = mpq::listfileNames(bytes);
  return done({});
}

} // namespace m2lk
