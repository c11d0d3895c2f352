// The reader of existing archives on bytes: archives of every format
// version built here field by field (as other writers lay them out), read
// through the same steps readArchive takes, with each read checked to lie
// within the file; a damaged or hostile archive refused with its reason.
#include "mpq/read.h"

#include "common/le.h"
#include "fixture.h"
#include "hand_archive.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace m2lk::mpq {
namespace {

using fixture::bytes;

using fixture::build;
using fixture::handArchive;
using fixture::handBuilt;
using fixture::handFile;
constexpr const std::size_t* kSizes = fixture::kHandHeaderSizes;

// The built archive with a field of its header, a slot or a block changed.
bytes withHeader32(const handBuilt& b, std::size_t field, std::uint32_t v) {
  bytes f = b.file;
  storeLe(f.data() + field, v); // of an archive whose header is at 0
  return f;
}
bytes withHeaderAt(const handBuilt& b, std::uint64_t headerAt, std::size_t field, std::uint64_t v,
                   std::size_t width) {
  bytes f = b.file;
  std::uint8_t* p = f.data() + headerAt + field;
  if (width == 2) storeLe(p, static_cast<std::uint16_t>(v));
  if (width == 4) storeLe(p, static_cast<std::uint32_t>(v));
  if (width == 8) storeLe(p, v);
  return f;
}
bytes withSlot(const handBuilt& b, std::uint32_t entries, std::uint32_t slot, std::size_t field,
               std::uint32_t v) {
  bytes f = b.file;
  std::span<std::uint8_t> hashes(f.data() + b.hashAt, 16ull * entries);
  decryptBlock(hashes, hashTableKey());
  storeLe(hashes.data() + 16 * slot + field, v);
  encryptBlock(hashes, hashTableKey());
  return f;
}
bytes withBlock(const handBuilt& b, std::uint32_t block, std::size_t field, std::uint32_t v) {
  bytes f = b.file;
  std::span<std::uint8_t> blocks(f.data() + b.blockAt, 16ull * b.blocks);
  decryptBlock(blocks, blockTableKey());
  storeLe(blocks.data() + 16 * block + field, v);
  encryptBlock(blocks, blockTableKey());
  return f;
}

// The file read as readArchive reads one: a read past its end fails the test.
std::string readBack(const bytes& file, archiveRead& out) {
  return readArchiveEntries(
      file.size(),
      [&](std::uint64_t at, std::span<std::uint8_t> into) -> std::string {
        if (at > file.size() || into.size() > file.size() - at) {
          ADD_FAILURE() << "a read of " << into.size() << " bytes at " << at << " in a file of "
                        << file.size();
          return "past the end";
        }
        std::copy(file.begin() + static_cast<std::ptrdiff_t>(at),
                  file.begin() + static_cast<std::ptrdiff_t>(at + into.size()), into.begin());
        return {};
      },
      out);
}

handArchive threeFiles() {
  handArchive a;
  a.files = {{"Creature\\Bear\\bear.m2", fixture::patternBytes(300, 1)},
             {"World\\a.blp", fixture::patternBytes(77, 2)},
             {"empty", {}}};
  return a;
}

TEST(MpqRead, EveryFormatVersionIsReadWithItsEntriesPlaces) {
  for (std::uint16_t version : {0, 1, 2, 3}) {
    for (std::uint64_t headerAt : {0ull, 512ull}) {
      for (bool hi : {false, true}) {
        if (hi && version == 0) continue;
        SCOPED_TRACE(std::to_string(version) + " " + std::to_string(headerAt) + " " +
                     std::to_string(hi));
        handArchive a = threeFiles();
        a.version = version;
        a.headerAt = headerAt;
        a.hiBlockTable = hi;
        a.shift = static_cast<std::uint16_t>(version + 2);
        handBuilt b = build(a);
        archiveRead r;
        ASSERT_EQ(readBack(b.file, r), "");
        EXPECT_EQ(r.header.start, headerAt);
        EXPECT_EQ(r.header.formatVersion, version);
        EXPECT_EQ(r.header.sectorShift, version + 2);
        ASSERT_EQ(r.names.entries.size(), 3u);
        EXPECT_TRUE(r.names.dropped.empty());
        // In the byte order of their names, each where it was put.
        std::uint64_t at = kSizes[version];
        std::map<std::string, std::uint64_t> positions;
        for (const handFile& f : a.files) {
          positions[f.name] = at;
          at += f.stored.size();
        }
        for (std::size_t i = 0; i < 3; ++i) {
          const namedEntry& e = r.names.entries[i];
          auto given = std::find_if(a.files.begin(), a.files.end(),
                                    [&](const handFile& f) { return f.name == e.name; });
          ASSERT_NE(given, a.files.end()) << e.name;
          EXPECT_EQ(e.block.position, positions[e.name]);
          EXPECT_EQ(e.block.storedSize, given->stored.size());
          EXPECT_EQ(e.block.fileSize, given->stored.size());
          EXPECT_EQ(e.block.flags, kFileExists);
          EXPECT_EQ(bytes(b.file.begin() + static_cast<std::ptrdiff_t>(headerAt + e.block.position),
                          b.file.begin() + static_cast<std::ptrdiff_t>(headerAt + e.block.position +
                                                                       e.block.storedSize)),
                    given->stored);
        }
        EXPECT_EQ(r.names.entries[0].name, "Creature\\Bear\\bear.m2");
        EXPECT_EQ(r.names.entries[2].name, "empty");
      }
    }
  }
}

TEST(MpqRead, RangesAreReadAsFewReadsAsThePolicySays) {
  struct readCase {
    const char* what;
    std::vector<byteRange> ranges;
    readPolicy policy;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  };
  const readPolicy twoOfTen{0, 2, 10};
  const std::vector<readCase> cases = {
      {"none", {}, kCallReads, {}},
      {"empty ranges are no reads", {{5, 0}, {9, 0}}, kCallReads, {}},
      {"apart, in order of offsets", {{100, 4}, {0, 8}}, kCallReads, {{0, 8}, {100, 4}}},
      {"touching and overlapping ones as one",
       {{0, 8}, {8, 4}, {10, 6}, {3, 2}},
       kCallReads,
       {{0, 16}}},
      {"near ones as one", {{0, 8}, {20, 4}, {40, 4}}, {12, SIZE_MAX, 0}, {{0, 24}, {40, 4}}},
      {"the nearest joined first, to the most reads",
       {{0, 1}, {4, 1}, {20, 1}, {22, 1}},
       twoOfTen,
       {{0, 5}, {20, 3}}},
      {"no more joined than the bytes spared",
       {{0, 1}, {4, 1}, {20, 1}, {40, 1}},
       twoOfTen,
       {{0, 5}, {20, 1}, {40, 1}}},
      {"the same range twice is one read", {{7, 3}, {7, 3}}, kSliceReads, {{7, 3}}},
  };
  for (const readCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const byteRange& r : readsFor(c.ranges, c.policy)) got.emplace_back(r.at, r.size);
    EXPECT_EQ(got, c.reads);
    // Every range lies within one read.
    for (const byteRange& r : c.ranges) {
      if (r.size == 0) continue;
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [&](const auto& g) {
        return r.at >= g.first && r.at + r.size <= g.first + g.second;
      })) << r.at;
    }
  }
}

