// Carrying an older archive's entries into a new one: which entries can
// be carried with their stored bytes copied raw, the checks every writer
// makes of a carried entry, the layout over them, and the re-keying of an
// entry whose key is bound to its place, run by run and piece by piece.
#pragma once

#include "mpq/format.h"
#include "mpq/keys.h"
#include "mpq/layout.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::mpq {

struct archiveHeader;
struct archiveRead;

// Reads `into.size()` bytes of the file at `at`, which lie within it; why
// they cannot be read, or empty.
using readBytes = std::function<std::string(std::uint64_t at, std::span<std::uint8_t> into)>;

// Whether a file's stored bytes depend on its archive's sector size: split
// into sectors (no single unit) and either compressed, with its table of
// sector offsets, or encrypted sector by sector.
bool dependsOnSectors(std::uint32_t flags);

// How many bytes the sector offset table at the start of a file takes: one
// offset for each sector and one for the end (and one more with sector
// CRCs); 0 for a single unit and for a file stored as it is.
std::uint64_t sectorTableBytes(std::uint32_t flags, std::uint64_t fileSize,
                               std::uint32_t sectorSize);

// A run of an entry's stored bytes encrypted as one: with the file's key
// plus `step` (0xFFFFFFFF, the key less one, for the sector offset table).
struct keyedRun {
  std::uint64_t offset = 0, size = 0; // within the entry
  std::uint32_t step = 0;
};
// The runs an encrypted file's stored bytes are encrypted in: the sector
// offset table and each sector of a compressed file (`table` holds the
// offset table's words, decrypted), each sector of a file stored as it is
// (up to its size: a reader takes no more), or the whole of a single unit.
// The bytes between them (a sector CRC block) are not encrypted. Why the
// table cannot be a file's of these sizes, or empty.
std::string encryptedRuns(std::uint32_t flags, std::uint64_t storedSize, std::uint64_t fileSize,
                          std::uint32_t sectorSize, std::span<const std::uint8_t> table,
                          std::vector<keyedRun>& runs);

// Why an entry with these block flags cannot be carried into another archive
// with its stored bytes copied raw (re-keyed for the fix-key flag), or empty.
std::string carryProblem(std::uint32_t flags);

// Why an entry without a name, with these block flags, cannot be carried
// over, or empty: carryProblem's reasons, and a key bound to its place,
// which cannot be made again without its name.
std::string unnamedCarryProblem(std::uint32_t flags);

// Whether an entry's key is bound to its place (encrypted, with the fix-key
// flag), so that moving it re-keys its bytes.
constexpr bool keyBoundToPlace(std::uint32_t flags) {
  return (flags & kFileEncrypted) && (flags & kFileFixKey);
}

// Whether an entry of these flags, at block position `from` of its older
// archive, has its bytes re-keyed when placed at `to`: its key is bound to
// its place, and the place moves (the key takes the position's low 32 bits).
constexpr bool movesKey(std::uint32_t flags, std::uint64_t from, std::uint64_t to) {
  return keyBoundToPlace(flags) &&
         static_cast<std::uint32_t>(from) != static_cast<std::uint32_t>(to);
}

// Why an entry of an older archive of `archiveSize` bytes, whose stored
// bytes are said to lie at `offset`, cannot be carried over for lying past
// that archive's end; or empty.
std::string carriedPastEnd(std::uint64_t offset, std::uint64_t storedSize,
                           std::uint64_t archiveSize);

// The bytes of an entry's sector offset table, which re-keying reads first;
// why it cannot be read (it is longer than the entry), or empty.
std::string reKeyTableSize(std::uint32_t flags, std::uint64_t storedSize, std::uint64_t fileSize,
                           std::uint32_t sectorSize, std::uint64_t& size);

// The runs an entry bound to its place is encrypted in, from its sector
// offset table as stored (`table`, decrypted here in place with the key of
// `name` at `position`); why it cannot be re-keyed, or empty.
std::string reKeyRuns(std::string_view name, std::uint64_t position, std::uint32_t flags,
                      std::uint64_t storedSize, std::uint32_t fileSize, std::uint32_t sectorSize,
                      std::span<std::uint8_t> table, std::vector<keyedRun>& runs);

