// Reading an existing MPQ archive, of any writer, for carrying its entries
// over into a new archive: where its header is, its hash and block tables,
// its (listfile), and the name of every entry. Pure functions over bytes the
// caller reads: each step says which bytes of the file the next one needs,
// checked against the file's size in 64-bit arithmetic first, so a damaged
// or hostile archive is refused with a reason and never read past its end,
// and no count is allocated for before it is bounded by the file's size.
//
// Carried over: formats 1 and 2 (positions beyond 4 GiB through the
// hi-block table included), and formats 3 and 4 where they keep the hash
// and block tables uncompressed. Refused there: an archive with only the
// HET and BET tables, and compressed tables. The client's archives are read
// (readClientHeader, tableRangesOf, readAnyTables, findBlock) with either:
// classic tables (compressed ones of format 4 included), or the HET and BET
// tables where the classic ones are absent.
#pragma once

#include "mpq/carry.h"
#include "mpq/format.h"
#include "mpq/het_bet.h"
#include "mpq/layout.h"
#include "mpq/unpack.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::mpq {

// Where the archive header of a file begins: at 0, or where a user-data
// header at 0 points. `first` holds the file's first min(fileSize, 16)
// bytes. Why the file is not such an archive, or empty.
std::string findHeader(std::span<const std::uint8_t> first, std::uint64_t fileSize,
                       std::uint64_t& headerAt);

// What an archive's header says, checked. Every offset here is in the file
// (the header's own offset added); block positions stay relative to the
// header, as the format keeps them.
struct archiveHeader {
  std::uint64_t start = 0;         // of the archive header in the file
  std::uint16_t formatVersion = 0; // 0 to 3, for formats 1 to 4
  std::uint16_t sectorShift = 0;
  std::uint64_t hashTableAt = 0, blockTableAt = 0;
  std::uint64_t hiBlockTableAt = 0; // 0 when there is none
  std::uint32_t hashEntries = 0, blockEntries = 0;
  // The bytes the hash and block tables take in the file: their entries'
  // size, or less where format 4 keeps them compressed (readClientHeader
  // alone accepts that).
  std::uint64_t hashTableStored = 0, blockTableStored = 0;
  // Where the archive has no classic tables (readClientHeader alone accepts
  // that): its HET and BET tables in the file, and the bytes each takes
  // (format 4 gives them; format 3's run to the next table, or to the
  // archive's end). All 0 when the classic tables are read.
  std::uint64_t hetTableAt = 0, hetTableSize = 0, betTableAt = 0, betTableSize = 0;
};
constexpr std::uint64_t hashTableSize(const archiveHeader& h) {
  return std::uint64_t{h.hashEntries} * kHashEntrySize;
}
constexpr std::uint64_t blockTableSize(const archiveHeader& h) {
  return std::uint64_t{h.blockEntries} * kBlockEntrySize;
}
constexpr std::uint64_t hiBlockTableSize(const archiveHeader& h) {
  return h.hiBlockTableAt == 0 ? 0 : std::uint64_t{h.blockEntries} * 2;
}

// Reads the header at `headerAt`: `bytes` holds the file's bytes from there,
// min(fileSize - headerAt, kLongestHeader) of them. Checks the format, the
// sector size, and that each table lies within the file and overlaps no
// other. Why it cannot be read, or empty.
std::string readArchiveHeader(std::span<const std::uint8_t> bytes, std::uint64_t headerAt,
                              std::uint64_t fileSize, archiveHeader& header);
// The same for reading a client's archive (chain.h): it also accepts an
// archive of format 3 or 4 with only HET and BET tables (both within the
// file, overlapping no other table), and format 4's hash and block tables
// compressed. A compressed hi-block table is refused, as no writer makes
// one.
std::string readClientHeader(std::span<const std::uint8_t> bytes, std::uint64_t headerAt,
                             std::uint64_t fileSize, archiveHeader& header);