TEST(MpqRead, TheReaderAsksOncePerPhaseAndHoldsNothingOfAnotherReader) {
  // Every format, its header at the start, after a user-data header within
  // the first read, and beyond it (a round more); read as they are and for
  // carrying. Two readers are stepped in turns. (An archive of a few
  // kilobytes takes one round: the first read holds it.)
  for (std::uint16_t version : {0, 1, 3}) {
    for (std::uint64_t headerAt : {0ull, 512ull, 8192ull}) {
      SCOPED_TRACE(std::to_string(version) + " " + std::to_string(headerAt));
      handArchive a = threeFiles();
      a.version = version;
      a.headerAt = headerAt;
      a.hiBlockTable = version > 0;
      // Its tables and (listfile) beyond the first read, apart.
      a.files.push_back({"Sound\\big.wav", fixture::patternBytes(20000, 3)});
      bytes file = build(a).file;
      archiveRead whole;
      ASSERT_EQ(readBack(file, whole), "");
      std::string_view given[] = {"World/a.blp"};
      olderReader readers[2];
      int rounds[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        readers[k].carry = k == 1;
        readers[k].given = {given[0]};
        startReading(readers[k], file.size(), kSliceReads);
        stepReading(readers[k]);
      }
      while (!readers[0].done || !readers[1].done)
        for (olderReader& r : readers) {
          if (r.done) continue;
          ++rounds[&r - readers];
          ASSERT_LE(r.wants.size(), std::size_t{3});
          for (std::size_t i = 0; i < r.wants.size(); ++i) {
            ASSERT_LE(r.wants[i].at + r.wants[i].size, file.size());
            std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(r.wants[i].at), r.got[i].size(),
                        r.got[i].begin());
          }
          stepReading(r);
        }
      for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(readers[k].reason, "");
        // The header, the tables, the (listfile); one more for a header
        // beyond the first read.
        EXPECT_EQ(rounds[k], headerAt >= 4096 ? 4 : 3) << k;
        std::vector<std::string> names;
        for (const namedEntry& e : whole.names.entries) names.push_back(e.name);
        if (k == 0) {
          std::vector<std::string> read;
          for (const namedEntry& e : readers[k].found.names.entries) read.push_back(e.name);
          EXPECT_EQ(read, names);
        } else {
          // Carried: all but the one a file given replaces, in any case.
          std::vector<std::string> carried;
          for (const carriedEntry& c : readers[k].older.carried) carried.push_back(c.name);
          std::erase(names, "World\\a.blp");
          EXPECT_EQ(carried, names);
        }
      }
    }
  }
}

TEST(MpqRead, AnArchiveMadeHereIsReadBackWhole) {
  bytes content = fixture::patternBytes(500, 3);
  archiveFile files[] = {{"b\\two", content}, {"a/one", content}, {"c", {}}};
  archiveBytes made = makeArchive(files);
  ASSERT_EQ(made.reason, "");
  archiveRead r;
  ASSERT_EQ(readBack(made.bytes, r), "");
  ASSERT_EQ(r.names.entries.size(), 3u);
  EXPECT_EQ(r.names.entries[0].name, "a\\one");
  EXPECT_EQ(r.names.entries[1].name, "b\\two");
  EXPECT_EQ(r.names.entries[2].name, "c");
  EXPECT_EQ(r.names.entries[0].block.position, 32u);
  EXPECT_EQ(r.names.entries[1].block.position, 532u);
}

