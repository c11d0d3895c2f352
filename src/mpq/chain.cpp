// The chain of a client's archives opened in rounds, a name's recipe, and a
// file's bytes read in rounds (chain.h).
#include "mpq/chain.h"

#include "common/le.h"
#include "mpq/carry.h"
#include "mpq/keys.h"
#include "mpq/ptch.h"

#include <algorithm>
#include <utility>

namespace m2lk::mpq {

namespace {

// Lets a vector's memory go. (`v = {}` would assign an empty list, which
// keeps the capacity.)
template <class T> void release(std::vector<T>& v) { std::vector<T>().swap(v); }

// The first read of an archive: its header is there, or a user-data header
// at its start that says where it is.
constexpr std::uint64_t kFirstRead = 4096;

// How far each file of the chain is opened.
enum openStage : int { firstBytes, headerBytes, tableBytes, listfileBytes, openDone };

// A read of this round.
struct piece {
  std::uint64_t at = 0;
  std::vector<std::uint8_t> bytes;
};

// The bytes of `size` at `at` among the pieces, or null.
std::uint8_t* heldIn(std::vector<piece>& pieces, std::uint64_t at, std::uint64_t size) {
  for (piece& p : pieces)
    if (at >= p.at && at - p.at <= p.bytes.size() && size <= p.bytes.size() - (at - p.at))
      return p.bytes.data() + (at - p.at);
  return nullptr;
}

bool startsFolded(std::string_view name, std::string_view prefix) {
  return name.size() >= prefix.size() && compareFolded(name.substr(0, prefix.size()), prefix) == 0;
}

// The format's own files, which are no game's.
bool ownFile(std::string_view name) {
  for (std::string_view own :
       {kListfileName, std::string_view("(attributes)"), std::string_view("(signature)"),
        std::string_view("(patch_metadata)")})
    if (compareFolded(name, own) == 0) return true;
  return false;
}

// The names of a (listfile): its lines (ended by CR, LF or NUL), and each
// line's ';'-separated parts, byte for byte; empty ones skipped.
// The names of a (listfile) (its lines, ended by CR, LF, NUL or ';',
// empty ones left out): each's place in `from`, which becomes the run
// `lines` keeps them in, as it is (not copied).
void splitListfile(std::vector<std::uint8_t> from, nameList& lines) {
  std::size_t count = 0;
  auto isEnd = [](std::uint8_t c) { return c == '\r' || c == '\n' || c == '\0' || c == ';'; };
  for (std::size_t i = 0; i < from.size(); ++i)
    if (!isEnd(from[i]) && (i == 0 || isEnd(from[i - 1]))) ++count;
  lines.starts.reserve(count);
  lines.ends.reserve(count);
  for (std::size_t start = 0; start < from.size();) {
    std::size_t end = start;
    while (end < from.size() && !isEnd(from[end])) ++end;
    if (end > start) {
      lines.starts.push_back(static_cast<std::uint32_t>(start));
      lines.ends.push_back(static_cast<std::uint32_t>(end));
    }
    start = end + 1;
  }
  lines.runs.clear();
  lines.runs.push_back(std::move(from));
}

void failOpen(chainOpener& o, std::size_t file, std::string reason) {
  o.reason = std::move(reason);
  o.failedFile = file;
  o.done = true;
  o.wants.clear();
  o.got.clear();
}

// Takes file `i` as far as the pieces of this round go, adding the ranges
// it wants next to `wanted`, and the stored bytes of its (listfile) to
// `listfileStored` when it asks for them (and their size once unpacked to
// `listfileSize`). Why it cannot be read, or empty.
std::string advance(chainOpener& o, std::size_t i, std::vector<piece>& held,
                    std::vector<byteRange>& wanted, std::uint64_t& listfileStored,
                    std::uint64_t& listfileSize) {
  openedArchive& a = o.chain.opened[i];
  const std::uint64_t size = a.fileSize;
  int& stage = o.stages[i];
  for (;;) {
    switch (stage) {
    case firstBytes: {
      std::uint64_t n = std::min(size, kFirstRead);
      std::uint8_t* p = n == 0 ? nullptr : heldIn(held, 0, n);
      if (n > 0 && !p) {
        wanted.push_back({0, n});
        return {};
      }
      std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(n, kUserDataHeaderSize));
      std::uint64_t headerAt = 0;
      if (std::string reason = findHeader({p, first}, size, headerAt); !reason.empty())
        return reason;
      a.header.start = headerAt;
      stage = headerBytes;
      break;
    }
    case headerBytes: {
      std::uint64_t at = a.header.start;
      std::uint64_t n = std::min<std::uint64_t>(size - at, kLongestHeader);
      std::uint8_t* p = heldIn(held, at, n);
      if (!p) {
        wanted.push_back({at, n});
        return {};
      }
      if (std::string reason =
              readClientHeader({p, static_cast<std::size_t>(n)}, at, size, a.header);
          !reason.empty())
        return reason;
      stage = tableBytes;
      break;
    }
    case tableBytes: {
      std::vector<byteRange> ranges = tableRangesOf(a.header);
      std::vector<std::vector<std::uint8_t>> bytes(ranges.size());
      bool missing = false;
      for (std::size_t k = 0; k < ranges.size(); ++k) {
        if (ranges[k].size == 0) continue;
        if (std::uint8_t* p = heldIn(held, ranges[k].at, ranges[k].size); p)
          bytes[k].assign(p, p + ranges[k].size);
        else
          missing = true;
      }
      if (missing) {
        for (const byteRange& r : ranges)
          if (r.size > 0) wanted.push_back(r);
        return {};
      }
      if (std::string reason = readAnyTables(bytes, a.header, size, a.tables); !reason.empty())
        return reason;
      stage = listfileBytes;
      break;
    }
    case listfileBytes: {
      std::uint32_t block = findBlock(a.tables, kListfileName, 0);
      if (block == kFreeSlot) {
        stage = openDone;
        break;
      }
      const blockRecord& b = a.tables.blocks[block];
      // An update's (listfile) that patches or hides an earlier one holds
      // no names of its own: the archive lists none, and the others' lists
      // still name what it holds.
      if (b.flags & (kFilePatch | kFileDeletion)) {
        stage = openDone;
        break;
      }
      if (b.fileSize > kMaxListfileSize || b.storedSize > kMaxListfileSize)
        return "its (listfile) cannot be read: it takes " +
               std::to_string(std::max(b.fileSize, b.storedSize)) +
               " bytes, more than the 256 MiB m2lk reads of one";
      std::uint64_t at = a.header.start + b.position;
      // Unpacked where it was read (its piece is this file's), not copied
      // first.
      std::span<std::uint8_t> stored;
      if (b.storedSize > 0) {
        std::uint8_t* p = heldIn(held, at, b.storedSize);
        if (!p) {
          wanted.push_back({at, b.storedSize});
          listfileStored += b.storedSize;
          listfileSize += b.fileSize;
          return {};
        }
        stored = {p, static_cast<std::size_t>(b.storedSize)};
      }
      std::vector<std::uint8_t> text;
      if (std::string reason =
              unpackFile(stored, b, fileKey(kListfileName, b.position, b.fileSize, b.flags),
                         sectorBytes(a.header.sectorShift), text);
          !reason.empty())
        return "its (listfile) cannot be read: " + reason;
      // Its stored bytes let go at once, before the next is unpacked.
      held = {};
      // Its lines stay where they were unpacked, the chain's names' run.
      splitListfile(std::move(text), a.listed);
      stage = openDone;
      break;
    }
    default:
      return {};
    }
  }
}

// A name a (listfile) of the chain gives: where its bytes are in the run of
// every (listfile)'s lines, and its archive in the chain's order. Within an
// archive, a later line lies later in the run.
struct listedName {
  std::uint32_t at = 0, size = 0;
  std::uint32_t archive = 0;
};

// Byte `d` of a name lower-cased, plus one; 0 past its end.
int foldedAt(const char* const* text, const listedName& n, std::size_t d) {
  return d < n.size ? foldedByte(static_cast<unsigned char>(text[n.archive][n.at + d])) + 1 : 0;
}

// Names that are one without regard to case: the latest archive's first,
// and within it the first line.
bool before(const listedName& x, const listedName& y) {
  return x.archive != y.archive ? x.archive > y.archive : x.at < y.at;
}

// Sorts names by their bytes lower-cased, and those that are one by
// `before`: a three-way radix quicksort, which looks at each byte of the
// long prefixes a client's names share once rather than at every
// comparison. Its work is kept on a stack of its own, so that no name's
// length sets the depth of a recursion.
struct sortPart {
  std::size_t lo, hi, depth;
};

// Sorts the parts of `v` in `parts`, each's names alike in their first
// `depth` bytes; a part of 12 to `small` names is left to `later` instead.
void sortParts(const char* const* text, std::vector<listedName>& v, std::vector<sortPart> parts,
               std::size_t small, std::vector<sortPart>& later) {
  while (!parts.empty()) {
    // Named, not bound: a lambda below takes `d`, which clang 14 cannot do
    // with a structured binding.
    std::size_t lo = parts.back().lo, hi = parts.back().hi, d = parts.back().depth;
    parts.pop_back();
    while (hi - lo > 1) {
      if (hi - lo >= 12 && hi - lo <= small) {
        later.push_back({lo, hi, d});
        break;
      }
      if (hi - lo < 12) {
        std::sort(v.begin() + static_cast<std::ptrdiff_t>(lo),
                  v.begin() + static_cast<std::ptrdiff_t>(hi),
                  [d, text](const listedName& x, const listedName& y) {
                    std::string_view a(text[x.archive] + x.at + std::min<std::size_t>(d, x.size),
                                       x.size - std::min<std::size_t>(d, x.size));
                    std::string_view b(text[y.archive] + y.at + std::min<std::size_t>(d, y.size),
                                       y.size - std::min<std::size_t>(d, y.size));
                    if (int c = compareFolded(a, b); c != 0) return c < 0;
                    return before(x, y);
                  });
        break;
      }
      int a = foldedAt(text, v[lo], d), b = foldedAt(text, v[lo + (hi - lo) / 2], d),
          c = foldedAt(text, v[hi - 1], d);
      int pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
      std::size_t lt = lo, i = lo, gt = hi;
      while (i < gt) {
        int here = foldedAt(text, v[i], d);
        if (here < pivot)
          std::swap(v[lt++], v[i++]);
        else if (here > pivot)
          std::swap(v[i], v[--gt]);
        else
          ++i;
      }
      if (lt - lo > 1) parts.push_back({lo, lt, d});
      if (hi - gt > 1) parts.push_back({gt, hi, d});
      if (pivot == 0) {
        // Names that end here are one.
        std::sort(v.begin() + static_cast<std::ptrdiff_t>(lt),
                  v.begin() + static_cast<std::ptrdiff_t>(gt), before);
        break;
      }
      lo = lt;
      hi = gt;
      ++d;
    }
  }
}

// Sorts names as sortParts does, the whole of them: once its parts are
// small enough (a 256th of them, or fewer), they are sorted as tasks of
// `run`, when there is one.
void sortNames(const char* const* text, std::vector<listedName>& v, const chainTasks& run) {
  std::vector<sortPart> later;
  const std::size_t small = run ? std::max<std::size_t>(v.size() / 256, 4096) : 0;
  sortParts(text, v, {{0, v.size(), 0}}, small, later);
  if (later.empty()) return;
  run(later.size(), [&](std::size_t k) {
    std::vector<sortPart> none;
    sortParts(text, v, {later[k]}, 0, none);
  });
}

// clientChain::names from the (listfile)s of its archives.
void gatherNames(clientChain& c, const chainTasks& run) {
  // Every file's lines are in its own run, as its (listfile) was unpacked:
  // the names point into them, none copied; the runs become the names'.
  nameList& names = c.names;
  std::size_t total = 0;
  for (const chainArchive& a : c.archives) total += c.opened[a.file].listed.size();
  std::vector<const char*> bases(c.archives.size(), nullptr);
  std::vector<listedName> all;
  all.reserve(total);
  for (std::size_t k = 0; k < c.archives.size(); ++k) {
    const chainArchive& a = c.archives[k];
    const nameList& listed = c.opened[a.file].listed;
    if (listed.runs.empty()) continue;
    bases[k] = reinterpret_cast<const char*>(listed.runs[0].data());
    for (std::size_t line = 0; line < listed.size(); ++line) {
      std::uint32_t at = listed.starts[line];
      std::string_view name(bases[k] + at, listed.ends[line] - listed.starts[line]);
      if (!a.prefix.empty()) {
        if (name.size() <= a.prefix.size() || !startsFolded(name, a.prefix)) continue;
        name.remove_prefix(a.prefix.size());
        at += static_cast<std::uint32_t>(a.prefix.size());
      }
      if (ownFile(name)) continue;
      all.push_back({at, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(k)});
    }
  }
  // The runs move to the names (their bytes stay where they are), one for
  // each file; an archive's names are in its file's.
  names.clear();
  names.runs.resize(c.opened.size());
  for (std::size_t f = 0; f < c.opened.size(); ++f) {
    nameList& listed = c.opened[f].listed;
    if (!listed.runs.empty()) names.runs[f] = std::move(listed.runs[0]);
    listed.runs.clear();
    release(listed.starts);
    release(listed.ends);
  }
  // One name for each told apart without regard to case: the latest
  // archive's spelling (and, within it, the first line that gives it).
  const char* const* text = bases.data();
  sortNames(text, all, run);
  auto first = [&](std::size_t k) {
    return k == 0 ||
           compareFolded(
               std::string_view(text[all[k - 1].archive] + all[k - 1].at, all[k - 1].size),
               std::string_view(text[all[k].archive] + all[k].at, all[k].size)) != 0;
  };
  std::size_t kept = 0;
  for (std::size_t k = 0; k < all.size(); ++k) kept += first(k);
  names.starts.reserve(kept);
  names.ends.reserve(kept);
  names.runOf.reserve(kept);
  for (std::size_t k = 0; k < all.size(); ++k)
    if (first(k)) {
      names.starts.push_back(all[k].at);
      names.ends.push_back(all[k].at + all[k].size);
      names.runOf.push_back(static_cast<std::uint32_t>(c.archives[all[k].archive].file));
    }
  release(all);
}

} // namespace

