#include "mpq/read.h"

#include "common/le.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <unordered_map>
#include <unordered_set>

namespace m2lk::mpq {

namespace {

const std::string kNotAnArchive = "not an MPQ archive (no MPQ signature at its start)";

std::string damaged(const std::string& what) { return "a damaged MPQ archive (" + what + ")"; }

// Whether `size` bytes at `at` lie within a file of fileSize bytes, without
// overflow for any values.
bool within(std::uint64_t at, std::uint64_t size, std::uint64_t fileSize) {
  // The subtraction is reached only when `at` is not past the end, so it cannot wrap. With at =
  // 90, size = 20 and fileSize = 100, only 10 bytes are left and the answer is no.
  return at <= fileSize && size <= fileSize - at;
}

// Ranges exclude their end, so 32 to 48 and 48 to 64 do not overlap, and an empty range overlaps
// nothing. The sums are not guarded here: readArchiveHeader first puts each non-empty table
// through within().
bool overlap(std::uint64_t a, std::uint64_t aSize, std::uint64_t b, std::uint64_t bSize) {
  return aSize > 0 && bSize > 0 && a < b + bSize && b < a + aSize;
}

// The header's size for each format version.
constexpr std::size_t kHeaderSizes[] = {32, 44, 68, 208};

// Offsets of the fields of formats 2 to 4.
namespace header2 {
constexpr std::size_t hiBlockTableOffset = 0x20;  // 64-bit
constexpr std::size_t hashTableOffsetHigh = 0x28; // 16-bit
constexpr std::size_t blockTableOffsetHigh = 0x2A;
constexpr std::size_t betTableOffset = 0x34; // 64-bit, format 3 and later
constexpr std::size_t hetTableOffset = 0x3C;
constexpr std::size_t archiveSize64 = 0x2C; // 64-bit, format 3 and later
constexpr std::size_t hashTableSize = 0x44; // 64-bit, format 4
constexpr std::size_t blockTableSize = 0x4C;
constexpr std::size_t hiBlockTableSize = 0x54;
constexpr std::size_t hetTableSize = 0x5C;
constexpr std::size_t betTableSize = 0x64;
} // namespace header2

} // namespace

// `first` needs only 4 bytes for an archive that starts at offset 0, but the whole user-data
// header when that signature is found. headerAt is to be used only when the returned reason is
// empty.
std::string findHeader(std::span<const std::uint8_t> first, std::uint64_t fileSize,
                       std::uint64_t& headerAt) {
  if (first.size() < 4) return kNotAnArchive;
  std::uint32_t signature = loadLe<std::uint32_t>(first.data());
  if (signature == kSignature) {
    headerAt = 0;
    return {};
  }
  if (signature != kUserDataSignature) return kNotAnArchive;
  if (first.size() < kUserDataHeaderSize)
    return damaged("its user-data header is cut short by the file's end");
  headerAt = loadLe<std::uint32_t>(first.data() + kUserDataHeaderOffset);
  // The header can neither lie inside the user-data header nor start at or past the file's end.
  // The caller relies on this when it computes fileSize - headerAt, which would wrap otherwise.
  if (headerAt < kUserDataHeaderSize || headerAt >= fileSize)
    return damaged("its user-data header points at offset " + std::to_string(headerAt) +
                   ", outside the file's " + std::to_string(fileSize) + " bytes");
  return {};
}

namespace {

// Where an archive of format 3 or 4 with no classic tables keeps its HET
// and BET tables (`p` its header, of the format's full size), checked.
std::string readHetBetPlaces(const std::uint8_t* p, std::uint64_t headerAt, std::uint64_t fileSize,
                             archiveHeader& h) {
  std::uint64_t hetAt = loadLe<std::uint64_t>(p + header2::hetTableOffset);
  std::uint64_t betAt = loadLe<std::uint64_t>(p + header2::betTableOffset);
  if (hetAt == 0 || betAt == 0)
    return damaged(std::string("a ") + (hetAt == 0 ? "BET" : "HET") + " table without a " +
                   (hetAt == 0 ? "HET" : "BET") + " one, and no hash table");
  for (std::uint64_t at : {hetAt, betAt})
    if (at >= fileSize - headerAt) // relative to the header, which lies within the file
      return damaged("its " + std::string(at == hetAt ? "HET" : "BET") + " table at offset " +
                     std::to_string(at) + " lies past the file's " + std::to_string(fileSize) +
                     " bytes");
  std::uint64_t hetSize = 0, betSize = 0;
  if (h.formatVersion >= 3) {
    hetSize = loadLe<std::uint64_t>(p + header2::hetTableSize);
    betSize = loadLe<std::uint64_t>(p + header2::betTableSize);
  } else {
    // Format 3 gives no sizes: a table runs to the next table after it (the
    // hi-block table's too, where there is one), or to the archive's end
    // (its 64-bit size, or the file's end when that is not given).
    std::uint64_t end = loadLe<std::uint64_t>(p + header2::archiveSize64);
    if (end == 0 || end > fileSize - headerAt) end = fileSize - headerAt;
    std::uint64_t hiAt = loadLe<std::uint64_t>(p + header2::hiBlockTableOffset);
    auto next = [&](std::uint64_t at) {
      std::uint64_t to = end;
      for (std::uint64_t other : {hetAt, betAt, hiAt})
        if (other > at && other < to) to = other;
      return to > at ? to - at : 0;
    };
    hetSize = next(hetAt);
    betSize = next(betAt);
  }
  const struct {
    const char* name;
    std::uint64_t at, size;
  } tables[] = {{"HET", hetAt, hetSize}, {"BET", betAt, betSize}};
  for (const auto& t : tables) {
    if (t.size < kExtHeaderSize)
      return damaged("its " + std::string(t.name) + " table takes " + std::to_string(t.size) +
                     " bytes, fewer than its header's " + std::to_string(kExtHeaderSize));
    if (!within(headerAt + t.at, t.size, fileSize))
      return damaged("its " + std::string(t.name) + " table of " + std::to_string(t.size) +
                     " bytes at offset " + std::to_string(headerAt + t.at) +
                     " runs past the file's " + std::to_string(fileSize) + " bytes");
  }
  if (overlap(hetAt, hetSize, betAt, betSize)) return damaged("its HET and BET tables overlap");
  h.hashEntries = 0;
  h.blockEntries = 0;
  h.hashTableStored = h.blockTableStored = 0;
  h.hashTableAt = h.blockTableAt = h.hiBlockTableAt = 0;
  h.hetTableAt = headerAt + hetAt;
  h.hetTableSize = hetSize;
  h.betTableAt = headerAt + betAt;
  h.betTableSize = betSize;
  return {};
}

// The header's fields, for carrying the archive over or (`client`) for
// reading it as a client's archive, which may have HET and BET tables alone
// and compressed classic tables.
std::string readHeaderOf(std::span<const std::uint8_t> bytes, std::uint64_t headerAt,
                         std::uint64_t fileSize, archiveHeader& h, bool client) {
  h = {};
  const std::string where = headerAt == 0 ? "" : " at offset " + std::to_string(headerAt);
  if (bytes.size() < 4 || loadLe<std::uint32_t>(bytes.data()) != kSignature)
    return headerAt == 0 ? kNotAnArchive
                         : damaged("no archive header" + where +
                                   ", where its user-data header "
                                   "points");
  if (bytes.size() < kHeaderSize)
    return damaged("its header" + where + " is cut short by the file's end, at " +
                   std::to_string(fileSize) + " bytes");
  const std::uint8_t* p = bytes.data();
  std::uint32_t headerSize = loadLe<std::uint32_t>(p + header::headerSize);
  h.start = headerAt;
  h.formatVersion = loadLe<std::uint16_t>(p + header::formatVersion);
  if (h.formatVersion > 3)
    return "an MPQ archive of format version " + std::to_string(h.formatVersion + 1) +
           ", which m2lk does not read (it reads versions 1 to 4)";
  std::size_t needed = kHeaderSizes[h.formatVersion];
  if (h.formatVersion > 0 && headerSize < needed)
    return damaged("a header of " + std::to_string(headerSize) + " bytes, where format version " +
                   std::to_string(h.formatVersion + 1) + " has " + std::to_string(needed));
  if (bytes.size() < needed)
    return damaged("its header" + where + " is cut short by the file's end, at " +
                   std::to_string(fileSize) + " bytes");
  h.sectorShift = loadLe<std::uint16_t>(p + header::sectorShift);
  if (h.sectorShift > kMaxSectorShift)
    return damaged("sectors of 512 << " + std::to_string(h.sectorShift) + " bytes");

  std::uint64_t hashAt = loadLe<std::uint32_t>(p + header::hashTableOffset);
  std::uint64_t blockAt = loadLe<std::uint32_t>(p + header::blockTableOffset);
  h.hashEntries = loadLe<std::uint32_t>(p + header::hashTableEntries);
  h.blockEntries = loadLe<std::uint32_t>(p + header::blockTableEntries);
  std::uint64_t hiBlockAt = 0;
  if (h.formatVersion >= 1) {
    hiBlockAt = loadLe<std::uint64_t>(p + header2::hiBlockTableOffset);
    hashAt |= std::uint64_t{loadLe<std::uint16_t>(p + header2::hashTableOffsetHigh)} << 32;
    blockAt |= std::uint64_t{loadLe<std::uint16_t>(p + header2::blockTableOffsetHigh)} << 32;
  }
  if (h.hashEntries == 0) {
    if (h.formatVersion >= 2 && (loadLe<std::uint64_t>(p + header2::hetTableOffset) != 0 ||
                                 loadLe<std::uint64_t>(p + header2::betTableOffset) != 0)) {
      if (client) return readHetBetPlaces(p, headerAt, fileSize, h);
      return "an MPQ archive of format version " + std::to_string(h.formatVersion + 1) +
             " with only HET and BET tables (no hash and block tables), which m2lk does not read";
    }
    return damaged("a hash table of 0 entries");
  }
  if (!std::has_single_bit(h.hashEntries))
    return damaged("a hash table of " + std::to_string(h.hashEntries) +
                   " entries, not a power of two");
  h.hashTableStored = hashTableSize(h);
  h.blockTableStored = blockTableSize(h);
  if (h.formatVersion >= 3) {
    // Format 4 gives each table's size, smaller than its entries when the
    // table is compressed.
    const struct {
      const char* name;
      std::size_t field;
      std::uint64_t size;
    } sizes[] = {
        {"hash", header2::hashTableSize, hashTableSize(h)},
        {"block", header2::blockTableSize, blockTableSize(h)},
        {"hi-block", header2::hiBlockTableSize,
         hiBlockAt == 0 ? 0 : std::uint64_t{h.blockEntries} * 2},
    };
    std::uint64_t* stored[] = {&h.hashTableStored, &h.blockTableStored, nullptr};
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& s = sizes[i];
      std::uint64_t given = loadLe<std::uint64_t>(p + s.field);
      // Compressed (a method byte, then the packed entries, all encrypted):
      // read for a client's archive, whose writers may compress its hash
      // and block tables in format 4; no writer compresses a hi-block
      // table, and none is read.
      if (given < s.size && client && stored[i] && given > 0) {
        *stored[i] = given;
        continue;
      }
      if (given < s.size)
        return "an MPQ archive whose " + std::string(s.name) + " table is compressed (" +
               std::to_string(given) + " bytes for " + std::to_string(s.size) +
               "), which m2lk does not read";
      if (given > s.size)
        return damaged("its " + std::string(s.name) + " table takes " + std::to_string(given) +
                       " bytes, where its entries take " + std::to_string(s.size));
    }
  }
  // Offsets of up to 48 bits from a header at most at 4 GiB: no overflow.
  h.hashTableAt = headerAt + hashAt;
  h.blockTableAt = headerAt + blockAt;
  h.hiBlockTableAt = hiBlockAt == 0 ? 0 : headerAt + hiBlockAt;
  if (hiBlockAt > fileSize) // before the sum below can overflow
    return damaged("its hi-block table at offset " + std::to_string(hiBlockAt) +
                   " lies past the file's " + std::to_string(fileSize) + " bytes");
  const struct {
    const char* name;
    std::uint64_t at, size, entries;
  } tables[] = {
      {"hash", h.hashTableAt, h.hashTableStored, h.hashEntries},
      {"block", h.blockTableAt, h.blockTableStored, h.blockEntries},
      {"hi-block", h.hiBlockTableAt, hiBlockTableSize(h), h.blockEntries},
  };
  for (const auto& t : tables)
    if (t.size > 0 && !within(t.at, t.size, fileSize))
      return damaged("its " + std::string(t.name) + " table of " + std::to_string(t.entries) +
                     " entries at offset " + std::to_string(t.at) + " runs past the file's " +
                     std::to_string(fileSize) + " bytes");
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = i + 1; j < 3; ++j)
      if (overlap(tables[i].at, tables[i].size, tables[j].at, tables[j].size))
        return damaged("its " + std::string(tables[i].name) + " and " + tables[j].name +
                       " tables overlap");
  return {};
}

} // namespace