TEST(MpqRead, NamesComeFromTheListfileLinesTheirPartsAndEitherSeparator) {
  handArchive a;
  a.files = {{"semi;colon", {1}, kFileExists, -1, 0, false},
             {"x\\one", {2}, kFileExists, -1, 0, false},
             {"x\\two", {3}, kFileExists, -1, 0, false},
             {"x/slash", {4}, kFileExists, -1, 0, false},
             {"y\\back", {5}, kFileExists, -1, 0, false}};
  // A (listfile) of names separated in every way readers take, one of them
  // ';' inside a name, and '/' for a name the archive holds with '\'.
  a.files.push_back({"(listfile)", {}, kFileExists, -1, 0, false});
  std::string list = "semi;colon\nx\\one;x\\two\r\nx/slash\r\ny/back;not\\there\n\n";
  a.files.back().stored.assign(list.begin(), list.end());
  a.listfile = false;
  handBuilt b = build(a);
  archiveRead r;
  ASSERT_EQ(readBack(b.file, r), "");
  std::vector<std::string> names;
  for (const namedEntry& e : r.names.entries) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"semi;colon", "x/slash", "x\\one", "x\\two", "y\\back"}));
}

TEST(MpqRead, LocalesAreEntriesOfTheirOwnAndAShadowedOneIsDropped) {
  handArchive a;
  a.files = {{"t.txt", {1, 1}, kFileExists, -1, 0},
             {"t.txt", {2, 2, 2}, kFileExists, -1, 0x407},
             {"T.TXT", {3}, kFileExists, -1, 0x409, false},
             // The same name and locale again: a reader's lookup meets the
             // first, and never this one.
             {"t.txt", {4}, kFileExists, -1, 0x407, false},
             {"(attributes)", {0, 0, 0, 0}, kFileExists, -1, 0, false},
             {"(signature)", {0}, kFileExists, -1, 0, false}};
  handBuilt b = build(a);
  archiveRead r;
  ASSERT_EQ(readBack(b.file, r), "");
  ASSERT_EQ(r.names.entries.size(), 3u);
  EXPECT_EQ(r.names.entries[0].hash.locale, 0);
  EXPECT_EQ(r.names.entries[0].block.storedSize, 2u);
  EXPECT_EQ(r.names.entries[1].hash.locale, 0x407);
  EXPECT_EQ(r.names.entries[1].block.storedSize, 3u);
  EXPECT_EQ(r.names.entries[2].hash.locale, 0x409);
  for (const namedEntry& e : r.names.entries) EXPECT_EQ(e.name, "t.txt");
  std::vector<std::string> dropped = r.names.dropped;
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"(attributes)", "(signature)", "t.txt"}));
}

