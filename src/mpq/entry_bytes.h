// What an entry of an archive on disk holds, asked of the archive opened
// once however many entries are asked about: its first bytes, and whether
// it holds the bytes of a given file in the form it is stored in. A caller
// outside src/mpq (the batch's -u) asks through these alone, and needs no
// knowledge of block flags, sector tables or compression.
//
// Every answer is false for a form m2lk does not write (encrypted, imploded,
// one unit, with sector CRCs), for an entry whose bytes do not lie within
// the archive, and where a read fails: the caller then takes the entry as
// not what it asked for.
#pragma once

#include <m2lk/m2lk.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace m2lk::mpq {

// The archive's file held open, its zlib stream and buffers: made on the
// first question, so that an archive never asked about is never opened.
struct entryReaderState;
struct entryReaderStateDeleter {
  M2LK_API void operator()(entryReaderState* s) const;
};

// An archive of `size` bytes at `path` (as it was when read), whose entries
// are asked about. The batch opens it once (openEntries), before anything
// else reads it, and reads all it needs of it through the file held open:
// its first bytes, its entries (readArchive), and what they hold.
struct entryReader {
  std::string path;
  std::uint64_t size = 0;
  std::unique_ptr<entryReaderState, entryReaderStateDeleter> state;
};

// Opens the archive's file now, where it is not held open yet, and takes
// its size into `size`: why it cannot be opened (in readArchive's words),
// or empty. Every later read reads the file opened, whatever is renamed
// over `path` meanwhile.
M2LK_API std::string openEntries(entryReader& r);

// Up to `size` bytes of the file held open (openEntries), from `offset`:
// how many were read (fewer where it ends), or -1 when it is not open or
// cannot be read.
M2LK_API long long readEntriesFile(entryReader& r, std::uint64_t offset, std::uint8_t* dst,
                                   std::size_t size);

// readArchive (m2lk.h) of the archive's file, opened first where it is not
// held open yet, and left open; its entries name `path` as their source.
M2LK_API archiveContents readArchive(entryReader& r);

// Whether an entry's block flags say that its sectors are compressed.
M2LK_API bool isCompressed(std::uint32_t blockFlags);

// The first `into.size()` bytes of an entry's content, read from its start
// alone, never the whole entry: stored as it is, or compressed in sectors
// (its first sector its own bytes, or a method byte 0x02 and a zlib stream,
// of which only the start is inflated). False also for an entry shorter
// than that.
M2LK_API bool entryHead(entryReader& r, const carriedBlock& entry, std::span<std::uint8_t> into);

// Whether an entry holds exactly the `size` bytes of the file at `file`:
// stored whole as they are, or compressed in sectors as the writer
// compresses them (each sector inflated by the reader's own unpacking and
// compared in turn, its table and sizes checked against the entry's stored
// size first). The file is opened once. False for a build without zlib
// where the entry is compressed.
M2LK_API bool entryHolds(entryReader& r, const carriedBlock& entry, const std::string& file,
                         std::uint64_t size);

// Lets the archive's file go (a later question opens it again), before the
// archive is replaced: Windows renames no file held open.
M2LK_API void closeEntries(entryReader& r);

} // namespace m2lk::mpq