std::string readArchiveHeader(std::span<const std::uint8_t> bytes, std::uint64_t headerAt,
                              std::uint64_t fileSize, archiveHeader& h) {
  return readHeaderOf(bytes, headerAt, fileSize, h, false);
}

std::string readClientHeader(std::span<const std::uint8_t> bytes, std::uint64_t headerAt,
                             std::uint64_t fileSize, archiveHeader& h) {
  return readHeaderOf(bytes, headerAt, fileSize, h, true);
}

// readTables lets free and deleted markers through without a range check, so the bound is tested
// first here: a marker that is no valid index must not be used to read the block table.
bool holdsFile(const archiveTables& tables, const hashSlot& slot) {
  return slot.block < tables.blocks.size() && (tables.blocks[slot.block].flags & kFileExists);
}

namespace {

// The classic tables from their entries in the clear.
std::string parseTables(std::span<const std::uint8_t> hashTable,
                        std::span<const std::uint8_t> blockTable,
                        std::span<const std::uint8_t> hiBlockTable, const archiveHeader& h,
                        std::uint64_t fileSize, archiveTables& t) {
  assert(hashTable.size() == hashTableSize(h) && blockTable.size() == blockTableSize(h) &&
         hiBlockTable.size() == hiBlockTableSize(h));
  t = {};
  t.slots.resize(h.hashEntries);
  for (std::size_t i = 0; i < t.slots.size(); ++i) {
    const std::uint8_t* e = hashTable.data() + i * kHashEntrySize;
    hashSlot& s = t.slots[i];
    s.nameA = loadLe<std::uint32_t>(e + hashEntry::nameA);
    s.nameB = loadLe<std::uint32_t>(e + hashEntry::nameB);
    s.locale = loadLe<std::uint16_t>(e + hashEntry::locale);
    s.platform = e[hashEntry::platform];
    s.block = loadLe<std::uint32_t>(e + hashEntry::blockIndex);
  }
  t.blocks.resize(h.blockEntries);
  for (std::size_t i = 0; i < t.blocks.size(); ++i) {
    const std::uint8_t* e = blockTable.data() + i * kBlockEntrySize;
    blockRecord& b = t.blocks[i];
    b.position = loadLe<std::uint32_t>(e + blockEntry::offset);
    if (!hiBlockTable.empty())
      b.position |= std::uint64_t{loadLe<std::uint16_t>(hiBlockTable.data() + 2 * i)} << 32;
    b.storedSize = loadLe<std::uint32_t>(e + blockEntry::storedSize);
    b.fileSize = loadLe<std::uint32_t>(e + blockEntry::fileSize);
    b.flags = loadLe<std::uint32_t>(e + blockEntry::flags);
  }
  for (std::size_t i = 0; i < t.slots.size(); ++i) {
    std::uint32_t block = t.slots[i].block;
    if (block == kFreeSlot || block == kDeletedSlot) continue;
    if (block >= t.blocks.size())
      return damaged("hash table entry " + std::to_string(i) + " names block " +
                     std::to_string(block) + ", and its block table has " +
                     std::to_string(t.blocks.size()) + " entries");
    const blockRecord& b = t.blocks[block];
    if (!(b.flags & kFileExists)) continue;
    if (!within(h.start + b.position, b.storedSize, fileSize))
      return damaged("block " + std::to_string(block) + ", of " + std::to_string(b.storedSize) +
                     " stored bytes at offset " + std::to_string(h.start + b.position) +
                     ", runs past the file's " + std::to_string(fileSize) + " bytes");
  }
  return {};
}

} // namespace