TEST(MpqRead, ADamagedOrHostileArchiveIsRefusedWithItsReason) {
  handArchive three = threeFiles();
  handBuilt b = build(three);
  const std::uint64_t size = b.file.size();
  const std::string n = std::to_string(size);
  handArchive v4 = threeFiles();
  v4.version = 3;
  handBuilt b4 = build(v4);
  handArchive userData = threeFiles();
  userData.headerAt = 1024;
  handBuilt bu = build(userData);

  auto cut = [&](std::size_t keep) { return bytes(b.file.begin(), b.file.begin() + keep); };
  auto flagsOf = [&](std::size_t file, std::uint32_t flags) {
    return withBlock(b, static_cast<std::uint32_t>(file), blockEntry::flags, flags);
  };
  // A (listfile) of another compression than zlib: its first sector's
  // method byte is PKWARE's.
  handArchive pkware = threeFiles();
  pkware.listfile = false;
  pkware.files.push_back({"(listfile)", {}, kFileExists | kFileCompressed | kFileSingleUnit, 999});
  pkware.files.back().stored = {0x08, 1, 2, 3};
  // A (listfile) stored and one compressed whose size once read is more
  // than their stored bytes can give: refused before their content is
  // allocated.
  handArchive inflated = threeFiles();
  inflated.listfile = false;
  inflated.files.push_back(
      {"(listfile)", {0x02, 1, 2, 3}, kFileExists | kFileCompressed | kFileSingleUnit, 0x0FFFFFFF});
  // Five entries of one block's stored bytes: carried, each would take
  // them whole.
  handArchive shared;
  shared.files = {{"big", fixture::patternBytes(600, 4)}};
  for (const char* name : {"s1", "s2", "s3", "s4"}) shared.files.push_back({name, {1}});
  handBuilt sharedBuilt = build(shared);
  bytes sharedFile = sharedBuilt.file;
  for (std::uint32_t i = 1; i <= 4; ++i) {
    handBuilt now = sharedBuilt;
    now.file = sharedFile;
    sharedFile = withSlot(now, 16, sharedBuilt.slotOf[i], hashEntry::blockIndex, 0);
  }
  // Entries that no (listfile) names, which cannot be carried by their
  // slots: keys bound to their places, a patch entry, a full hash table.
  handArchive oneBound = threeFiles();
  oneBound.files[1].listed = false;
  oneBound.files[1].flags = kFileExists | kFileEncrypted | kFileFixKey;
  handArchive twoBound = oneBound;
  twoBound.files[2].listed = false;
  twoBound.files[2].flags = kFileExists | kFileEncrypted | kFileFixKey | kFileCompressed;
  handArchive unlistedPatch = threeFiles();
  unlistedPatch.files[1].listed = false;
  unlistedPatch.files[1].flags = kFileExists | kFilePatch;
  handArchive full = threeFiles();
  full.files[1].listed = false;
  full.hashEntries = 4; // the three files and the (listfile)

  const struct {
    std::string label;
    bytes file;
    std::string reason;
  } cases[] = {
      {"empty", {}, "not an MPQ archive (no MPQ signature at its start)"},
      {"three bytes", cut(3), "not an MPQ archive (no MPQ signature at its start)"},
      {"another signature", withHeader32(b, header::signature, 0x1C51504D),
       "not an MPQ archive (no MPQ signature at its start)"},
      {"a header cut short", cut(24),
       "a damaged MPQ archive (its header is cut short by the file's end, at 24 bytes)"},
      {"format 4's header cut short", bytes(b4.file.begin(), b4.file.begin() + 100),
       "a damaged MPQ archive (its header is cut short by the file's end, at 100 bytes)"},
      {"format version 5", withHeader32(b, header::formatVersion, 4),
       "an MPQ archive of format version 5, which m2lk does not read (it reads versions 1 to 4)"},
      {"a format 2 header of 32 bytes", withHeaderAt(b, 0, header::formatVersion, 1, 2),
       "a damaged MPQ archive (a header of 32 bytes, where format version 2 has 44)"},
      {"huge sectors", withHeaderAt(b, 0, header::sectorShift, 16, 2),
       "a damaged MPQ archive (sectors of 512 << 16 bytes)"},
      {"no hash table", withHeader32(b, header::hashTableEntries, 0),
       "a damaged MPQ archive (a hash table of 0 entries)"},
      {"hash entries not a power of two", withHeader32(b, header::hashTableEntries, 24),
       "a damaged MPQ archive (a hash table of 24 entries, not a power of two)"},
      {"a huge hash table", withHeader32(b, header::hashTableEntries, 1u << 28),
       "a damaged MPQ archive (its hash table of 268435456 entries at offset " +
           std::to_string(b.hashAt) + " runs past the file's " + n + " bytes)"},
      {"a hash table past the end", withHeader32(b, header::hashTableOffset, 0xFFFFFFF0),
       "a damaged MPQ archive (its hash table of 16 entries at offset 4294967280 runs past the "
       "file's " +
           n + " bytes)"},
      {"a block table past the end", withHeader32(b, header::blockTableEntries, 0xFFFFFFFF),
       "a damaged MPQ archive (its block table of 4294967295 entries at offset " +
           std::to_string(b.blockAt) + " runs past the file's " + n + " bytes)"},
      {"tables that overlap",
       withHeader32(b, header::blockTableOffset, static_cast<std::uint32_t>(b.hashAt + 32)),
       "a damaged MPQ archive (its hash and block tables overlap)"},
      {"a block index out of range", withSlot(b, 16, b.slotOf[1], hashEntry::blockIndex, 99),
       "a damaged MPQ archive (hash table entry " + std::to_string(b.slotOf[1]) +
           " names block 99, and its block table has 4 entries)"},
      {"a block past the end",
       withBlock(b, 0, blockEntry::offset, static_cast<std::uint32_t>(size - 100)),
       "a damaged MPQ archive (block 0, of 300 stored bytes at offset " +
           std::to_string(size - 100) + ", runs past the file's " + n + " bytes)"},
      {"a block of a huge stored size", withBlock(b, 1, blockEntry::storedSize, 0xFFFFFFFF),
       "a damaged MPQ archive (block 1, of 4294967295 stored bytes at offset 332, runs past the "
       "file's " +
           n + " bytes)"},
      {"a user-data header pointing past the end",
       withHeaderAt(bu, 0, kUserDataHeaderOffset, bu.file.size(), 4),
       "a damaged MPQ archive (its user-data header points at offset " +
           std::to_string(bu.file.size()) + ", outside the file's " +
           std::to_string(bu.file.size()) + " bytes)"},
      {"a user-data header pointing at no archive",
       withHeaderAt(bu, 0, kUserDataHeaderOffset, 512, 4),
       "a damaged MPQ archive (no archive header at offset 512, where its user-data header "
       "points)"},
      {"HET and BET alone",
       [&] {
         bytes f = withHeaderAt(b4, 0, header::hashTableEntries, 0, 4);
         storeLe(f.data() + 0x3C, std::uint64_t{5000});
         return f;
       }(),
       "an MPQ archive of format version 4 with only HET and BET tables (no hash and block "
       "tables), which m2lk does not read"},
      {"a compressed hash table", withHeaderAt(b4, 0, 0x44, 100, 8),
       "an MPQ archive whose hash table is compressed (100 bytes for 256), which m2lk does not "
       "read"},
      {"a patch entry", flagsOf(1, kFileExists | kFilePatch),
       "its entry World\\a.blp cannot be carried over: it is an incremental patch entry, whose "
       "bytes patch a file of another archive"},
      {"a deletion marker", flagsOf(2, kFileExists | kFileDeletion),
       "its entry empty cannot be carried over: it is a deletion marker, which removes a file of "
       "another archive"},
      {"a (listfile) compressed with PKWARE", build(pkware).file,
       "its (listfile) cannot be read: it is compressed with PKWARE (0x08), which m2lk does not "
       "read (it reads zlib, 0x02, and bzip2, 0x10)"},
      {"a huge (listfile)", withBlock(b, 3, blockEntry::fileSize, 0x20000000),
       "its (listfile) cannot be read: it takes 536870912 bytes, more than the 256 MiB m2lk reads "
       "of one"},
      {"a (listfile) larger than its stored bytes", withBlock(b, 3, blockEntry::fileSize, 1u << 24),
       "its (listfile) cannot be read: its 43 stored bytes are fewer than its 16777216"},
      {"a compressed (listfile) larger than zlib inflates its stored bytes to",
       build(inflated).file,
       "its (listfile) cannot be read: its 4 stored bytes cannot be inflated to its 268435455 "
       "(zlib "
       "gives at most 1032 bytes for each)"},
      {"entries that share their stored bytes", sharedFile,
       "a damaged MPQ archive (its entries' stored bytes add up to more than the file's " +
           std::to_string(sharedFile.size()) + " bytes: some of them share their bytes)"},
      {"an entry without a name, its key bound to its place", build(oneBound).file,
       "1 of its entries (block 1) is encrypted with a key made from its name and its place, "
       "and no (listfile) gives its name: it cannot be carried over"},
      {"two such entries", build(twoBound).file,
       "2 of its entries (block 1 among them) are encrypted with keys made from their names and "
       "their places, and no (listfile) gives their names: they cannot be carried over"},
      {"a patch entry without a name", build(unlistedPatch).file,
       "its entry of block 1, which no (listfile) names, cannot be carried over: it is an "
       "incremental patch entry, whose bytes patch a file of another archive"},
      {"an entry without a name in a full hash table", build(full).file,
       "its hash table has no free slot, so the lookup of its 1 entry that no (listfile) names "
       "may begin at any slot: it cannot be carried over"},
  };
  for (const auto& c : cases) {
    archiveRead r;
    EXPECT_EQ(readBack(c.file, r), c.reason) << c.label;
  }
  // The good ones they were made from.
  for (const bytes* good : {&b.file, &b4.file, &bu.file}) {
    archiveRead r;
    EXPECT_EQ(readBack(*good, r), "");
    EXPECT_EQ(r.names.entries.size(), 3u);
  }
}

