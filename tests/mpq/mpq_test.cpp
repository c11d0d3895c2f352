// The archive format's core on bytes: names, the table encryption, the
// layout and the archive made in memory, read back through the format's own
// rules (the hash lookup a reader does). The archive_test.cpp tests check
// the same against an independent reader.
#include "mpq/mpq.h"

#include "common/le.h"
#include "fixture.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>

namespace m2lk::mpq {
namespace {

using fixture::bytes;

// Both sides of the length limit are tried: 259 bytes pass and 260 do not. The NUL case passes its
// length, 3, because a string built from the bare literal would end at "a" and be a fine name.
TEST(MpqNames, ProblemsOfNames) {
  const struct {
    std::string name;
    std::string problem; // a part of the reason; empty when the name is fine
  } cases[] = {
      {"creature\\bear\\bear.m2", ""},
      {"a", ""},
      {"(listfile)x", ""},
      {"d\xc3\xafr \xe7\x8b\xbc\\w.blp", ""},
      {std::string(259, 'n'), ""},
      {"", "an empty name"},
      {std::string(260, 'n'), "a name of 260 bytes, longer than the 259"},
      {"a\rb", "line break or a NUL"},
      {"a\nb", "line break or a NUL"},
      {std::string("a\0b", 3), "line break or a NUL"},
      {"\\a", "empty, \".\" or \"..\" part"},
      {"a\\", "empty, \".\" or \"..\" part"},
      {"a\\\\b", "empty, \".\" or \"..\" part"},
      {"a\\.\\b", "empty, \".\" or \"..\" part"},
      {"..\\b", "empty, \".\" or \"..\" part"},
      {"a/../b", "empty, \".\" or \"..\" part"},
      {"(listfile)", "the archive format's own files"},
      {"(ListFile)", "the archive format's own files"},
      {"(attributes)", "the archive format's own files"},
      {"(signature)", "the archive format's own files"},
  };
  for (const auto& c : cases) {
    std::string problem = nameProblem(c.name);
    // A fine name needs its own branch: find("") succeeds at position 0 of whatever string it
    // searches, so the branch below would accept a reason where none is due.
    if (c.problem.empty())
      EXPECT_EQ(problem, "") << c.name;
    else
      EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
  }
}

// The same case folding has to hold for the four uses of the hash. If the slot hash folded case
// and a check hash did not, a lookup in another case would start at the right slot and then reject
// the entry.
TEST(MpqNames, TheHashIgnoresASCIICaseAlone) {
  for (hashType t : {hashType::tableOffset, hashType::nameA, hashType::nameB, hashType::fileKey}) {
    EXPECT_EQ(hashName("Creature\\Bear.m2", t), hashName("CREATURE\\bear.M2", t));
    EXPECT_NE(hashName("a\\b", t), hashName("a/b", t)) << "a separator is not a letter";
    EXPECT_NE(hashName("creature\\bear.m2", t), hashName("creature\\bear.m3", t));
    // Bytes beyond ASCII keep their value: no case of their own.
    EXPECT_NE(hashName("\xc3\xa9", t), hashName("\xc3\x89", t));
  }
  // The four uses give four different hashes of one name.
  std::set<std::uint32_t> four;
  for (hashType t : {hashType::tableOffset, hashType::nameA, hashType::nameB, hashType::fileKey})
    four.insert(hashName("creature\\bear.m2", t));
  // The set drops equal values, so a size of 4 means that no two of the hashes agree.
  EXPECT_EQ(four.size(), 4u);
  // archiveName turns each '/' into '\' and leaves the case alone; nameKey, below, also raises
  // ASCII letters and leaves the two bytes of the UTF-8 letter as they are.
  EXPECT_EQ(archiveName("a/b\\c/d"), "a\\b\\c\\d");
  EXPECT_EQ(nameKey("a/B\\c\xc3\xa9"), "A\\B\\C\xc3\xa9");
}

TEST(MpqEncryption, DecryptsWhatItEncryptedAndLeavesAShortTail) {
  // 151 bytes: 37 whole 32-bit words and 3 bytes over, which the cipher has to leave unchanged.
  bytes plain = fixture::patternBytes(4 * 37 + 3, 9);
  for (std::uint32_t key : {0u, 1u, 0xC3AF3770u, 0xFFFFFFFFu}) {
    bytes b = plain;
    encryptBlock(b, key);
    EXPECT_NE(b, plain);
    EXPECT_TRUE(std::equal(b.end() - 3, b.end(), plain.end() - 3)) << "the tail is not a word";
    bytes other = plain;
    // For the key 0xFFFFFFFF the unsigned sum wraps to 0, which is still another key, so the
    // comparison holds for the last case too.
    encryptBlock(other, key + 1);
    EXPECT_NE(b, other) << "the key matters";
    decryptBlock(b, key);
    EXPECT_EQ(b, plain);
  }
}

// The entries of one archive, found as a reader finds them.
struct readBack {
  std::uint32_t hashEntries = 0, blockEntries = 0;
  // Keyed by the name as it was asked for, not by a stored spelling. A name that is not found gets
  // no element here or in the flags.
  std::map<std::string, bytes> files;
  std::map<std::string, std::uint32_t> flags;
};

// Looks up each name in the hash table from the slot its hash names, up to
// the first free slot, and takes the file's bytes from its block.
readBack lookUp(const bytes& a, const std::vector<std::string>& names) {
  readBack r;
  // These checks are EXPECT because gtest's ASSERT cannot be used in a function that returns a
  // value. A mismatch is recorded and the lookup goes on with what the header says.
  EXPECT_GE(a.size(), kHeaderSize);
  EXPECT_EQ(loadLe<std::uint32_t>(a.data()), kSignature);
  EXPECT_EQ(loadLe<std::uint32_t>(a.data() + header::headerSize), 32u);
  EXPECT_EQ(loadLe<std::uint32_t>(a.data() + header::archiveSize), a.size());
  EXPECT_EQ(loadLe<std::uint16_t>(a.data() + header::formatVersion), 0u);
  std::uint32_t hashAt = loadLe<std::uint32_t>(a.data() + header::hashTableOffset);
  std::uint32_t blockAt = loadLe<std::uint32_t>(a.data() + header::blockTableOffset);
  r.hashEntries = loadLe<std::uint32_t>(a.data() + header::hashTableEntries);
  r.blockEntries = loadLe<std::uint32_t>(a.data() + header::blockTableEntries);
  // The block table is the last thing in the archive, so its end must be the archive's end. The
  // sum is made in 64 bits so that it cannot wrap to a matching value.
  EXPECT_EQ(std::uint64_t{blockAt} + 16ull * r.blockEntries, a.size());
  // The tables are copied out because decryptBlock works in place and the archive is const.
  bytes hashes(a.begin() + hashAt, a.begin() + hashAt + 16ull * r.hashEntries);
  bytes blocks(a.begin() + blockAt, a.begin() + blockAt + 16ull * r.blockEntries);
  decryptBlock(hashes, hashTableKey());
  decryptBlock(blocks, blockTableKey());
  for (const std::string& name : names) {
    // Masking stands for a modulo only while the entry count is a power of two: 16 entries give
    // the mask 15, and slot 15 is followed by (15 + 1) & 15 = 0.
    std::uint32_t mask = r.hashEntries - 1;
    std::uint32_t slot = hashName(name, hashType::tableOffset) & mask;
    // The probe count ends the search after one full round, which matters for a table without a
    // free slot.
    for (std::uint32_t probes = 0; probes < r.hashEntries; ++probes, slot = (slot + 1) & mask) {
      const std::uint8_t* h = hashes.data() + 16 * slot;
      std::uint32_t block = loadLe<std::uint32_t>(h + hashEntry::blockIndex);
      if (block == kFreeSlot) break;
      // The table holds no names, so an entry is recognised by its two check hashes together. The
      // locale is not compared here: the first slot that matches is taken.
      if (loadLe<std::uint32_t>(h + hashEntry::nameA) != hashName(name, hashType::nameA) ||
          loadLe<std::uint32_t>(h + hashEntry::nameB) != hashName(name, hashType::nameB))
        continue;
      EXPECT_LT(block, r.blockEntries);
      const std::uint8_t* b = blocks.data() + 16 * block;
      std::uint32_t at = loadLe<std::uint32_t>(b + blockEntry::offset);
      std::uint32_t size = loadLe<std::uint32_t>(b + blockEntry::fileSize);
      // Equal sizes mean that the contents are stored as they are, which lets the bytes be copied
      // straight out below.
      EXPECT_EQ(loadLe<std::uint32_t>(b + blockEntry::storedSize), size);
      r.files[name] = bytes(a.begin() + at, a.begin() + at + size);
      r.flags[name] = loadLe<std::uint32_t>(b + blockEntry::flags);
      break;
    }
  }
  return r;
}

archiveBytes made(const std::vector<std::pair<std::string, bytes>>& files) {
  std::vector<archiveFile> in;
  for (const auto& [name, b] : files) in.push_back({name, b});
  return makeArchive(in);
}

TEST(MpqArchive, EveryFileIsFoundByItsNameWithItsBytesAndTheListfileNamesThemAll) {
  std::vector<std::pair<std::string, bytes>> files = {
      {"creature/bear/bear.m2", fixture::patternBytes(1000, 1)},
      {"creature\\bear\\bear00.skin", fixture::patternBytes(333, 2)},
      {"World\\Empty.blp", {}},
      {"d\xc3\xafr \xe7\x8b\xbc/w.anim", fixture::patternBytes(5, 3)},
  };
  archiveBytes a = made(files);
  ASSERT_EQ(a.reason, "");
  // The first four are the archive's forms of the files above, in the same order, so the loop can
  // pair names[i] with files[i]. The last two are extra lookups.
  std::vector<std::string> names = {"creature\\bear\\bear.m2",
                                    "creature\\bear\\bear00.skin",
                                    "World\\Empty.blp",
                                    "d\xc3\xafr \xe7\x8b\xbc\\w.anim",
                                    "(listfile)",
                                    "CREATURE\\BEAR\\BEAR.M2"};
  readBack r = lookUp(a.bytes, names);
  // Four files and the (listfile) make 5 blocks. Twice 5 is 10, and the next power of two is 16
  // hash entries.
  EXPECT_EQ(r.blockEntries, 5u);
  EXPECT_EQ(r.hashEntries, 16u);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(r.files[names[i]], files[i].second) << names[i];
    // This also proves that the empty file was found: operator[] gives empty bytes for a missing
    // name, just like the empty file's content, but flags of 0.
    EXPECT_EQ(r.flags[names[i]], kFileExists) << names[i];
  }
  EXPECT_EQ(r.files["CREATURE\\BEAR\\BEAR.M2"], files[0].second) << "a lookup ignores case";
  std::string list(r.files["(listfile)"].begin(), r.files["(listfile)"].end());
  // In byte order 'W' (0x57) comes before 'c' (0x63) and 'd' (0x64), so the file given third is
  // listed first. The list does not name itself.
  EXPECT_EQ(list, "World\\Empty.blp\r\ncreature\\bear\\bear.m2\r\ncreature\\bear\\bear00.skin\r\n"
                  "d\xc3\xafr \xe7\x8b\xbc\\w.anim\r\n");
  // Files follow the header in the byte order of their names.
  EXPECT_EQ(bytes(a.bytes.begin() + 32, a.bytes.begin() + 32 + 1000), files[0].second);
}

TEST(MpqArchive, TheSameFilesGiveTheSameArchiveInAnyOrder) {
  std::vector<std::pair<std::string, bytes>> files;
  // The names are distinct, as they must be for makeArchive to accept them: 101 is prime and does
  // not divide 7919, and i stays below it. They come out of order (0, 41, 82, 22 and so on), and
  // each length differs, so swapped contents would show.
  for (int i = 0; i < 40; ++i)
    files.push_back({"f/" + std::to_string(i * 7919 % 101), fixture::patternBytes(i * 13, i)});
  archiveBytes first = made(files);
  ASSERT_EQ(first.reason, "");
  std::reverse(files.begin(), files.end());
  EXPECT_EQ(made(files).bytes, first.bytes);
  // This rotates the list already reversed, giving a third order.
  std::rotate(files.begin(), files.begin() + 17, files.end());
  EXPECT_EQ(made(files).bytes, first.bytes);
}

TEST(MpqArchive, HashTableSizeIsAPowerOfTwoAtLeastTwiceTheEntries) {
  // The (listfile) counts as an entry: 7 files make 8 entries and 16 slots, while 8 files make 9,
  // whose double, 18, needs 32. The pairs 15 and 16, and 1023 and 1024, straddle later steps in
  // the same way.
  const struct {
    std::size_t files;
    std::uint32_t hashEntries;
  } cases[] = {{0, 16},      {7, 16},      {8, 32},
               {15, 32},     {16, 64},     {1000, 2048},
               {1023, 2048}, {1024, 4096}, {kMaxFiles, kMaxHashEntries}};
  for (const auto& c : cases) {
    std::vector<std::string> names(c.files);
    std::vector<layoutFile> given(c.files);
    for (std::size_t i = 0; i < c.files; ++i) given[i].name = names[i] = std::to_string(i);
    archiveLayout l = layOut(given);
    EXPECT_EQ(l.error, "") << c.files;
    EXPECT_EQ(l.hashEntries, c.hashEntries) << c.files;
    EXPECT_EQ(l.blockEntries, c.files + 1);
  }
  std::vector<std::string> names(kMaxFiles + 1);
  std::vector<layoutFile> given(kMaxFiles + 1);
  for (std::size_t i = 0; i < given.size(); ++i) given[i].name = names[i] = std::to_string(i);
  // Too many files is an error of the whole layout, not a refusal of the one file beyond the
  // limit.
  EXPECT_EQ(layOut(given).error, "too many files: 262,144, and an archive holds at most 262,143");
}

// Why file `i` given was left out of a layout, or empty when it was not.
std::string refusal(const archiveLayout& l, std::size_t i) {
  for (const refusedFile& f : l.refused)
    if (f.input == i) return f.reason;
  return {};
}

TEST(MpqArchive, NamesTheFormatTakesAsOneKeepTheFirstInByteOrder) {
  std::vector<layoutFile> given = {
      {"creature/bear.m2", 1},  {"Creature\\Bear.m2", 2},
      {"creature\\bear.m2", 3}, {"other", 4},
      {"creature\\bear.m2", 5}, {"OTHER", 6},
  };
  // The second number of each file is its size. Here it is of no account; the names decide who is
  // kept.
  archiveLayout l = layOut(given);
  ASSERT_EQ(l.error, "");
  // "Creature\Bear.m2" comes first in byte order; of the two given as
  // "creature\bear.m2" (one with '/'), neither is kept.
  EXPECT_EQ(refusal(l, 1), "");
  EXPECT_EQ(refusal(l, 0), "one name in the archive with Creature\\Bear.m2 (an archive tells names "
                           "apart without regard to ASCII case, and takes / as \\)");
  EXPECT_NE(refusal(l, 2), "");
  EXPECT_NE(refusal(l, 4), "");
  // 'O' (0x4F) sorts before 'o' (0x6F), so "OTHER" wins although it was given after "other".
  EXPECT_EQ(refusal(l, 5), "");
  EXPECT_NE(refusal(l, 3).find("OTHER"), std::string::npos);
  ASSERT_EQ(l.refused.size(), 4u);
  for (std::size_t k = 1; k < l.refused.size(); ++k)
    EXPECT_LT(l.refused[k - 1].input, l.refused[k].input) << "in the order given";
  ASSERT_EQ(l.files.size(), 2u);
  EXPECT_EQ(l.files[0].name, "Creature\\Bear.m2");
  EXPECT_EQ(l.files[1].name, "OTHER");

  // The same name given twice: the first given is kept.
  std::vector<layoutFile> twice = {{"a", 1}, {"a", 2}};
  // Equal names tie in byte order, and the order given breaks the tie.
  archiveLayout t = layOut(twice);
  EXPECT_EQ(refusal(t, 0), "");
  EXPECT_NE(refusal(t, 1), "");

  // In memory the archive is made of every file or not at all.
  bytes b = {1};
  // "A/b" becomes "A\b", which sorts before "a\B", so the refused file is the first given, index
  // 0, and the reason names the other.
  archiveFile two[] = {{"a\\B", b}, {"A/b", b}};
  archiveBytes a = makeArchive(two);
  EXPECT_TRUE(a.bytes.empty());
  EXPECT_EQ(a.file, 0u);
  EXPECT_NE(a.reason.find("one name in the archive with A\\b"), std::string::npos);
}

TEST(MpqArchive, BlocksGivenKeepTheirFlagsSizesAndLocalesAndANameIsListedOnce) {
  std::vector<layoutFile> given = {{"t.txt", 10}, {"T.TXT", 20}, {"t.txt", 30},
                                   {"a", 40},     {"t.txt", 50}, {"b", 60}};
  const std::uint32_t packed = kFileExists | kFileCompressed | kFileEncrypted;
  std::vector<layoutBlock> blocks(given.size());
  // Files whose names differ in case alone can stay together when their locales differ, so inputs
  // 0, 1 and 2 are all kept.
  blocks[0].locale = 0x407;
  blocks[1].locale = 0;
  blocks[2].locale = 0x409;
  blocks[4].locale = 0x407; // a second t.txt in 0x407: refused
  blocks[5].flags = packed;
  // Three times the stored size, so that a stored size written in place of the file size would be
  // noticed.
  for (std::size_t i = 0; i < given.size(); ++i) blocks[i].fileSize = given[i].size * 3;
  archiveLayout l = layOut(given, blocks, 5);
  ASSERT_EQ(l.error, "");
  EXPECT_EQ(l.sectorShift, 5);
  EXPECT_EQ(refusal(l, 4), "one name in the archive with t.txt (an archive tells names apart "
                           "without regard to ASCII case, and takes / as \\)");
  ASSERT_EQ(l.refused.size(), 1u);
  // In the byte order of the names, then of the locales.
  std::vector<std::size_t> inputs;
  for (const placedFile& f : l.files) inputs.push_back(f.input);
  // 'T' (0x54), 'a' (0x61), 'b' (0x62), 't' (0x74): input 1 leads, then 3 and 5, and the two kept
  // as "t.txt" follow by locale, 0x407 before 0x409.
  EXPECT_EQ(inputs, (std::vector<std::size_t>{1, 3, 5, 0, 2}));
  std::vector<std::uint8_t> list = listfileBytes(l);
  // The three locales of one name share a single line, spelled as the first of them placed,
  // "T.TXT".
  EXPECT_EQ(std::string(list.begin(), list.end()), "T.TXT\r\na\r\nb\r\n");
  EXPECT_EQ(l.listfileSize, list.size());

  std::vector<std::uint8_t> archive(static_cast<std::size_t>(l.size));
  finishArchive(l, archive);
  // The buffer began as zeros, so the 5 was put there by finishArchive. It stands for sectors of
  // 512 << 5 = 16384 bytes.
  EXPECT_EQ(loadLe<std::uint16_t>(archive.data() + header::sectorShift), 5);
  std::vector<std::uint8_t> tables = tableBytes(l);
  // tableBytes gives the hash table with the block table directly after it. Each is encrypted
  // under its own key, so they are decrypted as two separate spans.
  std::span<std::uint8_t> hashes(tables.data(), 16ull * l.hashEntries);
  std::span<std::uint8_t> blockTable(tables.data() + hashes.size(), 16ull * l.blockEntries);
  decryptBlock(hashes, hashTableKey());
  decryptBlock(blockTable, blockTableKey());
  // Each placed file's slot: its block, flags, sizes and locale.
  std::map<std::pair<std::string, std::uint16_t>, std::size_t> found;
  for (std::uint32_t slot = 0; slot < l.hashEntries; ++slot) {
    const std::uint8_t* h = hashes.data() + 16 * slot;
    std::uint32_t block = loadLe<std::uint32_t>(h + hashEntry::blockIndex);
    // The last block, number 5 of 6 here, is the (listfile)'s and has no element in l.files. The
    // other block numbers index l.files directly.
    if (block == kFreeSlot || block + 1 == l.blockEntries) continue;
    const placedFile& f = l.files[block];
    const std::uint8_t* b = blockTable.data() + 16 * block;
    EXPECT_EQ(loadLe<std::uint32_t>(h + hashEntry::nameA), hashName(f.name, hashType::nameA));
    EXPECT_EQ(loadLe<std::uint16_t>(h + hashEntry::locale), blocks[f.input].locale);
    EXPECT_EQ(loadLe<std::uint32_t>(b + blockEntry::offset), f.offset);
    EXPECT_EQ(loadLe<std::uint32_t>(b + blockEntry::storedSize), given[f.input].size);
    EXPECT_EQ(loadLe<std::uint32_t>(b + blockEntry::fileSize), given[f.input].size * 3);
    EXPECT_EQ(loadLe<std::uint32_t>(b + blockEntry::flags), blocks[f.input].flags);
    found[{nameKey(f.name), loadLe<std::uint16_t>(h + hashEntry::locale)}] = f.input;
  }
  EXPECT_EQ(found.size(), 5u);
  // The outer parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ((found[{"T.TXT", 0x409}]), 2u);
}

TEST(MpqArchive, FourGibibytesOrMoreAreRefused) {
  // Header, listfile, 16-entry hash table and 2-entry block table around one file.
  std::uint64_t around = 32 + 3 + 16 * 16 + 2 * 16;
  // The parts around the file take 323 bytes, the listfile's 3 being "f\r\n". The first size fills
  // the archive to exactly 0xFFFFFFFF bytes, the second is one byte more, and the last makes a
  // 64-bit sum wrap.
  for (std::uint64_t size :
       {0xFFFFFFFFull - around, 0xFFFFFFFFull - around + 1, 0x100000000ull, ~0ull}) {
    layoutFile one[] = {{"f", size}};
    archiveLayout l = layOut(one);
    // The second condition guards this test's own sum: ~0ull + 323 wraps to 322, which would pass
    // for a small archive.
    if (size + around <= 0xFFFFFFFFull && size < ~0ull) {
      EXPECT_EQ(l.error, "") << size;
      EXPECT_EQ(l.size, 0xFFFFFFFFull) << size;
    } else {
      EXPECT_NE(l.error.find("and an archive must be smaller than 4 GiB (its offsets are 32-bit)"),
                std::string::npos)
          << size;
    }
  }
  // Each size fits in 32 bits and the two together do not: 4294967296 bytes of content, and 342 of
  // header (32), listfile (6), hash table (256) and three blocks (48), make the 4294967638
  // reported.
  layoutFile two[] = {{"a", 0x80000000ull}, {"b", 0x80000000ull}};
  EXPECT_EQ(layOut(two).error, "too large: 4294967638 bytes, and an archive must be smaller than 4 "
                               "GiB (its offsets are 32-bit)");
}

} // namespace
} // namespace m2lk::mpq