std::string readTables(std::span<std::uint8_t> hashTable, std::span<std::uint8_t> blockTable,
                       std::span<const std::uint8_t> hiBlockTable, const archiveHeader& h,
                       std::uint64_t fileSize, archiveTables& t) {
  decryptBlock(hashTable, hashTableKey());
  decryptBlock(blockTable, blockTableKey());
  return parseTables(hashTable, blockTable, hiBlockTable, h, fileSize, t);
}

// Returns the slot of `name` in the locale asked for, else the first neutral one (locale 0), else
// the first in any locale, else kFreeSlot. With slots for 0x409 and 0, a lookup for 0x407 gives
// the neutral one; with 0x409 alone, it gives that.
std::uint32_t findSlot(const archiveTables& t, std::string_view name, std::uint16_t locale) {
  std::uint32_t mask = static_cast<std::uint32_t>(t.slots.size()) - 1;
  std::uint32_t slot = hashName(name, hashType::tableOffset) & mask;
  std::uint32_t a = hashName(name, hashType::nameA), b = hashName(name, hashType::nameB);
  std::uint32_t neutral = kFreeSlot, any = kFreeSlot;
  // The count of probes ends the loop in a table that has no free slot, where the walk would
  // otherwise go round for ever.
  for (std::size_t probes = 0; probes < t.slots.size(); ++probes, slot = (slot + 1) & mask) {
    const hashSlot& s = t.slots[slot];
    // Only a free slot ends the search. A deleted one is stepped over, because names placed while
    // it was in use may lie beyond it.
    if (s.block == kFreeSlot) break;
    if (s.nameA != a || s.nameB != b || !holdsFile(t, s)) continue;
    if (s.locale == locale) return slot;
    if (s.locale == 0 && neutral == kFreeSlot) neutral = slot;
    if (any == kFreeSlot) any = slot;
  }
  return neutral != kFreeSlot ? neutral : any;
}