void startChain(chainOpener& o, clientChain chain, std::vector<std::uint64_t> sizes,
                const readPolicy& policy) {
  o.policy = policy;
  o.wants.clear();
  o.got.clear();
  o.done = false;
  o.reason.clear();
  o.failedFile = 0;
  o.chain = std::move(chain);
  o.phase = 0;
  const std::size_t n = o.chain.files.size();
  o.asked.assign(n, {});
  o.stages.assign(n, firstBytes);
  o.chain.opened.assign(n, {});
  o.chain.names.clear();
  if (sizes.size() != n) {
    failOpen(o, 0,
             "the sizes of " + std::to_string(sizes.size()) + " files were given for " +
                 std::to_string(n));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) o.chain.opened[i].fileSize = sizes[i];
  for (const chainArchive& a : o.chain.archives)
    if (a.file >= n) {
      failOpen(o, 0,
               "an archive of the chain names file " + std::to_string(a.file) + " of " +
                   std::to_string(n));
      return;
    }
  stepChain(o);
}

void stepChain(chainOpener& o) {
  if (o.done) return;
  const std::size_t n = o.chain.files.size();
  std::vector<std::vector<piece>> held(n);
  for (std::size_t k = 0; k < o.wants.size(); ++k) {
    const chainRange& w = o.wants[k];
    if (k >= o.got.size() || o.got[k].size() != w.range.size)
      return failOpen(o, w.file,
                      "a read of " + std::to_string(w.range.size) + " bytes at " +
                          std::to_string(w.range.at) + " gave " +
                          std::to_string(k < o.got.size() ? o.got[k].size() : 0));
    held[w.file].push_back({w.range.at, std::move(o.got[k])});
  }
  o.wants.clear();
  o.got.clear();
  // The lines of the (listfile)s this round brings, which the chain's
  // names keep: whether they all can is known now.
  std::uint64_t coming = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const openedArchive& a = o.chain.opened[i];
    if (o.stages[i] != openStage::listfileBytes || held[i].empty()) continue;
    std::uint32_t block = findBlock(a.tables, kListfileName, 0);
    if (block != kFreeSlot)
      coming += std::min<std::uint64_t>(a.tables.blocks[block].fileSize, kMaxListfileSize);
  }
  std::uint64_t kept = 0;
  for (const openedArchive& a : o.chain.opened)
    for (const std::vector<std::uint8_t>& r : a.listed.runs) kept += r.size();
  if (kept + coming > kMostNameBytes)
    return failOpen(o, 0,
                    "its (listfile)s hold " + std::to_string(kept + coming) +
                        " bytes, more than the 4 GiB of names m2lk holds");
  std::uint64_t listfileStored = 0, listfileSize = 0;
  for (std::size_t i = 0; i < n; ++i) {
    o.asked[i].clear();
    std::vector<byteRange> wanted;
    std::uint64_t before = listfileStored;
    if (std::string reason = advance(o, i, held[i], wanted, listfileStored, listfileSize);
        !reason.empty())
      return failOpen(o, i, std::move(reason));
    held[i] = {};
    if (listfileStored > kMaxListfileSize)
      return failOpen(o, i,
                      "its (listfile) of " + std::to_string(listfileStored - before) +
                          " stored bytes makes the chain's (listfile)s more than the 256 MiB "
                          "m2lk reads of them at once");
    for (const byteRange& r : readsFor(std::move(wanted), o.policy)) {
      o.asked[i].push_back({i, r});
      o.wants.push_back({i, r});
    }
  }
  if (o.wants.empty()) {
    gatherNames(o.chain, o.tasks);
    o.done = true;
    return;
  }
  o.got.resize(o.wants.size());
  for (std::size_t k = 0; k < o.wants.size(); ++k)
    o.got[k].resize(static_cast<std::size_t>(o.wants[k].range.size));
  ++o.phase;
}

