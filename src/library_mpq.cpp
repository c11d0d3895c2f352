// The library's archive made in memory: the archive format alone, with no
// file layer, so that it also builds where there are no files (WebAssembly).
// With options, its entries compressed as the file layer's writer
// compresses them (compress.h, shared) and an older archive's entries,
// read from its bytes (read.h), carried over as that writer carries them.
#include <m2lk/m2lk.h>

#include "mpq/assembly.h"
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
  mpq::forEachPiece(
      layout, [](std::size_t) { return mpq::pieceOrigin{}; },
      [&](const mpq::archivePiece& p) {
        std::vector<std::uint8_t> tail, none;
        std::span<const std::uint8_t> bytes =
            p.kind == mpq::pieceKind::given
                ? files[layout.files[p.file].input].bytes
                : std::span<const std::uint8_t>(tail = mpq::tailBytes(layout, p, none));
        std::copy(bytes.begin(), bytes.end(),
                  result.bytes.begin() + static_cast<std::ptrdiff_t>(p.at));
        return true;
      });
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

  // Each piece of the one assembly put in its place.
  auto originOf = [&](std::size_t input) {
    if (input < files.size()) return mpq::pieceOrigin{};
    const mpq::carriedEntry& c = carried.carried[input - files.size()];
    return mpq::pieceOrigin{mpq::pieceKind::carried, 0, c.offset, c.position, c.block.flags};
  };
  result.bytes.resize(static_cast<std::size_t>(layout.size));
  mpq::forEachPiece(layout, originOf, [&](const mpq::archivePiece& p) {
    std::span<std::uint8_t> to =
        std::span<std::uint8_t>(result.bytes)
            .subspan(static_cast<std::size_t>(p.at), static_cast<std::size_t>(p.size));
    std::size_t input = p.files > 0 ? layout.files[p.file].input : 0;
    std::vector<std::uint8_t> tail;
    std::span<const std::uint8_t> from;
    switch (p.kind) {
    case mpq::pieceKind::given:
      from = files[input].bytes;
      break;
    case mpq::pieceKind::packed:
      from = packed[input];
      break;
    case mpq::pieceKind::carried:
      from = older.subspan(static_cast<std::size_t>(p.from), static_cast<std::size_t>(p.size));
      break;
    default:
      from = tail = mpq::tailBytes(layout, p, listfile);
    }
    std::copy(from.begin(), from.end(), to.begin());
    if (p.reKey) {
      std::size_t j = input - files.size();
      mpq::reKeying k = mpq::startReKey(carried.carried[j], reader.runs[j], p.at);
      mpq::reKeyPiece(k, 0, to);
    }
    return true;
  });
  return result;
}

} // namespace m2lk
