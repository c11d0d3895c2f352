// The records of the MPQ format as fixed-size blocks of little-endian
// fields, their flags and limits, and the hash and block table entries as
// a reader decodes them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace m2lk::mpq {

// Records, as fixed-size byte blocks of little-endian fields.
constexpr std::uint32_t kSignature = 0x1A51504D; // "MPQ\x1A"
constexpr std::size_t kHeaderSize = 32;
namespace header {
constexpr std::size_t signature = 0x00;
constexpr std::size_t headerSize = 0x04;
constexpr std::size_t archiveSize = 0x08;
constexpr std::size_t formatVersion = 0x0C; // 16-bit; 0 is version 1
constexpr std::size_t sectorShift = 0x0E;   // 16-bit; sectors of 512 << shift bytes
constexpr std::size_t hashTableOffset = 0x10;
constexpr std::size_t blockTableOffset = 0x14;
constexpr std::size_t hashTableEntries = 0x18;
constexpr std::size_t blockTableEntries = 0x1C;
} // namespace header
using headerBytes = std::array<std::uint8_t, kHeaderSize>;

constexpr std::size_t kHashEntrySize = 16;
namespace hashEntry {
constexpr std::size_t nameA = 0;
constexpr std::size_t nameB = 4;
constexpr std::size_t locale = 8;    // 16-bit; 0 is neutral
constexpr std::size_t platform = 10; // 8-bit; 0 is the default (a reserved byte follows)
constexpr std::size_t blockIndex = 12;
} // namespace hashEntry
constexpr std::uint32_t kFreeSlot = 0xFFFFFFFF; // every field of a slot never used
// A slot whose file was removed: a lookup goes on past it, as past a used one.
constexpr std::uint32_t kDeletedSlot = 0xFFFFFFFE;

constexpr std::size_t kBlockEntrySize = 16;
namespace blockEntry {
constexpr std::size_t offset = 0; // from the start of the archive
constexpr std::size_t storedSize = 4;
constexpr std::size_t fileSize = 8;
constexpr std::size_t flags = 12;
} // namespace blockEntry
// A file that exists and, with no compression flag, is stored as it is: no
// sector offset table, no encryption, its bytes read straight from its run.
constexpr std::uint32_t kFileExists = 0x80000000;
// The other flags of a block, as other writers set them.
constexpr std::uint32_t kFileImploded = 0x00000100;   // PKWARE sectors, no method byte
constexpr std::uint32_t kFileCompressed = 0x00000200; // a method byte before each sector
constexpr std::uint32_t kFileEncrypted = 0x00010000;
constexpr std::uint32_t kFileFixKey = 0x00020000;     // the key also depends on the position
constexpr std::uint32_t kFilePatch = 0x00100000;      // an incremental patch of another file
constexpr std::uint32_t kFileSingleUnit = 0x01000000; // one sector, and no offset table
constexpr std::uint32_t kFileDeletion = 0x02000000;   // marks a file of another archive removed
constexpr std::uint32_t kFileSectorCrc = 0x04000000;  // an Adler-32 for each sector

// Sectors of 4096 bytes, as the client's own archives have; for files
// stored as they are the size only sets how readers fetch them.
constexpr std::uint16_t kSectorShift = 3;

constexpr std::string_view kListfileName = "(listfile)";

// The largest hash table readers accept, and so the most files an archive
// holds with its table at most half full: (listfile) and 262,143 others.
constexpr std::uint32_t kMaxHashEntries = 0x80000;
constexpr std::size_t kMaxFiles = kMaxHashEntries / 2 - 1;

// Names the longest a reader takes: its buffers hold 260 bytes with the
// terminating zero, the classic Windows limit.
constexpr std::size_t kMaxNameBytes = 259;

// Offsets and sizes are 32-bit: an archive is smaller than 4 GiB.
constexpr std::uint64_t kMaxArchiveSize = 0xFFFFFFFFull;

// The sectors of 512 << shift bytes that an archive reads its files in.
constexpr std::uint32_t sectorBytes(std::uint16_t shift) { return 512u << shift; }

constexpr std::uint32_t kUserDataSignature = 0x1B51504D; // "MPQ\x1B"
// A user-data header: its signature, the user data's size, and at +8 the
// offset of the archive header from the user-data header's start.
constexpr std::size_t kUserDataHeaderSize = 16;
constexpr std::size_t kUserDataHeaderOffset = 8;
// The longest archive header, format 4's.
constexpr std::size_t kLongestHeader = 208;
// Sectors above 16 MiB are no archive's: readers allocate a sector's size.
constexpr std::uint16_t kMaxSectorShift = 15;
// The most a (listfile) is taken to hold once read: names of every entry
// of the largest archives, many times over.
constexpr std::uint64_t kMaxListfileSize = std::uint64_t{256} << 20;

struct hashSlot {
  std::uint32_t nameA = 0, nameB = 0;
  std::uint16_t locale = 0;
  std::uint8_t platform = 0;
  std::uint32_t block = kFreeSlot; // or kDeletedSlot, or an index in the block table
};
struct blockRecord {
  std::uint64_t position = 0; // from the archive header
  std::uint32_t storedSize = 0, fileSize = 0, flags = 0;
};

} // namespace m2lk::mpq