std::string openChain(chainOpener& o, const chainRead& read) {
  while (!o.done) {
    for (std::size_t k = 0; k < o.wants.size(); ++k)
      if (std::string reason = read(o.wants[k].file, o.wants[k].range.at, o.got[k]);
          !reason.empty()) {
        std::size_t file = o.wants[k].file;
        failOpen(o, file, reason);
        return reason;
      }
    stepChain(o);
  }
  return o.reason;
}

// ---- A name's bytes.

fileRecipe recipeFor(const clientChain& chain, std::string_view name) {
  fileRecipe r;
  bool newest = true;
  std::string full;
  for (std::size_t k = chain.archives.size(); k-- > 0;) {
    const chainArchive& a = chain.archives[k];
    if (a.file >= chain.opened.size()) continue;
    const archiveTables& t = chain.opened[a.file].tables;
    full.assign(a.prefix);
    full.append(name);
    std::uint32_t block = findBlock(t, full, 0);
    if (block == kFreeSlot || block >= t.blocks.size()) continue;
    std::uint32_t flags = t.blocks[block].flags;
    chainEntry e{k, block, full};
    if (newest) r.newestFile = a.file;
    // A deletion marker hides the name: in the newest archive that holds
    // it, and under later patches, which then patch nothing.
    if (flags & kFileDeletion) {
      r.deleted = true;
      r.patches.clear();
      return r;
    }
    newest = false;
    if (flags & kFilePatch) {
      r.patches.insert(r.patches.begin(), std::move(e));
      continue;
    }
    r.found = true;
    r.base = std::move(e);
    return r;
  }
  // Patches of a file that no archive holds patch nothing.
  r.patches.clear();
  return r;
}

