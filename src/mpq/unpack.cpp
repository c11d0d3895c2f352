#include "mpq/unpack.h"

#include "common/le.h"
#include "mpq/carry.h"
#include "mpq/keys.h"

#include <algorithm>
#include <array>
#include <cassert>

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef M2LK_HAVE_BZIP2
#include <bzlib.h>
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

} // namespace

namespace {

// Why a method byte's sector or unit is not read.
std::string notRead(std::uint8_t method) {
  return "it is compressed with " + methodName(method) +
         ", which m2lk does not read (it reads zlib, 0x02, and bzip2, 0x10)";
}
[[maybe_unused]] constexpr const char* bzip2NotBuilt =
    "it is compressed with bzip2 (0x10), which this build of m2lk does not read";

} // namespace

std::string checkUnpackedSize(std::span<const std::uint8_t> in, std::uint64_t size) {
  if (in.empty()) return "a unit of no stored bytes";
  const std::uint8_t method = in[0];
  if (method == kMethodZlib) {
    if (size > std::uint64_t{in.size()} * kMostInflatedPerByte)
      return "its " + std::to_string(in.size()) + " stored bytes cannot be inflated to " +
             std::to_string(size);
    return {};
  }
  if (method != kMethodBzip2) return notRead(method);
#ifdef M2LK_HAVE_BZIP2
  bz_stream z{};
  if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return "bzip2 cannot be started";
  std::array<char, 64 << 10> scratch;
  z.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data() + 1));
  z.avail_in = static_cast<unsigned int>(in.size() - 1);
  std::uint64_t made = 0;
  int status = BZ_OK;
  while (status == BZ_OK && made <= size) {
    z.next_out = scratch.data();
    z.avail_out = static_cast<unsigned int>(scratch.size());
    status = BZ2_bzDecompress(&z);
    made += scratch.size() - z.avail_out;
    if (status == BZ_OK && z.avail_in == 0 && z.avail_out != 0) break; // the stream is cut short
  }
  BZ2_bzDecompressEnd(&z);
  if (status != BZ_STREAM_END || made != size)
    return "a unit compressed with bzip2 cannot be unpacked to its " + std::to_string(size) +
           " bytes";
  return {};
#else
  return bzip2NotBuilt;
#endif
}

std::string unpackUnit(std::span<const std::uint8_t> in, std::uint64_t size,
                       std::vector<std::uint8_t>& out) {
  if (std::string problem = checkUnpackedSize(in, size); !problem.empty()) return problem;
  out.assign(static_cast<std::size_t>(size), 0);
  return unpackSector(in, kFileCompressed, out);
}

std::string unpackSector(std::span<const std::uint8_t> in, std::uint32_t flags,
                         std::span<std::uint8_t> out) {
  if (in.size() == out.size()) {
    std::copy(in.begin(), in.end(), out.begin());
    return {};
  }
  if (flags & kFileImploded) return "it is imploded (PKWARE), which m2lk does not read";
  if (in.empty()) return "a sector of no stored bytes";
  std::uint8_t method = in[0];
  std::span<const std::uint8_t> packed = in.subspan(1);
  if (method == kMethodZlib) {
#ifdef M2LK_HAVE_ZLIB
    uLongf got = static_cast<uLongf>(out.size());
    int z = ::uncompress(out.data(), &got, packed.data(), static_cast<uLong>(packed.size()));
    if (z != Z_OK || got != out.size())
      return "a sector compressed with zlib cannot be inflated to its " +
             std::to_string(out.size()) + " bytes";
    return {};
#else
    return "it is compressed with zlib, which this build of m2lk does not read";
#endif
  }
  if (method == kMethodBzip2) {
#ifdef M2LK_HAVE_BZIP2
    // libbz2 takes its sizes as unsigned int: a sector is at most 16 MiB,
    // and its stored bytes are fewer than 4 GiB.
    unsigned int got = static_cast<unsigned int>(out.size());
    int z =
        BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &got,
                                   const_cast<char*>(reinterpret_cast<const char*>(packed.data())),
                                   static_cast<unsigned int>(packed.size()), 0, 0);
    if (z != BZ_OK || got != out.size())
      return "a sector compressed with bzip2 cannot be unpacked to its " +
             std::to_string(out.size()) + " bytes";
    return {};
#else
    return bzip2NotBuilt;
#endif
  }
  return notRead(method);
}

