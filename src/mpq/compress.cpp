#include "mpq/compress.h"

#include "common/le.h"

#include <algorithm>
#include <cassert>
#include <new>

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace m2lk::mpq {

struct packer {
#ifdef M2LK_HAVE_ZLIB
  z_stream z{};
#endif
  std::vector<std::uint8_t> content; // a chunk of the entry's content
  std::vector<std::uint8_t> sector;  // its method byte and zlib stream
  std::vector<std::uint8_t> stored;  // stored bytes not yet taken
  std::vector<std::uint8_t> table;   // the entry's sector offsets
};

void packerDeleter::operator()(packer* p) const {
#ifdef M2LK_HAVE_ZLIB
  deflateEnd(&p->z);
#endif
  delete p;
}

bool canCompress() {
#ifdef M2LK_HAVE_ZLIB
  return true;
#else
  return false;
#endif
}

packerPtr newPacker() {
  packerPtr p(new packer);
#ifdef M2LK_HAVE_ZLIB
  if (deflateInit2(&p->z, kZlibLevel, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // Nothing to end: zlib frees what it took when its start fails.
    delete p.release();
    throw std::bad_alloc();
  }
#endif
  return p;
}

namespace {

// A sector's stored bytes: its method byte and zlib stream when they take
// fewer bytes than the sector, else the sector itself.
std::span<const std::uint8_t> packSector(packer& p, std::span<const std::uint8_t> raw) {
#ifdef M2LK_HAVE_ZLIB
  // Room for a method byte and a stream of at most raw.size() - 2 bytes:
  // a stream that does not fit does not shrink the sector.
  if (raw.size() <= 2) return raw;
  if (deflateReset(&p.z) != Z_OK) return raw;
  p.z.next_in = const_cast<Bytef*>(raw.data());
  p.z.avail_in = static_cast<uInt>(raw.size());
  p.z.next_out = p.sector.data() + 1;
  p.z.avail_out = static_cast<uInt>(raw.size() - 2);
  if (deflate(&p.z, Z_FINISH) != Z_STREAM_END) return raw;
  p.sector[0] = kZlibMethod;
  return {p.sector.data(), 1 + static_cast<std::size_t>(p.z.total_out)};
#else
  (void)p;
  return raw;
#endif
}

// A `planned` size for an entry packed in one pass, whose stored bytes are
// taken before its size is known (into memory): any size that shrinks it.
constexpr std::uint64_t kAnySize = UINT64_MAX;

// Packs the entry; with `take`, hands it the stored bytes of an entry that
// must take `planned` bytes, else stops once the entry is known not to
// shrink.
packResult pack(packer& p, std::uint64_t fileSize, std::uint32_t sectorSize,
                const readContent& read, const takeStored* take, std::uint64_t planned) {
  packResult r;
  r.storedSize = fileSize;
  std::uint64_t sectors = (fileSize + sectorSize - 1) / sectorSize;
  std::uint64_t tableSize = 4 * (sectors + 1);
  if (fileSize == 0 || tableSize >= fileSize) {
    if (take && planned != kAnySize) {
      r.reason = "it no longer shrinks";
      r.changed = true;
    }
    return r;
  }
  std::size_t chunkSectors = std::max<std::size_t>(1, kContentChunk / sectorSize);
  // No more than the entry needs: a thread that packs only small files
  // keeps only small buffers.
  p.content.resize(static_cast<std::size_t>(
      std::min<std::uint64_t>(std::uint64_t{chunkSectors} * sectorSize, sectors * sectorSize)));
  p.sector.resize(sectorSize);
  p.stored.clear();
  if (take) p.table.resize(static_cast<std::size_t>(tableSize));
  std::uint64_t at = tableSize, taken = tableSize;
  auto flush = [&] {
    if (p.stored.empty()) return true;
    r.reason = (*take)(taken, p.stored);
    taken += p.stored.size();
    p.stored.clear();
    return r.reason.empty();
  };
  for (std::uint64_t first = 0; first < sectors; first += chunkSectors) {
    std::uint64_t start = first * sectorSize;
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(fileSize - start, std::uint64_t{chunkSectors} * sectorSize));
    r.reason = read(start, {p.content.data(), n});
    if (!r.reason.empty()) {
      r.readFailed = true;
      return r;
    }
    for (std::size_t from = 0; from < n; from += sectorSize) {
      std::span<const std::uint8_t> out =
          packSector(p, {p.content.data() + from, std::min<std::size_t>(sectorSize, n - from)});
      if (take)
        storeLe(p.table.data() + 4 * (first + from / sectorSize), static_cast<std::uint32_t>(at));
      at += out.size();
      if (!take) {
        // The stored size only grows: the entry no longer shrinks.
        if (at >= fileSize) return r;
        continue;
      }
      if (at > planned) {
        r.reason = "its stored bytes grew past the " + std::to_string(planned) + " planned";
        r.changed = true;
        return r;
      }
      p.stored.insert(p.stored.end(), out.begin(), out.end());
      if (p.stored.size() >= kStoredChunk && !flush()) return r;
    }
  }
  if (at >= fileSize) {
    if (take && planned != kAnySize) {
      r.reason = "it no longer shrinks";
      r.changed = true;
    }
    return r;
  }
  r.compressed = true;
  r.storedSize = at;
  if (!take) return r;
  if (at != planned && planned != kAnySize) {
    r.reason =
        std::to_string(at) + " stored bytes, where " + std::to_string(planned) + " were planned";
    r.changed = true;
    return r;
  }
  storeLe(p.table.data() + 4 * sectors, static_cast<std::uint32_t>(at));
  if (!flush()) return r;
  r.reason = (*take)(0, p.table);
  return r;
}

} // namespace

packResult packedSize(packer& p, std::uint64_t fileSize, std::uint32_t sectorSize,
                      const readContent& read) {
  return pack(p, fileSize, sectorSize, read, nullptr, 0);
}

packResult writePacked(packer& p, std::uint64_t fileSize, std::uint32_t sectorSize,
                       std::uint64_t planned, const readContent& read, const takeStored& take) {
  return pack(p, fileSize, sectorSize, read, &take, planned);
}

std::vector<std::uint8_t> packBytes(packer& p, std::span<const std::uint8_t> content,
                                    std::uint32_t sectorSize) {
  readContent read = [&](std::uint64_t at, std::span<std::uint8_t> into) {
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
    return std::string();
  };
  // In one pass: the sectors in order, then the table at the start.
  std::vector<std::uint8_t> stored;
  takeStored take = [&](std::uint64_t at, std::span<const std::uint8_t> bytes) {
    if (stored.size() < at + bytes.size())
      stored.resize(static_cast<std::size_t>(at + bytes.size()));
    std::copy(bytes.begin(), bytes.end(), stored.begin() + static_cast<std::ptrdiff_t>(at));
    return std::string();
  };
  packResult r = pack(p, content.size(), sectorSize, read, &take, kAnySize);
  if (!r.compressed) return {};
  assert(r.reason.empty() && stored.size() == r.storedSize);
  return stored;
}

std::vector<std::uint8_t> packListfileOf(packer& p, archiveLayout& layout,
                                         std::uint32_t sectorSize) {
  std::vector<std::uint8_t> stored = packBytes(p, listfileBytes(layout), sectorSize);
  if (!stored.empty()) packListfile(layout, stored.size(), kFileExists | kFileCompressed);
  return stored;
}

} // namespace m2lk::mpq