std::vector<byteRange> tableRangesOf(const archiveHeader& h) {
  if (h.hashEntries == 0 && h.hetTableAt != 0)
    return {{h.hetTableAt, h.hetTableSize}, {h.betTableAt, h.betTableSize}};
  std::vector<byteRange> ranges{{h.hashTableAt, h.hashTableStored},
                                {h.blockTableAt, h.blockTableStored}};
  if (hiBlockTableSize(h) != 0) ranges.push_back({h.hiBlockTableAt, hiBlockTableSize(h)});
  return ranges;
}

namespace {

// A classic table's entries in the clear from its stored bytes: decrypted
// in place, and inflated into `entries` bytes when it is stored in fewer
// (a method byte, then the packed entries).
std::string tableEntries(std::vector<std::uint8_t>& stored, std::uint64_t entries,
                         std::uint32_t key, const char* what, std::vector<std::uint8_t>& plain) {
  decryptBlock(stored, key);
  if (stored.size() >= entries) {
    plain = std::move(stored);
    plain.resize(static_cast<std::size_t>(entries));
    return {};
  }
  // Found to unpack to its size, with a small buffer, before the entries
  // are allocated (a method m2lk does not read refused first), and bounded
  // by the most m2lk unpacks of a table.
  if (stored.empty() || entries > kMaxExtTableSize)
    return damaged(std::string("its ") + what + " table of " + std::to_string(stored.size()) +
                   " stored bytes cannot be unpacked to its " + std::to_string(entries));
  if (std::string problem = unpackUnit(stored, entries, plain); !problem.empty())
    return std::string("its ") + what + " table cannot be read: " + problem;
  return {};
}

std::string readHetBet(std::span<std::vector<std::uint8_t>> bytes, const archiveHeader& h,
                       std::uint64_t fileSize, archiveTables& t) {
  t = {};
  std::vector<std::uint8_t> het, bet;
  if (std::string problem = unpackExtTable(bytes[0], kHetSignature, hashTableKey(), "HET", het);
      !problem.empty())
    return problem;
  if (std::string problem = readHet(het, t.het); !problem.empty()) return problem;
  het = {};
  if (std::string problem = unpackExtTable(bytes[1], kBetSignature, blockTableKey(), "BET", bet);
      !problem.empty())
    return problem;
  if (std::string problem = readBet(bet, t.het, t.blocks, t.nameHashes); !problem.empty())
    return problem;
  // A HET table of no slots (an archive of no files) is kept as one of a
  // single free slot, so that the tables still tell where they come from.
  if (t.het.tags.empty()) {
    t.het.tags.assign(1, 0);
    t.het.blocks.assign(1, kFreeSlot);
  }
  for (std::size_t i = 0; i < t.blocks.size(); ++i) {
    const blockRecord& b = t.blocks[i];
    if (!(b.flags & kFileExists)) continue;
    if (b.position > fileSize || !within(h.start + b.position, b.storedSize, fileSize))
      return damaged("block " + std::to_string(i) + ", of " + std::to_string(b.storedSize) +
                     " stored bytes at offset " + std::to_string(h.start + b.position) +
                     ", runs past the file's " + std::to_string(fileSize) + " bytes");
  }
  return {};
}

} // namespace

std::string readAnyTables(std::span<std::vector<std::uint8_t>> bytes, const archiveHeader& h,
                          std::uint64_t fileSize, archiveTables& t) {
  std::vector<byteRange> ranges = tableRangesOf(h);
  if (bytes.size() != ranges.size()) return "its tables were not read";
  for (std::size_t i = 0; i < ranges.size(); ++i)
    if (bytes[i].size() != ranges[i].size) return "its tables were not read whole";
  if (h.hashEntries == 0) return readHetBet(bytes, h, fileSize, t);
  std::vector<std::uint8_t> hashes, blocks;
  if (std::string problem =
          tableEntries(bytes[0], hashTableSize(h), hashTableKey(), "hash", hashes);
      !problem.empty())
    return problem;
  if (std::string problem =
          tableEntries(bytes[1], blockTableSize(h), blockTableKey(), "block", blocks);
      !problem.empty())
    return problem;
  std::span<const std::uint8_t> hi;
  if (bytes.size() > 2) hi = bytes[2];
  return parseTables(hashes, blocks, hi, h, fileSize, t);
}

std::uint32_t findBlock(const archiveTables& t, std::string_view name, std::uint16_t locale) {
  if (fromHetBet(t)) return findHetBlock(t.het, t.blocks, t.nameHashes, name);
  if (t.slots.empty()) return kFreeSlot;
  std::uint32_t slot = findSlot(t, name, locale);
  return slot == kFreeSlot ? kFreeSlot : t.slots[slot].block;
}