TEST(MpqRead, RandomDamageIsRefusedOrReadWithinTheFile) {
  // Archives of formats 1, 2 and 4 with a compressed (single unit) and an
  // encrypted entry, bytes of which are changed at random: every read stays
  // within the file (readBack fails the test otherwise), and what is read
  // lies within it.
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  std::size_t refused = 0, read = 0;
  for (std::uint16_t version : {0, 1, 3}) {
    handArchive a = threeFiles();
    a.version = version;
    a.hiBlockTable = version > 0;
    a.files.push_back(
        {"packed", {0x02, 9, 9, 9}, kFileExists | kFileCompressed | kFileSingleUnit, 4000});
    a.files.push_back({"secret", fixture::patternBytes(64, 7), kFileExists | kFileEncrypted});
    handBuilt b = build(a);
    for (int round = 0; round < 3000; ++round) {
      bytes f = b.file;
      for (int k = 1 + static_cast<int>(next() % 4); k > 0; --k) {
        // Most changes where the header and tables are, some anywhere.
        std::size_t at = next() % 4 == 0 ? next() % f.size()
                         : next() % 2 == 0
                             ? next() % kSizes[version]
                             : static_cast<std::size_t>(b.hashAt + next() % (f.size() - b.hashAt));
        f[at] = static_cast<std::uint8_t>(next());
      }
      archiveRead r;
      if (!readBack(f, r).empty()) {
        ++refused;
        continue;
      }
      ++read;
      for (const namedEntry& e : r.names.entries)
        EXPECT_LE(r.header.start + e.block.position + e.block.storedSize, f.size()) << e.name;
    }
  }
  // Both outcomes are met: the damage is not always fatal, nor never.
  EXPECT_GT(refused, 100u);
  EXPECT_GT(read, 100u);
}