struct archiveTables {
  std::vector<hashSlot> slots;
  std::vector<blockRecord> blocks;
  // Where they come from the HET and BET tables (readAnyTables alone):
  // `slots` is empty, `blocks` holds the BET table's entries, `het` the HET
  // table, and `nameHashes` by block the low het.nameBits - 8 bits of its
  // name's HET hash. Otherwise `het` is empty and `nameHashes` too.
  hetTable het;
  std::vector<std::uint64_t> nameHashes;
};
// Whether they come from HET and BET tables.
inline bool fromHetBet(const archiveTables& tables) { return !tables.het.tags.empty(); }
// Whether a slot holds a file: a block of the table, which exists.
bool holdsFile(const archiveTables& tables, const hashSlot& slot);

// Decrypts the tables in place (the bytes the header names: hashTableSize,
// blockTableSize and hiBlockTableSize of them) and checks them: every used
// slot names a block of the table, and every block a slot names that exists
// lies within the file. Why they cannot be read, or empty.
std::string readTables(std::span<std::uint8_t> hashTable, std::span<std::uint8_t> blockTable,
                       std::span<const std::uint8_t> hiBlockTable, const archiveHeader& header,
                       std::uint64_t fileSize, archiveTables& tables);

// The slot a reader finds for `name` in `locale` (a file of another locale
// when the name has none in it: the neutral one first), or kFreeSlot.
std::uint32_t findSlot(const archiveTables& tables, std::string_view name, std::uint16_t locale);

// An entry of the archive, named.
struct namedEntry {
  std::string name;
  std::uint32_t slot = 0;
  hashSlot hash;
  blockRecord block;
};
// An entry that no (listfile) names, carried over by its hash table
// entry's values: its two name hashes, locale and platform, and its block.
struct unnamedEntry {
  std::uint32_t block = 0; // its index in the block table
  std::uint32_t slot = 0;
  // The first slot of the run of used slots it lies in (after a free one):
  // the lookup of its name began between there and its slot.
  std::uint32_t runStart = 0;
  hashSlot hash;
  blockRecord record;
};
struct archiveNames {
  // The entries that can be carried over, by name and then locale.
  std::vector<namedEntry> entries;
  // Those that no (listfile) names, by slot.
  std::vector<unnamedEntry> unnamed;
  // The names of the format's own files that a rewrite makes stale, and
  // that are not carried ((attributes), (signature)), and of any entry that
  // a reader never reaches (one of a name and locale after the first that
  // its lookup meets).
  std::vector<std::string> dropped;
};
// Names every file of the archive from the lines of its (listfile) (and a
// line's ';'-separated parts, and each with '\' for '/'), matched by the two
// name hashes and reached by the lookup from the name's own slot; the
// format's own files are known by name. The files it cannot name are
// carried by their slots (see fixedSlot in layout.h), but one that has the
// hashes of a name it gives, which no lookup of that name reaches, and is
// dropped under that name. Why its entries cannot all be carried over (a
// patch entry, a deletion marker, a name no archive takes, an entry without
// a name whose key is bound to its place, or entries without a name in a
// hash table with no free slot, where their lookups may begin anywhere), or
// empty.
std::string nameEntries(const archiveTables& tables, std::span<const std::uint8_t> listfile,
                        archiveNames& names);

// A range of a file's bytes.
struct byteRange {
  std::uint64_t at = 0, size = 0;
};
// How a face reads a file: ranges that overlap, touch or lie within
// `nearGap` bytes of one another are read as one; then, while one round
// would take more than `mostReads` reads, the two nearest are joined, as
// long as the bytes read only for joining add up to at most `spareBytes`.
struct readPolicy {
  std::uint64_t nearGap = 0;
  std::size_t mostReads = SIZE_MAX;
  std::uint64_t spareBytes = 0;
};
// A read of the file costs a call (a system call natively, nothing in
// memory): ranges are joined only where they touch.
constexpr readPolicy kCallReads{};
// A read of a File in the browser (or a Blob in Node) is a round trip to
// its reader, which costs about what reading a few hundred kilobytes more
// does: ranges within 4 KiB are read as one, and a round takes at most 6
// reads where 4 MiB more read in all makes it so (the nearest joined first).
constexpr readPolicy kSliceReads{4 << 10, 6, 4 << 20};
// The reads that fetch `ranges` (none empty) under `policy`, in order of
// their offsets; each range lies within one of them.
std::vector<byteRange> readsFor(std::vector<byteRange> ranges, const readPolicy& policy);