// Works in passes: it finds the run of used slots around each slot, indexes the slots by name
// hashes, tries the archive's own names and then the (listfile)'s, parts named entries from
// unnamed ones, and finally drops duplicates. An entry that cannot be carried over stops it with a
// reason, and `out` may then be partly filled.
std::string nameEntries(const archiveTables& t, std::span<const std::uint8_t> listfile,
                        archiveNames& out) {
  const std::uint32_t n = static_cast<std::uint32_t>(t.slots.size());
  const std::uint32_t mask = n - 1;
  constexpr std::uint32_t none = 0xFFFFFFFF;

  // A lookup from a name's own slot goes forward to the first free slot: a
  // slot is reached from the slots of its run of used ones up to itself.
  std::vector<std::uint32_t> runStart(n, 0);
  std::uint32_t aFree = none;
  for (std::uint32_t i = 0; i < n && aFree == none; ++i)
    if (t.slots[i].block == kFreeSlot) aFree = i;
  // Walking the ring from just after a free slot means that no run is cut in two where the table
  // wraps. With 8 slots, of which 2 and 5 are free, slots 3 and 4 get run start 3, and slots 6, 7,
  // 0 and 1 get run start 6.
  if (aFree != none) {
    std::uint32_t start = (aFree + 1) & mask;
    for (std::uint32_t k = 1; k < n; ++k) {
      std::uint32_t i = (aFree + k) & mask;
      if (t.slots[i].block == kFreeSlot)
        start = (i + 1) & mask;
      else
        runStart[i] = start;
    }
  }
  // Compares distances from the start of the slot's run, so wrapping does not matter. In a table
  // of 8, slot 0 of a run that starts at 6 is at distance 2: a lookup from 7 (distance 1) reaches
  // it, and one from 1 (distance 3) does not. With no free slot, a lookup reaches every slot.
  auto reaches = [&](std::uint32_t from, std::uint32_t slot) {
    return aFree == none || ((from - runStart[slot]) & mask) <= ((slot - runStart[slot]) & mask);
  };

  // The slots that hold files, by their two name hashes.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byHashes;
  for (std::uint32_t i = 0; i < n; ++i)
    if (holdsFile(t, t.slots[i]))
      byHashes.push_back({std::uint64_t{t.slots[i].nameA} << 32 | t.slots[i].nameB, i});
  // Sorting puts slots with equal hashes side by side, in slot order, which the binary search in
  // tryName needs.
  std::sort(byHashes.begin(), byHashes.end());
  // Holds an index into `names`, not the name itself, so several slots can share one string.
  std::vector<std::uint32_t> nameOf(n, none);
  std::vector<std::string> names;
  // Of a slot with a name's hashes that its lookup does not reach, that name.
  std::vector<std::uint32_t> unreachedOf(n, none);
  std::vector<std::string> unreached;

  // Gives `name` every slot it reaches that has its hashes and no name yet;
  // whether it reaches any. The slots of one pair of hashes, looked up from
  // one slot, are gone through once: a (listfile) that gives one name (in
  // any case) over and over, for many slots of that name, would otherwise
  // take the product of the two. Keyed by the first of the slots and the
  // slot looked up from.
  std::unordered_map<std::uint64_t, bool> tried;
  auto tryName = [&](std::string_view name) {
    std::uint64_t hashes =
        std::uint64_t{hashName(name, hashType::nameA)} << 32 | hashName(name, hashType::nameB);
    // 0 is the lowest slot number, so the search lands on the first slot of these hashes,
    // whichever slot that is.
    auto first = std::lower_bound(byHashes.begin(), byHashes.end(), std::make_pair(hashes, 0u));
    if (first == byHashes.end() || first->first != hashes) return false;
    std::uint32_t from = hashName(name, hashType::tableOffset) & mask;
    auto [seen, isNew] =
        tried.try_emplace(static_cast<std::uint64_t>(first - byHashes.begin()) << 32 | from, false);
    if (!isNew) return seen->second;
    bool reached = false;
    for (auto it = first; it != byHashes.end() && it->first == hashes; ++it) {
      if (!reaches(from, it->second)) {
        if (unreachedOf[it->second] == none) {
          unreachedOf[it->second] = static_cast<std::uint32_t>(unreached.size());
          unreached.emplace_back(name);
        }
        continue;
      }
      reached = true;
      // The first name to reach a slot keeps it. A later spelling with the same hashes still
      // counts as reaching it, so its line is not split at semicolons.
      if (nameOf[it->second] != none) continue;
      if (names.empty() || names.back() != name) names.emplace_back(name);
      nameOf[it->second] = static_cast<std::uint32_t>(names.size() - 1);
    }
    seen->second = reached;
    return reached;
  };
  auto tryForms = [&](std::string_view name) {
    return tryName(name) ||
           (name.find('/') != std::string_view::npos && tryName(archiveName(name)));
  };
  // Tried before the (listfile) is read, so these slots bear exactly these spellings even when the
  // list gives them in another case or not at all. The plain string comparisons further down
  // depend on it.
  for (std::string_view own :
       {kListfileName, std::string_view("(attributes)"), std::string_view("(signature)")})
    tryName(own);
  std::string_view text(reinterpret_cast<const char*>(listfile.data()), listfile.size());
  for (std::size_t start = 0; start < text.size();) {
    // A line ends at CR, LF or NUL (find_first_of would look each byte up
    // among the three, one call each).
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n' && text[end] != '\0') ++end;
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // The whole line is tried first, since a semicolon may be part of a name. Only a line that
    // reaches nothing is split, so "a.txt;b.txt" is then tried as two names; empty pieces are
    // skipped.
    if (line.empty() || tryForms(line)) continue;
    for (std::size_t from = 0; from <= line.size();) {
      std::size_t to = std::min(line.find(';', from), line.size());
      if (to > from) tryForms(line.substr(from, to - from));
      from = to + 1;
    }
  }

  // The slots that hold a file no name reaches, by slot.
  std::vector<std::uint32_t> unnamed;
  for (std::uint32_t i = 0; i < n; ++i) {
    const hashSlot& s = t.slots[i];
    if (!holdsFile(t, s)) continue;
    if (nameOf[i] == none) {
      unnamed.push_back(i);
      continue;
    }
    const std::string& name = names[nameOf[i]];
    if (name == kListfileName) continue;
    if (name == "(attributes)" || name == "(signature)") {
      if (std::find(out.dropped.begin(), out.dropped.end(), name) == out.dropped.end())
        out.dropped.push_back(name);
      continue;
    }
    const blockRecord& b = t.blocks[s.block];
    std::string problem = carryProblem(b.flags);
    if (problem.empty()) problem = nameProblem(name);
    if (!problem.empty()) return "its entry " + name + " cannot be carried over: " + problem;
    out.entries.push_back({name, i, s, b});
  }
  // Must come before the loop below: without a free slot no run starts were worked out, and the
  // runStart put into an unnamed entry would mean nothing.
  if (!unnamed.empty() && aFree == none)
    return "its hash table has no free slot, so the lookup of its " +
           std::to_string(unnamed.size()) +
           (unnamed.size() == 1 ? " entry that no (listfile) names may begin at any slot: it "
                                  "cannot be carried over"
                                : " entries that no (listfile) names may begin at any slot: "
                                  "they cannot be carried over");
  std::size_t bound = 0; // keys bound to their place
  std::uint32_t firstBound = 0;
  for (std::uint32_t i : unnamed) {
    const hashSlot& s = t.slots[i];
    const blockRecord& b = t.blocks[s.block];
    // One with a name's hashes that no lookup of that name reaches: never
    // found, and dropped as one of a name after the first.
    if (unreachedOf[i] != none) {
      const std::string& name = unreached[unreachedOf[i]];
      if (std::find(out.dropped.begin(), out.dropped.end(), name) == out.dropped.end())
        out.dropped.push_back(name);
      continue;
    }
    // Entries whose only trouble is a key bound to name and place are counted, so that one reason
    // can cover them all. Any other trouble returns at once below and so is reported ahead of
    // them.
    if (carryProblem(b.flags).empty() && keyBoundToPlace(b.flags)) {
      if (bound++ == 0) firstBound = s.block;
      continue;
    }
    if (std::string problem = unnamedCarryProblem(b.flags); !problem.empty())
      return "its entry of block " + std::to_string(s.block) +
             ", which no (listfile) names, cannot be carried over: " + problem;
    // The slot where this entry's lookup begins cannot be known without its name, only that it
    // lies between the start of the run and the slot itself. Both are kept for that reason.
    out.unnamed.push_back({s.block, i, runStart[i], s, b});
  }
  if (bound == 1)
    return "1 of its entries (block " + std::to_string(firstBound) +
           ") is encrypted with a key made from its name and its place, and no (listfile) "
           "gives its name: it cannot be carried over";
  if (bound > 1)
    return std::to_string(bound) + " of its entries (block " + std::to_string(firstBound) +
           " among them) are encrypted with keys made from their names and their places, and "
           "no (listfile) gives their names: they cannot be carried over";

  // Of one name in one locale, a reader finds the slot its lookup meets
  // first; any other is dropped.
  std::vector<std::string> keys(out.entries.size());
  std::vector<std::uint32_t> distance(out.entries.size());
  for (std::size_t i = 0; i < out.entries.size(); ++i) {
    keys[i] = nameKey(out.entries[i].name);
    // The steps a lookup takes from the name's own slot, counted round the end of the table: in
    // one of 8, from slot 6 to slot 1 is (1 - 6) & 7 = 3.
    distance[i] =
        (out.entries[i].slot - (hashName(out.entries[i].name, hashType::tableOffset) & mask)) &
        mask;
  }
  // Indexes are sorted rather than the entries, because `keys` and `distance` run parallel to
  // out.entries and would no longer match it.
  std::vector<std::size_t> order(out.entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (int c = keys[x].compare(keys[y]); c != 0) return c < 0;
    if (out.entries[x].hash.locale != out.entries[y].hash.locale)
      return out.entries[x].hash.locale < out.entries[y].hash.locale;
    return distance[x] < distance[y];
  });
  std::vector<namedEntry> kept;
  kept.reserve(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    std::size_t i = order[k];
    // The entry before may already have been moved into `kept`, so its name is compared through
    // `keys`; only its locale is read from it, a plain number that a move leaves as it was. With
    // three alike in a row, the second and third are both dropped.
    if (k > 0 && keys[order[k - 1]] == keys[i] &&
        out.entries[order[k - 1]].hash.locale == out.entries[i].hash.locale) {
      out.dropped.push_back(out.entries[i].name);
      continue;
    }
    kept.push_back(std::move(out.entries[i]));
  }
  // Two entries of the same name and locale cannot both be left here, so there are no ties and the
  // order does not depend on how the table was laid out.
  std::sort(kept.begin(), kept.end(), [](const namedEntry& a, const namedEntry& b) {
    if (int c = a.name.compare(b.name); c != 0) return c < 0;
    return a.hash.locale < b.hash.locale;
  });
  out.entries = std::move(kept);
  return {};
}