TEST(MpqRead, AnEntryBeyondAFreeSlotIsOneNoLookupReaches) {
  // A name moved past a free slot from its own: its lookup stops before it,
  // so the entry has no name, though the (listfile) lists it.
  handArchive a = threeFiles();
  handBuilt b = build(a);
  std::uint32_t slot = b.slotOf[0];
  std::uint32_t moved = (slot + 2) & 15;
  bytes f = b.file;
  std::span<std::uint8_t> hashes(f.data() + b.hashAt, 256);
  decryptBlock(hashes, hashTableKey());
  bool free1 = loadLe<std::uint32_t>(hashes.data() + 16 * ((slot + 1) & 15) + 12) == kFreeSlot;
  bool free2 = loadLe<std::uint32_t>(hashes.data() + 16 * moved + 12) == kFreeSlot;
  if (!free1 || !free2) GTEST_SKIP() << "the slots after it are taken";
  std::copy(hashes.begin() + 16 * slot, hashes.begin() + 16 * slot + 16,
            hashes.begin() + 16 * moved);
  std::fill(hashes.begin() + 16 * slot, hashes.begin() + 16 * slot + 16, 0xFF);
  encryptBlock(hashes, hashTableKey());
  // No lookup finds it, so it is dropped, as an entry shadowed by another.
  archiveRead r;
  EXPECT_EQ(readBack(f, r), "");
  EXPECT_EQ(r.names.dropped, std::vector<std::string>{a.files[0].name});
  EXPECT_EQ(r.names.entries.size(), 2u);
  EXPECT_TRUE(r.names.unnamed.empty());
}

// The first slot of the run of used slots that `slot` lies in, from the
// built archive's hash table: the slot after the free one before it.
std::uint32_t runStartOf(const handBuilt& b, std::uint32_t entries, std::uint32_t slot) {
  bytes hashes(b.file.begin() + static_cast<std::ptrdiff_t>(b.hashAt),
               b.file.begin() + static_cast<std::ptrdiff_t>(b.hashAt + 16ull * entries));
  decryptBlock(hashes, hashTableKey());
  std::uint32_t s = slot;
  while (loadLe<std::uint32_t>(hashes.data() + 16 * ((s - 1) & (entries - 1)) + 12) != kFreeSlot)
    s = (s - 1) & (entries - 1);
  return s;
}

