// Builds MPQ archives field by field, as other writers lay them out: every
// format version, a user-data header before the archive, a hi-block table,
// entries of any stored bytes and block flags, encrypted tables. For the
// reader's tests and the archive fuzz target's seeds.
#pragma once

#include "fixture.h"
#include "mpq/mpq.h"

#include <cstdint>
#include <string>
#include <vector>

namespace m2lk::fixture {

// An archive as another writer might make it.
struct handFile {
  std::string name;
  bytes stored;
  std::uint32_t flags = mpq::kFileExists;
  std::int64_t fileSize = -1; // -1: the stored size
  std::uint16_t locale = 0;
  bool listed = true; // in the (listfile)
};
struct handArchive {
  std::uint16_t version = 0; // the header's format version: 0 to 3, formats 1 to 4
  std::uint16_t shift = 3;
  std::vector<handFile> files;
  bool listfile = true;
  std::uint32_t hashEntries = 16;
  std::uint64_t headerAt = 0; // after a user-data header at 0, when not 0
  bool hiBlockTable = false;  // format 2 and later: one of zeros
  // Formats 3 and 4: HET and BET tables of every file (the (listfile)
  // among them), as StormLib writes them, laid between the files and the
  // classic tables. Without `classic`, they are the archive's only tables:
  // the header's hash and block entries are 0, and so are their places.
  bool hetBet = false;
  bool classic = true;
  // With both: classic tables of no entry (a hash table of free slots, a
  // block table of as many entries as BET, all zeros), so that a reader that looks a name up in the
  // classic tables first (StormLib) finds every file through HET and BET.
  bool classicEmpty = false;
  std::uint32_t hetSlots = 0; // 0: StormLib's choice, entries * 4 / 3
  // Format 4, with zlib: the HET and BET tables, and the hash and block
  // tables, stored compressed (a method byte, then the stream, encrypted)
  // where that takes fewer bytes.
  bool compressHetBet = false;
  bool compressClassic = false;
};
// What was built, and where.
struct handBuilt {
  bytes file;
  std::uint64_t hashAt = 0, blockAt = 0; // in the file
  std::uint32_t blocks = 0;
  std::vector<std::uint32_t> slotOf; // by file, its hash table slot (with classic tables)
  // The HET and BET tables' places in the file and stored sizes (0 when
  // there are none), and whether each was stored compressed.
  std::uint64_t hetAt = 0, hetSize = 0, betAt = 0, betSize = 0;
  bool hetCompressed = false, betCompressed = false;
  bool hashCompressed = false, blockCompressed = false;
};

// The header's size for each format version.
constexpr std::size_t kHandHeaderSizes[] = {32, 44, 68, 208};

// The files in the given order from the header's end, then the (listfile)
// (when `listfile`: the names of those listed, each line ended by CR LF),
// then the HET and BET tables (when `hetBet`), the hash table, the block
// table and the hi-block table.
handBuilt build(const handArchive& a);

// Where the files of `a` lie, from the archive header: the (listfile) last
// when the archive has one of its own.
std::vector<std::uint64_t> handPositions(const handArchive& a);

// `stored` (a file's stored bytes as this program's writer makes them, or
// a single unit) encrypted as other writers encrypt an entry with these
// flags: its sector offset table with key - 1, each sector with key plus
// its index. `key` is mpq::fileKey of the entry's name and place.
bytes encryptedEntry(bytes stored, std::uint32_t flags, std::uint32_t fileSize,
                     std::uint32_t sectorSize, std::uint32_t key);

// Encrypts (or decrypts) in place the hash and block tables of an archive
// whose header the reader takes, where that header places them; whether it
// has such a header. For fuzz inputs whose tables are mutated in the clear.
bool cryptTables(bytes& archive, bool encrypt);

} // namespace m2lk::fixture