std::vector<byteRange> readsFor(std::vector<byteRange> ranges, const readPolicy& policy) {
  std::erase_if(ranges, [](const byteRange& r) { return r.size == 0; });
  std::sort(ranges.begin(), ranges.end(),
            [](const byteRange& x, const byteRange& y) { return x.at < y.at; });
  std::vector<byteRange> reads;
  for (const byteRange& r : ranges) {
    if (!reads.empty()) {
      byteRange& last = reads.back();
      std::uint64_t end = last.at + last.size;
      if (r.at <= end || r.at - end <= policy.nearGap) {
        last.size = std::max(end, r.at + r.size) - last.at;
        continue;
      }
    }
    reads.push_back(r);
  }
  if (reads.size() <= policy.mostReads) return reads;
  // The gaps between reads, nearest first, joined while the bytes they add
  // are spared.
  std::vector<std::size_t> byGap(reads.size() - 1);
  for (std::size_t i = 0; i < byGap.size(); ++i) byGap[i] = i;
  auto gap = [&](std::size_t i) { return reads[i + 1].at - (reads[i].at + reads[i].size); };
  std::stable_sort(byGap.begin(), byGap.end(),
                   [&](std::size_t x, std::size_t y) { return gap(x) < gap(y); });
  std::vector<bool> joined(byGap.size(), false);
  std::size_t count = reads.size();
  std::uint64_t spent = 0;
  for (std::size_t i : byGap) {
    if (count <= policy.mostReads || gap(i) > policy.spareBytes - spent) break;
    spent += gap(i);
    joined[i] = true;
    --count;
  }
  std::vector<byteRange> fewer;
  fewer.reserve(count);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    if (i > 0 && joined[i - 1])
      fewer.back().size = reads[i].at + reads[i].size - fewer.back().at;
    else
      fewer.push_back(reads[i]);
  }
  return fewer;
}

