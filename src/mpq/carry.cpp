#include "mpq/carry.h"

#include "mpq/read.h"

#include "common/le.h"

#include <algorithm>
#include <cassert>
#include <unordered_set>

namespace m2lk::mpq {

bool dependsOnSectors(std::uint32_t flags) {
  return !(flags & kFileSingleUnit) &&
         (flags & (kFileCompressed | kFileImploded | kFileEncrypted)) != 0;
}

std::uint64_t sectorTableBytes(std::uint32_t flags, std::uint64_t fileSize,
                               std::uint32_t sectorSize) {
  if ((flags & kFileSingleUnit) || !(flags & (kFileCompressed | kFileImploded))) return 0;
  std::uint64_t sectors = (fileSize + sectorSize - 1) / sectorSize;
  return 4 * (sectors + 1 + ((flags & kFileSectorCrc) ? 1 : 0));
}

std::string encryptedRuns(std::uint32_t flags, std::uint64_t storedSize, std::uint64_t fileSize,
                          std::uint32_t sectorSize, std::span<const std::uint8_t> table,
                          std::vector<keyedRun>& runs) {
  runs.clear();
  if (!(flags & kFileEncrypted) || storedSize == 0) return {};
  if (flags & kFileSingleUnit) {
    runs.push_back({0, storedSize, 0});
    return {};
  }
  if (!(flags & (kFileCompressed | kFileImploded))) {
    // Stored sector by sector, each with its own key, over the bytes a
    // reader takes: its size (stored bytes past it are never decrypted, and
    // a sector's tail of less than a word stays as it is), or its stored
    // bytes when they are fewer.
    std::uint64_t end = std::min(storedSize, fileSize);
    std::uint32_t step = 0;
    for (std::uint64_t at = 0; at < end; at += sectorSize, ++step)
      runs.push_back({at, std::min<std::uint64_t>(sectorSize, end - at), step});
    return {};
  }
  std::uint64_t tableSize = sectorTableBytes(flags, fileSize, sectorSize);
  assert(table.size() == tableSize);
  if (tableSize > storedSize)
    return "its sector offset table of " + std::to_string(tableSize) +
           " bytes is longer than its " + std::to_string(storedSize) + " stored bytes";
  runs.push_back({0, tableSize, 0xFFFFFFFF});
  std::uint64_t sectors = (fileSize + sectorSize - 1) / sectorSize;
  std::uint64_t words = tableSize / 4;
  std::uint32_t previous = loadLe<std::uint32_t>(table.data());
  if (previous < tableSize)
    return "its sector offset table is damaged (its first sector overlaps it)";
  for (std::uint64_t i = 1; i < words; ++i) {
    std::uint32_t next = loadLe<std::uint32_t>(table.data() + 4 * i);
    if (next < previous || next > storedSize)
      return "its sector offset table is damaged (sector " + std::to_string(i - 1) +
             " does not lie within its stored bytes)";
    if (i <= sectors && next > previous)
      runs.push_back({previous, next - previous, static_cast<std::uint32_t>(i - 1)});
    previous = next;
  }
  return {};
}

std::string carryProblem(std::uint32_t flags) {
  if (!(flags & kFileExists)) return "it does not exist (its block lacks the exists flag)";
  if (flags & kFilePatch)
    return "it is an incremental patch entry, whose bytes patch a file of another archive";
  if (flags & kFileDeletion)
    return "it is a deletion marker, which removes a file of another archive";
  return {};
}

std::string unnamedCarryProblem(std::uint32_t flags) {
  if (std::string problem = carryProblem(flags); !problem.empty()) return problem;
  if (keyBoundToPlace(flags))
    return "it is encrypted with a key made from its name and its place, and no (listfile) "
           "gives its name, so it cannot be moved";
  return {};
}

std::string carriedPastEnd(std::uint64_t offset, std::uint64_t storedSize,
                           std::uint64_t archiveSize) {
  if (offset > archiveSize || storedSize > archiveSize - offset)
    return "cannot be carried over: its " + std::to_string(storedSize) +
           " stored bytes at offset " + std::to_string(offset) +
           " run past the end of the archive it comes from (" + std::to_string(archiveSize) +
           " bytes)";
  return {};
}

std::string reKeyTableSize(std::uint32_t flags, std::uint64_t storedSize, std::uint64_t fileSize,
                           std::uint32_t sectorSize, std::uint64_t& size) {
  size = sectorTableBytes(flags, fileSize, sectorSize);
  if (size <= storedSize) return {};
  return "cannot be re-keyed: its sector offset table of " + std::to_string(size) +
         " bytes is longer than its " + std::to_string(storedSize) + " stored bytes";
}

std::string reKeyRuns(std::string_view name, std::uint64_t position, std::uint32_t flags,
                      std::uint64_t storedSize, std::uint32_t fileSize, std::uint32_t sectorSize,
                      std::span<std::uint8_t> table, std::vector<keyedRun>& runs) {
  decryptBlock(table, fileKey(name, position, fileSize, flags) - 1);
  std::string reason = encryptedRuns(flags, storedSize, fileSize, sectorSize, table, runs);
  return reason.empty() ? reason : "cannot be re-keyed: " + reason;
}

// The entries of `found` as carried ones (its names moved out of it), in
// its order: those with a name, then those without.
std::vector<carriedEntry> heldEntries(archiveRead& found) {
  const archiveHeader& h = found.header;
  std::vector<carriedEntry> held;
  held.reserve(found.names.entries.size() + found.names.unnamed.size());
  for (namedEntry& n : found.names.entries)
    held.push_back({std::move(n.name),
                    h.start + n.block.position,
                    n.block.position,
                    n.block,
                    n.hash.locale,
                    n.hash.platform,
                    {}});
  for (const unnamedEntry& u : found.names.unnamed)
    held.push_back({{},
                    h.start + u.record.position,
                    u.record.position,
                    u.record,
                    u.hash.locale,
                    u.hash.platform,
                    {u.hash.nameA, u.hash.nameB, u.slot, u.runStart, h.hashEntries}});
  return held;
}

// Every held entry checked, as the file layer's writer checks a carried
// one, each in turn even after one fails (so that a reader that fetches
// bytes on demand learns every read at once): why the first cannot go in,
// or empty.
std::string checkHeld(const std::vector<carriedEntry>& held, const archiveHeader& h,
                      std::uint64_t fileSize, const readBytes& read) {
  std::string first;
  for (const carriedEntry& c : held)
    if (std::string reason = checkCarried(c, fileSize, read, h.sectorShift);
        !reason.empty() && first.empty())
      first = std::move(reason);
  return first;
}

// The held entries that go into a new archive of the files named `given`,
// moved into `out`: all but those a name given replaces (in any case; one
// without a name, of its name's hashes).
void chooseCarried(std::vector<carriedEntry>& held, const archiveRead& found,
                   std::span<const std::string_view> given, olderEntries& out) {
  std::unordered_set<std::string> names;
  std::unordered_set<std::uint64_t> hashes;
  for (std::string_view name : given) {
    names.insert(nameKey(name));
    if (!found.names.unnamed.empty()) hashes.insert(nameHashes(name));
  }
  out.carried.clear();
  out.sectorShift = kSectorShift;
  for (carriedEntry& c : held) {
    if (isUnnamed(c.unnamed) ? hashes.count(nameHashes(c.unnamed)) > 0
                             : names.count(nameKey(c.name)) > 0)
      continue;
    // One archive's entries share its sector size, the new archive's when
    // any of them is read in sectors.
    if (dependsOnSectors(c.block.flags)) out.sectorShift = found.header.sectorShift;
    out.carried.push_back(std::move(c));
  }
}

std::string checkCarried(const carriedEntry& c, std::uint64_t fileSize, const readBytes& read,
                         std::uint16_t sectorShift) {
  if (std::string problem =
          isUnnamed(c.unnamed) ? unnamedCarryProblem(c.block.flags) : carryProblem(c.block.flags);
      !problem.empty())
    return "cannot be carried over: " + problem;
  if (sectorShift > kMaxSectorShift)
    return "cannot be carried over: sectors of 512 << " + std::to_string(sectorShift) + " bytes";
  if (std::string problem = carriedPastEnd(c.offset, c.block.storedSize, fileSize);
      !problem.empty())
    return problem;
  if (!keyBoundToPlace(c.block.flags)) return {};
  std::vector<keyedRun> runs;
  return carriedRuns(c, sectorBytes(sectorShift), read, runs);
}

std::string carriedRuns(const carriedEntry& c, std::uint32_t sectorSize, const readBytes& read,
                        std::vector<keyedRun>& runs) {
  const blockRecord& b = c.block;
  std::uint64_t tableSize = 0;
  std::string reason = reKeyTableSize(b.flags, b.storedSize, b.fileSize, sectorSize, tableSize);
  if (!reason.empty()) return reason;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(tableSize));
  if (!table.empty())
    if (reason = read(c.offset, table); !reason.empty()) return reason;
  return reKeyRuns(c.name, c.position, b.flags, b.storedSize, b.fileSize, sectorSize, table, runs);
}

