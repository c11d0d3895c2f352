#include "mpq/unpack.h"

#include "common/le.h"
#include "mpq/carry.h"
#include "mpq/keys.h"

#include <algorithm>
#include <cassert>

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace m2lk::mpq {

namespace {

std::string hex(std::uint32_t v) {
  const char* digits = "0123456789ABCDEF";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  if (s.size() < 2) s.insert(s.begin(), '0');
  return "0x" + s;
}

// The most content zlib inflates from one stored byte: a match of 258
// bytes in two bits.
constexpr std::uint64_t kMostInflatedPerByte = 1032;

} // namespace

std::string unpackSector(std::span<const std::uint8_t> in, std::uint32_t flags,
                         std::span<std::uint8_t> out) {
  if (in.size() == out.size()) {
    std::copy(in.begin(), in.end(), out.begin());
    return {};
  }
  if (flags & kFileImploded) return "it is imploded (PKWARE), which m2lk does not read";
  if (in.empty()) return "a sector of no stored bytes";
  std::uint8_t method = in[0];
  if (method != 0x02)
    return "it is compressed with method " + hex(method) + ", and m2lk reads zlib (0x02) alone";
#ifdef M2LK_HAVE_ZLIB
  uLongf got = static_cast<uLongf>(out.size());
  int z = ::uncompress(out.data(), &got, in.data() + 1, static_cast<uLong>(in.size() - 1));
  if (z != Z_OK || got != out.size())
    return "a sector compressed with zlib cannot be inflated to its " + std::to_string(out.size()) +
           " bytes";
  return {};
#else
  return "it is compressed with zlib, which this build of m2lk does not read";
#endif
}

std::string unpackFile(std::span<std::uint8_t> stored, const blockRecord& block, std::uint32_t key,
                       std::uint32_t sectorSize, std::vector<std::uint8_t>& content) {
  assert(stored.size() == block.storedSize);
  const std::uint32_t flags = block.flags;
  const std::uint64_t size = block.fileSize;
  const bool encrypted = (flags & kFileEncrypted) != 0;
  // Checked before the content is allocated: its size is the block's word,
  // and the stored bytes bound it.
  const bool packed = (flags & (kFileCompressed | kFileImploded)) != 0;
  if (!packed && size > stored.size())
    return "its " + std::to_string(stored.size()) + " stored bytes are fewer than its " +
           std::to_string(size);
  if (packed && size > std::uint64_t{stored.size()} * kMostInflatedPerByte)
    return "its " + std::to_string(stored.size()) + " stored bytes cannot be inflated to its " +
           std::to_string(size) + " (zlib gives at most " + std::to_string(kMostInflatedPerByte) +
           " bytes for each)";
  content.assign(static_cast<std::size_t>(size), 0);
  if (size == 0) return {};
  if (flags & kFileSingleUnit) {
    if (encrypted) decryptBlock(stored, key);
    if (packed) return unpackSector(stored, flags, content);
    std::copy(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(size), content.begin());
    return {};
  }
  if (!packed) {
    std::uint32_t step = 0;
    for (std::uint64_t at = 0; at < size; at += sectorSize, ++step) {
      std::span<std::uint8_t> sector =
          stored.subspan(static_cast<std::size_t>(at),
                         static_cast<std::size_t>(std::min<std::uint64_t>(sectorSize, size - at)));
      if (encrypted) decryptBlock(sector, key + step);
      std::copy(sector.begin(), sector.end(), content.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return {};
  }
  std::uint64_t tableSize = sectorTableBytes(flags, size, sectorSize);
  if (tableSize > stored.size())
    return "its sector offset table of " + std::to_string(tableSize) +
           " bytes is longer than its " + std::to_string(stored.size()) + " stored bytes";
  std::span<std::uint8_t> table = stored.subspan(0, static_cast<std::size_t>(tableSize));
  if (encrypted) decryptBlock(table, key - 1);
  std::uint64_t sectors = (size + sectorSize - 1) / sectorSize;
  for (std::uint64_t i = 0; i < sectors; ++i) {
    std::uint32_t from = loadLe<std::uint32_t>(table.data() + 4 * i);
    std::uint32_t to = loadLe<std::uint32_t>(table.data() + 4 * (i + 1));
    if (from < tableSize || to < from || to > stored.size())
      return "its sector offset table is damaged (sector " + std::to_string(i) +
             " does not lie within its stored bytes)";
    std::span<std::uint8_t> in = stored.subspan(from, to - from);
    if (encrypted) decryptBlock(in, key + static_cast<std::uint32_t>(i));
    std::uint64_t at = i * sectorSize;
    std::span<std::uint8_t> out(
        content.data() + at,
        static_cast<std::size_t>(std::min<std::uint64_t>(sectorSize, size - at)));
    if (std::string problem = unpackSector(in, flags, out); !problem.empty()) return problem;
  }
  return {};
}

} // namespace m2lk::mpq