// The reader in phases.

namespace {

// The first read of an archive: its header is there, or a user-data
// header at its start that says where it is, mostly within this.
constexpr std::uint64_t kFirstRead = 4096;

enum readPhase : int { header, tables, listfile, checks, runs };

// The bytes of `size` at `at` among the pieces read, or null.
const std::uint8_t* heldBytes(const olderReader& r, std::uint64_t at, std::uint64_t size) {
  auto it = std::upper_bound(r.pieces.begin(), r.pieces.end(), at,
                             [](std::uint64_t a, const olderReader::piece& p) { return a < p.at; });
  while (it != r.pieces.begin()) {
    --it;
    std::uint64_t from = at - it->at;
    if (from <= it->bytes.size() && size <= it->bytes.size() - from) return it->bytes.data() + from;
  }
  return nullptr;
}

std::vector<std::uint8_t> copyHeld(const olderReader& r, std::uint64_t at, std::uint64_t size) {
  const std::uint8_t* from = heldBytes(r, at, size);
  return size == 0 ? std::vector<std::uint8_t>()
                   : std::vector<std::uint8_t>(from, from + static_cast<std::size_t>(size));
}

// Asks for `ranges`; false, for the step to return.
bool want(olderReader& r, std::vector<byteRange> ranges) {
  r.wants = readsFor(std::move(ranges), r.policy);
  r.got.assign(r.wants.size(), {});
  for (std::size_t i = 0; i < r.wants.size(); ++i)
    r.got[i].resize(static_cast<std::size_t>(r.wants[i].size));
  return false;
}

bool refuse(olderReader& r, std::string reason) {
  r.reason = std::move(reason);
  r.done = true;
  r.pieces.clear();
  return false;
}

bool wantMissing(olderReader& r, std::initializer_list<byteRange> ranges) {
  std::vector<byteRange> missing;
  for (const byteRange& b : ranges)
    if (b.size > 0 && !heldBytes(r, b.at, b.size)) missing.push_back(b);
  return missing.empty() || want(r, std::move(missing));
}

// A read from the pieces held, which asks for what they do not hold.
readBytes recording(const olderReader& r, std::vector<byteRange>& missing) {
  return [&r, &missing](std::uint64_t at, std::span<std::uint8_t> into) {
    if (into.empty()) return std::string();
    const std::uint8_t* from = heldBytes(r, at, into.size());
    if (!from) {
      missing.push_back({at, into.size()});
      return std::string("not read yet");
    }
    std::copy(from, from + into.size(), into.begin());
    return std::string();
  };
}

// Each phase goes as far as the pieces held take it: true when it is over,
// false when it asks for more (or the archive is refused).
bool readHeader(olderReader& r) {
  std::uint64_t size = r.fileSize;
  if (!wantMissing(r, {{0, std::min(size, kFirstRead)}})) return false;
  std::size_t firstSize =
      static_cast<std::size_t>(std::min<std::uint64_t>(size, kUserDataHeaderSize));
  std::vector<std::uint8_t> first = copyHeld(r, 0, firstSize);
  std::uint64_t headerAt = 0;
  if (std::string reason = findHeader(first, size, headerAt); !reason.empty())
    return refuse(r, std::move(reason));
  std::uint64_t headSize = std::min<std::uint64_t>(size - headerAt, kLongestHeader);
  if (!wantMissing(r, {{headerAt, headSize}})) return false;
  std::vector<std::uint8_t> head = copyHeld(r, headerAt, headSize);
  if (std::string reason = readArchiveHeader(head, headerAt, size, r.found.header); !reason.empty())
    return refuse(r, std::move(reason));
  return true;
}

bool readTablesOf(olderReader& r) {
  const archiveHeader& h = r.found.header;
  if (!wantMissing(r, {{h.hashTableAt, hashTableSize(h)},
                       {h.blockTableAt, blockTableSize(h)},
                       {h.hiBlockTableAt, hiBlockTableSize(h)}}))
    return false;
  std::vector<std::uint8_t> hashes = copyHeld(r, h.hashTableAt, hashTableSize(h));
  std::vector<std::uint8_t> blocks = copyHeld(r, h.blockTableAt, blockTableSize(h));
  std::vector<std::uint8_t> hiBlocks = copyHeld(r, h.hiBlockTableAt, hiBlockTableSize(h));
  if (std::string reason = readTables(hashes, blocks, hiBlocks, h, r.fileSize, r.tables);
      !reason.empty())
    return refuse(r, std::move(reason));
  return true;
}

bool readNames(olderReader& r) {
  const archiveHeader& h = r.found.header;
  std::vector<std::uint8_t> listfile;
  if (std::uint32_t slot = findSlot(r.tables, kListfileName, 0); slot != kFreeSlot) {
    const blockRecord& b = r.tables.blocks[r.tables.slots[slot].block];
    r.found.listfileFlags = b.flags;
    if (std::string problem = carryProblem(b.flags); !problem.empty())
      return refuse(r, "its (listfile) cannot be read: " + problem);
    if (b.fileSize > kMaxListfileSize || b.storedSize > kMaxListfileSize)
      return refuse(r, "its (listfile) cannot be read: it takes " +
                           std::to_string(std::max(b.fileSize, b.storedSize)) +
                           " bytes, more than the 256 MiB m2lk reads of one");
    if (!wantMissing(r, {{h.start + b.position, b.storedSize}})) return false;
    std::vector<std::uint8_t> stored = copyHeld(r, h.start + b.position, b.storedSize);
    std::string reason =
        unpackFile(stored, b, fileKey(kListfileName, b.position, b.fileSize, b.flags),
                   sectorBytes(h.sectorShift), listfile);
    if (!reason.empty()) return refuse(r, "its (listfile) cannot be read: " + reason);
  }
  r.pieces.clear();
  if (std::string reason = nameEntries(r.tables, listfile, r.found.names); !reason.empty())
    return refuse(r, std::move(reason));
  r.tables = {};
  // Entries that share their stored bytes would each be copied whole into a
  // new archive: a small file would make one of gigabytes.
  std::uint64_t carried = 0;
  for (const namedEntry& e : r.found.names.entries)
    if ((carried += e.block.storedSize) > r.fileSize) break; // so that the sum never overflows
  if (carried > r.fileSize)
    return refuse(r,
                  damaged("its entries' stored bytes add up to more than the file's " +
                          std::to_string(r.fileSize) + " bytes: some of them share their bytes"));
  if (r.carry) r.held = heldEntries(r.found);
  return true;
}

bool readChecks(olderReader& r) {
  std::vector<byteRange> missing;
  std::string first = checkHeld(r.held, r.found.header, r.fileSize, recording(r, missing));
  if (!missing.empty()) return want(r, std::move(missing));
  if (!first.empty()) return refuse(r, std::move(first));
  chooseCarried(r.held, r.found, r.given, r.older);
  r.held = {};
  return true;
}

bool readRuns(olderReader& r) {
  // The runs of those to re-key, in the new archive's sectors.
  std::uint32_t sectorSize = sectorBytes(r.older.sectorShift);
  std::vector<byteRange> missing;
  readBytes read = recording(r, missing);
  std::string first;
  r.runs.assign(r.older.carried.size(), {});
  for (std::size_t j = 0; j < r.older.carried.size(); ++j)
    if (keyBoundToPlace(r.older.carried[j].block.flags))
      if (std::string problem = carriedRuns(r.older.carried[j], sectorSize, read, r.runs[j]);
          !problem.empty() && first.empty())
        first = std::move(problem);
  if (!missing.empty()) return want(r, std::move(missing));
  if (!first.empty()) return refuse(r, std::move(first));
  return true;
}

} // namespace