namespace {

// How far a file's entry is read.
enum readStage : int { entryStart, patchHeader, sectorTable, sectors };

struct entryPlace {
  const chainArchive* archive = nullptr;
  const openedArchive* opened = nullptr;
  const blockRecord* block = nullptr;
  const std::string* file = nullptr;
};

const chainEntry& currentEntry(const fileReader& f) {
  return f.entry == 0 ? f.recipe.base : f.recipe.patches[f.entry - 1];
}

bool placeOf(const fileReader& f, entryPlace& p) {
  const chainEntry& e = currentEntry(f);
  if (e.archive >= f.chain->archives.size()) return false;
  p.archive = &f.chain->archives[e.archive];
  if (p.archive->file >= f.chain->opened.size() || p.archive->file >= f.chain->files.size())
    return false;
  p.opened = &f.chain->opened[p.archive->file];
  p.file = &f.chain->files[p.archive->file];
  if (e.block >= p.opened->tables.blocks.size()) return false;
  p.block = &p.opened->tables.blocks[e.block];
  return true;
}

bool failRead(fileReader& f, std::string reason) {
  f.reason = std::move(reason);
  f.done = true;
  f.wants.clear();
  f.got.clear();
  f.content.clear();
  f.patch.clear();
  f.table.clear();
  return true;
}

void want(fileReader& f, std::size_t file, byteRange r) {
  f.wants.push_back({file, r});
  f.got.assign(1, std::vector<std::uint8_t>(static_cast<std::size_t>(r.size)));
}

// The number of sectors of the current entry: one for a single unit.
std::uint64_t sectorCount(const fileReader& f, const blockRecord& b, std::uint32_t sectorSize) {
  if (f.dataSize == 0) return 0;
  if (b.flags & kFileSingleUnit) return 1;
  return (f.dataSize + sectorSize - 1) / sectorSize;
}

// Where sector `i` of the current entry lies in its stored bytes.
byteRange sectorRange(const fileReader& f, const blockRecord& b, std::uint32_t sectorSize,
                      std::uint64_t i) {
  if (b.flags & kFileSingleUnit) return {f.dataAt, b.storedSize - f.dataAt};
  if (b.flags & (kFileCompressed | kFileImploded)) {
    std::uint32_t from = loadLe<std::uint32_t>(f.table.data() + 4 * i);
    std::uint32_t to = loadLe<std::uint32_t>(f.table.data() + 4 * (i + 1));
    return {f.dataAt + from, std::uint64_t{to} - from};
  }
  std::uint64_t at = i * sectorSize;
  return {f.dataAt + at, std::min<std::uint64_t>(sectorSize, f.dataSize - at)};
}

// Each step goes as far as the bytes read take it: true when the file is
// read (or refused), false when it asks for more.
bool stepEntry(fileReader& f, std::vector<std::uint8_t>* read) {
  for (;;) {
    entryPlace p;
    if (!placeOf(f, p)) return failRead(f, "its recipe names no entry of the chain");
    const chainEntry& e = currentEntry(f);
    const blockRecord& b = *p.block;
    const std::string in = "its " + std::string(f.entry == 0 ? "copy" : "patch") + " in " + *p.file;
    const std::uint64_t start = p.opened->header.start + b.position;
    const std::uint32_t sectorSize = sectorBytes(p.opened->header.sectorShift);
    const std::uint32_t key = fileKey(e.stored, b.position, b.fileSize, b.flags);
    const bool packed = (b.flags & (kFileCompressed | kFileImploded)) != 0;
    const bool isPatch = (b.flags & kFilePatch) != 0;
    std::vector<std::uint8_t>& into = f.entry == 0 ? f.content : f.patch;
    switch (f.phase) {
    case entryStart:
      if (!(b.flags & kFileExists) || (b.flags & kFileDeletion) || isPatch != (f.entry > 0))
        return failRead(f, in + " is not " +
                               (f.entry == 0 ? "a full copy of it" : "an incremental patch of it"));
      f.table.clear();
      f.nextSector = 0;
      if (isPatch) {
        // Its patch header first, which says where its data begins and the
        // patch's size.
        f.phase = patchHeader;
        want(f, p.archive->file, {start, std::min<std::uint64_t>(b.storedSize, kPatchInfoSize)});
        return false;
      }
      f.dataAt = 0;
      f.dataSize = b.fileSize;
      f.phase = sectorTable;
      break;
    case patchHeader: {
      entryShape shape;
      if (std::string problem = entryShapeOf(*read, b, shape); !problem.empty())
        return failRead(f, in + " cannot be read: " + problem);
      f.dataAt = shape.dataAt;
      f.dataSize = shape.contentSize;
      f.phase = sectorTable;
      read = nullptr;
      break;
    }
    case sectorTable: {
      const std::uint64_t stored = b.storedSize - f.dataAt;
      // Checked before the content is allocated: its size is the entry's
      // word, and its stored bytes bound it.
      if (!packed && f.dataSize > stored)
        return failRead(f, in + " is damaged (its " + std::to_string(stored) +
                               " stored bytes are fewer than its " + std::to_string(f.dataSize) +
                               ")");
      if (packed && f.dataSize > stored * kMostInflatedPerByte)
        return failRead(f, in + " is damaged (its " + std::to_string(stored) +
                               " stored bytes cannot be inflated to its " +
                               std::to_string(f.dataSize) + ")");
      if (packed && !(b.flags & kFileSingleUnit) && f.dataSize > 0 && read == nullptr) {
        std::uint64_t size = sectorTableBytes(b.flags, f.dataSize, sectorSize);
        if (size > stored)
          return failRead(f, in + " is damaged (its sector offset table of " +
                                 std::to_string(size) + " bytes is longer than its " +
                                 std::to_string(stored) + " stored bytes)");
        want(f, p.archive->file, {start + f.dataAt, size});
        return false;
      }
      if (read != nullptr) {
        f.table = std::move(*read);
        read = nullptr;
        if (b.flags & kFileEncrypted) decryptBlock(f.table, key - 1);
        std::uint64_t count = sectorCount(f, b, sectorSize);
        for (std::uint64_t i = 0; i < count; ++i) {
          std::uint32_t from = loadLe<std::uint32_t>(f.table.data() + 4 * i);
          std::uint32_t to = loadLe<std::uint32_t>(f.table.data() + 4 * (i + 1));
          if (from < f.table.size() || to < from || to > stored)
            return failRead(f, in + " is damaged (its sector offset table: sector " +
                                   std::to_string(i) + " does not lie within its stored bytes)");
          // A sector that compression does not shrink is stored raw, at its
          // own size: a larger one is a lie, and would make a batch of any
          // size.
          std::uint64_t raw = std::min<std::uint64_t>(sectorSize, f.dataSize - i * sectorSize);
          if (to - from > raw)
            return failRead(f, in + " is damaged (its sector offset table gives sector " +
                                   std::to_string(i) + " " + std::to_string(to - from) +
                                   " stored bytes, more than its " + std::to_string(raw) + ")");
        }
      }
      into.assign(static_cast<std::size_t>(f.dataSize), 0);
      f.phase = sectors;
      break;
    }
    case sectors: {
      const std::uint64_t count = sectorCount(f, b, sectorSize);
      if (read != nullptr) {
        // The batch from sector nextSector on, as planned below.
        std::uint64_t batchAt = sectorRange(f, b, sectorSize, f.nextSector).at;
        while (f.nextSector < count) {
          byteRange r = sectorRange(f, b, sectorSize, f.nextSector);
          if (r.at < batchAt || r.at - batchAt > read->size() ||
              r.size > read->size() - (r.at - batchAt))
            break;
          std::span<std::uint8_t> sector(read->data() + (r.at - batchAt),
                                         static_cast<std::size_t>(r.size));
          if (b.flags & kFileEncrypted)
            decryptBlock(sector, key + static_cast<std::uint32_t>(f.nextSector));
          std::uint64_t out = f.nextSector * sectorSize;
          std::span<std::uint8_t> content(
              into.data() + out,
              static_cast<std::size_t>(std::min<std::uint64_t>(sectorSize, f.dataSize - out)));
          if (b.flags & kFileSingleUnit) content = into;
          std::string problem;
          if (packed)
            problem = unpackSector(sector, b.flags, content);
          else
            std::copy(sector.begin(), sector.begin() + static_cast<std::ptrdiff_t>(content.size()),
                      content.begin());
          if (!problem.empty())
            return failRead(f, in + " cannot be read (sector " + std::to_string(f.nextSector) +
                                   "): " + problem);
          ++f.nextSector;
        }
        read = nullptr;
      }
      if (f.nextSector < count) {
        // The next batch: the sectors that follow, up to kChainReadBatch
        // stored bytes (one at least), read as one range.
        byteRange first = sectorRange(f, b, sectorSize, f.nextSector);
        std::uint64_t end = first.at + first.size;
        for (std::uint64_t i = f.nextSector + 1; i < count; ++i) {
          byteRange r = sectorRange(f, b, sectorSize, i);
          std::uint64_t to = std::max(end, r.at + r.size);
          if (r.at < first.at || to - first.at > kChainReadBatch) break;
          end = to;
        }
        want(f, p.archive->file, {start + first.at, end - first.at});
        return false;
      }
      f.table.clear();
      f.table.shrink_to_fit();
      if (f.entry > 0) {
        // The patch is handed over (a COPY patch's bytes become the result),
        // and the result takes the base's place: what is held at once is
        // the base, the result and the patch's own bytes.
        std::vector<std::uint8_t> result;
        std::string problem = applyPatch(f.content, std::move(f.patch), result);
        f.patch = {};
        if (!problem.empty()) return failRead(f, in + " does not apply: " + problem);
        f.content = std::move(result);
      }
      if (f.entry == f.recipe.patches.size()) {
        f.done = true;
        return true;
      }
      ++f.entry;
      f.phase = entryStart;
      break;
    }
    default:
      return true;
    }
  }
}

} // namespace

