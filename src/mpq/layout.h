// The MPQ archive format, version 1: the patch archive the lk client loads
// from its Data folder. Pure functions over bytes: the name hashing, the
// table encryption, the layout of an archive and the bytes of its header,
// tables and (listfile).
//
// An archive written here is, in this order: the 32-byte header; every file's
// bytes, one contiguous run each, in the byte order of their names; the
// (listfile), which names every file; the hash table and the block table,
// each encrypted with its standard key. The files m2lk makes are stored
// without compression or encryption, unless the file layer's writer
// compresses them (compress.h), which gives the layout their stored sizes
// and block flags; a file carried over from an older archive keeps the
// stored bytes, block flags and locale it had there.
// Nothing in it comes from the clock or the machine, so the same files give
// the same archive.
#pragma once

#include "mpq/format.h"
#include "mpq/keys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::mpq {

// A name as the archive holds it: '/' becomes '\'.
std::string archiveName(std::string_view given);

// Why a name (as the archive holds it) cannot be in an archive, or empty
// when it can: empty, too long, a byte the (listfile)'s lines cannot hold
// (CR, LF, NUL), an empty, "." or ".." part between separators, or the name
// of one of the format's own files.
std::string nameProblem(std::string_view name);

// The form under which the format tells names apart: ASCII letters in upper
// case, '/' as '\'.
std::string nameKey(std::string_view name);

// One file of an archive, as the layout takes it. The name is the caller's,
// and must stay valid while the layout is used: a tree of many files keeps
// no second copy of every name for it.
struct layoutFile {
  std::string_view name;  // as given; '/' and '\' both separate folders
  std::uint64_t size = 0; // the bytes it takes in the archive (its stored size)
};

// What a file's block and hash table entry say beyond its place and stored
// size. A file m2lk makes is stored as it is, its size its stored size, in
// the neutral locale; a file carried over from another archive keeps what
// that archive's entry said.
// Where an entry without a name (one its archive's (listfile) does not
// name, carried over from there) stood in its archive's hash table. Its
// slot in a new table cannot come from its name's table-offset hash, which
// is unknown: only that a lookup of its name began within its run of used
// slots, from `runStart` to `slot`, in a table of `hashEntries` slots. So a
// new table that carries it keeps that size, holds it at `slot` itself, and
// keeps every slot from `runStart` to it used (a deleted slot where no entry
// falls), so that the lookup of its name, wherever in that run it begins,
// goes on to it. A table of another size would not do: the name's hash
// modulo the old size does not tell it modulo another (a multiple of it
// leaves several candidates, a fraction may move it past the run).
struct fixedSlot {
  std::uint32_t nameA = 0, nameB = 0; // the two name hashes its entry holds
  std::uint32_t slot = 0, runStart = 0;
  std::uint32_t hashEntries = 0; // of its archive's table; 0: the entry has a name
};

struct layoutBlock {
  std::uint32_t flags = kFileExists;
  std::uint64_t fileSize = 0; // its size once read
  std::uint16_t locale = 0;
  std::uint8_t platform = 0;
  fixedSlot unnamed; // for an entry without a name (its layoutFile's name is then empty)
};

struct placedFile {
  std::size_t input = 0; // index in the files given
  // As the archive holds it: the name given, or where that has '/', the
  // layout's own copy with '\' in its place.
  std::string_view name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0; // stored size
  std::uint64_t fileSize = 0;
  std::uint32_t flags = kFileExists;
  std::uint16_t locale = 0;
  std::uint8_t platform = 0;
  // Whether the (listfile) names it: once for all the locales of one name.
  bool listed = true;
  fixedSlot unnamed; // an entry without a name (its name empty, not listed)
};
constexpr bool isUnnamed(const fixedSlot& s) { return s.hashEntries != 0; }
// The two name hashes of a name given (in its archive's form), as one value,
// to tell the entry without a name it stands for: a file given replaces
// one of its hashes, in any locale, as it replaces a carried entry of its
// name.
std::uint64_t nameHashes(std::string_view name);
constexpr std::uint64_t nameHashes(const fixedSlot& s) {
  return std::uint64_t{s.nameA} << 32 | s.nameB;
}

// A file given that is left out, and why: a bad name, or one the archive
// already holds under another case.
struct refusedFile {
  std::size_t input = 0; // index in the files given
  std::string reason;
};

