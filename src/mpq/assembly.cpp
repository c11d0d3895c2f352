#include "mpq/assembly.h"

#include <algorithm>
#include <cassert>

namespace m2lk::mpq {

std::array<archivePiece, 3> tailPieces(const archiveLayout& layout) {
  std::size_t n = layout.files.size();
  archivePiece listfile{pieceKind::listfile, n, 0, layout.listfileOffset, layout.listfileSize};
  archivePiece tables{pieceKind::tables, n, 0, layout.hashTableOffset,
                      layout.size - layout.hashTableOffset};
  archivePiece header{pieceKind::header, 0, 0, 0, kHeaderSize};
  return {listfile, tables, header};
}

std::vector<std::uint8_t> tailBytes(const archiveLayout& layout, const archivePiece& piece,
                                    std::vector<std::uint8_t>& packedListfile) {
  switch (piece.kind) {
  case pieceKind::listfile:
    return packedListfile.empty() ? listfileBytes(layout) : std::move(packedListfile);
  case pieceKind::tables:
    return tableBytes(layout);
  case pieceKind::header: {
    headerBytes h = headerOf(layout);
    return {h.begin(), h.end()};
  }
  default:
    return {};
  }
}

void finishArchive(const archiveLayout& layout, std::span<std::uint8_t> archive) {
  assert(archive.size() == layout.size);
  std::vector<std::uint8_t> none;
  for (const archivePiece& piece : tailPieces(layout)) {
    std::vector<std::uint8_t> bytes = tailBytes(layout, piece, none);
    std::copy(bytes.begin(), bytes.end(), archive.begin() + static_cast<std::ptrdiff_t>(piece.at));
  }
}

} // namespace m2lk::mpq
