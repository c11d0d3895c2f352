// The library's archive made in memory: the archive format alone, with no
// file layer, so that it also builds where there are no files (WebAssembly).
// With options, its entries compressed as the file layer's writer
// compresses them (compress.h, shared) and an older archive's entries,
// read from its bytes (read.h), carried over as that writer carries them.
#include <m2lk/m2lk.h>

#include "mpq/compress.h"
#include "mpq/mpq.h"
#include "mpq/read.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

namespace m2lk {

archiveBytes makeArchive(std::span<const archiveFile> files) {
  std::vector<mpq::layoutFile> given;
  given.reserve(files.size());
  for (const archiveFile& f : files) given.push_back({f.name, f.bytes.size()});
  mpq::archiveLayout layout = mpq::layOut(given);
  archiveBytes result;
  if (!layout.refused.empty()) {
    result.reason = layout.refused.front().reason;
    result.file = layout.refused.front().input;
    return result;
  }
  if (!layout.error.empty()) {
    result.reason = layout.error;
    return result;
  }
  result.bytes.resize(static_cast<std::size_t>(layout.size));
  for (const mpq::placedFile& f : layout.files) {
    std::span<const std::uint8_t> bytes = files[f.input].bytes;
    std::copy(bytes.begin(), bytes.end(),
              result.bytes.begin() + static_cast<std::ptrdiff_t>(f.offset));
  }
  mpq::finishArchive(layout, result.bytes);
  return result;
}

namespace {

// An entry of the older archive carried into the new one: where its stored
// bytes are in the older archive's bytes, and what its tables say of it.
struct carriedEntry {
  std::string name;
  std::uint64_t offset = 0;   // in the older archive's bytes
  std::uint64_t position = 0; // its block's, from the older archive's header
  mpq::blockRecord block;
  std::uint16_t locale = 0;
  std::uint8_t platform = 0;
  mpq::fixedSlot unnamed; // for an entry without a name (`name` empty)
};

// The encrypted runs of a carried entry whose key depends on its position,
// from its sector offset table decrypted with its old key; why it cannot be
// re-keyed, or empty. The same reasons as the file layer's writer gives.
std::string keyedRuns(const carriedEntry& c, std::span<const std::uint8_t> older,
                      std::uint32_t sectorSize, std::vector<mpq::keyedRun>& runs) {
  const mpq::blockRecord& b = c.block;
  std::uint64_t tableSize = 0;
  std::string reason =
      mpq::reKeyTableSize(b.flags, b.storedSize, b.fileSize, sectorSize, tableSize);
  if (!reason.empty()) return reason;
  std::vector<std::uint8_t> table(older.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                  older.begin() +
                                      static_cast<std::ptrdiff_t>(c.offset + tableSize));
  return mpq::reKeyRuns(c.name, c.position, b.flags, b.storedSize, b.fileSize, sectorSize, table,
                        runs);
}

// Why a carried entry cannot go in, or empty.
std::string checkCarried(const carriedEntry& c, std::span<const std::uint8_t> older,
                         std::uint32_t sectorSize) {
  if (std::string problem = mpq::isUnnamed(c.unnamed) ? mpq::unnamedCarryProblem(c.block.flags)
                                                      : mpq::carryProblem(c.block.flags);
      !problem.empty())
    return "cannot be carried over: " + problem;
  if (std::string problem = mpq::carriedPastEnd(c.offset, c.block.storedSize, older.size());
      !problem.empty())
    return problem;
  if (!mpq::keyBoundToPlace(c.block.flags)) return {};
  std::vector<mpq::keyedRun> runs;
  return keyedRuns(c, older, sectorSize, runs);
}

} // namespace

archiveBytes makeArchive(std::span<const archiveFile> files, const memoryArchiveOptions& options) {
  if (!options.compress && !options.older) return makeArchive(files);
  archiveBytes result;
  if (options.compress && !mpq::canCompress()) {
    result.reason = "cannot compress: this build of m2lk has no zlib (built without zlib1g-dev)";
    return result;
  }

  // The older archive's entries, but those a file given replaces.
  std::span<const std::uint8_t> older =
      options.older ? *options.older : std::span<const std::uint8_t>();
  std::vector<carriedEntry> carried;
  std::uint16_t sectorShift = mpq::kSectorShift;
  if (options.older) {
    mpq::archiveRead found;
    result.reason = mpq::readArchiveEntries(
        older.size(),
        [&](std::uint64_t at, std::span<std::uint8_t> into) {
          std::copy_n(older.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
          return std::string();
        },
        found);
    if (!result.reason.empty()) return result;
    std::unordered_set<std::string> given;
    std::unordered_set<std::uint64_t> givenHashes;
    for (const archiveFile& f : files) {
      given.insert(mpq::nameKey(f.name));
      if (!found.names.unnamed.empty()) givenHashes.insert(mpq::nameHashes(f.name));
    }
    std::uint32_t olderSectors = mpq::sectorBytes(found.header.sectorShift);
    std::vector<carriedEntry> held;
    held.reserve(found.names.entries.size() + found.names.unnamed.size());
    for (mpq::namedEntry& n : found.names.entries)
      held.push_back({std::move(n.name),
                      found.header.start + n.block.position,
                      n.block.position,
                      n.block,
                      n.hash.locale,
                      n.hash.platform,
                      {}});
    for (const mpq::unnamedEntry& u : found.names.unnamed)
      held.push_back({{},
                      found.header.start + u.record.position,
                      u.record.position,
                      u.record,
                      u.hash.locale,
                      u.hash.platform,
                      {u.hash.nameA, u.hash.nameB, u.slot, u.runStart, found.header.hashEntries}});
    for (carriedEntry& c : held) {
      // Checked, as the file layer's writer checks them, before those a
      // file given replaces are left out.
      if (std::string reason = checkCarried(c, older, olderSectors); !reason.empty()) {
        result.reason = std::move(reason);
        return result;
      }
      if (mpq::isUnnamed(c.unnamed) ? givenHashes.count(mpq::nameHashes(c.unnamed)) > 0
                                    : given.count(mpq::nameKey(c.name)) > 0)
        continue;
      // One archive's entries share its sector size, the new archive's
      // when any of them is read in sectors.
      if (mpq::dependsOnSectors(c.block.flags)) sectorShift = found.header.sectorShift;
      carried.push_back(std::move(c));
    }
  }
  std::uint32_t sectorSize = mpq::sectorBytes(sectorShift);

  // The files, then the carried entries; each of its stored size.
  std::vector<std::vector<std::uint8_t>> packed(files.size());
  auto layOutAll = [&] {
    std::vector<mpq::layoutFile> given;
    std::vector<mpq::layoutBlock> blocks;
    given.reserve(files.size() + carried.size());
    blocks.reserve(files.size() + carried.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      mpq::layoutBlock b;
      b.fileSize = files[i].bytes.size();
      if (!packed[i].empty()) b.flags = mpq::kFileExists | mpq::kFileCompressed;
      given.push_back({files[i].name, packed[i].empty() ? b.fileSize : packed[i].size()});
      blocks.push_back(b);
    }
    for (const carriedEntry& c : carried) {
      given.push_back({c.name, c.block.storedSize});
      blocks.push_back({c.block.flags, c.block.fileSize, c.locale, c.platform, c.unnamed});
    }
    return mpq::layOut(given, blocks, sectorShift);
  };
  mpq::archiveLayout layout = layOutAll();
  if (!layout.refused.empty()) {
    std::size_t input = layout.refused.front().input;
    result.reason = layout.refused.front().reason;
    if (input < files.size()) result.file = input;
    return result;
  }
  // Too many files: nothing is worth compressing.
  bool tooMany = !layout.error.empty() && layout.files.empty();
  std::vector<std::uint8_t> listfile;
  if (options.compress && !tooMany) {
    mpq::packerPtr packer = mpq::newPacker();
    for (std::size_t i = 0; i < files.size(); ++i)
      packed[i] = mpq::packBytes(*packer, files[i].bytes, sectorSize);
    layout = layOutAll();
    if (layout.error.empty()) listfile = mpq::packListfileOf(*packer, layout, sectorSize);
  }
  if (!layout.error.empty()) {
    result.reason = layout.error;
    return result;
  }
  if (listfile.empty()) listfile = mpq::listfileBytes(layout);

  result.bytes.resize(static_cast<std::size_t>(layout.size));
  auto put = [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), result.bytes.begin() + static_cast<std::ptrdiff_t>(at));
  };
  for (const mpq::placedFile& f : layout.files) {
    if (f.input < files.size()) {
      put(f.offset, packed[f.input].empty() ? files[f.input].bytes
                                            : std::span<const std::uint8_t>(packed[f.input]));
      continue;
    }
    // Carried raw; one whose key depends on its position, and which moves,
    // has its encrypted runs decrypted with the old key and encrypted with
    // the new one.
    const carriedEntry& c = carried[f.input - files.size()];
    put(f.offset, older.subspan(static_cast<std::size_t>(c.offset), c.block.storedSize));
    if (!mpq::keyBoundToPlace(c.block.flags) ||
        static_cast<std::uint32_t>(f.offset) == static_cast<std::uint32_t>(c.position))
      continue;
    std::vector<mpq::keyedRun> runs;
    keyedRuns(c, older, mpq::sectorBytes(sectorShift), runs); // checked above
    std::uint32_t oldKey = mpq::fileKey(c.name, c.position, c.block.fileSize, c.block.flags);
    std::uint32_t newKey = mpq::fileKey(c.name, f.offset, c.block.fileSize, c.block.flags);
    for (const mpq::keyedRun& run : runs) {
      mpq::cryptState from{oldKey + run.step}, to{newKey + run.step};
      mpq::reKey(std::span<std::uint8_t>(result.bytes)
                     .subspan(static_cast<std::size_t>(f.offset + run.offset),
                              static_cast<std::size_t>(run.size)),
                 from, to);
    }
  }
  put(layout.listfileOffset, listfile);
  put(layout.hashTableOffset, mpq::tableBytes(layout));
  mpq::headerBytes header = mpq::headerOf(layout);
  put(0, header);
  return result;
}

} // namespace m2lk