void startFile(fileReader& f, const clientChain& chain, fileRecipe recipe,
               const readPolicy& policy) {
  f.wants.clear();
  f.got.clear();
  f.done = false;
  f.reason.clear();
  f.content.clear();
  f.chain = &chain;
  f.recipe = std::move(recipe);
  f.policy = policy;
  f.phase = entryStart;
  f.entry = 0;
  f.table.clear();
  f.patch.clear();
  f.nextSector = 0;
  f.dataAt = f.dataSize = 0;
  if (!f.recipe.found) {
    failRead(f, f.recipe.deleted ? "a deletion marker in the chain hides it"
                                 : "no archive of the chain holds it");
    return;
  }
  stepEntry(f, nullptr);
}

void stepFile(fileReader& f) {
  if (f.done) return;
  if (f.wants.size() != 1 || f.got.size() != 1 || f.got[0].size() != f.wants[0].range.size) {
    failRead(f, "a read of the file's bytes gave another size than asked");
    return;
  }
  std::vector<std::uint8_t> read = std::move(f.got[0]);
  f.wants.clear();
  f.got.clear();
  stepEntry(f, &read);
}

std::string readFile(fileReader& f, const chainRead& read) {
  while (!f.done) {
    for (std::size_t k = 0; k < f.wants.size(); ++k)
      if (std::string reason = read(f.wants[k].file, f.wants[k].range.at, f.got[k]);
          !reason.empty()) {
        failRead(f, reason);
        return reason;
      }
    stepFile(f);
  }
  return f.reason;
}

} // namespace m2lk::mpq
