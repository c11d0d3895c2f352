// The archive written through the file layer: the library's planArchive and
// writeArchive (listArchive and readArchive are archive_listing.cpp). The
// layout comes from the archive format's pure core (layout.h, carry.h), so
// an archive written here is byte for byte the one makeArchive makes of the
// same files in memory (unless its entries are compressed, through
// compress.h).
#include <m2lk/m2lk.h>

#include "common/convert_file.h"
#include "common/file_io.h"
#include "common/thread_pool.h"
#include "model/model.h"
#include "mpq/archive_inputs.h"
#include "mpq/assembly.h"
#include "mpq/carried.h"
#include "mpq/compress.h"
#include "mpq/mpq.h"
#include "mpq/read.h"
#include "skin/skin.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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

// The threads that compress entries to find their sizes. Each opens its
// own input, so on Windows too they need not wait for one another, as the
// writes into one archive and the reads of one carried archive do.
unsigned compressingThreads(unsigned threads) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return threads;
}

// The archives that carried entries come from, each opened once for all its
// entries: their reads and the kernel's copies name their offsets, so any
// number of writing threads share one descriptor.
struct carriedSources {
  std::vector<inputFile> files;
  std::vector<std::string> reasons; // why each cannot be opened, or empty
  std::vector<std::size_t> of;      // by entry: its archive's index, for a carried entry
};

void openSources(std::span<const archiveEntry> entries, carriedSources& sources) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].source != entrySource::carried) continue;
    // Only an archive that carries entries pays for the index of their sources.
    if (sources.of.empty()) sources.of.assign(entries.size(), SIZE_MAX);
    auto [at, added] = index.try_emplace(entries[i].path, sources.files.size());
    if (added) {
      sources.files.emplace_back();
      sources.reasons.push_back(openFailure(entries[i].path, sources.files.back()));
    }
    sources.of[i] = at->second;
  }
}

void closeSources(carriedSources& sources) {
  for (std::size_t i = 0; i < sources.files.size(); ++i)
    if (sources.reasons[i].empty() && sources.files[i].fd >= 0) closeInput(sources.files[i]);
  sources.files.clear();
}

// Closes them however the call ends (memory exhausted included).
struct closeSourcesAtEnd {
  carriedSources& sources;
  ~closeSourcesAtEnd() { closeSources(sources); }
};

mpq::fixedSlot fixedSlotOf(const mpq::carriedFields& c) {
  return {c.nameA, c.nameB, c.slot, c.runStart, c.hashEntries};
}

// A carried entry as the archive reader knows one, for its checks and its
// re-keying.
mpq::carriedEntry carriedOf(const archiveEntry& e) {
  const mpq::carriedFields c = mpq::fieldsOf(e.carried);
  return {e.name,   c.offset,   c.position,    {c.position, c.storedSize, c.fileSize, c.flags},
          c.locale, c.platform, fixedSlotOf(c)};
}

// Reads of `in`, as the archive reader takes them.
mpq::readBytes readsOf(const inputFile& in) {
  return [&in](std::uint64_t at, std::span<std::uint8_t> into) {
    std::string reason;
    readAt(in, at, into.data(), into.size(), reason);
    return reason;
  };
}

// Why a carried entry cannot go in, or empty: its archive cannot be opened,
// or the reader's check of it.
std::string checkCarriedInput(const archiveEntry& e, const carriedSources& sources, std::size_t i) {
  std::size_t from = sources.of[i];
  if (!sources.reasons[from].empty()) return sources.reasons[from];
  const inputFile& in = sources.files[from];
  return mpq::checkCarried(carriedOf(e), in.size, readsOf(in),
                           mpq::fieldsOf(e.carried).sectorShift);
}

