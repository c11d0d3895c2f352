// The HET and BET tables of formats 3 and 4, as a client's archive is read:
// the header's places and sizes, the tables (stored or compressed, with or
// without the classic ones beside them), each name found by its Jenkins
// hash, and damaged tables refused with their reasons. StormLib, which
// reads an archive through the classic tables first and the HET table
// after, checks the builder's tables.
#include "mpq/het_bet.h"
#include "mpq/read.h"

#include "client_tables.h"
#include "common/le.h"
#include "fixture.h"
#include "hand_archive.h"
#include "scratch.h"
#include "storm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace m2lk {
namespace {

using namespace m2lk::mpq;
using fixture::bytes;
using testing::contentOf;
using testing::readClient;
namespace fs = std::filesystem;

std::vector<fixture::handFile> someFiles() {
  std::vector<fixture::handFile> files;
  const char* names[] = {"World\\Maps\\Azeroth\\Azeroth.wdt", "Creature\\Bear\\Bear.m2",
                         "Creature\\Bear\\Bear00.skin", "Interface\\Glues\\a b.blp",
                         "textures\\odd..BLP"};
  std::uint32_t seed = 1;
  for (const char* n : names)
    files.push_back({n, fixture::patternBytes(100 + 37 * seed, seed)}), ++seed;
  return files;
}

// An archive of someFiles() in the format of header version `version`, with
// HET and BET tables, and the classic ones beside them or not.
fixture::handArchive withHetBet(std::uint16_t version, bool classic) {
  fixture::handArchive a;
  a.version = version;
  a.files = someFiles();
  a.hetBet = true;
  a.classic = classic;
  return a;
}

TEST(MpqHetBet, JenkinsHashFoldsCaseAndSeparatorsAndSplitsLongNames) {
  // Case and '/' fold; any other byte (a trailing space, a 13th byte past
  // one word block) changes the hash.
  const std::string name = "Creature\\Bear\\Bear.m2";
  EXPECT_EQ(jenkinsName(name), jenkinsName("CREATURE/bear/BEAR.M2"));
  for (const std::string& other :
       {name + " ", std::string("Creature\\Bear\\Bear.m3"), std::string("123456789012"),
        std::string("1234567890123"), std::string()})
    EXPECT_NE(jenkinsName(name), jenkinsName(other)) << other;
  // Lengths 0 to 25 (every tail of a 12-byte block) give distinct hashes.
  std::vector<std::uint64_t> seen;
  for (std::size_t n = 0; n < 26; ++n) {
    std::uint64_t hash = jenkinsName(std::string(n, 'a'));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), hash), 0) << n;
    seen.push_back(hash);
  }
  EXPECT_EQ(hetNameHash(name, 64) >> 63, 1u);
  EXPECT_EQ(hetNameHash(name, 40) >> 39, 1u);
  EXPECT_EQ(hetNameHash(name, 40) >> 40, 0u);
}

struct tablesCase {
  const char* label;
  std::uint16_t version;
  bool classic, compressHetBet, compressClassic;
  std::uint32_t hetSlots;
};

class MpqHetBetTables : public ::testing::TestWithParam<tablesCase> {};