// For reading a client's archives (chain.h), after readClientHeader: the
// ranges of the file that an archive's tables lie in, in the order
// readAnyTables takes them: its hash, block and hi-block tables (those it
// has, as stored: compressed ones take fewer bytes) where its header has
// classic tables, else its HET and BET tables.
std::vector<byteRange> tableRangesOf(const archiveHeader& header);
// Its tables, from the bytes of those ranges (decrypted in place, and
// inflated where compressed), checked as readTables checks them: for HET
// and BET, every slot used names a block of BET, and every block that
// exists lies within the file. Why they cannot be read, or empty.
std::string readAnyTables(std::span<std::vector<std::uint8_t>> bytes, const archiveHeader& header,
                          std::uint64_t fileSize, archiveTables& tables);
// The block of the entry a reader finds for `name` in `locale`, as findSlot
// finds it, or, in HET and BET tables, as a HET lookup finds it (they keep
// no locale: a name has one entry there, whatever `locale`); kFreeSlot
// when there is none. Any block that exists (kFileExists) is found,
// whatever its other flags: a file stored whole, an incremental patch entry
// (kFilePatch) or a deletion marker (kFileDeletion), which the caller tells
// apart by the block's flags.
std::uint32_t findBlock(const archiveTables& tables, std::string_view name, std::uint16_t locale);

struct archiveRead {
  archiveHeader header;
  archiveNames names;
  // The block flags of its (listfile), 0 when it has none: a writer that
  // compresses its files compresses it too, so they tell how the archive
  // was written.
  std::uint32_t listfileFlags = 0;
};
// All of the above in turn, on a file of fileSize bytes: its header, its
// tables, its (listfile) (of at most kMaxListfileSize bytes, stored and
// read), and its entries named. Why its entries cannot be carried over, or
// empty.
std::string readArchiveEntries(std::uint64_t fileSize, const readBytes& read, archiveRead& out);

// Reading an older archive, as a handle that holds where it is: in phases,
// each of which asks at once for every range it knows it needs, so that a
// reader whose reads are slow to come back (a File's slices in the browser)
// waits on a few rounds: the header (in the first 4 KiB, or where a
// user-data header there points), the hash, block and hi-block tables, the
// (listfile), and, for an archive written over this one, the sector offset
// tables of the entries carried whose keys are bound to their places, all
// of them in one round. One archive's handle holds nothing of another's, so
// any number are read at once.
//
// The caller starts it (startReading), then, until it is done, reads the
// ranges it wants (wants[i] into got[i], of its size) and steps it on
// (stepReading). A range found within a phase that no earlier one told of
// is asked for in a round of its own, so every archive is read whole, in
// more rounds where it needs them.
struct olderReader {
  std::uint64_t fileSize = 0;
  readPolicy policy;
  // On to the entries carried into a new archive of the files named
  // `given` (the caller's, kept as long as the reader is), after naming.
  bool carry = false;
  std::vector<std::string_view> given;

  std::vector<byteRange> wants;
  std::vector<std::vector<std::uint8_t>> got;
  bool done = false;
  std::string reason; // once done: why the archive cannot be carried over, or empty

  // Once done (and not refused): what readArchiveEntries gives (its names
  // moved into `older` when carried), and with `carry`, the carried
  // entries (chooseCarried's) and the runs each carried entry whose key is
  // bound to its place is encrypted in, in the new archive's sectors (by
  // carried entry; empty for the others).
  archiveRead found;
  olderEntries older;
  std::vector<std::vector<keyedRun>> runs;

  // Where it is.
  int phase = 0;
  struct piece {
    std::uint64_t at = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<piece> pieces; // of this phase, by offset
  archiveTables tables;
  std::vector<carriedEntry> held;
};
void startReading(olderReader& r, std::uint64_t fileSize, const readPolicy& policy);
void stepReading(olderReader& r);
// Reads it through `read` to the end: r.reason, or why a read failed.
std::string readOlder(olderReader& r, const readBytes& read);

} // namespace m2lk::mpq