archiveLayout layOutOver(std::vector<layoutFile>& files, std::vector<layoutBlock>& blocks,
                         const olderEntries& older) {
  files.reserve(files.size() + older.carried.size());
  blocks.reserve(blocks.size() + older.carried.size());
  for (const carriedEntry& c : older.carried) {
    files.push_back({c.name, c.block.storedSize});
    blocks.push_back({c.block.flags, c.block.fileSize, c.locale, c.platform, c.unnamed});
  }
  return layOut(files, blocks, older.sectorShift);
}

reKeying startReKey(const carriedEntry& c, std::vector<keyedRun> runs, std::uint64_t offset) {
  reKeying k;
  std::uint32_t oldKey = fileKey(c.name, c.position, c.block.fileSize, c.block.flags);
  std::uint32_t newKey = fileKey(c.name, offset, c.block.fileSize, c.block.flags);
  for (const keyedRun& run : runs) {
    k.from.push_back({oldKey + run.step});
    k.to.push_back({newKey + run.step});
  }
  k.runs = std::move(runs);
  return k;
}

std::uint64_t reKeyPieceEnd(const reKeying& k, std::uint64_t at, std::uint64_t wanted,
                            std::uint64_t storedSize) {
  wanted = std::max<std::uint64_t>(wanted, 4);
  std::uint64_t end = storedSize - at <= wanted ? storedSize : at + wanted;
  // The runs are in order and apart: only one can hold the end, which goes
  // back to a word of it (past `at`: a piece that begins on a word of a run
  // takes one at least, and one that does not, the rest of the run).
  for (const keyedRun& run : k.runs)
    if (end > run.offset && end < run.offset + run.size) {
      std::uint64_t word = run.offset + (end - run.offset) / 4 * 4;
      end = word > at ? word : run.offset + run.size;
      break;
    }
  return end;
}

void reKeyPiece(reKeying& k, std::uint64_t at, std::span<std::uint8_t> piece) {
  std::uint64_t end = at + piece.size();
  while (k.next < k.runs.size() && k.runs[k.next].offset + k.runs[k.next].size <= at) ++k.next;
  for (std::size_t i = k.next; i < k.runs.size() && k.runs[i].offset < end; ++i) {
    const keyedRun& run = k.runs[i];
    std::uint64_t from = std::max(at, run.offset), to = std::min(end, run.offset + run.size);
    if (from >= to) continue;
    reKey(piece.subspan(static_cast<std::size_t>(from - at), static_cast<std::size_t>(to - from)),
          k.from[i], k.to[i]);
  }
}

} // namespace m2lk::mpq
