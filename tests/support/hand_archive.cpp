/*
 * Lays out an MPQ archive by hand and encrypts parts of archives the way other writers do. The
 * build computes each position from the archive header first, then fills one zeroed buffer with
 * the header, the file data and the table entries, and encrypts both tables last. The other two
 * functions work on bytes that already exist: one encrypts a single entry's stored data, the other
 * switches the tables of a finished archive between clear and encrypted.
 */
#include "hand_archive.h"

#include "common/le.h"
#include "mpq/read.h"

#include <algorithm>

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

handBuilt build(const handArchive& a) {
  handBuilt out;
  std::vector<std::uint64_t> positions = handPositions(a);
  std::string list;
  for (const handFile& f : a.files)
    if (f.listed) list += f.name + "\r\n";
  // The (listfile) goes last, as in handPositions, so one index serves for an entry's data, its
  // position and its block.
  std::vector<handFile> all = a.files;
  if (a.listfile) all.push_back({"(listfile)", bytes(list.begin(), list.end())});
  out.blocks = static_cast<std::uint32_t>(all.size());
  // With no entries there is no last position to read, and the hash table starts right after the
  // header. One 10-byte file in version 0, without a listfile, puts it at 42; with 16 slots the
  // block table follows at 298 and the archive ends at 314.
  std::uint64_t hashAt =
      all.empty() ? kHandHeaderSizes[a.version] : positions.back() + all.back().stored.size();
  std::uint64_t blockAt = hashAt + 16ull * a.hashEntries;
  std::uint64_t hiAt = blockAt + 16ull * all.size();
  std::uint64_t end = hiAt + (a.hiBlockTable ? 2ull * all.size() : 0);

  // The zero fill also supplies the hi-block table, which is not written again below.
  out.file.assign(a.headerAt + end, 0);
  std::uint8_t* h = out.file.data() + a.headerAt;
  // These fields take the first 16 bytes, so a nonzero headerAt must be at least 16 or the archive
  // header would overwrite them.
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
  storeLe(h + header::hashTableOffset, static_cast<std::uint32_t>(hashAt));
  storeLe(h + header::blockTableOffset, static_cast<std::uint32_t>(blockAt));
  storeLe(h + header::hashTableEntries, a.hashEntries);
  storeLe(h + header::blockTableEntries, out.blocks);
  // The version guards keep each field inside its header: 0x20, 0x2C and 0x44 are 32, 44 and 68,
  // just where the next older header ends and its file data begins.
  if (a.version >= 1 && a.hiBlockTable) storeLe(h + 0x20, hiAt);
  if (a.version >= 2) storeLe(h + 0x2C, end);
  if (a.version >= 3) {
    storeLe(h + 0x44, 16ull * a.hashEntries);
    storeLe(h + 0x4C, 16ull * all.size());
    storeLe(h + 0x54, a.hiBlockTable ? 2ull * all.size() : 0);
  }

  std::uint8_t* hashes = h + hashAt;
  std::uint8_t* blocks = h + blockAt;
  // Makes each slot's block index read as kFreeSlot, which the search below depends on.
  std::fill(hashes, hashes + 16ull * a.hashEntries, 0xFF);
  // Works as a modulus only when the number of slots is a power of two: 16 gives the mask 15.
  std::uint32_t mask = a.hashEntries - 1;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const handFile& f = all[i];
    std::copy(f.stored.begin(), f.stored.end(), h + positions[i]);
    std::uint32_t slot = hashName(f.name, hashType::tableOffset) & mask;
    // A taken slot passes the entry on to the next, from the last back to slot 0. There must be at
    // least as many slots as entries, or this never ends.
    while (loadLe<std::uint32_t>(hashes + 16 * slot + hashEntry::blockIndex) != kFreeSlot)
      slot = (slot + 1) & mask;
    out.slotOf.push_back(slot);
    std::uint8_t* e = hashes + 16 * slot;
    storeLe(e + hashEntry::nameA, hashName(f.name, hashType::nameA));
    storeLe(e + hashEntry::nameB, hashName(f.name, hashType::nameB));
    storeLe(e + hashEntry::locale, f.locale);
    storeLe(e + hashEntry::platform, std::uint16_t{0});
    storeLe(e + hashEntry::blockIndex, static_cast<std::uint32_t>(i));
    std::uint8_t* b = blocks + 16 * i;
    storeLe(b + blockEntry::offset, static_cast<std::uint32_t>(positions[i]));
    storeLe(b + blockEntry::storedSize, static_cast<std::uint32_t>(f.stored.size()));
    storeLe(b + blockEntry::fileSize,
            static_cast<std::uint32_t>(f.fileSize < 0 ? f.stored.size() : f.fileSize));
    storeLe(b + blockEntry::flags, f.flags);
  }
  // Encrypted only now, because the slot search reads the hash table in the clear.
  encryptBlock({hashes, 16ull * a.hashEntries}, hashTableKey());
  encryptBlock({blocks, 16ull * all.size()}, blockTableKey());
  // Positions so far count from the archive header; the caller gets them from the start of the
  // file.
  out.hashAt = a.headerAt + hashAt;
  out.blockAt = a.headerAt + blockAt;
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