// Why an entry's input cannot go in, or empty; `size` is then its size in
// the archive. The input is closed again: an archive of many files never
// holds them all open.
std::string checkInput(const archiveEntry& e, const carriedSources& sources, std::size_t i,
                       std::uint64_t& size) {
  if (e.source == entrySource::bytes) {
    size = e.bytes.size();
    return {};
  }
  if (e.source == entrySource::carried) {
    size = mpq::fieldsOf(e.carried).storedSize;
    return checkCarriedInput(e, sources, i);
  }
  if (e.source == entrySource::copy) {
    inputFile in;
    std::string reason = openFailure(e.path, in);
    if (!reason.empty()) return reason;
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

// The bytes [at, at + into.size()) of a planned conversion's output, as
// writePlanned writes them: the input's own bytes, and every record of the
// plan's runs that overlaps them converted from the input's bytes (a record
// across the edge of the range is converted whole, and its part within
// taken). `scratch` holds the records. Why they cannot be read, or empty.
std::string readConverted(const plannedInput& p, std::uint64_t at, std::span<std::uint8_t> into,
                          std::vector<std::uint8_t>& scratch) {
  const conversionPlan& plan = p.plan;
  std::uint64_t end = at + into.size();
  std::string reason;
  if (at < plan.inputSize) {
    auto n = static_cast<std::size_t>(std::min(end, plan.inputSize) - at);
    if (!readAt(p.in, at, into.data(), n, reason)) return reason;
  }
  for (std::size_t i = 0; i < plan.runCount; ++i) {
    const recordRun& r = plan.runs[i];
    std::uint64_t runEnd = r.outputOffset + r.count * r.outSize;
    if (runEnd <= at || r.outputOffset >= end) continue;
    std::uint64_t from = std::max(at, r.outputOffset), to = std::min(end, runEnd);
    std::uint64_t first = (from - r.outputOffset) / r.outSize;
    std::uint64_t last = (to - r.outputOffset + r.outSize - 1) / r.outSize;
    auto count = static_cast<std::size_t>(last - first);
    std::size_t inBytes = count * r.inSize;
    // Records that keep their size are converted where they were read.
    bool inPlace = r.inSize == r.outSize;
    scratch.resize(inBytes + (inPlace ? 0 : count * r.outSize));
    if (!readAt(p.in, r.inputOffset + first * r.inSize, scratch.data(), inBytes, reason))
      return reason;
    std::uint8_t* converted = inPlace ? scratch.data() : scratch.data() + inBytes;
    r.rule(scratch.data(), converted, count, plan.inputSize);
    std::uint64_t recordsAt = r.outputOffset + first * r.outSize;
    std::copy_n(converted + (from - recordsAt), static_cast<std::size_t>(to - from),
                into.data() + (from - at));
  }
  return {};
}

// The content of an entry to compress, open while it is compressed.
struct contentSource {
  plannedInput p; // a model's or skin's input and plan; a copy's input alone
  bool open = false;
  std::vector<std::uint8_t> scratch;
  ~contentSource() {
    if (open) closeInput(p.in);
  }
};

// Opens what the entry's content of `size` bytes is read from, and gives
// the reader of it; why it cannot be opened (or is no longer of that size),
// or empty.
std::string openContent(const archiveEntry& e, std::uint64_t size, contentSource& c,
                        mpq::readContent& read) {
  switch (e.source) {
  case entrySource::bytes:
    read = [&e](std::uint64_t at, std::span<std::uint8_t> into) {
      std::copy_n(e.bytes.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
      return std::string();
    };
    return {};
  case entrySource::copy: {
    if (std::string reason = openFailure(e.path, c.p.in); !reason.empty()) return reason;
    c.open = true;
    if (c.p.in.size != size) return changed(c.p.in.size, size);
    read = [&c](std::uint64_t at, std::span<std::uint8_t> into) {
      std::string reason;
      readAt(c.p.in, at, into.data(), into.size(), reason);
      return reason;
    };
    return {};
  }
  case entrySource::model:
  case entrySource::skin: {
    outcome o = openPlanned(e.path, kindOf(e.source), c.p);
    if (o.kind != outcomeKind::converted) return o.reason;
    c.open = true;
    if (c.p.plan.outputSize != size) return changed(c.p.plan.outputSize, size);
    read = [&c](std::uint64_t at, std::span<std::uint8_t> into) {
      return readConverted(c.p, at, into, c.scratch);
    };
    return {};
  }
  case entrySource::carried:
    break;
  }
  return "a carried entry is never compressed";
}

// Whether an entry of `size` bytes cannot shrink: empty, or no larger than
// its sector offset table.
bool neverShrinks(std::uint64_t size, std::uint32_t sectorSize) {
  return size <= 4 * ((size + sectorSize - 1) / sectorSize + 1);
}

// Compresses an entry of fileSize bytes that is not carried to find its
// stored size, which is fileSize when it does not shrink; why its content
// cannot be read, or empty.
std::string sizeEntry(const archiveEntry& e, std::uint64_t fileSize, std::uint32_t sectorSize,
                      mpq::packer& packer, std::uint64_t& storedSize) {
  storedSize = fileSize;
  if (neverShrinks(fileSize, sectorSize)) return {};
  contentSource c;
  mpq::readContent read;
  if (std::string reason = openContent(e, fileSize, c, read); !reason.empty()) return reason;
  mpq::packResult r = mpq::packedSize(packer, fileSize, sectorSize, read);
  if (!r.reason.empty()) return r.reason;
  storedSize = r.storedSize;
  return {};
}

// Compresses an entry again into its place in the archive.
bool writeCompressed(const archiveEntry& e, const mpq::placedFile& f, std::uint32_t sectorSize,
                     mpq::packer& packer, outputFile& out, fault& bad) {
  contentSource c;
  mpq::readContent read;
  if (std::string reason = openContent(e, f.fileSize, c, read); !reason.empty()) {
    bad = {true, reason};
    return false;
  }
  mpq::takeStored take = [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
    std::string reason;
    writeAt(out, f.offset + at, bytes.data(), bytes.size(), reason);
    return reason;
  };
  mpq::packResult r = mpq::writePacked(packer, f.fileSize, sectorSize, f.size, read, take);
  if (r.reason.empty()) return true;
  bad = {r.readFailed || r.changed,
         r.changed ? "changed while the archive was written: " + r.reason : r.reason};
  return false;
}

// Copies a carried entry raw; one whose key depends on its position, and
// which moves, then has its encrypted runs decrypted with the old key and
// encrypted with the new one, part by part.
bool writeCarried(const archiveEntry& e, const mpq::placedFile& f, const inputFile& in,
                  outputFile& out, fault& bad) {
  const mpq::carriedFields c = mpq::fieldsOf(e.carried);
  std::string reason;
  copyState state;
  copyResult r = copyRange(in, out, c.offset, f.size, f.offset, state, reason);
  if (r != copyResult::copied) {
    bad = {r != copyResult::writeFailed, reason};
    return false;
  }
  if (!mpq::movesKey(c.flags, c.position, f.offset)) return true;
  mpq::carriedEntry carried = carriedOf(e);
  std::vector<mpq::keyedRun> runs;
  if (reason = mpq::carriedRuns(carried, mpq::sectorBytes(c.sectorShift), readsOf(in), runs);
      !reason.empty()) {
    bad = {true, reason};
    return false;
  }
  // Only the runs that are encrypted are read again and re-keyed, a part
  // at a time (a whole number of words from the run's start).
  mpq::reKeying k = mpq::startReKey(carried, std::move(runs), f.offset);
  constexpr std::uint64_t kPart = 1 << 20;
  std::vector<std::uint8_t> part;
  for (std::size_t r = 0; r < k.runs.size(); ++r) {
    const mpq::keyedRun& run = k.runs[r];
    for (std::uint64_t done = 0; done < run.size;) {
      std::size_t n = static_cast<std::size_t>(std::min(kPart, run.size - done));
      part.resize(n);
      if (!readAt(in, c.offset + run.offset + done, part.data(), n, reason)) {
        bad = {true, reason};
        return false;
      }
      mpq::reKey(part, k.from[r], k.to[r]); // each run's own stream, where its last part left it
      if (!writeAt(out, f.offset + run.offset + done, part.data(), n, reason)) {
        bad = {false, reason};
        return false;
      }
      done += n;
    }
  }
  return true;
}

// What a placed entry is made of, for the assembly: given (its bytes,
// copied, converted or packed from them) or carried from its archive.
mpq::pieceOrigin originOf(const archiveEntry& e, const carriedSources& sources, std::size_t i) {
  if (e.source != entrySource::carried) return {};
  const mpq::carriedFields c = mpq::fieldsOf(e.carried);
  return {mpq::pieceKind::carried, sources.of[i], c.offset, c.position, c.flags};
}

// Copies `run`, carried files that follow one another in one copy, in one
// copy; when it fails, one by one, so that the file at fault (`at`, an index
// in the run added to it) is the one told.
bool writeCarriedRun(std::span<const mpq::placedFile> run, std::span<const archiveEntry> entries,
                     const carriedSources& sources, outputFile& out, fault& bad, std::size_t& at) {
  const mpq::placedFile& first = run.front();
  const mpq::placedFile& last = run.back();
  std::string reason;
  copyState state;
  if (copyRange(sources.files[sources.of[first.input]], out,
                mpq::fieldsOf(entries[first.input].carried).offset,
                last.offset + last.size - first.offset, first.offset, state,
                reason) == copyResult::copied)
    return true;
  for (std::size_t k = 0; k < run.size(); ++k) {
    const mpq::placedFile& f = run[k];
    if (!writeCarried(entries[f.input], f, sources.files[sources.of[f.input]], out, bad)) {
      at += k;
      return false;
    }
  }
  return true;
}

bool writeEntry(const archiveEntry& e, const mpq::placedFile& f, const carriedSources& sources,
                outputFile& out, fault& bad) {
  std::string reason;
  switch (e.source) {
  case entrySource::carried:
    return writeCarried(e, f, sources.files[sources.of[f.input]], out, bad);
  case entrySource::bytes:
    if (writeAt(out, f.offset, e.bytes.data(), e.bytes.size(), reason)) return true;
    bad = {false, reason};
    return false;
  case entrySource::copy: {
    inputFile in;
    reason = openFailure(e.path, in);
    if (!reason.empty()) {
      bad = {true, reason};
      return false;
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

void refuse(entryResult& r, const archiveEntry& e, std::string reason) {
  r.status = entryStatus::refused;
  r.reason = std::move(reason);
  r.bytes = 0;
  r.path = pathOf(e);
}

// The carried entries that an entry of their name that is not carried
// replaces (one without a name, of its name's hashes), and the sector size
// of the archive: that of the carried entries whose bytes are read in
// sectors, which must all have one.
std::uint16_t settleCarried(std::span<const archiveEntry> entries, archiveResult& result) {
  bool anyCarried = false, anyUnnamed = false;
  for (const archiveEntry& e : entries) {
    anyCarried = anyCarried || e.source == entrySource::carried;
    anyUnnamed = anyUnnamed || (e.source == entrySource::carried && isUnnamed(e.carried));
  }
  if (!anyCarried) return mpq::kSectorShift;
  std::unordered_set<std::string> given;
  std::unordered_set<std::uint64_t> givenHashes;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].source == entrySource::carried) continue;
    given.insert(mpq::nameKey(entries[i].name));
    if (anyUnnamed) givenHashes.insert(mpq::nameHashes(entries[i].name));
  }
  bool settled = false;
  std::uint16_t shift = mpq::kSectorShift;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const archiveEntry& e = entries[i];
    entryResult& r = result.entries[i];
    if (e.source != entrySource::carried || r.status == entryStatus::refused) continue;
    if (isUnnamed(e.carried)
            ? givenHashes.count(mpq::nameHashes(fixedSlotOf(mpq::fieldsOf(e.carried)))) > 0
            : given.count(mpq::nameKey(e.name)) > 0) {
      r.status = entryStatus::replaced;
      r.bytes = 0;
      continue;
    }
    const mpq::carriedFields c = mpq::fieldsOf(e.carried);
    if (!mpq::dependsOnSectors(c.flags)) continue;
    if (!settled) {
      settled = true;
      shift = c.sectorShift;
    } else if (c.sectorShift != shift) {
      refuse(r, e,
             "cannot be carried over: its sectors of " +
                 std::to_string(mpq::sectorBytes(c.sectorShift)) + " bytes differ from the " +
                 std::to_string(mpq::sectorBytes(shift)) +
                 " bytes of the other carried entries (an archive has one sector size)");
    }
  }
  return shift;
}

// Whether an entry that is not carried is compressed: its stored size,
// from sizeEntry, is below its size.
bool shrinks(const archiveEntry& e, std::uint64_t storedSize, std::uint64_t size) {
  return e.source != entrySource::carried && storedSize < size;
}

// Gives each placed entry's result its size in the archive and its offset.
void tellPlaces(const mpq::archiveLayout& layout, archiveResult& result) {
  for (const mpq::placedFile& f : layout.files) {
    entryResult& r = result.entries[f.input];
    r.bytes = f.size;
    r.offset = f.offset;
  }
}

// Lays out the accepted entries: each of its size, or with `stored` (by
// entry), of its stored size, compressed ones with their flags. Refuses the
// names the layout refuses, and gives the others their size and offset.
mpq::archiveLayout layOutAccepted(std::span<const archiveEntry> entries, std::uint16_t sectorShift,
                                  std::span<const std::uint64_t> stored, archiveResult& result) {
  std::size_t accepted = 0;
  bool anyCarried = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (result.entries[i].status != entryStatus::accepted) continue;
    ++accepted;
    anyCarried = anyCarried || entries[i].source == entrySource::carried;
  }
  bool withBlocks = anyCarried || !stored.empty();
  std::vector<mpq::layoutFile> given;
  std::vector<mpq::layoutBlock> blocks;
  std::vector<std::size_t> entryOf;
  given.reserve(accepted);
  entryOf.reserve(accepted);
  if (withBlocks) blocks.reserve(accepted);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (result.entries[i].status != entryStatus::accepted) continue;
    std::uint64_t size = result.entries[i].bytes;
    bool compressed = !stored.empty() && shrinks(entries[i], stored[i], size);
    given.push_back({result.entries[i].name, compressed ? stored[i] : size});
    entryOf.push_back(i);
    if (!withBlocks) continue;
    mpq::layoutBlock b;
    b.fileSize = size;
    if (compressed) b.flags = mpq::kFileExists | mpq::kFileCompressed;
    if (entries[i].source == entrySource::carried) {
      const mpq::carriedFields c = mpq::fieldsOf(entries[i].carried);
      b.flags = c.flags;
      b.fileSize = c.fileSize;
      b.locale = c.locale;
      b.platform = c.platform;
      b.unnamed = fixedSlotOf(c);
    }
    blocks.push_back(b);
  }
  mpq::archiveLayout layout = mpq::layOut(given, blocks, sectorShift);
  for (const mpq::refusedFile& f : layout.refused)
    refuse(result.entries[entryOf[f.input]], entries[entryOf[f.input]], f.reason);
  for (mpq::placedFile& f : layout.files)
    f.input = entryOf[f.input]; // from here on, an index among the entries
  tellPlaces(layout, result);
  return layout;
}

// The placed entries that are not carried, each given its stored size from
// `stored` (by entry) and, when it shrinks, the flags of a compressed one,
// and placed again in the same order: the layout with compression, made in
// place of the one without it.
void packPlaced(mpq::archiveLayout& layout, std::span<const archiveEntry> entries,
                std::span<const std::uint64_t> stored, archiveResult& result) {
  for (mpq::placedFile& f : layout.files) {
    if (!shrinks(entries[f.input], stored[f.input], f.size)) continue;
    f.size = stored[f.input];
    f.flags = mpq::kFileExists | mpq::kFileCompressed;
  }
  mpq::placeAgain(layout);
  tellPlaces(layout, result);
}

// What the checks make of the entries: the layout (with compression, of
// the entries' stored sizes and flags) and the (listfile)'s stored bytes.
struct archivePlan {
  mpq::archiveLayout layout;
  std::vector<std::uint8_t> listfile; // when compressed
  // With compression, each thread's zlib stream, kept for the writes.
  std::vector<mpq::packerPtr> packers;
  std::size_t refused = 0;
};

// Compresses every accepted entry that is not carried to find its stored
// size, `threads` at a time; an entry whose content cannot be read is
// refused. Returns the stored sizes, by entry. `packers` holds each
// thread's zlib stream, made when it first compresses.
std::vector<std::uint64_t> sizeEntries(std::span<const archiveEntry> entries,
                                       std::uint32_t sectorSize, unsigned threads,
                                       archiveResult& result,
                                       std::vector<mpq::packerPtr>& packers) {
  std::vector<std::uint64_t> stored(entries.size());
  if (packers.size() < threads) packers.resize(threads);
  forEach(entries.size(), threads, [&](std::size_t i, unsigned worker) {
    const archiveEntry& e = entries[i];
    entryResult& r = result.entries[i];
    if (r.status != entryStatus::accepted || e.source == entrySource::carried) return true;
    if (!packers[worker]) packers[worker] = mpq::newPacker();
    std::string reason = sizeEntry(e, r.bytes, sectorSize, *packers[worker], stored[i]);
    if (!reason.empty()) refuse(r, e, std::move(reason));
    return true;
  });
  return stored;
}

// The checks both calls make: every entry's input and name, and the layout
// of those that pass, `threads` at a time; with `compress`, each entry
// compressed to find its size, `compressing` at a time (but when an entry
// is refused first and `forWrite`, as nothing is then written).
archivePlan check(std::span<const archiveEntry> entries, const carriedSources& sources,
                  unsigned threads, bool compress, unsigned compressing, bool forWrite,
                  archiveResult& result) {
  archivePlan plan;
  result.entries.resize(entries.size());
  // The names on the caller's thread, where the memory it has freed is.
  for (std::size_t i = 0; i < entries.size(); ++i)
    result.entries[i].name = mpq::archiveName(entries[i].name);
  if (compress && !mpq::canCompress()) {
    result.reason = plan.layout.error =
        "cannot compress: this build of m2lk has no zlib (built without zlib1g-dev)";
    return plan;
  }
  forEach(entries.size(), threads, [&](std::size_t i) {
    const archiveEntry& e = entries[i];
    entryResult& r = result.entries[i];
    r.reason = checkInput(e, sources, i, r.bytes);
    r.status = r.reason.empty() ? entryStatus::accepted : entryStatus::refused;
    // What a reason is about; only a refused entry has one, and a tree of
    // many files keeps no second copy of every path.
    if (!r.reason.empty()) {
      r.path = pathOf(e);
      r.bytes = 0;
    }
    return true;
  });
  std::uint16_t sectorShift = settleCarried(entries, result);
  auto countRefused = [&] {
    plan.refused = 0;
    for (const entryResult& r : result.entries) plan.refused += r.status == entryStatus::refused;
    return plan.refused;
  };

  plan.layout = layOutAccepted(entries, sectorShift, {}, result);
  // Too many files, or a hash table kept from entries without a name that
  // cannot hold them: nothing is worth compressing, since no stored size
  // changes that. Only an archive too large stored may fit compressed.
  bool hopeless = !plan.layout.error.empty() && !plan.layout.tooLarge;
  if (compress && !hopeless && !(forWrite && countRefused() > 0)) {
    std::uint32_t sectorSize = mpq::sectorBytes(sectorShift);
    std::size_t refusedBefore = countRefused();
    std::vector<std::uint64_t> storedSizes =
        sizeEntries(entries, sectorSize, compressing, result, plan.packers);
    // The same files placed again where they are, with no second layout
    // beside the first: over a tree of many files the two would be the
    // run's peak of memory. An entry refused here leaves the others'
    // names to be told again (the (listfile) names one locale of a name).
    if (countRefused() == refusedBefore) {
      packPlaced(plan.layout, entries, storedSizes, result);
    } else {
      plan.layout = {};
      plan.layout = layOutAccepted(entries, sectorShift, storedSizes, result);
    }
    std::vector<std::uint64_t>().swap(storedSizes); // with its memory, which = {} keeps
    if (plan.layout.error.empty() && !(forWrite && countRefused() > 0)) {
      if (!plan.packers[0]) plan.packers[0] = mpq::newPacker();
      plan.listfile = mpq::packListfileOf(*plan.packers[0], plan.layout, sectorSize);
    }
  }
  countRefused();
  result.reason = plan.layout.error;
  if (plan.layout.error.empty()) result.bytes = plan.layout.size;
  return plan;
}

std::string refusals(std::size_t n) {
  return "not written: " + std::to_string(n) +
         (n == 1 ? " of its files was" : " of its files were") + " refused";
}

} // namespace

