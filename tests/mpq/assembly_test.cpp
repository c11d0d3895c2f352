// The one assembly every archive writer walks: the layout's files as
// pieces (given, packed, carried ranges joined where they follow one
// another in their archive, a key bound to its place re-keyed where it
// moves), and the tail after them; together they cover the archive, each
// byte once.
#include "mpq/assembly.h"
#include "mpq/carry.h"
#include "mpq/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace m2lk::mpq {
namespace {

constexpr std::uint32_t kKeyBound = kFileExists | kFileEncrypted | kFileFixKey;

struct givenFile {
  std::string name; // names in byte order: the layout keeps the order given
  std::uint64_t size = 0;
  pieceOrigin origin;
  std::uint32_t flags = kFileExists; // of its block
};
struct expectedPiece {
  pieceKind kind;
  std::size_t files = 1;
  std::uint64_t from = 0;
  bool reKey = false;
};

pieceOrigin carried(std::size_t source, std::uint64_t from, std::uint32_t flags = kFileExists,
                    std::uint64_t position = 0) {
  return {pieceKind::carried, source, from, position, flags};
}

TEST(Assembly, PiecesOfTheFilesAndTheTailCoverTheArchiveOnce) {
  const struct {
    const char* what;
    std::vector<givenFile> files;
    std::vector<expectedPiece> pieces;
  } cases[] = {
      {"files given, stored and packed",
       {{"a", 10, {}}, {"b", 7, {}, kFileExists | kFileCompressed}, {"c", 0, {}}},
       {{pieceKind::given}, {pieceKind::packed}, {pieceKind::given}}},
      {"carried entries that follow one another there go as one",
       {{"a", 10, carried(0, 100)}, {"b", 20, carried(0, 110)}, {"c", 5, carried(0, 130)}},
       {{pieceKind::carried, 3, 100}}},
      {"a gap, another archive or a file given between them parts them",
       {{"a", 10, carried(0, 100)},
        {"b", 20, carried(0, 111)},
        {"c", 5, carried(1, 131)},
        {"d", 4, {}},
        {"e", 4, carried(1, 136)},
        {"f", 4, carried(1, 140)}},
       {{pieceKind::carried, 1, 100},
        {pieceKind::carried, 1, 111},
        {pieceKind::carried, 1, 131},
        {pieceKind::given},
        {pieceKind::carried, 2, 136}}},
      {"an entry whose key is bound to its place goes alone, re-keyed where it moves",
       {{"a", 8, carried(0, 32, kKeyBound, 32), kKeyBound},
        {"b", 8, carried(0, 40, kFileExists)},
        {"c", 8, carried(0, 48, kKeyBound, 0x100000000 + 48), kKeyBound},
        {"d", 8, carried(0, 56, kKeyBound, 90), kKeyBound},
        {"e", 8, carried(0, 64, kFileExists | kFileEncrypted), kFileExists | kFileEncrypted}},
       {{pieceKind::carried, 1, 32, false},
        {pieceKind::carried, 1, 40},
        // Its key takes the low 32 bits of its position alone.
        {pieceKind::carried, 1, 48, false},
        {pieceKind::carried, 1, 56, true},
        {pieceKind::carried, 1, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<layoutFile> files;
    std::vector<layoutBlock> blocks;
    for (const givenFile& f : c.files) {
      files.push_back({f.name, f.size});
      layoutBlock b;
      b.flags = f.flags;
      b.fileSize = f.size;
      blocks.push_back(b);
    }
    archiveLayout layout = layOut(files, blocks);
    ASSERT_EQ(layout.error, "");
    ASSERT_EQ(layout.files.size(), c.files.size());
    auto originOf = [&](std::size_t input) { return c.files[input].origin; };

    std::vector<archivePiece> pieces;
    ASSERT_TRUE(forEachPiece(layout, originOf, [&](const archivePiece& p) {
      pieces.push_back(p);
      return true;
    }));
    ASSERT_EQ(pieces.size(), c.pieces.size() + 3);
    EXPECT_EQ(pieces.front().kind, pieceKind::header);
    EXPECT_EQ(pieces[pieces.size() - 2].kind, pieceKind::listfile);
    EXPECT_EQ(pieces.back().kind, pieceKind::tables);
    for (std::size_t k = 0; k < c.pieces.size(); ++k) {
      SCOPED_TRACE("piece " + std::to_string(k));
      const archivePiece& p = pieces[k + 1];
      const expectedPiece& e = c.pieces[k];
      EXPECT_EQ(p.kind, e.kind);
      EXPECT_EQ(p.files, e.files);
      EXPECT_EQ(p.at, layout.files[p.file].offset);
      if (e.kind != pieceKind::carried) continue;
      EXPECT_EQ(p.from, e.from);
      EXPECT_EQ(p.reKey, e.reKey);
      EXPECT_EQ(p.source, c.files[layout.files[p.file].input].origin.source);
    }
    // Every byte of the archive in one piece, in order.
    std::vector<archivePiece> sorted = pieces;
    std::sort(sorted.begin(), sorted.end(),
              [](const archivePiece& a, const archivePiece& b) { return a.at < b.at; });
    std::uint64_t at = 0;
    for (const archivePiece& p : sorted) {
      EXPECT_EQ(p.at, at);
      at = p.at + p.size;
    }
    EXPECT_EQ(at, layout.size);
    // The tail's bytes are those the layout gives.
    std::vector<std::uint8_t> none;
    EXPECT_EQ(tailBytes(layout, pieces.back(), none), tableBytes(layout));
    EXPECT_EQ(tailBytes(layout, pieces[pieces.size() - 2], none), listfileBytes(layout));
    headerBytes h = headerOf(layout);
    EXPECT_EQ(tailBytes(layout, pieces.front(), none),
              std::vector<std::uint8_t>(h.begin(), h.end()));
    // A sink that stops stops the walk.
    std::size_t taken = 0;
    EXPECT_FALSE(forEachPiece(layout, originOf, [&](const archivePiece&) { return ++taken < 2; }));
    EXPECT_EQ(taken, 2u);
  }
}

TEST(Assembly, AListfileCompressedIsTakenFromTheWriterOnce) {
  std::vector<layoutFile> files{{"a", 3}};
  archiveLayout layout = layOut(files);
  std::vector<std::uint8_t> packed{1, 2, 3};
  packListfile(layout, packed.size(), kFileExists | kFileCompressed);
  archivePiece listfile = tailPieces(layout)[0];
  EXPECT_EQ(listfile.size, 3u);
  EXPECT_EQ(tailBytes(layout, listfile, packed), (std::vector<std::uint8_t>{1, 2, 3}));
  // The header and tables leave it be.
  std::vector<std::uint8_t> kept{4, 5};
  tailBytes(layout, tailPieces(layout)[2], kept);
  tailBytes(layout, tailPieces(layout)[1], kept);
  EXPECT_EQ(kept, (std::vector<std::uint8_t>{4, 5}));
}

// Re-keying a carried range: in pieces of any size (each ending where
// reKeyPieceEnd says), the bytes are those of the whole re-keyed at once,
// and those of each run re-keyed with its own stream; the bytes between
// runs are left as they are.
TEST(Assembly, ACarriedRangeReKeyedInPiecesIsReKeyedWhole) {
  carriedEntry c;
  c.name = "Sound\\keyed.wav";
  c.position = 1000;
  c.block.flags = kKeyBound;
  c.block.fileSize = 777;
  const std::vector<keyedRun> runs{
      {0, 12, 0xFFFFFFFF}, {12, 100, 0}, {116, 37, 1}, {153, 4, 2}, {200, 90, 3}};
  std::vector<std::uint8_t> stored(300);
  for (std::size_t i = 0; i < stored.size(); ++i)
    stored[i] = static_cast<std::uint8_t>(i * 37 + 11);

  std::vector<std::uint8_t> whole = stored;
  reKeying once = startReKey(c, runs, 64);
  reKeyPiece(once, 0, whole);
  EXPECT_NE(whole, stored);
  // Each run with its own stream, by hand.
  std::vector<std::uint8_t> byRun = stored;
  std::uint32_t oldKey = fileKey(c.name, c.position, c.block.fileSize, c.block.flags);
  std::uint32_t newKey = fileKey(c.name, 64, c.block.fileSize, c.block.flags);
  for (const keyedRun& run : runs) {
    cryptState from{oldKey + run.step}, to{newKey + run.step};
    reKey(std::span<std::uint8_t>(byRun).subspan(run.offset, run.size), from, to);
  }
  EXPECT_EQ(whole, byRun);
  for (std::size_t i : {112u, 113u, 114u, 115u, 157u, 199u}) EXPECT_EQ(whole[i], stored[i]);

  for (std::uint64_t wanted : {1u, 3u, 4u, 5u, 8u, 13u, 64u, 150u, 299u}) {
    SCOPED_TRACE("pieces of " + std::to_string(wanted));
    std::vector<std::uint8_t> pieces = stored;
    reKeying k = startReKey(c, runs, 64);
    for (std::uint64_t at = 0; at < pieces.size();) {
      std::uint64_t end = reKeyPieceEnd(k, at, wanted, pieces.size());
      ASSERT_GT(end, at);
      reKeyPiece(k, at, std::span<std::uint8_t>(pieces).subspan(at, end - at));
      at = end;
    }
    EXPECT_EQ(pieces, whole);
  }
}

} // namespace
} // namespace m2lk::mpq
