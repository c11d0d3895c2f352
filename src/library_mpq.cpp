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
#include <vector>

namespace m2lk {

std::string archiveNameProblem(std::string_view name) {
  return mpq::nameProblem(mpq::archiveName(name));
}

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
  // Read in phases, as every face reads one, its sector offset tables
  // among them.
  mpq::olderReader reader;
  std::vector<std::string_view> given;
  if (options.older) {
    given.reserve(files.size());
    for (const archiveFile& f : files) given.push_back(f.name);
    reader.carry = true;
    reader.given = given;
    mpq::startReading(reader, older.size(), mpq::kCallReads);
    result.reason = mpq::readOlder(reader, [&](std::uint64_t at, std::span<std::uint8_t> into) {
      std::copy_n(older.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
      return std::string();
    });
    if (!result.reason.empty()) return result;
  }
  const mpq::olderEntries& carried = reader.older;
  std::uint16_t sectorShift = carried.sectorShift;
  std::uint32_t sectorSize = mpq::sectorBytes(sectorShift);

  // The files, then the carried entries; each of its stored size.
  std::vector<std::vector<std::uint8_t>> packed(files.size());
  auto layOutAll = [&] {
    std::vector<mpq::layoutFile> given;
    std::vector<mpq::layoutBlock> blocks;
    given.reserve(files.size() + carried.carried.size());
    blocks.reserve(files.size() + carried.carried.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
      mpq::layoutBlock b;
      b.fileSize = files[i].bytes.size();
      if (!packed[i].empty()) b.flags = mpq::kFileExists | mpq::kFileCompressed;
      given.push_back({files[i].name, packed[i].empty() ? b.fileSize : packed[i].size()});
      blocks.push_back(b);
    }
    return mpq::layOutOver(given, blocks, carried);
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
    const mpq::carriedEntry& c = carried.carried[f.input - files.size()];
    put(f.offset, older.subspan(static_cast<std::size_t>(c.offset), c.block.storedSize));
    if (!mpq::movesKey(c.block.flags, c.position, f.offset)) continue;
    mpq::reKeying k = mpq::startReKey(c, reader.runs[f.input - files.size()], f.offset);
    mpq::reKeyPiece(k, 0,
                    std::span<std::uint8_t>(result.bytes)
                        .subspan(static_cast<std::size_t>(f.offset), c.block.storedSize));
  }
  put(layout.listfileOffset, listfile);
  put(layout.hashTableOffset, mpq::tableBytes(layout));
  mpq::headerBytes header = mpq::headerOf(layout);
  put(0, header);
  return result;
}

} // namespace m2lk