struct archiveLayout {
  // Why no archive can be made (too many files, a hash table kept from
  // entries without a name that cannot hold them all, 4 GiB or more); empty
  // when one can, with the files that are placed.
  std::string error;
  // Whether that error is the size limit's, the one error that files
  // placed again with smaller stored sizes may lift (placeAgain).
  bool tooLarge = false;
  // The files left out, in the order they were given.
  std::vector<refusedFile> refused;
  // The files placed, in archive order (the byte order of their names).
  std::vector<placedFile> files;
  // The (listfile)'s place and stored size; its block says it is stored as
  // it is (its size once read is its stored size) unless packListfile gave
  // it the place a compressed one takes.
  std::uint64_t listfileOffset = 0, listfileSize = 0;
  std::uint64_t listfileFileSize = 0;
  std::uint32_t listfileFlags = kFileExists;
  std::uint64_t hashTableOffset = 0;
  std::uint32_t hashEntries = 0;
  std::uint64_t blockTableOffset = 0;
  std::uint32_t blockEntries = 0; // the files and the (listfile)
  std::uint64_t size = 0;         // of the whole archive
  std::uint16_t sectorShift = kSectorShift;
  // The archive's form of the names given with '/', which placed names may
  // point into; a layout is moved, never copied, so that they stay valid.
  std::unique_ptr<char[]> convertedNames;
};

// Lays out an archive of `files`: checks every name, leaves out each file
// whose name is refused, places the others in the byte order of their names
// (as the archive holds them), then of their locales, the entries without a
// name after them (by their old slot), and the tables after them. Among
// names the format takes as one (they differ in ASCII case, or in '/' and
// '\') in one locale, the first in byte order is placed and the others are
// refused; among the same name given twice, the first given. The same name
// in several locales is several files, which the (listfile) names once. The
// hash table has twice the blocks' slots and more (16 at least, a power of
// two), or with entries without a name, the size of the table they come
// from (see fixedSlot): one they do not share, two of them at one slot, or
// a table in which the blocks and the slots kept used leave no slot free is
// refused. `blocks` is empty (every file stored as it is, in the neutral
// locale) or gives each file's block; `sectorShift` goes in the header.
// Nothing but names, sizes and blocks is read.
archiveLayout layOut(std::span<const layoutFile> files, std::span<const layoutBlock> blocks = {},
                     std::uint16_t sectorShift = kSectorShift);

// The (listfile): every placed file's name (once for all its locales), each
// line ended by CR LF.
std::vector<std::uint8_t> listfileBytes(const archiveLayout& layout);

// For a writer that compresses the (listfile): gives it `storedSize` bytes
// in the archive with the block flags `flags` (its size once read stays
// that of listfileBytes), and moves the tables and the archive's end to
// follow it, the limit on the archive's size checked again.
void packListfile(archiveLayout& layout, std::uint64_t storedSize, std::uint32_t flags);

// The hash table slot of each block (the files placed, then the (listfile)),
// and the slots kept used before entries without a name (see fixedSlot),
// which no block took: entries without a name at their own slots first,
// then every other from its name's own slot to the first slot not taken, as
// a lookup goes. Why the blocks do not fit with a slot left free, or empty.
struct tableSlots {
  std::vector<std::uint32_t> ofBlock;
  std::vector<std::uint32_t> deleted;
};
std::string placeSlots(const archiveLayout& layout, tableSlots& slots);

// For a writer that compresses the files once they are placed, and gives
// each its stored size and block flags where it is in `layout.files`:
// places them again in the same order, one after the other, and the
// (listfile) and tables after them, the limit on the archive's size checked
// again (an archive too large stored may fit compressed). Any other error
// of the layout stays: its hash table cannot hold its files however small
// they are.
void placeAgain(archiveLayout& layout);

// The header, and the hash table followed by the block table, encrypted:
// the bytes at layout.hashTableOffset to the archive's end.
headerBytes headerOf(const archiveLayout& layout);
std::vector<std::uint8_t> tableBytes(const archiveLayout& layout);

// Reading back the names of an archive written as above (for a caller that
// asks whether an archive already holds a given set of names): its header,
// then its tables, then its (listfile), each checked against the file's size
// before it is read.
struct tablesPlace {
  std::uint64_t offset = 0; // of the hash table; the block table follows it
  std::uint64_t size = 0;   // of both tables
  std::uint32_t hashEntries = 0, blockEntries = 0;
};
// Why the first 32 bytes of a file of fileSize bytes are not the header of an
// archive of format version 1 whose tables lie within the file, or empty.
std::string readHeader(std::span<const std::uint8_t> head, std::uint64_t fileSize,
                       tablesPlace& tables);

struct storedPlace {
  std::uint64_t offset = 0, size = 0;
};
// Finds the file `name` in the archive's tables (the bytes tablesPlace names,
// decrypted here in a copy); why it cannot be read as stored, or empty.
std::string findStored(std::span<const std::uint8_t> tables, const tablesPlace& place,
                       std::uint64_t fileSize, std::string_view name, storedPlace& found);

// The names of a (listfile): its lines, CR LF or LF ended, empty ones left out.
std::vector<std::string> listfileNames(std::span<const std::uint8_t> listfile);

} // namespace m2lk::mpq