archiveResult planArchive(std::span<const archiveEntry> entries, unsigned threads) {
  return planArchive(entries, archiveOptions{threads, false});
}

archiveResult planArchive(std::span<const archiveEntry> entries, const archiveOptions& options) {
  archiveResult result;
  carriedSources sources;
  closeSourcesAtEnd closer{sources};
  openSources(entries, sources);
  check(entries, sources, threadsFor(options.threads), options.compress,
        compressingThreads(options.threads), false, result);
  return result;
}

archiveResult writeArchive(const std::string& path, std::span<const archiveEntry> entries,
                           unsigned threads, std::atomic<std::uint64_t>* progress) {
  return writeArchive(path, entries, archiveOptions{threads, false}, progress);
}

archiveResult writeArchive(const std::string& path, std::span<const archiveEntry> entries,
                           const archiveOptions& options, std::atomic<std::uint64_t>* progress) {
  unsigned threads = threadsFor(options.threads);
  archiveResult result;
  result.path = path;
  carriedSources sources;
  closeSourcesAtEnd closer{sources};
  openSources(entries, sources);
  archivePlan plan = check(entries, sources, threads, options.compress,
                           compressingThreads(options.threads), true, result);
  const mpq::archiveLayout& layout = plan.layout;
  auto notWritten = [&](std::string reason) {
    for (entryResult& r : result.entries)
      if (r.status != entryStatus::refused && r.status != entryStatus::replaced)
        r.status = entryStatus::notWritten;
    if (!reason.empty()) result.reason = std::move(reason);
    return result;
  };
  if (plan.refused > 0) return notWritten(refusals(plan.refused));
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
  // Compression keeps every thread busy, where copies only wait for one
  // another past kWriters; each compressing thread has its zlib stream.
  unsigned writers = options.compress ? threads : std::min(threads, kWriters);
  std::vector<mpq::packerPtr>& packers = plan.packers;
  if (packers.size() < writers) packers.resize(writers);
  std::uint32_t sectorSize = mpq::sectorBytes(layout.sectorShift);
  std::span<const mpq::placedFile> files = layout.files;
  auto origin = [&](std::size_t input) { return originOf(entries[input], sources, input); };
  // Each piece of the assembly that holds files, written where it goes.
  forEach(files.size(), writers, [&](std::size_t i, unsigned worker) {
    mpq::archivePiece piece;
    if (!mpq::pieceAt(layout, i, origin, piece)) return true;
    std::size_t end = i + piece.files;
    fault bad;
    bool written;
    std::size_t at = i; // the file at fault, when one is
    const archiveEntry& e = entries[files[i].input];
    switch (piece.kind) {
    case mpq::pieceKind::carried:
      written = piece.files > 1
                    ? writeCarriedRun(files.subspan(i, piece.files), entries, sources, out, bad, at)
                    : writeCarried(e, files[i], sources.files[piece.source], out, bad);
      break;
    case mpq::pieceKind::packed:
      if (!packers[worker]) packers[worker] = mpq::newPacker();
      written = writeCompressed(e, files[i], sectorSize, *packers[worker], out, bad);
      break;
    default:
      written = writeEntry(e, files[i], sources, out, bad);
    }
    if (written) {
      if (progress)
        for (std::size_t k = i; k < end; ++k) progress->fetch_add(files[k].size);
      return true;
    }
    const mpq::placedFile& f = files[at];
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
  // The zlib streams let go before the tables are made, the run's last
  // peak of memory over a tree of many files, and what the threads freed
  // given back: glibc keeps what a thread freed for that thread's arena.
  packers.clear();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  if (failed) {
    discardOutput(out); // and the guard's call finds nothing left to remove
    return notWritten(first.ofEntry ? refusals(1) : first.reason);
  }

  // The (listfile), the tables and the header, one after the other, each
  // freed once written.
  for (const mpq::archivePiece& piece : mpq::tailPieces(layout)) {
    std::vector<std::uint8_t> bytes = mpq::tailBytes(layout, piece, plan.listfile);
    if (!writeAt(out, piece.at, bytes.data(), bytes.size(), reason)) {
      discardOutput(out);
      return notWritten(reason);
    }
  }
  // The archives carried from are let go before the new one takes its
  // path, which may be one of theirs (Windows renames no file held open).
  closeSources(sources);
  guard.armed = false;
  if (!commitOutput(out, reason)) return notWritten(reason);
  result.written = true;
  for (entryResult& r : result.entries)
    if (r.status != entryStatus::replaced) r.status = entryStatus::stored;
  return result;
}

} // namespace m2lk
