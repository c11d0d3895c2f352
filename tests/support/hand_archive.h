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
};
// What was built, and where.
struct handBuilt {
  bytes file;
  std::uint64_t hashAt = 0, blockAt = 0; // in the file
  std::uint32_t blocks = 0;
  std::vector<std::uint32_t> slotOf; // by file, its hash table slot
};

// The header's size for each format version.
constexpr std::size_t kHandHeaderSizes[] = {32, 44, 68, 208};

// The files in the given order from the header's end, then the (listfile)
// (when `listfile`: the names of those listed, each line ended by CR LF),
// then the hash table, the block table and the hi-block table.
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