// Carrying an older archive's entries into a new one, as makeArchive does
// in memory and the WebAssembly stream does from the file's pieces: the same
// checks, the same layout and the same re-keying, over bytes read through
// readBytes.

// An entry of the older archive carried into the new one: where its stored
// bytes are in the older archive's file, and what its tables say of it.
struct carriedEntry {
  std::string name;
  std::uint64_t offset = 0;   // in the older archive's file
  std::uint64_t position = 0; // its block's, from the older archive's header
  blockRecord block;
  std::uint16_t locale = 0;
  std::uint8_t platform = 0;
  fixedSlot unnamed; // for an entry without a name (`name` empty)
};
struct olderEntries {
  std::vector<carriedEntry> carried; // in the order of readArchiveEntries' entries
  // The new archive's: the older archive's when a carried entry is read in
  // sectors, else the standard one.
  std::uint16_t sectorShift = kSectorShift;
};

// Lays out the files given (`files`, with `blocks`) and after them the
// carried entries, in the new archive's sector size: file i of the layout is
// file i given, file files.size() + j carried entry j. `files` and `blocks`
// are the caller's, extended here.
archiveLayout layOutOver(std::vector<layoutFile>& files, std::vector<layoutBlock>& blocks,
                         const olderEntries& older);

// Why a carried entry of an archive of sectors of 512 << sectorShift bytes
// cannot go into a new one, or empty: a block the new archive cannot hold,
// sectors no archive has, stored bytes past the end of the file of
// fileSize bytes, or, for one whose key is bound to its place, a sector
// offset table (read through `read`) that re-keying cannot follow. Every
// writer's check of an entry it carries.
std::string checkCarried(const carriedEntry& c, std::uint64_t fileSize, const readBytes& read,
                         std::uint16_t sectorShift);

// The runs a carried entry bound to its place is encrypted in, in an
// archive of sectors of `sectorSize` (its sector offset table read through
// `read`); why they cannot be had, or empty.
std::string carriedRuns(const carriedEntry& c, std::uint32_t sectorSize, const readBytes& read,
                        std::vector<keyedRun>& runs);

// A carried entry's stored bytes re-keyed from its old place to `offset`,
// piece by piece, in order: each run's key stream where the last piece left
// it.
struct reKeying {
  std::vector<keyedRun> runs; // from carriedRuns, in order of their offsets
  std::vector<cryptState> from, to;
  // The first run that the next piece may reach: the pieces come in order,
  // so each is matched against the runs it overlaps alone.
  std::size_t next = 0;
};
reKeying startReKey(const carriedEntry& c, std::vector<keyedRun> runs, std::uint64_t offset);
// Where a piece of the stored bytes from `at` ends, at most `wanted` bytes
// on (and at least a word, or to the end of the bytes): never within a
// word of a run, so that each piece is re-keyed whole.
std::uint64_t reKeyPieceEnd(const reKeying& k, std::uint64_t at, std::uint64_t wanted,
                            std::uint64_t storedSize);
// Re-keys `piece`, the stored bytes from `at`, in place; the pieces come in
// order, each ending where reKeyPieceEnd says (or the whole at once).
void reKeyPiece(reKeying& k, std::uint64_t at, std::span<std::uint8_t> piece);

// The carrying of an older archive's entries into a new archive, in steps
// for a reader that takes them in phases: the entries of `found`
// (readArchiveEntries' result; its names moved out of it) as carried ones,
// those with a name, then those without; every one checked (checkCarried),
// as the file layer's writer checks a carried one, each in turn even after
// one fails, so that a reader that fetches bytes on demand learns every read
// at once: why the first cannot go in, or empty; and those that go into a
// new archive of the files named `given` (all but those a name given
// replaces, in any case; one without a name, of its name's hashes), moved
// into `out`.
std::vector<carriedEntry> heldEntries(archiveRead& found);
std::string checkHeld(const std::vector<carriedEntry>& held, const archiveHeader& h,
                      std::uint64_t fileSize, const readBytes& read);
void chooseCarried(std::vector<carriedEntry>& held, const archiveRead& found,
                   std::span<const std::string_view> given, olderEntries& out);

} // namespace m2lk::mpq
