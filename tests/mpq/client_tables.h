// A client's archive read from its bytes as the chain reader reads it:
// its header (readClientHeader), its tables (any kind), and an entry found
// by name and unpacked. For the tests of the archive reader's parts.
#pragma once

#include "mpq/read.h"

#include "fixture.h"

#include <algorithm>
#include <string>
#include <vector>

namespace m2lk::testing {

using fixture::bytes;

// An archive's tables read as the chain reader reads them, from its bytes.
inline std::string readClient(bytes& file, mpq::archiveHeader& h, mpq::archiveTables& t) {
  std::span<const std::uint8_t> all(file);
  std::uint64_t headerAt = 0;
  if (std::string reason =
          mpq::findHeader(all.first(std::min<std::size_t>(all.size(), 16)), file.size(), headerAt);
      !reason.empty())
    return reason;
  std::span<const std::uint8_t> head = all.subspan(static_cast<std::size_t>(headerAt));
  if (std::string reason = mpq::readClientHeader(
          head.first(std::min(head.size(), mpq::kLongestHeader)), headerAt, file.size(), h);
      !reason.empty())
    return reason;
  std::vector<std::vector<std::uint8_t>> parts;
  for (const mpq::byteRange& r : mpq::tableRangesOf(h)) {
    if (r.at > file.size() || r.size > file.size() - r.at) return "a range past the file";
    parts.emplace_back(file.begin() + static_cast<std::ptrdiff_t>(r.at),
                       file.begin() + static_cast<std::ptrdiff_t>(r.at + r.size));
  }
  return mpq::readAnyTables(parts, h, file.size(), t);
}

// An entry's content, found by name and unpacked.
inline std::string contentOf(const bytes& file, const mpq::archiveHeader& h,
                             const mpq::archiveTables& t, const std::string& name, bytes& content) {
  std::uint32_t block = mpq::findBlock(t, name, 0);
  if (block == mpq::kFreeSlot) return "not found";
  const mpq::blockRecord& b = t.blocks.at(block);
  bytes stored(file.begin() + static_cast<std::ptrdiff_t>(h.start + b.position),
               file.begin() + static_cast<std::ptrdiff_t>(h.start + b.position + b.storedSize));
  return mpq::unpackFile(stored, b, mpq::fileKey(name, b.position, b.fileSize, b.flags),
                         mpq::sectorBytes(h.sectorShift), content);
}

} // namespace m2lk::testing
