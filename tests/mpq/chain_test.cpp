// The chain of a client's archives, built here field by field in memory:
// opened in rounds (every archive's header, tables and (listfile) at once),
// each name's copy chosen as the client chooses it (the latest full copy,
// a deletion marker hiding it, an early update's prefix), and its bytes
// read in rounds, with every later incremental patch applied.
#include "mpq/chain.h"

#include "common/le.h"
#include "fixture.h"
#include "hand_archive.h"
#ifdef M2LK_HAVE_NETTLE
#include "ptch_builder.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace m2lk::mpq {
namespace {

using fixture::build;
using fixture::bytes;
using fixture::handArchive;
using fixture::handFile;
using fixture::patternBytes;

// A Data folder in memory: its files' paths and bytes, and the chain's
// order over them.
struct folder {
  std::vector<std::string> paths;
  std::vector<bytes> files;
  std::vector<chainArchive> archives;

  // Adds a file standing once in the chain, unprefixed, in the base group.
  std::size_t add(std::string path, const handArchive& a) {
    paths.push_back(std::move(path));
    files.push_back(build(a).file);
    archives.push_back({files.size() - 1, chainGroup::base, 0, ""});
    return files.size() - 1;
  }
};

// Reads of the folder's bytes, each checked to lie within its file; counts
// them.
struct reader {
  const folder& f;
  std::size_t reads = 0;
  chainRead read() {
    return [this](std::size_t file, std::uint64_t at, std::span<std::uint8_t> into) {
      ++reads;
      if (file >= f.files.size()) return std::string("no such file");
      const bytes& b = f.files[file];
      if (at > b.size() || into.size() > b.size() - at) return std::string("past the end");
      std::copy(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(at + into.size()), into.begin());
      return std::string();
    };
  }
};

// Starts opening the folder's chain: its files, its order and their sizes.
void startFolder(const folder& f, chainOpener& o, const readPolicy& policy = kCallReads) {
  clientChain c;
  c.files = f.paths;
  c.archives = f.archives;
  std::vector<std::uint64_t> sizes;
  for (const bytes& b : f.files) sizes.push_back(b.size());
  startChain(o, std::move(c), sizes, policy);
}

// Opens the folder's chain; the rounds it took.
int openFolder(const folder& f, chainOpener& o, const readPolicy& policy = kCallReads) {
  startFolder(f, o, policy);
  reader r{f};
  chainRead read = r.read();
  int rounds = 0;
  while (!o.done) {
    ++rounds;
    for (std::size_t k = 0; k < o.wants.size(); ++k) {
      EXPECT_EQ(o.got[k].size(), o.wants[k].range.size);
      EXPECT_EQ(read(o.wants[k].file, o.wants[k].range.at, o.got[k]), "");
    }
    stepChain(o);
  }
  return rounds;
}

// The bytes of `name` through the chain, or why they cannot be read.
std::string contentOf(const folder& f, const clientChain& c, std::string_view name,
                      bytes& content) {
  fileReader r;
  startFile(r, c, recipeFor(c, name), kCallReads);
  reader rd{f};
  std::string reason = readFile(r, rd.read());
  content = std::move(r.content);
  return reason;
}

// Why `name` cannot be read through the folder's chain, which opens; the
// read leaves no content.
std::string whyUnread(const folder& f, std::string_view name) {
  chainOpener o;
  openFolder(f, o);
  EXPECT_EQ(o.reason, "");
  bytes got = {1};
  std::string why = contentOf(f, o.chain, name, got);
  EXPECT_TRUE(got.empty()) << name;
  return why;
}

void put32le(bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A content's stored bytes in sectors of `sectorSize`: its table of sector
// offsets, then each sector compressed with zlib after
// its method byte, or raw where that does not shrink it.
bytes sectored(const bytes& content, std::uint32_t sectorSize, bool crc = false) {
  std::size_t sectors = (content.size() + sectorSize - 1) / sectorSize;
  std::vector<bytes> parts;
  for (std::size_t i = 0; i < sectors; ++i) {
    bytes raw(content.begin() + static_cast<std::ptrdiff_t>(i * sectorSize),
              content.begin() +
                  static_cast<std::ptrdiff_t>(std::min(content.size(), (i + 1) * sectorSize)));
#ifdef M2LK_HAVE_ZLIB
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    bytes packed(size);
    EXPECT_EQ(compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
    packed.resize(size);
    if (packed.size() + 1 < raw.size()) {
      packed.insert(packed.begin(), 0x02);
      raw = std::move(packed);
    }
#endif
    parts.push_back(std::move(raw));
  }
  std::size_t words = sectors + 1 + (crc ? 1 : 0);
  bytes out(4 * words, 0);
  std::uint32_t at = static_cast<std::uint32_t>(out.size());
  for (std::size_t i = 0; i < sectors; ++i) {
    storeLe(out.data() + 4 * i, at);
    out.insert(out.end(), parts[i].begin(), parts[i].end());
    at += static_cast<std::uint32_t>(parts[i].size());
  }
  storeLe(out.data() + 4 * sectors, at);
  if (crc) {
    // An Adler-32 for each sector after them (not checked by readers).
    storeLe(out.data() + 4 * (sectors + 1), at + static_cast<std::uint32_t>(4 * sectors));
    for (std::size_t i = 0; i < sectors; ++i) put32le(out, 0);
  }
  return out;
}

handFile plainFile(std::string name, bytes content) {
  return {std::move(name), std::move(content), kFileExists, -1, 0, true};
}

handArchive archiveOf(std::vector<handFile> files) {
  handArchive a;
  a.files = std::move(files);
  a.hashEntries = 64;
  return a;
}

// ---- Opening.

TEST(ChainOpen, NamesAreEveryListfilesOnceSortedWithTheLatestSpelling) {
  folder f;
  f.add("world.MPQ",
        archiveOf({plainFile("World\\Maps\\a.adt", {1}), plainFile("Interface\\B.blp", {2}),
                   plainFile("world\\maps\\A.ADT", {3})}));
  f.add("art.MPQ",
        archiveOf({plainFile("WORLD\\maps\\a.adt", {4}), plainFile("c.m2", {5}),
                   plainFile("name with trailing space ", {6}), plainFile("Odd..BLP", {7})}));
  chainOpener o;
  openFolder(f, o);
  ASSERT_TRUE(o.done);
  ASSERT_EQ(o.reason, "");
  EXPECT_EQ(o.chain.names,
            (std::vector<std::string>{"c.m2", "Interface\\B.blp", "name with trailing space ",
                                      "Odd..BLP", "WORLD\\maps\\a.adt"}));
  // Copied into the chain's names, and held there alone.
  for (const openedArchive& a : o.chain.opened) EXPECT_TRUE(a.listed.empty());
}

TEST(ChainOpen, AListfileThatIsAPatchOrADeletionMarkerListsNothing) {
  for (std::uint32_t flag : {kFilePatch, kFileDeletion}) {
    SCOPED_TRACE(flag);
    folder f;
    f.add("world.MPQ", archiveOf({plainFile("a.m2", {1})}));
    handArchive update =
        archiveOf({plainFile("b.m2", {2}),
                   handFile{"(listfile)", bytes(40, 0), kFileExists | flag, 40, 0, false}});
    update.listfile = false;
    f.add("wow-update-base-15211.MPQ", update);
    chainOpener o;
    openFolder(f, o);
    ASSERT_EQ(o.reason, "");
    EXPECT_EQ(o.chain.names, (std::vector<std::string>{"a.m2"}));
    // What it holds is still read by name.
    bytes got;
    EXPECT_EQ(contentOf(f, o.chain, "b.m2", got), "");
    EXPECT_EQ(got, bytes{2});
  }
}

TEST(ChainOpen, AnArchiveOpensInAtMostFourRoundsWhateverTheirNumber) {
  for (std::size_t n : {1u, 3u, 12u}) {
    for (const readPolicy& policy : {kCallReads, kSliceReads}) {
      SCOPED_TRACE(n);
      folder f;
      std::vector<std::string> expected;
      for (std::size_t i = 0; i < n; ++i) {
        handArchive a = archiveOf({plainFile("file" + std::to_string(i) + ".m2",
                                             patternBytes(6000, static_cast<std::uint32_t>(i)))});
        // Headers after a user-data header, some past the first read.
        if (i % 3 == 1) a.headerAt = 512;
        if (i % 3 == 2) a.headerAt = 8192;
        f.add("archive" + std::to_string(i) + ".MPQ", a);
        expected.push_back("file" + std::to_string(i) + ".m2");
      }
      chainOpener o;
      int rounds = openFolder(f, o, policy);
      ASSERT_EQ(o.reason, "");
      EXPECT_LE(rounds, 4);
      EXPECT_GE(rounds, 2); // the tables lie past the first read
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(o.chain.names, expected);
      // Every file's bytes are read as the chain gives them.
      for (std::size_t i = 0; i < n; ++i) {
        bytes content;
        EXPECT_EQ(contentOf(f, o.chain, "FILE" + std::to_string(i) + ".M2", content), "");
        EXPECT_EQ(content, patternBytes(6000, static_cast<std::uint32_t>(i)));
      }
    }
  }
}

// A copy of the built archive with block `block`'s field changed.
bytes withBlock(const handArchive& a, std::uint32_t block, std::size_t field, std::uint32_t v) {
  fixture::handBuilt b = build(a);
  std::span<std::uint8_t> blocks(b.file.data() + b.blockAt, 16ull * b.blocks);
  decryptBlock(blocks, blockTableKey());
  storeLe(blocks.data() + 16 * block + field, v);
  encryptBlock(blocks, blockTableKey());
  return b.file;
}

TEST(ChainOpen, ADamagedArchiveIsRefusedWithItsFileNamed) {
  struct damage {
    const char* what;
    std::function<bytes(const handArchive&)> make;
    const char* words;
  };
  const damage cases[] = {
      {"a block past the file's end",
       [](const handArchive& a) { return withBlock(a, 0, blockEntry::storedSize, 1u << 30); },
       "damaged MPQ archive (block 0"},
      {"a slot naming a block the table lacks",
       [](const handArchive& a) {
         fixture::handBuilt b = build(a);
         std::span<std::uint8_t> hashes(b.file.data() + b.hashAt, 16ull * a.hashEntries);
         decryptBlock(hashes, hashTableKey());
         storeLe(hashes.data() + 16 * b.slotOf[0] + hashEntry::blockIndex, 99u);
         encryptBlock(hashes, hashTableKey());
         return b.file;
       },
       "names block 99"},
      {"no archive at all", [](const handArchive&) { return bytes(100, 'x'); }, "not an MPQ"},
      {"a (listfile) over 256 MiB",
       [](const handArchive& a) { return withBlock(a, 1, blockEntry::fileSize, 300u << 20); },
       "more than the 256 MiB"},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    folder f;
    handArchive good = archiveOf({plainFile("a.m2", {1, 2, 3})});
    f.add("world.MPQ", good);
    f.add("art.MPQ", good);
    f.files[1] = d.make(good);
    f.add("expansion1.MPQ", good);
    chainOpener o;
    openFolder(f, o);
    ASSERT_TRUE(o.done);
    EXPECT_NE(o.reason.find(d.words), std::string::npos) << o.reason;
    EXPECT_EQ(o.failedFile, 1u);
    // Through openChain too, which says the same.
    chainOpener again;
    startFolder(f, again);
    reader r{f};
    EXPECT_EQ(openChain(again, r.read()), o.reason);
    EXPECT_EQ(again.failedFile, 1u);
  }
}

TEST(ChainOpen, AFailedReadNamesItsFile) {
  folder f;
  f.add("world.MPQ", archiveOf({plainFile("a.m2", {1})}));
  f.add("art.MPQ", archiveOf({plainFile("b.m2", {1})}));
  chainOpener o;
  startFolder(f, o);
  std::string why = openChain(o, [](std::size_t file, std::uint64_t, std::span<std::uint8_t>) {
    return file == 1 ? std::string("an input/output error") : std::string();
  });
  EXPECT_EQ(why, "an input/output error");
  EXPECT_EQ(o.failedFile, 1u);
}

// ---- Which copy wins, and its bytes.

TEST(ChainRead, EveryStoredShapeOfABaseCopyIsRead) {
  const bytes content = patternBytes(3000, 7);
  const std::uint32_t sector = 512;
  struct shape {
    const char* what;
    std::uint32_t flags;
    bool sectors; // a table of sector offsets before them
    bool crc = false;
  };
  const shape shapes[] = {
      {"stored as it is", kFileExists, false},
      {"compressed in sectors", kFileExists | kFileCompressed, true},
      {"compressed in sectors with CRCs", kFileExists | kFileCompressed | kFileSectorCrc, true,
       true},
      {"a compressed single unit", kFileExists | kFileCompressed | kFileSingleUnit, false},
      {"stored, encrypted", kFileExists | kFileEncrypted, false},
      {"compressed, encrypted", kFileExists | kFileCompressed | kFileEncrypted, true},
      {"compressed, encrypted with a key fixed to its place",
       kFileExists | kFileCompressed | kFileEncrypted | kFileFixKey, true},
  };
  for (const shape& s : shapes) {
    SCOPED_TRACE(s.what);
    const std::string name = "World\\Models\\thing.m2";
    bytes stored = content;
    if (s.sectors) stored = sectored(content, sector, s.crc);
#ifdef M2LK_HAVE_ZLIB
    if (s.flags & kFileSingleUnit) {
      uLongf size = compressBound(static_cast<uLong>(content.size()));
      stored.assign(size, 0);
      compress2(stored.data(), &size, content.data(), static_cast<uLong>(content.size()), 9);
      stored.resize(size);
      stored.insert(stored.begin(), 0x02);
    }
#endif
    handArchive a = archiveOf(
        {plainFile("other.m2", patternBytes(100, 1)),
         handFile{name, stored, s.flags, static_cast<std::int64_t>(content.size()), 0, true}});
    a.shift = 0;
    if (s.flags & kFileEncrypted) {
      std::uint64_t at = fixture::handPositions(a)[1];
      a.files[1].stored = fixture::encryptedEntry(
          stored, s.flags, static_cast<std::uint32_t>(content.size()), sector,
          fileKey(name, at, static_cast<std::uint32_t>(content.size()), s.flags));
    }
    folder f;
    f.add("art.MPQ", a);
    chainOpener o;
    openFolder(f, o);
    ASSERT_EQ(o.reason, "");
    fileRecipe r = recipeFor(o.chain, "world\\models\\THING.m2");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.base.stored, "world\\models\\THING.m2");
    bytes got;
    EXPECT_EQ(contentOf(f, o.chain, "world\\models\\THING.m2", got), "");
    EXPECT_EQ(got, content);
  }
}

TEST(ChainRead, ALargeFileIsReadInBatches) {
  // Sectors of 4 KiB, over 2.5 batches of stored bytes.
  const bytes content = patternBytes(static_cast<std::size_t>(kChainReadBatch * 5 / 2), 3);
  handArchive a =
      archiveOf({handFile{"big.m2", sectored(content, 4096), kFileExists | kFileCompressed,
                          static_cast<std::int64_t>(content.size()), 0, true}});
  folder f;
  f.add("art.MPQ", a);
  chainOpener o;
  openFolder(f, o);
  ASSERT_EQ(o.reason, "");
  fileReader r;
  startFile(r, o.chain, recipeFor(o.chain, "big.m2"), kCallReads);
  reader rd{f};
  chainRead read = rd.read();
  std::size_t rounds = 0;
  while (!r.done) {
    ++rounds;
    for (std::size_t k = 0; k < r.wants.size(); ++k) {
      EXPECT_LE(r.wants[k].range.size, kChainReadBatch + 16); // the table, or a batch
      EXPECT_EQ(read(r.wants[k].file, r.wants[k].range.at, r.got[k]), "");
    }
    stepFile(r);
  }
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(r.content, content);
  EXPECT_GE(rounds, 4u); // the table, then three batches at least
}

TEST(ChainRead, ALaterFullCopyWinsAndADeletionMarkerHides) {
  folder f;
  f.add("world.MPQ",
        archiveOf({plainFile("a.m2", {1}), plainFile("b.m2", {2}), plainFile("c.m2", {3})}));
  f.add("art.MPQ", archiveOf({plainFile("A.M2", {4}),
                              handFile{"b.m2", {}, kFileExists | kFileDeletion, 0, 0, true}}));
  f.add("expansion1.MPQ", archiveOf({handFile{"a.m2", {}, kFileExists | kFileDeletion, 0, 0, true},
                                     plainFile("b.m2", {5}), plainFile("d.m2", {6})}));
  // An update that gives a.m2 back after a marker hid it.
  f.add("expansion2.MPQ", archiveOf({plainFile("a.m2", {7})}));
  chainOpener o;
  openFolder(f, o);
  ASSERT_EQ(o.reason, "");
  const struct {
    const char* name;
    bool found, deleted;
    std::size_t archive;
    bytes content;
  } cases[] = {
      {"a.m2", true, false, 3, {7}},                                // the newest copy
      {"b.m2", true, false, 2, {5}},                                // a copy after the marker
      {"c.m2", true, false, 0, {3}},                                // in the oldest alone
      {"d.m2", true, false, 2, {6}}, {"e.m2", false, false, 0, {}}, // in none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fileRecipe r = recipeFor(o.chain, c.name);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.deleted, c.deleted);
    if (!c.found) continue;
    EXPECT_EQ(r.base.archive, c.archive);
    EXPECT_EQ(r.newestFile, c.archive);
    EXPECT_TRUE(r.patches.empty());
    bytes got;
    EXPECT_EQ(contentOf(f, o.chain, c.name, got), "");
    EXPECT_EQ(got, c.content);
  }
  // The newest archive holding it has a deletion marker: gone.
  f.add("expansion3.MPQ",
        archiveOf({handFile{"c.m2", {}, kFileExists | kFileDeletion, 0, 0, true}}));
  chainOpener later;
  openFolder(f, later);
  ASSERT_EQ(later.reason, "");
  fileRecipe r = recipeFor(later.chain, "C.m2");
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.deleted);
  bytes got;
  EXPECT_NE(contentOf(f, later.chain, "c.m2", got).find("deletion marker"), std::string::npos);
  EXPECT_TRUE(got.empty());
  // Still listed: the names are what the (listfile)s give.
  EXPECT_TRUE(
      std::binary_search(later.chain.names.begin(), later.chain.names.end(), std::string("c.m2")));
}

TEST(ChainRead, ArchivesOfEveryKindOfTablesTakeTheirPlaces) {
  struct kind {
    const char* what;
    std::uint16_t version;
    bool hetBet, classic, compressClassic, compressHetBet;
  };
  const kind kinds[] = {
      {"format 1", 0, false, true, false, false},
      {"format 4, HET and BET alone", 3, true, false, false, false},
      {"format 4, HET and BET compressed, alone", 3, true, false, false, true},
      {"format 4, compressed classic tables", 3, false, true, true, false},
      {"format 3, HET and BET beside classic tables", 2, true, true, false, false},
  };
  for (const kind& k : kinds) {
    SCOPED_TRACE(k.what);
    auto shaped = [&k](handArchive a) {
      a.version = k.version;
      a.hetBet = k.hetBet;
      a.classic = k.classic;
      a.compressClassic = k.compressClassic;
      a.compressHetBet = k.compressHetBet;
      return a;
    };
    folder f;
    f.add("world.MPQ", archiveOf({plainFile("a.m2", {1}), plainFile("b.m2", {1})}));
    f.add("art.MPQ",
          shaped(archiveOf({plainFile("a.m2", {2}),
                            handFile{"b.m2", {}, kFileExists | kFileDeletion, 0, 0, true},
                            plainFile("c.m2", patternBytes(5000, 9))})));
    chainOpener o;
    EXPECT_LE(openFolder(f, o), 4);
    ASSERT_EQ(o.reason, "");
    EXPECT_EQ(o.chain.names, (std::vector<std::string>{"a.m2", "b.m2", "c.m2"}));
    bytes got;
    EXPECT_EQ(contentOf(f, o.chain, "a.m2", got), "");
    EXPECT_EQ(got, bytes{2});
    EXPECT_TRUE(recipeFor(o.chain, "b.m2").deleted);
    EXPECT_EQ(contentOf(f, o.chain, "C.M2", got), "");
    EXPECT_EQ(got, patternBytes(5000, 9));
  }
}

TEST(ChainRead, AnEarlyUpdateHoldsEachGroupsFilesUnderItsPrefix) {
  folder f;
  f.add("world.MPQ", archiveOf({plainFile("a.m2", {1}), plainFile("b.m2", {2})}));
  std::size_t locale = f.add("enUS/locale-enUS.MPQ", archiveOf({plainFile("b.m2", {3})}));
  f.archives.back().group = chainGroup::locale;
  // One file, in the chain twice: its base\ files after the base group,
  // its enUS\ ones after the locale.
  handArchive update = archiveOf({plainFile("base\\a.m2", {4}), plainFile("enUS\\b.m2", {5}),
                                  plainFile("base\\only.m2", {6}), plainFile("unprefixed.m2", {7}),
                                  plainFile("baseless.m2", {8}), plainFile("BASE\\Upper.m2", {9})});
  f.paths.push_back("wow-update-13164.MPQ");
  f.files.push_back(build(update).file);
  std::size_t u = f.files.size() - 1;
  // And one whose locale files this chain does not take: in it once.
  f.paths.push_back("wow-update-13205.MPQ");
  f.files.push_back(
      build(archiveOf({plainFile("Base\\Late.m2", {10}), plainFile("deDE\\late.m2", {11})})).file);
  std::size_t once = f.files.size() - 1;
  f.archives = {{0, chainGroup::base, 0, ""},
                {u, chainGroup::base, 13164, "base\\"},
                {once, chainGroup::base, 13205, "base\\"},
                {locale, chainGroup::locale, 0, ""},
                {u, chainGroup::locale, 13164, "enUS\\"}};
  chainOpener o;
  openFolder(f, o);
  ASSERT_EQ(o.reason, "");
  // The prefix told apart without regard to case, as every name is.
  EXPECT_EQ(o.chain.names,
            (std::vector<std::string>{"a.m2", "b.m2", "Late.m2", "only.m2", "Upper.m2"}));
  const struct {
    const char* name;
    std::size_t archive;
    const char* stored;
    bytes content;
  } cases[] = {
      {"a.m2", 1, "base\\a.m2", {4}},         {"b.m2", 4, "enUS\\b.m2", {5}},
      {"late.m2", 2, "base\\late.m2", {10}},  {"only.m2", 1, "base\\only.m2", {6}},
      {"upper.M2", 1, "base\\upper.M2", {9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fileRecipe r = recipeFor(o.chain, c.name);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.base.archive, c.archive);
    EXPECT_EQ(r.base.stored, c.stored);
    EXPECT_EQ(r.newestFile, f.archives[c.archive].file);
    bytes got;
    EXPECT_EQ(contentOf(f, o.chain, c.name, got), "");
    EXPECT_EQ(got, c.content);
  }
  // A name outside the prefixes is no game name of the chain.
  EXPECT_FALSE(recipeFor(o.chain, "unprefixed.m2").found);
}

TEST(ChainRead, ADamagedEntryIsRefusedNamingItsArchive) {
  const bytes content = patternBytes(3000, 5);
  const bytes good = sectored(content, 512);
  struct damage {
    const char* what;
    std::function<bytes()> stored;
    std::uint32_t flags;
    const char* words;
  };
  const damage cases[] = {
      {"a sector past its stored bytes",
       [&] {
         bytes b = good;
         storeLe(b.data() + 4, static_cast<std::uint32_t>(b.size() + 1));
         return b;
       },
       kFileCompressed, "sector offset table"},
      {"a sector inside its offset table",
       [&] {
         bytes b = good;
         storeLe(b.data(), std::uint32_t{4});
         return b;
       },
       kFileCompressed, "sector offset table"},
      {"a sector stored larger than its content",
       [&] {
         // Sector 0 takes 513 bytes, more than its content's 512.
         bytes b = good;
         storeLe(b.data() + 4, loadLe<std::uint32_t>(b.data()) + 513);
         return b;
       },
       kFileCompressed, "sector offset table"},
      {"a sector that does not inflate",
       [&] {
         // Content that shrinks, of the same size.
         bytes b = sectored(bytes(content.size(), 'x'), 512);
         std::uint32_t at = loadLe<std::uint32_t>(b.data());
         EXPECT_EQ(b[at], 0x02);
         b[at + 1] ^= 0xFF; // its zlib header
         return b;
       },
       kFileCompressed, "cannot be read (sector 0)"},
      {"stored bytes fewer than its size",
       [&] { return bytes(content.begin(), content.end() - 1); }, 0, "fewer than"},
  };
  for (const damage& d : cases) {
    SCOPED_TRACE(d.what);
    handArchive a = archiveOf({handFile{"a.m2", d.stored(), kFileExists | d.flags,
                                        static_cast<std::int64_t>(content.size()), 0, true}});
    a.shift = 0;
    folder f;
    f.add("world.MPQ", archiveOf({plainFile("a.m2", {1})}));
    f.add("art.MPQ", a);
    std::string why = whyUnread(f, "a.m2");
    EXPECT_NE(why.find("its copy in art.MPQ"), std::string::npos) << why;
    EXPECT_NE(why.find(d.words), std::string::npos) << why;
  }
}

#ifdef M2LK_HAVE_NETTLE
// A patch entry's stored bytes: its own header, then the patch stored as
// it is or compressed in sectors.
bytes patchEntry(const bytes& patch, bool compressed, std::uint32_t sectorSize) {
  bytes out = fixture::patchEntryHeader(patch);
  bytes data = compressed ? sectored(patch, sectorSize) : patch;
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

handFile patchFile(std::string name, const bytes& patch, bool compressed) {
  return {std::move(name),
          patchEntry(patch, compressed, 512),
          kFileExists | kFilePatch | (compressed ? kFileCompressed : 0u),
          static_cast<std::int64_t>(patch.size()),
          0,
          true};
}

handArchive smallSectors(handArchive a) {
  a.shift = 0;
  return a;
}

TEST(ChainRead, IncrementalPatchesApplyInChainOrder) {
  const bytes v1 = patternBytes(2000, 1);
  bytes v2 = v1;
  for (std::size_t i = 100; i < 140; ++i) v2[i] ^= 0x5A;
  v2.insert(v2.end(), {9, 8, 7});
  const bytes v3 = patternBytes(1500, 3);
  // v1 to v2: add the first 2000 bytes (changed at 100 to 140), then 3 new.
  const bytes bsd0 = fixture::bsd0Patch(v1, v2, {{2000, 3, 0}}, true);
  const bytes copy = fixture::copyPatch(v2, v3);

  struct setup {
    const char* what;
    std::vector<handArchive> updates;
    std::size_t patches;
    bytes result;
  };
  const setup setups[] = {
      {"a COPY patch",
       {smallSectors(archiveOf({patchFile("a.m2", fixture::copyPatch(v1, v3), false)}))},
       1,
       v3},
      {"a BSD0 patch, compressed",
       {smallSectors(archiveOf({patchFile("a.m2", bsd0, true)}))},
       1,
       v2},
      {"two chained patches",
       {smallSectors(archiveOf({patchFile("a.m2", bsd0, true)})),
        smallSectors(archiveOf({patchFile("A.m2", copy, false)}))},
       2,
       v3},
      {"a later full copy, then a patch of it",
       {archiveOf({plainFile("a.m2", v2)}),
        smallSectors(archiveOf({patchFile("a.m2", copy, true)}))},
       1,
       v3},
  };
  for (const setup& s : setups) {
    SCOPED_TRACE(s.what);
    folder f;
    f.add("art.MPQ",
          smallSectors(archiveOf({handFile{"a.m2", sectored(v1, 512), kFileExists | kFileCompressed,
                                           static_cast<std::int64_t>(v1.size()), 0, true}})));
    for (std::size_t i = 0; i < s.updates.size(); ++i)
      f.add("wow-update-base-" + std::to_string(15211 + i) + ".MPQ", s.updates[i]);
    chainOpener o;
    openFolder(f, o);
    ASSERT_EQ(o.reason, "");
    fileRecipe r = recipeFor(o.chain, "a.m2");
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.patches.size(), s.patches);
    EXPECT_EQ(r.newestFile, f.files.size() - 1);
    for (std::size_t i = 1; i < r.patches.size(); ++i)
      EXPECT_LT(r.patches[i - 1].archive, r.patches[i].archive);
    bytes got;
    EXPECT_EQ(contentOf(f, o.chain, "a.m2", got), "");
    EXPECT_EQ(got, s.result);
  }
}

TEST(ChainRead, APatchOfAnotherFileIsRefusedNamingItsArchive) {
  const bytes v1 = patternBytes(2000, 1), other = patternBytes(2000, 2), v3 = patternBytes(10, 3);
  folder f;
  f.add("art.MPQ", archiveOf({plainFile("a.m2", v1)}));
  f.add("wow-update-base-15211.MPQ",
        smallSectors(archiveOf({patchFile("a.m2", fixture::copyPatch(other, v3), true)})));
  std::string why = whyUnread(f, "a.m2");
  EXPECT_NE(why.find("wow-update-base-15211.MPQ"), std::string::npos) << why;
  EXPECT_NE(why.find("before-MD5"), std::string::npos) << why;
}

TEST(ChainRead, PatchesWithNoFullCopyBeneathPatchNothing) {
  folder f;
  f.add("art.MPQ", archiveOf({plainFile("b.m2", {1})}));
  f.add("wow-update-base-15211.MPQ",
        archiveOf({patchFile("a.m2", fixture::copyPatch({}, {1, 2}), false)}));
  chainOpener o;
  openFolder(f, o);
  ASSERT_EQ(o.reason, "");
  fileRecipe r = recipeFor(o.chain, "a.m2");
  EXPECT_FALSE(r.found);
  EXPECT_TRUE(r.patches.empty());
}
#endif

} // namespace
} // namespace m2lk::mpq