TEST_P(MpqHetBetTables, EveryFileIsFoundByNameAndReadWhole) {
  const tablesCase& c = GetParam();
  fixture::handArchive a = withHetBet(c.version, c.classic);
  a.compressHetBet = c.compressHetBet;
  a.compressClassic = c.compressClassic;
  a.hetSlots = c.hetSlots;
  fixture::handBuilt built = fixture::build(a);
#ifdef M2LK_HAVE_ZLIB
  EXPECT_EQ(built.hetCompressed, c.compressHetBet);
  EXPECT_EQ(built.betCompressed, c.compressHetBet);
  EXPECT_EQ(built.hashCompressed, c.compressClassic);
#endif
  archiveHeader h;
  archiveTables t;
  ASSERT_EQ(readClient(built.file, h, t), "");
  // The classic tables are preferred where there are both.
  EXPECT_EQ(fromHetBet(t), !c.classic);
  EXPECT_EQ(t.blocks.size(), a.files.size() + 1);
  for (const fixture::handFile& f : a.files) {
    bytes content;
    EXPECT_EQ(contentOf(built.file, h, t, f.name, content), "") << f.name;
    EXPECT_EQ(content, f.stored) << f.name;
    // Without regard to case, and with '/' for '\'.
    std::string other = f.name;
    for (char& ch : other) ch = ch == '\\' ? '/' : static_cast<char>(std::toupper(ch));
    if (!c.classic) {
      EXPECT_EQ(findBlock(t, other, 0), findBlock(t, f.name, 0)) << other;
    }
  }
  for (const char* absent : {"Creature\\Bear\\Bear01.skin", "", "Creature\\Bear\\Bear.m2 "})
    EXPECT_EQ(findBlock(t, absent, 0), kFreeSlot) << absent;
  EXPECT_NE(findBlock(t, "(listfile)", 0), kFreeSlot);

  // The carrying reader still refuses an archive it cannot carry over.
  if (!c.classic || c.compressClassic) {
    std::span<const std::uint8_t> head(built.file);
    archiveHeader carried;
    std::string reason = readArchiveHeader(head.first(std::min(head.size(), kLongestHeader)), 0,
                                           built.file.size(), carried);
    EXPECT_NE(reason.find(c.classic ? "table is compressed" : "with only HET and BET tables"),
              std::string::npos)
        << reason;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpqHetBetTables,
    ::testing::Values(tablesCase{"v4Alone", 3, false, false, false, 0},
                      tablesCase{"v4AloneCompressed", 3, false, true, false, 0},
                      tablesCase{"v4AloneSparse", 3, false, false, false, 64},
                      tablesCase{"v4AloneFull", 3, false, false, false, 6},
                      tablesCase{"v3Alone", 2, false, false, false, 0},
                      tablesCase{"v4WithClassic", 3, true, false, false, 0},
                      tablesCase{"v4WithClassicCompressed", 3, true, true, true, 0},
                      tablesCase{"v3WithClassic", 2, true, false, false, 0}),
    [](const ::testing::TestParamInfo<tablesCase>& i) { return std::string(i.param.label); });

// A HET or BET table's data changed in the clear: decrypted, changed, and
// encrypted again (its 12-byte header is not encrypted).
void changeTable(bytes& file, std::uint64_t at, std::uint64_t size, std::uint32_t key,
                 const std::function<void(std::span<std::uint8_t>)>& change) {
  std::span<std::uint8_t> body =
      std::span<std::uint8_t>(file).subspan(static_cast<std::size_t>(at + kExtHeaderSize),
                                            static_cast<std::size_t>(size - kExtHeaderSize));
  decryptBlock(body, key);
  change(body);
  encryptBlock(body, key);
}

struct damageCase {
  const char* label;
  bool compressed;
  std::function<void(bytes&, const fixture::handBuilt&)> damage;
  const char* reason;
};

class MpqHetBetDamage : public ::testing::TestWithParam<damageCase> {};

TEST_P(MpqHetBetDamage, IsRefusedWithItsReason) {
  const damageCase& c = GetParam();
  fixture::handArchive a = withHetBet(3, false);
  a.compressHetBet = c.compressed;
  if (c.compressed) a.hetSlots = 256;
  fixture::handBuilt built = fixture::build(a);
  bytes file = built.file;
  c.damage(file, built);
  archiveHeader h;
  archiveTables t;
  std::string reason = readClient(file, h, t);
  EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
}

// Offsets in a HET or BET table's data (after its 12-byte header) of its
// 32-bit fields.
constexpr std::size_t field(std::size_t index) { return 4 * index; }

auto het(std::function<void(std::span<std::uint8_t>)> change) {
  return [change](bytes& file, const fixture::handBuilt& b) {
    changeTable(file, b.hetAt, b.hetSize, hashTableKey(), change);
  };
}
auto bet(std::function<void(std::span<std::uint8_t>)> change) {
  return [change](bytes& file, const fixture::handBuilt& b) {
    changeTable(file, b.betAt, b.betSize, blockTableKey(), change);
  };
}
auto setWord(std::size_t at, std::uint32_t value) {
  return [at, value](std::span<std::uint8_t> d) { storeLe(d.data() + at, value); };
}
auto headerWord64(std::size_t at, std::uint64_t value) {
  return [at, value](bytes& file, const fixture::handBuilt&) { storeLe(file.data() + at, value); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpqHetBetDamage,
    ::testing::Values(
        damageCase{"HetSignature", false,
                   [](bytes& f, const fixture::handBuilt& b) { f[b.hetAt] = 'X'; },
                   "its HET table lacks its signature"},
        damageCase{"BetSignature", false,
                   [](bytes& f, const fixture::handBuilt& b) { f[b.betAt + 1] = 'X'; },
                   "its BET table lacks its signature"},
        damageCase{"HetVersion", false,
                   [](bytes& f, const fixture::handBuilt& b) { f[b.hetAt + 4] = 2; },
                   "HET table is of version 2, which m2lk does not read"},
        damageCase{"HetHuge", false,
                   [](bytes& f, const fixture::handBuilt& b) {
                     storeLe(f.data() + b.hetAt + 8, std::uint32_t{0xFFFFFFF0});
                   },
                   "more than the 64 MiB m2lk reads of one"},
        damageCase{"HetSizeField", false, het(setWord(field(0), 7)), "says it takes 7 bytes"},
        damageCase{"HetNameBits", false, het(setWord(field(3), 65)),
                   "keeps name hashes of 65 bits"},
        damageCase{"HetIndexBits", false, het(setWord(field(4), 33)), "gives block indices"},
        damageCase{"HetSlots", false, het(setWord(field(2), 0x100000)), "slots and an index array"},
        damageCase{"HetUsed", false, het(setWord(field(1), 100)), "slots are used"},
        damageCase{"HetSlotsBeyondWhatIsRead", false, het(setWord(field(2), 0x900000)),
                   "has 9437184 slots, more than the 8388608 m2lk reads"},
        damageCase{"BetEntriesBeyondWhatIsRead", false, bet([](std::span<std::uint8_t> d) {
                     // Entries of no bits but their name hashes.
                     storeLe(d.data() + field(1), std::uint32_t{1u << 23});
                     storeLe(d.data() + field(3), std::uint32_t{0});
                     for (std::size_t f = 4; f < 14; ++f) storeLe(d.data() + field(f), 0u);
                   }),
                   "has 8388608 entries, more than the 4194304 m2lk reads"},
        damageCase{"BetEntries", false, bet(setWord(field(1), 0x100000)),
                   "entries and 1 flag words runs past"},
        damageCase{"BetEntryBits", false, bet(setWord(field(3), 100000)), "has entries of"},
        damageCase{"BetFileSizeBits", false, bet(setWord(field(10), 33)),
                   "gives its entries' file size 33 bits"},
        damageCase{"BetHashBits", false, bet(setWord(field(16), 40)),
                   "keeps name hashes of 40 bits in 56, where its HET table keeps 64 less 8"},
        damageCase{"BetFlagIndex", false, bet([](std::span<std::uint8_t> d) {
                     std::fill(d.begin() + kBetFieldsSize + 4, d.end(), 0xFF);
                   }),
                   "flag word 1 of its 1"},
        damageCase{"BetPositionPastFile", false, bet([](std::span<std::uint8_t> d) {
                     // The position's bits run on into the file size's.
                     std::uint32_t sizeBits = loadLe<std::uint32_t>(d.data() + field(10));
                     std::uint32_t posBits = loadLe<std::uint32_t>(d.data() + field(9));
                     storeLe(d.data() + field(9), posBits + sizeBits);
                   }),
                   "runs past the file's"},
        damageCase{"HetPlacePastFile", false, headerWord64(0x3C, 1ull << 40),
                   "its HET table at offset 1099511627776 lies past the file's"},
        damageCase{"BetAlone", false, headerWord64(0x3C, 0),
                   "a BET table without a HET one, and no hash table"},
        damageCase{"HetSizeTooSmall", false, headerWord64(0x5C, 4),
                   "its HET table takes 4 bytes, fewer than its header's 12"},
        damageCase{"BetSizePastFile", false, headerWord64(0x64, 1ull << 33),
                   "its BET table of 8589934592 bytes"},
        damageCase{"Overlap", false,
                   [](bytes& f, const fixture::handBuilt&
                                    b) { storeLe(f.data() + 0x34, std::uint64_t{b.hetAt + 4}); },
                   "its HET and BET tables overlap"},
        damageCase{"CutShortIsTakenAsCompressed", false,
                   [](bytes& f, const fixture::handBuilt&
                                    b) { storeLe(f.data() + 0x5C, std::uint64_t{b.hetSize - 1}); },
                   "its HET table cannot be read"},
        damageCase{"CompressedStream", true,
                   het([](std::span<std::uint8_t> d) { d[d.size() / 2] ^= 0x55; }),
                   "its HET table cannot be read"},
        damageCase{"CompressedBeyondZlib", true,
                   [](bytes& f,
                      const fixture::handBuilt&
                          b) { storeLe(f.data() + b.hetAt + 8, std::uint32_t{60 << 20}); },
                   "cannot be inflated to 62914560"}),
    [](const ::testing::TestParamInfo<damageCase>& i) { return std::string(i.param.label); });

// Format 4's compressed hash and block tables, damaged: refused with
// their reasons.
TEST(MpqHetBet, DamagedCompressedClassicTablesAreRefused) {
#ifndef M2LK_HAVE_ZLIB
  GTEST_SKIP() << "this build lacks zlib";
#endif
  fixture::handArchive a;
  a.version = 3;
  a.files = someFiles();
  a.compressClassic = true;
  a.hiBlockTable = true;
  fixture::handBuilt built = fixture::build(a);
  ASSERT_TRUE(built.hashCompressed && built.blockCompressed);
  const std::uint64_t hashStored = loadLe<std::uint64_t>(built.file.data() + 0x44);
  const std::uint64_t blockStored = loadLe<std::uint64_t>(built.file.data() + 0x4C);
  const struct {
    const char* label;
    std::function<void(bytes&)> damage;
    std::string reason;
  } cases[] = {
      {"read whole", [](bytes&) {}, ""},
      {"a changed stream",
       [&](bytes& f) {
         std::span<std::uint8_t> t(f.data() + built.hashAt, hashStored);
         decryptBlock(t, hashTableKey());
         t[t.size() / 2] ^= 0x5A;
         encryptBlock(t, hashTableKey());
       },
       "its hash table cannot be read: a sector compressed with zlib cannot be inflated to its "
       "256 bytes"},
      {"another method",
       [&](bytes& f) {
         std::span<std::uint8_t> t(f.data() + built.blockAt, blockStored);
         decryptBlock(t, blockTableKey());
         t[0] = 0x12;
         encryptBlock(t, blockTableKey());
       },
       "its block table cannot be read: it is compressed with LZMA (0x12), which m2lk does not "
       "read"},
      {"a table of no bytes", [](bytes& f) { storeLe(f.data() + 0x44, std::uint64_t{0}); },
       "an MPQ archive whose hash table is compressed (0 bytes for 256)"},
      {"a compressed hi-block table", [](bytes& f) { storeLe(f.data() + 0x54, std::uint64_t{4}); },
       "an MPQ archive whose hi-block table is compressed (4 bytes for 12), which m2lk does not "
       "read"},
  };
  for (const auto& c : cases) {
    bytes file = built.file;
    c.damage(file);
    archiveHeader h;
    archiveTables t;
    std::string reason = readClient(file, h, t);
    if (c.reason.empty())
      EXPECT_EQ(reason, "") << c.label;
    else
      EXPECT_NE(reason.find(c.reason), std::string::npos) << c.label << ": " << reason;
  }
}

// HET and BET tables (stored and compressed, format 3 and 4) whose bytes
// are changed at random, in the clear and encrypted: each is refused or
// read, and what is read lies within the file and reads within it.
TEST(MpqHetBet, RandomDamageIsRefusedOrReadWithinTheFile) {
  std::uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return seed >> 8;
  };
  std::size_t refused = 0, read = 0;
  for (int kind = 0; kind < 3; ++kind) {
    fixture::handArchive a = withHetBet(kind == 2 ? 2 : 3, false);
    a.compressHetBet = kind == 1;
    if (a.compressHetBet) a.hetSlots = 256;
    fixture::handBuilt built = fixture::build(a);
    for (int round = 0; round < 2000; ++round) {
      bytes f = built.file;
      const bool clear = next() % 2 == 0 && !a.compressHetBet;
      const bool inHet = next() % 2 == 0;
      const std::uint64_t at = inHet ? built.hetAt : built.betAt;
      const std::uint64_t size = inHet ? built.hetSize : built.betSize;
      const std::uint32_t key = inHet ? hashTableKey() : blockTableKey();
      auto change = [&](std::span<std::uint8_t> d) {
        for (int k = 1 + static_cast<int>(next() % 3); k > 0; --k)
          d[next() % (next() % 2 == 0 ? std::min<std::size_t>(d.size(), 80) : d.size())] =
              static_cast<std::uint8_t>(next());
      };
      if (clear)
        changeTable(f, at, size, key, change);
      else
        change(std::span<std::uint8_t>(f).subspan(static_cast<std::size_t>(at),
                                                  static_cast<std::size_t>(size)));
      archiveHeader h;
      archiveTables t;
      if (!readClient(f, h, t).empty()) {
        ++refused;
        continue;
      }
      ++read;
      for (const blockRecord& b : t.blocks)
        if (b.flags & kFileExists) {
          EXPECT_LE(h.start + b.position + b.storedSize, f.size());
        }
      for (const fixture::handFile& file : a.files) {
        bytes content;
        contentOf(f, h, t, file.name, content);
      }
    }
  }
  EXPECT_GT(refused, 100u);
  EXPECT_GT(read, 100u);
}

// A HET slot whose index lies past the BET table names no entry: the
// tables are read, and a lookup passes over it.
TEST(MpqHetBet, ASlotNamingNoBlockIsPassedOver) {
  fixture::handArchive a = withHetBet(3, false);
  fixture::handBuilt built = fixture::build(a);
  archiveHeader h;
  archiveTables t;
  ASSERT_EQ(readClient(built.file, h, t), "");
  const std::uint32_t block = findBlock(t, a.files[2].name, 0);
  ASSERT_NE(block, kFreeSlot);
  // Every used slot's index made all ones (7, past the 6 entries), but
  // that of files[2], which is still found.
  changeTable(
      built.file, built.hetAt, built.hetSize, hashTableKey(), [&](std::span<std::uint8_t> d) {
        std::uint32_t slots = loadLe<std::uint32_t>(d.data() + 4 * 2);
        std::uint32_t bits = loadLe<std::uint32_t>(d.data() + 4 * 4);
        std::uint8_t* indices = d.data() + kHetFieldsSize + slots;
        for (std::uint32_t s = 0; s < slots; ++s)
          if (t.het.blocks[s] != block)
            for (std::uint32_t b = 0; b < bits; ++b)
              indices[(s * bits + b) / 8] |= static_cast<std::uint8_t>(1u << ((s * bits + b) % 8));
      });
  ASSERT_EQ(readClient(built.file, h, t), "");
  for (std::size_t i = 0; i < a.files.size(); ++i)
    EXPECT_EQ(findBlock(t, a.files[i].name, 0), i == 2 ? block : kFreeSlot) << i;
}

#ifdef M2LK_STORM_ORACLE
// StormLib reads the builder's HET and BET tables beside classic ones: it
// lists every file and finds each by name with the bytes given.
// With classic tables of no entry beside them, StormLib finds each name
// through the HET table and its entry in the BET table, which checks the
// Jenkins hash and every field.
TEST(MpqHetBet, StormLibFindsEveryFileOfTheBuildersTables) {
  for (int variant = 0; variant < 8; ++variant) {
    SCOPED_TRACE(variant);
    fixture::handArchive a = withHetBet(3, true);
    a.classicEmpty = variant & 4;
    a.compressHetBet = variant & 1;
    a.compressClassic = variant & 2;
    // A sparse HET table, mostly free slots, which compresses well: StormLib
    // inflates one only where its stored bytes with their header are fewer
    // than its data's.
    if (a.compressHetBet) a.hetSlots = 256;
    fixture::handBuilt built = fixture::build(a);
#ifdef M2LK_HAVE_ZLIB
    ASSERT_EQ(built.hetCompressed, a.compressHetBet);
#endif
    fs::path dir = fixture::scratchDirectory(fs::temp_directory_path(), "storm-het");
    std::string archive = (dir / "a.MPQ").string();
    ASSERT_TRUE(fixture::writeFile(archive, built.file));
    std::vector<std::string> args{"find", archive, (dir / "out").string()};
    for (const fixture::handFile& f : a.files) args.push_back("0:" + f.name);
    testing::runResult r = testing::oracle(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const fixture::handFile& f : a.files) {
      EXPECT_NE(r.out.find(" " + f.name + "\n"), std::string::npos) << f.name << "\n" << r.out;
      std::string path = f.name;
      for (char& ch : path)
        if (ch == '\\') ch = '/';
      EXPECT_EQ(fixture::readFile((dir / "out" / "0000" / path).string()), f.stored) << f.name;
    }
    // StormLib lists the names its classic tables hold alone.
    if (!a.classicEmpty) {
      testing::runResult listed = testing::oracle({"list", archive});
      ASSERT_EQ(listed.status, 0) << listed.err;
      for (const fixture::handFile& f : a.files)
        EXPECT_NE(listed.out.find(f.name + "\n"), std::string::npos) << f.name << listed.out;
    }
    fs::remove_all(dir);
  }
}
#endif

} // namespace
} // namespace m2lk
