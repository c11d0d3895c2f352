// One archive assembled: what the layout places becomes an ordered list of
// pieces, each a run of the new archive's bytes and where they come from: a
// file given as it is, a file given packed (compressed), a range carried
// from an older archive (one entry re-keyed where its key is bound to its
// place and moves, or several raw entries that follow one another there as
// here, copied as one), and the (listfile), the tables and the header. Every
// writer walks the same pieces and supplies only its sink: the file layer's
// writer (kernel copies, several threads), the in-memory one, and the
// WebAssembly stream of slices. So every face gives the same bytes.
//
// The pieces of the files are not held in a list: piece k is made from the
// layout's placed file k when it asks (pieceAt), so an archive of many
// files costs no second record of each.
#pragma once

#include "mpq/carry.h"
#include "mpq/layout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace m2lk::mpq {

enum class pieceKind : std::uint8_t { given, packed, carried, listfile, tables, header };

// What a placed file is made of, as its writer knows it (by the placed
// file's input).
struct pieceOrigin {
  // Given or carried; a given one that its layout says is compressed is
  // packed.
  pieceKind kind = pieceKind::given;
  // A carried one's: which older archive it comes from, where its stored
  // bytes are in that archive's file, its block's position there and flags.
  std::size_t source = 0;
  std::uint64_t from = 0;
  std::uint64_t position = 0;
  std::uint32_t flags = 0;
};

struct archivePiece {
  pieceKind kind = pieceKind::given;
  // The placed files it holds: layout.files[file, file + files).
  std::size_t file = 0, files = 0;
  std::uint64_t at = 0, size = 0; // in the new archive
  // A carried range's: its archive and where it begins in that file.
  std::size_t source = 0;
  std::uint64_t from = 0;
  // A carried entry whose key is bound to its place, which moves: its
  // bytes are copied, then re-keyed (startReKey, reKeyPiece) at `at`.
  bool reKey = false;
};

// The pieces after the files: the (listfile), the tables, and the header
// (at 0), in the order the file writer writes them, the header last so
// that an archive cut short has none.
std::array<archivePiece, 3> tailPieces(const archiveLayout& layout);

// The bytes of a tail piece: the (listfile) (`packedListfile`, moved out of
// it, when it is compressed, else as it is), the tables or the header.
std::vector<std::uint8_t> tailBytes(const archiveLayout& layout, const archivePiece& piece,
                                    std::vector<std::uint8_t>& packedListfile);

// Whether carried file b, placed right after a, goes in one copy with it:
// both raw (no key bound to their place) from the same archive, where b's
// stored bytes also follow a's. An update with one model changed then
// copies most of an archive in a few copies, not one for each file.
constexpr bool followsInOneCopy(const pieceOrigin& a, std::uint64_t aSize, const pieceOrigin& b) {
  return a.kind == pieceKind::carried && b.kind == pieceKind::carried && a.source == b.source &&
         !keyBoundToPlace(a.flags) && !keyBoundToPlace(b.flags) && b.from == a.from + aSize;
}

// The piece that placed file k begins, into `piece`; false when file k goes
// in the piece of the file before it. `originOf(input)` gives a placed
// file's origin.
template <class OriginOf>
bool pieceAt(const archiveLayout& layout, std::size_t k, const OriginOf& originOf,
             archivePiece& piece) {
  const std::vector<placedFile>& files = layout.files;
  pieceOrigin o = originOf(files[k].input);
  if (k > 0 && followsInOneCopy(originOf(files[k - 1].input), files[k - 1].size, o)) return false;
  piece = {o.kind, k, 1, files[k].offset, files[k].size, o.source, o.from, false};
  if (o.kind != pieceKind::carried) {
    if (files[k].flags & kFileCompressed) piece.kind = pieceKind::packed;
    return true;
  }
  piece.reKey = movesKey(o.flags, o.position, files[k].offset);
  for (pieceOrigin last = o; piece.file + piece.files < files.size(); ++piece.files) {
    const placedFile& next = files[piece.file + piece.files];
    pieceOrigin n = originOf(next.input);
    if (!followsInOneCopy(last, files[piece.file + piece.files - 1].size, n)) break;
    piece.size = next.offset + next.size - piece.at;
    last = n;
  }
  return true;
}

// Every piece in the archive's order, for a writer that takes them one
// after the other: the header, the files, the (listfile) and the tables.
template <class OriginOf, class Take>
bool forEachPiece(const archiveLayout& layout, const OriginOf& originOf, Take take) {
  std::array<archivePiece, 3> tail = tailPieces(layout);
  if (!take(tail[2])) return false;
  archivePiece piece;
  for (std::size_t k = 0; k < layout.files.size(); ++k)
    if (pieceAt(layout, k, originOf, piece) && !take(piece)) return false;
  return take(tail[0]) && take(tail[1]);
}

// Writes the header, the (listfile) and the tables into `archive`, a buffer
// of layout.size bytes whose files' runs are already filled.
void finishArchive(const archiveLayout& layout, std::span<std::uint8_t> archive);

} // namespace m2lk::mpq