std::string methodName(std::uint8_t method) {
  if (method == kMethodLzma) return "LZMA (0x12)";
  // Otherwise a set of methods, each a bit, applied in this order on packing.
  const struct {
    std::uint8_t bit;
    const char* name;
  } methods[] = {{0x80, "ADPCM stereo"}, {0x40, "ADPCM mono"}, {0x20, "sparse"}, {0x10, "bzip2"},
                 {0x08, "PKWARE"},       {0x02, "zlib"},       {0x01, "Huffman"}};
  std::string names;
  std::uint8_t known = 0;
  for (const auto& m : methods)
    if (method & m.bit) {
      names += (names.empty() ? "" : " and ") + std::string(m.name);
      known |= m.bit;
    }
  if (names.empty() || known != method) return "an unknown method (" + hex(method) + ")";
  return names + " (" + hex(method) + ")";
}

std::string readPatchInfo(std::span<const std::uint8_t> first, const blockRecord& block,
                          patchInfo& info) {
  if (first.size() < kPatchInfoSize)
    return "its patch header is cut short: " + std::to_string(first.size()) +
           " stored bytes, where the header takes " + std::to_string(kPatchInfoSize);
  info.length = loadLe<std::uint32_t>(first.data());
  info.flags = loadLe<std::uint32_t>(first.data() + 4);
  info.patchSize = loadLe<std::uint32_t>(first.data() + 8);
  std::copy(first.begin() + 12, first.begin() + 28, info.md5.begin());
  if (info.length < kPatchInfoSize || info.length > kMostPatchInfoSize)
    return "its patch header is damaged (it says it takes " + std::to_string(info.length) +
           " bytes; from " + std::to_string(kPatchInfoSize) + " to " +
           std::to_string(kMostPatchInfoSize) + " are read)";
  if (info.length > block.storedSize)
    return "its patch header of " + std::to_string(info.length) + " bytes is longer than its " +
           std::to_string(block.storedSize) + " stored bytes";
  const std::uint64_t body = block.storedSize - info.length;
  const bool packed = (block.flags & (kFileCompressed | kFileImploded)) != 0;
  if (!packed && info.patchSize > body)
    return "its patch of " + std::to_string(info.patchSize) + " bytes is longer than the " +
           std::to_string(body) + " bytes stored after its patch header";
  if (packed && info.patchSize > body * kMostInflatedPerByte)
    return "its patch header is damaged (its " + std::to_string(body) +
           " stored bytes cannot be inflated to the patch's " + std::to_string(info.patchSize) +
           ")";
  return {};
}

std::string entryShapeOf(std::span<const std::uint8_t> first, const blockRecord& block,
                         entryShape& shape) {
  shape = {};
  if (block.flags & kFileDeletion) return "it is a deletion marker, which holds no content";
  if (!(block.flags & kFilePatch)) {
    shape.storedSize = block.storedSize;
    shape.contentSize = block.fileSize;
    return {};
  }
  patchInfo info;
  if (std::string problem = readPatchInfo(first, block, info); !problem.empty()) return problem;
  shape.dataAt = info.length;
  shape.storedSize = block.storedSize - info.length;
  shape.contentSize = info.patchSize;
  return {};
}

std::string unpackFile(std::span<std::uint8_t> whole, const blockRecord& block, std::uint32_t key,
                       std::uint32_t sectorSize, std::vector<std::uint8_t>& content) {
  assert(whole.size() == block.storedSize);
  content.clear();
  entryShape shape;
  if (std::string problem = entryShapeOf(whole, block, shape); !problem.empty()) return problem;
  // An incremental patch entry's data follows its patch header, and its
  // content is the patch, of the header's size.
  std::span<std::uint8_t> stored = whole.subspan(static_cast<std::size_t>(shape.dataAt));
  const std::uint32_t flags = block.flags;
  const std::uint64_t size = shape.contentSize;
  const bool encrypted = (flags & kFileEncrypted) != 0;
  // Checked before the content is allocated: its size is the block's word
  // (or the patch header's), and the stored bytes bound it.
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