TEST(MpqRead, EntriesThatNoListfileNamesAreKeptByTheirSlots) {
  // Each case: which of the three files the (listfile) lacks (or there is
  // none), and their block flags.
  const struct {
    std::string label;
    std::vector<std::size_t> unlisted;
    bool listfile = true;
    std::uint32_t flags = kFileExists;
    std::uint32_t hashEntries = 16;
  } cases[] = {
      {"one name not listed", {1}},
      {"two names not listed", {0, 2}},
      {"no (listfile)", {0, 1, 2}, false},
      {"encrypted, its key not bound to its place", {1}, true, kFileExists | kFileEncrypted},
      {"compressed, in a table nearly full", {0, 2}, true, kFileExists | kFileCompressed, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    handArchive a = threeFiles();
    a.listfile = c.listfile;
    a.hashEntries = c.hashEntries;
    for (std::size_t i : c.unlisted) {
      a.files[i].listed = false;
      a.files[i].flags = c.flags;
      a.files[i].locale = static_cast<std::uint16_t>(0x400 + i);
    }
    handBuilt b = build(a);
    archiveRead r;
    ASSERT_EQ(readBack(b.file, r), "");
    EXPECT_EQ(r.names.entries.size(), 3 - c.unlisted.size());
    ASSERT_EQ(r.names.unnamed.size(), c.unlisted.size());
    std::vector<std::uint32_t> slots;
    for (std::size_t i : c.unlisted) slots.push_back(b.slotOf[i]);
    std::sort(slots.begin(), slots.end());
    for (std::size_t k = 0; k < slots.size(); ++k) {
      const unnamedEntry& u = r.names.unnamed[k]; // by slot
      std::size_t i = static_cast<std::size_t>(
          std::find(b.slotOf.begin(), b.slotOf.end(), slots[k]) - b.slotOf.begin());
      const handFile& f = a.files[i];
      EXPECT_EQ(u.slot, slots[k]);
      EXPECT_EQ(u.block, i);
      EXPECT_EQ(u.runStart, runStartOf(b, a.hashEntries, u.slot));
      EXPECT_EQ(u.hash.nameA, hashName(f.name, hashType::nameA));
      EXPECT_EQ(u.hash.nameB, hashName(f.name, hashType::nameB));
      EXPECT_EQ(u.hash.locale, f.locale);
      EXPECT_EQ(u.record.flags, c.flags);
      EXPECT_EQ(u.record.storedSize, f.stored.size());
      // The lookup of its name, from its own slot, lies within the run.
      std::uint32_t from = hashName(f.name, hashType::tableOffset) & (a.hashEntries - 1);
      EXPECT_LE((from - u.runStart) & (a.hashEntries - 1),
                (u.slot - u.runStart) & (a.hashEntries - 1));
    }
  }
}

TEST(MpqRead, ANameListedOverAndOverForManySlotsIsReadInLinearTime) {
  // 3000 slots of one name (in as many locales), and a (listfile) that
  // gives the name 3 million times, in two cases: read in a fraction of a
  // second, where going through every slot of the name for every line
  // took half a minute.
  handArchive a;
  a.hashEntries = 8192;
  for (std::uint16_t locale = 1; locale <= 3000; ++locale)
    a.files.push_back({"x\\y", {1}, kFileExists, -1, locale, false});
  std::string list;
  for (int i = 0; i < 1500000; ++i) list += "x\\y\nX\\Y\n";
  a.files.push_back({"(listfile)", bytes(list.begin(), list.end())});
  a.listfile = false;
  handBuilt b = build(a);
  auto start = std::chrono::steady_clock::now();
  archiveRead r;
  ASSERT_EQ(readBack(b.file, r), "");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(r.names.entries.size(), 3000u);
  EXPECT_EQ(r.names.entries.front().name, "x\\y");
  EXPECT_EQ(r.names.entries.back().hash.locale, 3000);
  EXPECT_LT(seconds, 5.0);
}

TEST(MpqRead, AnEncryptedEntryStoredLongerThanItsSizeReadsTheSameOnceMoved) {
  // Encrypted sector by sector with the fix-key flag, of 77 bytes (19 words
  // and a byte) in 589 stored: moved into a new archive, it is re-keyed
  // over the 77 bytes a reader decrypts, whose last byte, outside any whole
  // word, stays as it was. Re-keying the stored bytes whole changed it.
  handArchive a;
  a.shift = 0;
  const std::uint32_t flags = kFileExists | kFileEncrypted | kFileFixKey;
  a.files = {{"first", fixture::patternBytes(100, 1)},
             {"World\\a.blp", fixture::patternBytes(589, 2), flags, 77}};
  std::uint64_t position = fixture::handPositions(a)[1];
  a.files[1].stored = fixture::encryptedEntry(a.files[1].stored, flags, 77, 512,
                                              fileKey("World\\a.blp", position, 77, flags));
  handBuilt b = build(a);
  auto contentAt = [](const bytes& file, const namedEntry& e) {
    bytes stored(file.begin() + static_cast<std::ptrdiff_t>(e.block.position),
                 file.begin() + static_cast<std::ptrdiff_t>(e.block.position + e.block.storedSize));
    bytes content;
    EXPECT_EQ(unpackFile(stored, e.block,
                         fileKey(e.name, e.block.position, e.block.fileSize, e.block.flags), 512,
                         content),
              "");
    return content;
  };
  archiveRead older;
  ASSERT_EQ(readBack(b.file, older), "");
  ASSERT_EQ(older.names.entries.size(), 2u);
  bytes content = contentAt(b.file, older.names.entries[0]);
  bytes whole = fixture::patternBytes(589, 2);
  bytes plain(whole.begin(), whole.begin() + 77);
  EXPECT_EQ(content, plain);

  // "first" replaced by a shorter file: the entry moves back by 94 bytes.
  std::span<const std::uint8_t> olderBytes(b.file);
  memoryArchiveOptions options;
  options.older = &olderBytes;
  bytes six = {1, 2, 3, 4, 5, 6};
  archiveFile files[] = {{"first", six}};
  archiveBytes made = makeArchive(files, options);
  ASSERT_EQ(made.reason, "");
  archiveRead again;
  ASSERT_EQ(readBack(made.bytes, again), "");
  ASSERT_EQ(again.names.entries.size(), 2u);
  const namedEntry& moved = again.names.entries[0];
  ASSERT_EQ(moved.name, "World\\a.blp");
  EXPECT_NE(moved.block.position, older.names.entries[0].block.position);
  EXPECT_EQ(contentAt(made.bytes, moved), content);
}

#ifdef M2LK_HAVE_ZLIB
bytes deflated(const bytes& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  bytes out(size);
  EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
  out.resize(size);
  return out;
}

TEST(MpqRead, ACompressedAndEncryptedListfileIsRead) {
  std::string names;
  handArchive a;
  for (int i = 0; i < 60; ++i) {
    std::string name = "folder\\file number " + std::to_string(i) + ".blp";
    a.files.push_back({name, fixture::patternBytes(i, i), kFileExists, -1, 0, false});
    names += name + "\r\n";
  }
  a.hashEntries = 128;
  a.shift = 0; // sectors of 512 bytes: a (listfile) of several
  bytes plain(names.begin(), names.end());
  ASSERT_GT(plain.size(), 1024u);
  // Each sector compressed with zlib after its method byte, but sector 1,
  // stored raw (its full size); all after the table of their offsets, and
  // encrypted with the (listfile)'s key fixed by its position and size.
  const std::uint32_t sector = 512;
  std::uint32_t sectors = static_cast<std::uint32_t>((plain.size() + sector - 1) / sector);
  std::vector<bytes> parts;
  for (std::uint32_t i = 0; i < sectors; ++i) {
    bytes raw(plain.begin() + i * sector,
              plain.begin() + std::min<std::size_t>(plain.size(), (i + 1) * sector));
    if (i != 1) {
      raw = deflated(raw);
      raw.insert(raw.begin(), 0x02);
    }
    parts.push_back(raw);
  }
  std::uint64_t position = 32;
  for (const handFile& f : a.files) position += f.stored.size();
  std::uint32_t flags = kFileExists | kFileCompressed | kFileEncrypted | kFileFixKey;
  std::uint32_t key =
      fileKey("(listfile)", position, static_cast<std::uint32_t>(plain.size()), flags);
  bytes table(4 * (sectors + 1)), body;
  for (std::uint32_t i = 0; i <= sectors; ++i) {
    storeLe(table.data() + 4 * i, static_cast<std::uint32_t>(table.size() + body.size()));
    if (i == sectors) break;
    encryptBlock(parts[i], key + i);
    body.insert(body.end(), parts[i].begin(), parts[i].end());
  }
  encryptBlock(table, key - 1);
  table.insert(table.end(), body.begin(), body.end());
  a.files.push_back({"(listfile)", table, flags, static_cast<std::int64_t>(plain.size())});
  a.listfile = false;
  handBuilt b = build(a);
  archiveRead r;
  ASSERT_EQ(readBack(b.file, r), "");
  EXPECT_EQ(r.names.entries.size(), 60u);

  // Taken for encrypted with another key (not fixed): nothing is read.
  bytes wrongKey = withBlock(b, 60, blockEntry::flags, flags & ~kFileFixKey);
  EXPECT_NE(readBack(wrongKey, r), "");
}
#endif

TEST(MpqRead, ReKeyingMovesAnEncryptedRunToAnotherKey) {
  bytes plain = fixture::patternBytes(4 * 1000 + 3, 5);
  bytes old = plain;
  encryptBlock(old, 0x12345678);
  bytes expected = plain;
  encryptBlock(expected, 0xCAFEF00D);
  // In parts of whole words, as the writer takes a long run.
  bytes moved = old;
  cryptState from{0x12345678}, to{0xCAFEF00D};
  for (std::size_t at = 0; at < moved.size(); at += 400)
    reKey(std::span<std::uint8_t>(moved).subspan(at, std::min<std::size_t>(400, moved.size() - at)),
          from, to);
  EXPECT_EQ(moved, expected);

  // The runs of a compressed file: its table (key - 1), then each sector;
  // a sector CRC block after the last is left as it is.
  std::uint32_t flags = kFileExists | kFileCompressed | kFileEncrypted | kFileSectorCrc;
  EXPECT_EQ(sectorTableBytes(flags, 10000, 4096), 4u * 5);
  bytes table(20);
  std::uint32_t offsets[] = {20, 100, 100, 300, 340};
  for (int i = 0; i < 5; ++i) storeLe(table.data() + 4 * i, offsets[i]);
  std::vector<keyedRun> runs;
  ASSERT_EQ(encryptedRuns(flags, 340, 10000, 4096, table, runs), "");
  ASSERT_EQ(runs.size(), 3u); // the table, sector 0, sector 2 (sector 1 is empty)
  EXPECT_EQ(runs[0].offset, 0u);
  EXPECT_EQ(runs[0].size, 20u);
  EXPECT_EQ(runs[0].step, 0xFFFFFFFFu);
  EXPECT_EQ(runs[1].offset, 20u);
  EXPECT_EQ(runs[1].size, 80u);
  EXPECT_EQ(runs[1].step, 0u);
  EXPECT_EQ(runs[2].offset, 100u);
  EXPECT_EQ(runs[2].size, 200u);
  EXPECT_EQ(runs[2].step, 2u);
  storeLe(table.data() + 8, 10u);
  EXPECT_EQ(encryptedRuns(flags, 340, 10000, 4096, table, runs),
            "its sector offset table is damaged (sector 1 does not lie within its stored bytes)");
  EXPECT_EQ(encryptedRuns(flags, 10, 10000, 4096, table, runs),
            "its sector offset table of 20 bytes is longer than its 10 stored bytes");
  // Stored sector by sector, over the bytes a reader decrypts: its size,
  // or its stored bytes when fewer; and a single unit whole.
  const struct {
    std::uint64_t stored, size;
    std::size_t runs;
    std::uint64_t lastSize;
  } sectored[] = {
      {9000, 9000, 3, 808},  {9000, 8195, 3, 3},    {9000, 77, 1, 77},
      {9000, 10000, 3, 808}, {9000, 4096, 1, 4096}, {9000, 0, 0, 0},
  };
  for (const auto& c : sectored) {
    SCOPED_TRACE(std::to_string(c.stored) + " stored, size " + std::to_string(c.size));
    ASSERT_EQ(encryptedRuns(kFileExists | kFileEncrypted, c.stored, c.size, 4096, {}, runs), "");
    ASSERT_EQ(runs.size(), c.runs);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      EXPECT_EQ(runs[i].offset, 4096u * i);
      EXPECT_EQ(runs[i].step, i);
      EXPECT_EQ(runs[i].size, i + 1 == runs.size() ? c.lastSize : 4096u);
    }
  }
  ASSERT_EQ(encryptedRuns(kFileExists | kFileEncrypted | kFileSingleUnit | kFileCompressed, 900,
                          9000, 4096, {}, runs),
            "");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].size, 900u);
  // The key: the plain name's, fixed by position and size.
  EXPECT_EQ(fileKey("a\\b/c.txt", 1000, 77, kFileEncrypted), hashName("c.txt", hashType::fileKey));
  EXPECT_EQ(fileKey("a\\b/c.txt", 0x100001000, 77, kFileEncrypted | kFileFixKey),
            (hashName("c.txt", hashType::fileKey) + 0x1000) ^ 77);
}

} // namespace
} // namespace m2lk::mpq
