#include "hand_archive.h"

#include "common/le.h"
#include "mpq/het_bet.h"
#include "mpq/read.h"

#include <algorithm>

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace m2lk::fixture {

using namespace m2lk::mpq;

std::vector<std::uint64_t> handPositions(const handArchive& a) {
  std::vector<std::uint64_t> positions;
  // The version indexes the size table, so it must be 0 to 3.
  std::uint64_t at = kHandHeaderSizes[a.version];
  for (const handFile& f : a.files) {
    positions.push_back(at);
    at += f.stored.size();
  }
  if (a.listfile) positions.push_back(at);
  return positions;
}

namespace {

std::uint32_t bitsFor(std::uint64_t most) {
  std::uint32_t bits = 0;
  for (; most > 0; most >>= 1) ++bits;
  return bits;
}

void setBits(bytes& array, std::uint64_t at, std::uint32_t count, std::uint64_t value) {
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t bit = at + i;
    auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if ((value >> i) & 1)
      array[bit / 8] |= mask;
    else
      array[bit / 8] &= static_cast<std::uint8_t>(~mask);
  }
}

void put32(bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// `data` packed as a table is: a method byte (zlib) and its stream, where
// that takes fewer bytes; whether it was.
bool packTable(bytes& data) {
#ifdef M2LK_HAVE_ZLIB
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  bytes packed(1 + size);
  packed[0] = 0x02;
  if (compress2(packed.data() + 1, &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
    return false;
  packed.resize(1 + size);
  if (packed.size() >= data.size()) return false;
  data = std::move(packed);
  return true;
#else
  (void)data;
  return false;
#endif
}

// A HET or BET table as stored: its 12-byte header, then its data
// encrypted (and compressed first, when asked and smaller).
bytes extTable(std::uint32_t signature, bytes data, std::uint32_t key, bool compress,
               bool& compressed) {
  bytes out;
  put32(out, signature);
  put32(out, 1);
  put32(out, static_cast<std::uint32_t>(data.size()));
  compressed = compress && packTable(data);
  encryptBlock(data, key);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

struct entryOf {
  std::string name;
  std::uint64_t position = 0;
  std::uint32_t storedSize = 0, fileSize = 0, flags = 0;
};

// The data of a HET table of these entries, as StormLib writes one: 64-bit
// name hashes, BET indices of as many bits as the entry count takes.
bytes hetData(const std::vector<entryOf>& entries, std::uint32_t slots) {
  const auto n = static_cast<std::uint32_t>(entries.size());
  if (slots == 0) slots = n * 4 / 3;
  std::uint32_t indexBits = bitsFor(n);
  std::uint32_t indexBytes = (indexBits * slots + 7) / 8;
  bytes tags(slots, 0), indices(indexBytes, 0xFF);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint64_t hash = hetNameHash(entries[i].name, 64);
    std::uint32_t slot = static_cast<std::uint32_t>(hash % slots);
    while (tags[slot] != 0) slot = (slot + 1) % slots;
    tags[slot] = static_cast<std::uint8_t>(hash >> 56);
    setBits(indices, std::uint64_t{slot} * indexBits, indexBits, i);
  }
  bytes data;
  std::uint32_t size = static_cast<std::uint32_t>(kHetFieldsSize + slots + indexBytes);
  for (std::uint32_t w : {size, n, slots, 64u, indexBits, 0u, indexBits, indexBytes})
    put32(data, w);
  data.insert(data.end(), tags.begin(), tags.end());
  data.insert(data.end(), indices.begin(), indices.end());
  return data;
}

// The data of a BET table of these entries, as StormLib writes one: each
// field of as many bits as its largest value takes, the distinct flag
// words in the order they first appear.
bytes betData(const std::vector<entryOf>& entries) {
  const auto n = static_cast<std::uint32_t>(entries.size());
  std::uint64_t mostAt = 0;
  std::uint32_t mostSize = 0, mostStored = 0;
  std::vector<std::uint32_t> flags, flagOf;
  for (const entryOf& e : entries) {
    mostAt = std::max(mostAt, e.position);
    mostSize = std::max(mostSize, e.fileSize);
    mostStored = std::max(mostStored, e.storedSize);
    auto it = std::find(flags.begin(), flags.end(), e.flags);
    flagOf.push_back(static_cast<std::uint32_t>(it - flags.begin()));
    if (it == flags.end()) flags.push_back(e.flags);
  }
  std::uint32_t posBits = bitsFor(mostAt), sizeBits = bitsFor(mostSize),
                storedBits = bitsFor(mostStored),
                flagBits = bitsFor(flags.empty() ? 0 : flags.size());
  std::uint32_t entryBits = posBits + sizeBits + storedBits + flagBits;
  bytes table((std::uint64_t{n} * entryBits + 7) / 8, 0), hashes((56ull * n + 7) / 8, 0);
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint64_t at = std::uint64_t{i} * entryBits;
    setBits(table, at, posBits, entries[i].position);
    setBits(table, at + posBits, sizeBits, entries[i].fileSize);
    setBits(table, at + posBits + sizeBits, storedBits, entries[i].storedSize);
    setBits(table, at + posBits + sizeBits + storedBits, flagBits, flagOf[i]);
    setBits(hashes, 56ull * i, 56, hetNameHash(entries[i].name, 64) & ((1ull << 56) - 1));
  }
  std::uint32_t size =
      static_cast<std::uint32_t>(kBetFieldsSize + 4 * flags.size() + table.size() + hashes.size());
  bytes data;
  for (std::uint32_t w :
       {size, n, 0x10u, entryBits, 0u, posBits, posBits + sizeBits, posBits + sizeBits + storedBits,
        entryBits, posBits, sizeBits, storedBits, flagBits, 0u, 56u, 0u, 56u,
        static_cast<std::uint32_t>(hashes.size()), static_cast<std::uint32_t>(flags.size())})
    put32(data, w);
  for (std::uint32_t f : flags) put32(data, f);
  data.insert(data.end(), table.begin(), table.end());
  data.insert(data.end(), hashes.begin(), hashes.end());
  return data;
}

} // namespace

handBuilt build(const handArchive& a) {
  handBuilt out;
  std::vector<std::uint64_t> positions = handPositions(a);
  std::string list;
  for (const handFile& f : a.files)
    if (f.listed) list += f.name + "\r\n";
  std::vector<handFile> all = a.files;
  if (a.listfile) all.push_back({"(listfile)", bytes(list.begin(), list.end())});
  out.blocks = static_cast<std::uint32_t>(all.size());
  std::vector<entryOf> entries;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const handFile& f = all[i];
    entries.push_back({f.name, positions[i], static_cast<std::uint32_t>(f.stored.size()),
                       static_cast<std::uint32_t>(f.fileSize < 0 ? f.stored.size() : f.fileSize),
                       f.flags});
  }
  const bool classic = a.classic || !a.hetBet;
  const bool classicEntries = classic && !(a.hetBet && a.classicEmpty);
  const std::uint32_t hashEntries = classic ? a.hashEntries : 0;

  // The classic tables in the clear, then encrypted (after packing, which
  // a reader undoes after decrypting).
  bytes hashes(16ull * hashEntries, 0xFF), blocks(classic ? 16ull * all.size() : 0, 0);
  std::uint32_t mask = hashEntries - 1;
  for (std::size_t i = 0; classicEntries && i < all.size(); ++i) {
    const handFile& f = all[i];
    std::uint32_t slot = hashName(f.name, hashType::tableOffset) & mask;
    while (loadLe<std::uint32_t>(hashes.data() + 16 * slot + hashEntry::blockIndex) != kFreeSlot)
      slot = (slot + 1) & mask;
    out.slotOf.push_back(slot);
    std::uint8_t* e = hashes.data() + 16 * slot;
    storeLe(e + hashEntry::nameA, hashName(f.name, hashType::nameA));
    storeLe(e + hashEntry::nameB, hashName(f.name, hashType::nameB));
    storeLe(e + hashEntry::locale, f.locale);
    storeLe(e + hashEntry::platform, std::uint16_t{0});
    storeLe(e + hashEntry::blockIndex, static_cast<std::uint32_t>(i));
    std::uint8_t* b = blocks.data() + 16 * i;
    storeLe(b + blockEntry::offset, static_cast<std::uint32_t>(entries[i].position));
    storeLe(b + blockEntry::storedSize, entries[i].storedSize);
    storeLe(b + blockEntry::fileSize, entries[i].fileSize);
    storeLe(b + blockEntry::flags, f.flags);
  }
  if (a.compressClassic && a.version >= 3) {
    out.hashCompressed = packTable(hashes);
    out.blockCompressed = packTable(blocks);
  }
  encryptBlock(hashes, hashTableKey());
  encryptBlock(blocks, blockTableKey());
  bytes het, bet;
  if (a.hetBet) {
    bool compress = a.compressHetBet && a.version >= 3;
    het = extTable(kHetSignature, hetData(entries, a.hetSlots), hashTableKey(), compress,
                   out.hetCompressed);
    bet = extTable(kBetSignature, betData(entries), blockTableKey(), compress, out.betCompressed);
  }

  std::uint64_t filesEnd =
      all.empty() ? kHandHeaderSizes[a.version] : positions.back() + all.back().stored.size();
  std::uint64_t hetAt = filesEnd, betAt = hetAt + het.size();
  std::uint64_t hashAt = betAt + bet.size();
  std::uint64_t blockAt = hashAt + hashes.size();
  std::uint64_t hiAt = blockAt + blocks.size();
  std::uint64_t end = hiAt + (a.hiBlockTable ? 2ull * all.size() : 0);

  out.file.assign(a.headerAt + end, 0);
  std::uint8_t* h = out.file.data() + a.headerAt;
  if (a.headerAt != 0) {
    storeLe(out.file.data(), kUserDataSignature);
    storeLe(out.file.data() + 4, std::uint32_t{0});
    storeLe(out.file.data() + kUserDataHeaderOffset, static_cast<std::uint32_t>(a.headerAt));
    storeLe(out.file.data() + 12, std::uint32_t{16});
  }
  storeLe(h, kSignature);
  storeLe(h + header::headerSize, static_cast<std::uint32_t>(kHandHeaderSizes[a.version]));
  storeLe(h + header::archiveSize, static_cast<std::uint32_t>(end));
  storeLe(h + header::formatVersion, a.version);
  storeLe(h + header::sectorShift, a.shift);
  storeLe(h + header::hashTableOffset, static_cast<std::uint32_t>(classic ? hashAt : 0));
  storeLe(h + header::blockTableOffset, static_cast<std::uint32_t>(classic ? blockAt : 0));
  storeLe(h + header::hashTableEntries, hashEntries);
  storeLe(h + header::blockTableEntries, classic ? out.blocks : 0u);
  if (a.version >= 1 && a.hiBlockTable) storeLe(h + 0x20, hiAt);
  if (a.version >= 2) storeLe(h + 0x2C, end);
  if (a.version >= 2 && a.hetBet) {
    storeLe(h + 0x34, betAt);
    storeLe(h + 0x3C, hetAt);
  }
  if (a.version >= 3) {
    storeLe(h + 0x44, std::uint64_t{hashes.size()});
    storeLe(h + 0x4C, std::uint64_t{blocks.size()});
    storeLe(h + 0x54, a.hiBlockTable ? 2ull * all.size() : 0);
    storeLe(h + 0x5C, std::uint64_t{het.size()});
    storeLe(h + 0x64, std::uint64_t{bet.size()});
  }
  for (std::size_t i = 0; i < all.size(); ++i)
    std::copy(all[i].stored.begin(), all[i].stored.end(), h + positions[i]);
  std::copy(het.begin(), het.end(), h + hetAt);
  std::copy(bet.begin(), bet.end(), h + betAt);
  std::copy(hashes.begin(), hashes.end(), h + hashAt);
  std::copy(blocks.begin(), blocks.end(), h + blockAt);
  out.hashAt = a.headerAt + hashAt;
  out.blockAt = a.headerAt + blockAt;
  if (a.hetBet) {
    out.hetAt = a.headerAt + hetAt;
    out.hetSize = het.size();
    out.betAt = a.headerAt + betAt;
    out.betSize = bet.size();
  }
  return out;
}

bytes encryptedEntry(bytes stored, std::uint32_t flags, std::uint32_t fileSize,
                     std::uint32_t sectorSize, std::uint32_t key) {
  std::uint64_t tableSize = sectorTableBytes(flags, fileSize, sectorSize);
  std::vector<keyedRun> runs;
  // All runs are collected before any is encrypted, since the sector table they are worked out
  // from gets encrypted too. `stored` must be at least as long as that table.
  encryptedRuns(flags, stored.size(), fileSize, sectorSize,
                std::span<const std::uint8_t>(stored).first(static_cast<std::size_t>(tableSize)),
                runs);
  for (const keyedRun& run : runs)
    encryptBlock(std::span<std::uint8_t>(stored).subspan(static_cast<std::size_t>(run.offset),
                                                         static_cast<std::size_t>(run.size)),
                 key + run.step);
  return stored;
}

bool cryptTables(bytes& archive, bool encrypt) {
  std::span<std::uint8_t> file(archive);
  std::uint64_t headerAt = 0;
  // Both header functions return an error text, so an empty one means success. On either failure
  // no table is touched.
  if (!findHeader(file.first(std::min(file.size(), kUserDataHeaderSize)), file.size(), headerAt)
           .empty())
    return false;
  std::span<std::uint8_t> head = file.subspan(static_cast<std::size_t>(headerAt));
  archiveHeader h;
  if (!readArchiveHeader(head.first(std::min(head.size(), kLongestHeader)), headerAt, file.size(),
                         h)
           .empty())
    return false;
  auto crypt = encrypt ? encryptBlock : decryptBlock;
  // subspan checks no bounds; the ranges rely on readArchiveHeader having accepted the header for
  // this file size.
  crypt(file.subspan(static_cast<std::size_t>(h.hashTableAt),
                     static_cast<std::size_t>(hashTableSize(h))),
        hashTableKey());
  crypt(file.subspan(static_cast<std::size_t>(h.blockTableAt),
                     static_cast<std::size_t>(blockTableSize(h))),
        blockTableKey());
  return true;
}

} // namespace m2lk::fixture