void startReading(olderReader& r, std::uint64_t fileSize, const readPolicy& policy) {
  r.fileSize = fileSize;
  r.policy = policy;
  r.wants.clear();
  r.got.clear();
  r.done = false;
  r.reason.clear();
  r.found = {};
  r.older = {};
  r.runs.clear();
  r.phase = readPhase::header;
  r.pieces.clear();
  r.tables = {};
  r.held.clear();
}

void stepReading(olderReader& r) {
  if (r.done) return;
  for (std::size_t i = 0; i < r.wants.size(); ++i) {
    if (r.got[i].size() != r.wants[i].size) {
      refuse(r, "a read of " + std::to_string(r.wants[i].size) + " bytes at " +
                    std::to_string(r.wants[i].at) + " gave " + std::to_string(r.got[i].size()));
      return;
    }
    r.pieces.push_back({r.wants[i].at, std::move(r.got[i])});
  }
  std::stable_sort(
      r.pieces.begin(), r.pieces.end(),
      [](const olderReader::piece& x, const olderReader::piece& y) { return x.at < y.at; });
  r.wants.clear();
  r.got.clear();
  for (;;) {
    bool over = false;
    switch (r.phase) {
    case readPhase::header:
      over = readHeader(r);
      break;
    case readPhase::tables:
      over = readTablesOf(r);
      break;
    case readPhase::listfile:
      over = readNames(r);
      if (over && !r.carry) {
        r.done = true;
        return;
      }
      break;
    case readPhase::checks:
      over = readChecks(r);
      break;
    default:
      over = readRuns(r);
      if (over) {
        r.done = true;
        r.pieces.clear();
        return;
      }
      break;
    }
    if (!over) return;
    ++r.phase;
  }
}

std::string readOlder(olderReader& r, const readBytes& read) {
  for (stepReading(r); !r.done; stepReading(r))
    for (std::size_t i = 0; i < r.wants.size(); ++i)
      if (std::string reason = read(r.wants[i].at, r.got[i]); !reason.empty()) return reason;
  return r.reason;
}

std::string readArchiveEntries(std::uint64_t fileSize, const readBytes& read, archiveRead& out) {
  olderReader r;
  startReading(r, fileSize, kCallReads);
  std::string reason = readOlder(r, read);
  out = std::move(r.found);
  return reason;
}

} // namespace m2lk::mpq
