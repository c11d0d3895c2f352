// Archives written on files by the library's writeArchive, read back by an
// independent reader (StormLib, through the test-only storm-oracle program):
// the names it lists, the bytes it extracts, the hashes it computes; and the
// writer's guarantees on files: the same archive from the same inputs, in
// memory or on files, with one thread or many; an older archive kept
// byte-identical, and no temporary file left, when anything fails.
#include "common/temporary_name.h"
#include "mpq/mpq.h"

#include "fixture.h"
#include "run.h"
#include "scratch.h"
#include "storm.h"
#include "text.h"
#include "tree.h"
#include "tree_entries.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#ifdef M2LK_STORM_ORACLE
#include <StormLib.h>
#endif

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using fixture::bytes;

class archiveTest : public archiveTreeTest {
public:
  // No temporary file of an archive is left in the directory.
  void expectNoTemporary() const {
    // The writer fills a temporary file whose name holds kTemporaryMark and then renames it into
    // place, so a name that still has the mark after a run is a file that was not cleaned up.
    for (const std::string& f : files())
      EXPECT_EQ(f.find(kTemporaryMark), std::string::npos) << "left behind: " << f;
  }
};

#ifdef M2LK_STORM_ORACLE
// What StormLib finds in an archive: each file's bytes and block flags.
struct extracted {
  // Both maps are keyed by the archive name, with backslashes; the flags stay the hexadecimal text
  // that the oracle prints.
  std::map<std::string, bytes> files;
  std::map<std::string, std::string> flags;
};

// Runs the oracle, then reads back from disk what it extracted. A failed run is reported with
// EXPECT, since GoogleTest's ASSERT cannot be used in a function that returns a value.
extracted extractAll(const std::string& archive, const fs::path& into) {
  runResult r = oracle({"extract", archive, into.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  extracted e;
  for (const std::string& line : lines(r.out)) {
    // A line is the flags, a second field and the name, parted by spaces. Only the first two
    // spaces split it, because a name such as World\semi;colon, and spaces.blp has spaces of its
    // own.
    std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    std::string name = line.substr(b + 1);
    e.flags[name] = line.substr(0, a);
    std::string path = name;
    // The extracted files lie in real folders, so backslashes become slashes for the path alone;
    // the map key keeps the archive's form. Going through u8string has the bytes taken as UTF-8,
    // where a plain string would be read in the system's code page on Windows.
    std::replace(path.begin(), path.end(), '\\', '/');
    e.files[name] =
        fixture::readFile((into / fs::path(std::u8string(path.begin(), path.end()))).string());
  }
  return e;
}

TEST(MpqOracle, TheHashesAreStormLibsHashes) {
  // The table keys, as StormLib's header gives them.
  EXPECT_EQ(mpq::hashTableKey(), MPQ_KEY_HASH_TABLE);
  EXPECT_EQ(mpq::blockTableKey(), MPQ_KEY_HASH_TABLE == 0 ? 0 : MPQ_KEY_BLOCK_TABLE);
  EXPECT_EQ(mpq::kSignature, static_cast<std::uint32_t>(ID_MPQ));
  EXPECT_EQ(mpq::kFileExists, static_cast<std::uint32_t>(MPQ_FILE_EXISTS));
  EXPECT_EQ(mpq::kMaxHashEntries, static_cast<std::uint32_t>(HASH_TABLE_SIZE_MAX));

  // Names of every kind, hashed by StormLib's own writer as it places them.
  std::vector<std::string> names = {"a",
                                    "A.b",
                                    "creature\\bear\\bear.m2",
                                    "Creature\\Wolf\\WOLF00.skin",
                                    "world/maps/x.adt",
                                    "Interface\\Icons\\INV_Misc_QuestionMark.blp",
                                    "d\xc3\xafr \xe7\x8b\xbc\\\xc3\xbclk.blp",
                                    "\xff\x80\x7f",
                                    "~!@#$%^&()_+-=[]{};',",
                                    std::string(200, 'z')};
  fs::path dir = fixture::scratchDirectory(fs::temp_directory_path(), "storm-hashes");
  std::vector<std::string> args = {"hashes", (dir / "storm.mpq").string()};
  args.insert(args.end(), names.begin(), names.end());
  runResult r = oracle(args);
  // Removed before the assertions, so a failed run leaves no directory behind.
  fs::remove_all(dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out = lines(r.out);
  // The first line is the size of StormLib's hash table in hexadecimal, and one line for each name
  // follows, in the order given.
  ASSERT_EQ(out.size(), names.size() + 1);
  std::uint32_t tableSize = std::stoul(out[0], nullptr, 16);
  // Zero would break the slot mask below, tableSize - 1, which also needs a power of two to reach
  // the whole table.
  ASSERT_GT(tableSize, 0u);
  // StormLib places each name at the first free slot from the one its
  // table-offset hash names, in the order added.
  std::set<std::uint32_t> taken;
  // A line holds name hash A, name hash B, the slot and the file key. The slots are predicted by
  // replaying the insertions: if two names hash to slot 5, the first takes 5 and the second 6, and
  // after the last slot the search wraps to 0. The names must therefore be visited in the order
  // the oracle got them.
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    std::istringstream in(out[i + 1]);
    std::string a, b, index, key;
    in >> a >> b >> index >> key;
    EXPECT_EQ(std::stoul(a, nullptr, 16), mpq::hashName(n, mpq::hashType::nameA)) << n;
    EXPECT_EQ(std::stoul(b, nullptr, 16), mpq::hashName(n, mpq::hashType::nameB)) << n;
    std::uint32_t slot = mpq::hashName(n, mpq::hashType::tableOffset) & (tableSize - 1);
    while (taken.count(slot)) slot = (slot + 1) & (tableSize - 1);
    taken.insert(slot);
    EXPECT_EQ(std::stoul(index, nullptr, 16), slot) << n;
    // An encrypted file's key is the file-key hash of its name after the
    // last separator.
    std::string plain =
        n.substr(n.find_last_of("\\/") == std::string::npos ? 0 : n.find_last_of("\\/") + 1);
    EXPECT_EQ(std::stoul(key, nullptr, 16), mpq::hashName(plain, mpq::hashType::fileKey)) << n;
  }
}

// Converted models and skins, plain copies, an empty file, non-ASCII names and bytes from memory
// go through planning, writing, StormLib, listArchive and makeArchive, which must agree with one
// map of expected contents.
TEST_F(archiveTest, AMixedTreeIsListedAndExtractedByStormLibAsWritten) {
  bytes cata = fixture::buildModel(fixture::modelWithCamerasAtEnd(5000, 3));
  bytes skin = fixture::buildSkin(fixture::wellFormedSkin(4, 6));
  bytes skin2 = fixture::buildSkin(fixture::wellFormedSkin(1, 2, 40, 7));
  fixture::modelShape lkShape = fixture::modelWithCamerasAtEnd(2000, 1);
  // An lk model can be stored as a plain copy, as here; given as entrySource::model it would be
  // refused.
  lkShape.version = 264;
  bytes lk = fixture::buildModel(lkShape);
  bytes anim = fixture::patternBytes(7777, 5), blp = fixture::patternBytes(65536 + 3, 6);
  bytes inMemory = fixture::patternBytes(100, 7);

  std::vector<archiveEntry> entries = {
      file("Creature/Bear/Bear.m2", cata, entrySource::model),
      file("Creature/Bear/Bear00.skin", skin, entrySource::skin),
      file("Creature/Bear/Bear01.skin", skin2, entrySource::skin),
      file("Creature/Bear/Bear0000-00.anim", anim),
      file("Creature/Wolf/wolf.m2", lk),
      file("World/d\xc3\xafr \xe7\x8b\xbc/\xc3\xbclk.blp", blp),
      file("World/empty.blp", {}),
      file("World/semi;colon, and spaces.blp", anim),
      {"Interface\\Icons\\made.blp", entrySource::bytes, {}, inMemory},
  };
  // Keyed by the name as the archive holds it, with / turned into \. The map's byte order is also
  // the order of the (listfile), which the comparison with inOrder below relies on.
  std::map<std::string, bytes> expected = {
      {"Creature\\Bear\\Bear.m2", convertModel(cata).bytes},
      {"Creature\\Bear\\Bear00.skin", convertSkin(skin).bytes},
      {"Creature\\Bear\\Bear01.skin", convertSkin(skin2).bytes},
      {"Creature\\Bear\\Bear0000-00.anim", anim},
      {"Creature\\Wolf\\wolf.m2", lk},
      {"World\\d\xc3\xafr \xe7\x8b\xbc\\\xc3\xbclk.blp", blp},
      {"World\\empty.blp", {}},
      {"World\\semi;colon, and spaces.blp", anim},
      {"Interface\\Icons\\made.blp", inMemory},
  };
  // Guards the test itself: if the conversion left this model as it was, a writer that merely
  // copied it would pass too.
  ASSERT_NE(expected["Creature\\Bear\\Bear.m2"], cata);

  // The plan is made from the same entries without writing. Its total size and offsets must equal
  // those of the written archive, while its entries are accepted rather than stored.
  archiveResult planned = planArchive(entries);
  archiveResult r = writeArchive(at("patch.MPQ"), entries, 4);
  ASSERT_TRUE(r.written) << r.reason;
  EXPECT_EQ(r.path, at("patch.MPQ"));
  EXPECT_EQ(r.bytes, fs::file_size(pathOf("patch.MPQ")));
  EXPECT_EQ(planned.bytes, r.bytes);
  ASSERT_EQ(r.entries.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(r.entries[i].status, entryStatus::stored);
    EXPECT_EQ(planned.entries[i].status, entryStatus::accepted);
    EXPECT_EQ(planned.entries[i].offset, r.entries[i].offset);
    // The size reported is that of the stored bytes, not of the input: the 5000-byte model with
    // three cameras counts as 5300.
    EXPECT_EQ(r.entries[i].bytes, expected[r.entries[i].name].size()) << r.entries[i].name;
  }

  std::set<std::string> names = {"(listfile)"};
  for (const auto& [name, b] : expected) names.insert(name);
  runResult listed = oracle({"list", at("patch.MPQ")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> got = lines(listed.out);
  // A set hides repeated names, so the number of lines is compared as well.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), names);
  EXPECT_EQ(got.size(), names.size());

  extracted e = extractAll(at("patch.MPQ"), pathOf("out"));
  for (const auto& [name, b] : expected) {
    EXPECT_EQ(e.files[name], b) << name;
    // The exists flag alone is set: the file is stored as it is, neither compressed nor encrypted.
    EXPECT_EQ(e.flags[name], "80000000") << name;
  }
  // The (listfile) names each file once, in byte order, with CR LF after every line including the
  // last, and leaves itself out.
  std::string list(e.files["(listfile)"].begin(), e.files["(listfile)"].end());
  // '.' comes before '0' in byte order.
  EXPECT_EQ(list, "Creature\\Bear\\Bear.m2\r\nCreature\\Bear\\Bear00.skin\r\n"
                  "Creature\\Bear\\Bear0000-00.anim\r\nCreature\\Bear\\Bear01.skin\r\n"
                  "Creature\\Wolf\\wolf.m2\r\nInterface\\Icons\\made.blp\r\n"
                  "World\\d\xc3\xafr \xe7\x8b\xbc\\\xc3\xbclk.blp\r\nWorld\\empty.blp\r\n"
                  "World\\semi;colon, and spaces.blp\r\n");

  // Its names, read back as a later run reads them.
  archiveListing listing = listArchive(at("patch.MPQ"));
  EXPECT_EQ(listing.reason, "");
  std::vector<std::string> inOrder;
  for (const auto& [name, b] : expected) inOrder.push_back(name);
  // The (listfile) is not among these names, unlike in StormLib's listing above.
  EXPECT_EQ(listing.names, inOrder);

  // The archive made in memory of the same names and bytes is this one.
  std::vector<archiveFile> inMem;
  // The map yields the files in another order than entries had, so equal bytes also show that the
  // order given does not matter.
  for (const auto& [name, b] : expected) inMem.push_back({name, b});
  EXPECT_EQ(makeArchive(inMem).bytes, read("patch.MPQ"));
}

// No entries is valid input, not a failure: StormLib lists the (listfile), its contents are empty,
// and listArchive gives no names.
TEST_F(archiveTest, AnArchiveOfNoFilesHoldsItsListfileAlone) {
  archiveResult r = writeArchive(at("patch.MPQ"), {}, 1);
  ASSERT_TRUE(r.written) << r.reason;
  runResult listed = oracle({"list", at("patch.MPQ")});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "(listfile)\n");
  EXPECT_EQ(extractAll(at("patch.MPQ"), pathOf("out")).files["(listfile)"], bytes{});
  EXPECT_EQ(listArchive(at("patch.MPQ")).names, std::vector<std::string>{});
}

// A tree of `count` files below `folders` folders, of sizes up to `maxSize`.
std::vector<std::pair<std::string, bytes>> generated(std::size_t count, std::size_t folders,
                                                     std::size_t maxSize) {
  std::vector<std::pair<std::string, bytes>> files;
  for (std::size_t i = 0; i < count; ++i) {
    // Names depend on the index alone, so a failure repeats. File 112 in 97 folders goes to folder
    // 15 and is named d5/sub15/F112.blp; indices divisible by 3 end in .Anim instead.
    std::size_t folder = i % folders;
    std::string name = "d" + std::to_string(folder % 10) + "/sub" + std::to_string(folder) + "/F" +
                       std::to_string(i) + (i % 3 ? ".blp" : ".Anim");
    // The multiplier scatters the sizes over 0 to maxSize. With maxSize 64, file 0 is empty, files
    // 1 to 4 hold 16, 32, 48 and 64 bytes, and file 5 wraps round to 15.
    files.push_back({name, fixture::patternBytes((i * 2654435761u) % (maxSize + 1),
                                                 static_cast<std::uint32_t>(i))});
  }
  return files;
}

// Writes a generated tree and has StormLib check it by name and by contents. The add function
// makes an input file and its entry, and tree must be the directory those inputs lie in, since the
// oracle compares the archive with it. A failed ASSERT leaves this function only, not the calling
// test.
void checkManyFiles(archiveTest& t, std::size_t count, std::size_t folders, std::size_t maxSize,
                    const std::function<archiveEntry(const std::string&, const bytes&)>& add,
                    const std::string& archive, const fs::path& tree) {
  auto files = generated(count, folders, maxSize);
  std::vector<archiveEntry> entries;
  for (const auto& [name, b] : files) entries.push_back(add(name, b));
  archiveResult r = writeArchive(archive, entries, 0);
  ASSERT_TRUE(r.written) << r.reason;

  runResult listed = oracle({"list", archive});
  ASSERT_EQ(listed.status, 0) << listed.err;
  std::vector<std::string> got = lines(listed.out);
  std::set<std::string> names = {"(listfile)"};
  // The inputs are named with slashes; archiveName gives the form that StormLib lists.
  for (const auto& [name, b] : files) names.insert(mpq::archiveName(name));
  EXPECT_EQ(got.size(), names.size());
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), names);

  // StormLib reads each file as the tree holds it.
  runResult compared = oracle({"compare", archive, tree.string()});
  ASSERT_EQ(compared.status, 0) << compared.err;
  std::vector<std::string> verdicts = lines(compared.out);
  EXPECT_EQ(verdicts.size(), files.size() + 1);
  // Counts the lines that begin with "same ". There is one verdict more than there are files, so a
  // count equal to files.size() leaves the (listfile) as the sole exception.
  std::size_t same = 0;
  for (const std::string& v : verdicts) same += v.rfind("same ", 0) == 0;
  EXPECT_EQ(same, files.size()) << "only the (listfile) is not in the tree";

  // One thread, and the entries in another order: the same archive.
  std::reverse(entries.begin(), entries.end());
  archiveResult again = writeArchive(archive + ".again", entries, 1);
  ASSERT_TRUE(again.written) << again.reason;
  EXPECT_TRUE(fixture::readFile(archive) == fixture::readFile(archive + ".again"));
  (void)t;
}

TEST_F(archiveTest, AFewThousandFilesInNestedFolders) {
  checkManyFiles(
      *this, 3000, 97, 3000, [&](const std::string& name, const bytes& b) { return file(name, b); },
      at("patch.MPQ"), pathOf("tree"));
}

// 70000 is more than 16 bits can count, so a count or block index cut to 16 bits would show here.
// Sizes of at most 64 bytes keep the data small while the tables grow large.
TEST_F(archiveTest, SeventyThousandSmallFiles) {
  checkManyFiles(
      *this, 70000, 700, 64, [&](const std::string& name, const bytes& b) { return file(name, b); },
      at("patch.MPQ"), pathOf("tree"));
}
// StormLib's own writer compresses its (listfile): not an archive of ours.
TEST(MpqOracle, AnotherWritersArchiveIsRefusedForItsCompressedListfile) {
  fs::path dir = fixture::scratchDirectory(fs::temp_directory_path(), "storm-made");
  std::string archive = (dir / "storm.mpq").string();
  // The hashes command leaves the archive it made at the given path, which serves here as a source
  // of files from StormLib's writer.
  runResult r = oracle({"hashes", archive, "a\\b", "c"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(listArchive(archive).reason,
            "its (listfile) is not stored as it is (compressed or encrypted)");
  fs::remove_all(dir);
}
#endif // M2LK_STORM_ORACLE

// Starts from one intact archive and, for nearly all cases, alters a copy of it in a single place,
// so that a reason can be tied to one check.
TEST_F(archiveTest, TheNamesOfAnArchiveAreReadBackAndADamagedOneIsRefused) {
  bytes content = fixture::patternBytes(500, 3);
  // Given out of order and with both separators, to come back sorted and with backslashes alone.
  // Three files and the (listfile) make the four blocks that the offsets below count on.
  std::vector<archiveFile> files = {{"b\\two", content}, {"a/one", content}, {"c", {}}};
  archiveBytes made = makeArchive(files);
  ASSERT_EQ(made.reason, "");
  write("good.MPQ", made.bytes);
  archiveListing good = listArchive(at("good.MPQ"));
  EXPECT_EQ(good.reason, "");
  EXPECT_EQ(good.names, (std::vector<std::string>{"a\\one", "b\\two", "c"}));

  const bytes& a = made.bytes;
  std::uint32_t hashAt = fixture::get32(a, mpq::header::hashTableOffset);
  std::uint32_t blockAt = fixture::get32(a, mpq::header::blockTableOffset);
  // The header is not encrypted, so a field can be overwritten in place.
  auto withField = [&](std::size_t at, std::uint32_t v) {
    bytes b = a;
    fixture::put32(b, at, v);
    return b;
  };
  // The (listfile)'s block is the last: rewritten with other flags.
  auto listfileFlags = [&](std::uint32_t flags) {
    bytes b = a;
    // Four entries of 16 bytes, the last one starting at 3 * 16 = 48. The span views b itself, so
    // put32 changes the decrypted table directly. It must be encrypted again afterwards, or a
    // reader would decrypt plain data into noise and never see the changed flags.
    std::span<std::uint8_t> blocks(b.data() + blockAt, 4 * 16);
    mpq::decryptBlock(blocks, mpq::blockTableKey());
    fixture::put32(b, blockAt + 3 * 16 + mpq::blockEntry::flags, flags);
    mpq::encryptBlock(blocks, mpq::blockTableKey());
    return b;
  };
  // The (listfile)'s hash table entry, found as a reader finds it, given
  // another block index.
  auto listfileBlock = [&](std::uint32_t block) {
    bytes b = a;
    std::uint32_t entries = fixture::get32(a, mpq::header::hashTableEntries);
    // The cipher carries its state from word to word, so the whole table is decrypted and
    // encrypted at once, not the single entry.
    std::span<std::uint8_t> hashes(b.data() + hashAt, entries * 16);
    mpq::decryptBlock(hashes, mpq::hashTableKey());
    // The search starts at the slot named by the table-offset hash, masked to the power-of-two
    // table, and goes on until name hash A, the first word of an entry, matches. It ends because
    // the intact archive does hold a (listfile).
    std::uint32_t slot = mpq::hashName("(listfile)", mpq::hashType::tableOffset) & (entries - 1);
    while (fixture::get32(b, hashAt + slot * 16) !=
           mpq::hashName("(listfile)", mpq::hashType::nameA))
      slot = (slot + 1) & (entries - 1);
    fixture::put32(b, hashAt + slot * 16 + mpq::hashEntry::blockIndex, block);
    mpq::encryptBlock(hashes, mpq::hashTableKey());
    return b;
  };
  // 31 bytes are one less than the 32-byte header. The version field counts from zero, so 1 means
  // version 2. 24 hash entries are refused for not being a power of two, 2^20 for being too many
  // although it is one. 0xFFFFFFFF blocks of 16 bytes do not fit in 32 bits, so the table's end
  // must be worked out in wider arithmetic.
  const struct {
    std::string label;
    bytes archive;
    std::string reason;
  } cases[] = {
      {"empty", {}, "not an MPQ archive (no MPQ signature at its start)"},
      {"no (listfile)", listfileBlock(mpq::kFreeSlot), "an MPQ archive without a (listfile)"},
      {"a (listfile) of a block beyond the table", listfileBlock(99),
       "a damaged MPQ archive (the entry of (listfile) names block 99 of 4)"},
      {"a header cut short", bytes(a.begin(), a.begin() + 31),
       "not an MPQ archive (no MPQ signature at its start)"},
      {"another signature", withField(0, 0x1B51504D),
       "not an MPQ archive (no MPQ signature at its start)"},
      {"format version 2", withField(mpq::header::formatVersion, 1),
       "an MPQ archive of format version 2, where version 1 is expected"},
      {"no hash entries", withField(mpq::header::hashTableEntries, 0),
       "a damaged MPQ archive (a hash table of 0 entries)"},
      {"hash entries not a power of two", withField(mpq::header::hashTableEntries, 24),
       "a damaged MPQ archive (a hash table of 24 entries)"},
      {"too many hash entries", withField(mpq::header::hashTableEntries, 1u << 20),
       "a damaged MPQ archive (a hash table of 1048576 entries)"},
      {"a block table past the end", withField(mpq::header::blockTableEntries, 0xFFFFFFFF),
       "a damaged MPQ archive (its tables do not follow one another within the file's " +
           std::to_string(a.size()) + " bytes)"},
      {"a hash table elsewhere", withField(mpq::header::hashTableOffset, hashAt - 16),
       "a damaged MPQ archive (its tables do not follow one another within the file's " +
           std::to_string(a.size()) + " bytes)"},
      {"cut short", bytes(a.begin(), a.end() - 1),
       "a damaged MPQ archive (its tables do not follow one another within the file's " +
           std::to_string(a.size() - 1) + " bytes)"},
      {"a compressed (listfile)", listfileFlags(mpq::kFileExists | 0x200),
       "its (listfile) is not stored as it is (compressed or encrypted)"},
  };
  for (const auto& c : cases) {
    write("bad.MPQ", c.archive);
    archiveListing l = listArchive(at("bad.MPQ"));
    EXPECT_EQ(l.reason, c.reason) << c.label;
    // A refusal comes with no names at all, so a caller cannot take a partial list for a whole
    // one.
    EXPECT_TRUE(l.names.empty()) << c.label;
  }
  EXPECT_EQ(listArchive(at("none.MPQ")).reason, "cannot open: no such file");
}

TEST_F(archiveTest, TheSameInputsGiveTheSameArchiveWithAnyNumberOfThreads) {
  // Copies of 0 to 199 * 37 = 7363 bytes and one model to convert give the threads unequal work,
  // and the order in which they finish must not show in the archive.
  std::vector<archiveEntry> entries;
  for (int i = 0; i < 200; ++i)
    entries.push_back(file("f/" + std::to_string(i), fixture::patternBytes(i * 37, i)));
  bytes model = fixture::buildModel(fixture::modelWithCamerasAtEnd(3000, 2));
  entries.push_back(file("m.m2", model, entrySource::model));
  ASSERT_TRUE(writeArchive(at("one.MPQ"), entries, 1).written);
  ASSERT_TRUE(writeArchive(at("many.MPQ"), entries, 8).written);
  std::reverse(entries.begin(), entries.end());
  ASSERT_TRUE(writeArchive(at("reversed.MPQ"), entries, 3).written);
  EXPECT_EQ(read("one.MPQ"), read("many.MPQ"));
  EXPECT_EQ(read("one.MPQ"), read("reversed.MPQ"));
  expectNoTemporary();
}

// Inputs on another file system, where the kernel declines to copy: their
// bytes stream through the buffer to their places in the archive.
TEST_F(archiveTest, InputsOnAnotherFileSystemStreamToTheirPlaces) {
  fs::path other = fixture::scratchOnAnotherFileSystem(dir, "archive-inputs");
  // An empty path means that no second file system was found. The test is then skipped rather than
  // passed, since inputs beside the archive might be copied another way.
  if (other.empty()) GTEST_SKIP() << "no other file system here";
  bytes model = fixture::buildModel(fixture::modelWithCamerasAtEnd(3 << 20, 4));
  // The 7 odd bytes keep the big file from being a multiple of the usual power-of-two buffer
  // sizes, so its last piece is a partial one.
  bytes big = fixture::patternBytes((5 << 20) + 7, 4), small = fixture::patternBytes(9, 5);
  ASSERT_TRUE(fixture::writeFile((other / "m.m2").string(), model));
  ASSERT_TRUE(fixture::writeFile((other / "big").string(), big));
  ASSERT_TRUE(fixture::writeFile((other / "small").string(), small));
  // Spelled out by hand because file() would put the inputs in the test's own tree, on the same
  // file system as the archive.
  std::vector<archiveEntry> entries = {
      {"a\\small", entrySource::copy, (other / "small").string(), {}},
      {"b\\m.m2", entrySource::model, (other / "m.m2").string(), {}},
      {"c\\big", entrySource::copy, (other / "big").string(), {}}};
  archiveResult r = writeArchive(at("patch.MPQ"), entries, 3);
  // The inputs are not needed once writeArchive has returned, and removing them before the
  // assertion cleans up on failure too.
  fs::remove_all(other);
  ASSERT_TRUE(r.written) << r.reason;
  bytes converted = convertModel(model).bytes;
  // The expected archive is built from bytes in memory, with the model already converted, so it
  // does not depend on the streaming being tested.
  archiveFile same[] = {{"a\\small", small}, {"b\\m.m2", converted}, {"c\\big", big}};
  EXPECT_TRUE(makeArchive(same).bytes == read("patch.MPQ"));
}

TEST_F(archiveTest, NamesThatDifferOnlyInCaseAreOneNameAndTheArchiveIsNotWritten) {
  bytes older = fixture::patternBytes(999, 1);
  write("patch.MPQ", older);
  std::vector<archiveEntry> entries = {file("creature/bear/Bear.m2", fixture::patternBytes(10, 2)),
                                       file("Creature/Bear/bear.m2", fixture::patternBytes(11, 3)),
                                       file("creature/bear/other", fixture::patternBytes(12, 4))};
  // The first in byte order ('C' before 'c') is kept, whatever the order given.
  archiveResult planned = planArchive(entries);
  // Results keep the order of the entries given although the choice is made in byte order: entry 1
  // wins over entry 0. The third shares the folder but not the whole name, so it stays accepted.
  EXPECT_EQ(planned.entries[1].status, entryStatus::accepted);
  EXPECT_EQ(planned.entries[0].status, entryStatus::refused);
  EXPECT_EQ(planned.entries[0].reason,
            "one name in the archive with Creature\\Bear\\bear.m2 (an archive tells names apart "
            "without regard to ASCII case, and takes / as \\)");
  // A refused entry still reports its input's path, with slashes, so that the message can be
  // traced to a file on disk.
  EXPECT_EQ(planned.entries[0].path, at("tree/creature/bear/Bear.m2"));
  EXPECT_EQ(planned.entries[2].status, entryStatus::accepted);

  archiveResult r = writeArchive(at("patch.MPQ"), entries, 2);
  EXPECT_FALSE(r.written);
  // A single refusal stops the whole archive, and an entry that the plan had accepted ends as
  // notWritten.
  EXPECT_EQ(r.reason, "not written: 1 of its files was refused");
  EXPECT_EQ(r.entries[0].status, entryStatus::refused);
  EXPECT_EQ(r.entries[1].status, entryStatus::notWritten);
  EXPECT_EQ(read("patch.MPQ"), older);
  expectNoTemporary();

  // Without the one refused, it is written.
  entries.erase(entries.begin());
  EXPECT_TRUE(writeArchive(at("patch.MPQ"), entries, 2).written);
}

TEST_F(archiveTest, AnyFailureKeepsTheOlderArchiveAndLeavesNoTemporaryFile) {
  fixture::modelShape lkShape = fixture::modelWithCamerasAtEnd(1000, 1);
  lkShape.version = 264;
  fixture::modelShape damaged{};
  damaged.size = 2000;
  damaged.cameraCount = 3;
  // The table starts at 2000 - 232 = 1768 with room for two cameras, while three need 348 bytes,
  // so it runs 116 bytes past the end.
  damaged.cameraOffset = 2000 - 2 * 116;
  const struct {
    std::string label;
    // A function rather than a ready entry, so that a case creates its input in the fixture's tree
    // when its turn comes.
    std::function<archiveEntry(archiveTest&)> entry;
    std::string reason; // of the entry
  } cases[] = {
      {"a missing input",
       [](archiveTest& t) {
         return archiveEntry{"x", entrySource::copy, t.at("tree/none"), {}};
       },
       "cannot open: no such file"},
      {"a folder as input",
       [](archiveTest& t) {
         fs::create_directories(t.pathOf("tree/folder"));
         return archiveEntry{"x", entrySource::copy, t.at("tree/folder"), {}};
       },
       "is a directory"},
      {"a damaged model",
       [&](archiveTest& t) {
         return t.file("bad.m2", fixture::buildModel(damaged), entrySource::model);
       },
       "camera table (3 cameras of 116 bytes at offset 1768) does not lie within the file's 2000 "
       "bytes: the model header is damaged, or the file cut short"},
      {"an lk model to convert",
       [&](archiveTest& t) {
         return t.file("lk.m2", fixture::buildModel(lkShape), entrySource::model);
       },
       "already in the lk layout (version 264), left as it is"},
      {"an empty skin to convert",
       [](archiveTest& t) { return t.file("e.skin", {}, entrySource::skin); },
       "too short: 0 bytes, less than the 48-byte skin header"},
      {"a bad name",
       [](archiveTest& t) {
         // The input file is readable and only the name is replaced afterwards, so the refusal can
         // come from nothing but the name.
         archiveEntry e = t.file("ok", {1});
         e.name = "../up";
         return e;
       },
       "a name with an empty, \".\" or \"..\" part between its separators"},
  };
  bytes older = fixture::patternBytes(4321, 8);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Put back for each case, so that a case which overwrote it could not affect the next.
    write("patch.MPQ", older);
    std::vector<archiveEntry> entries = {file("good/a.blp", fixture::patternBytes(100, 1)),
                                         c.entry(*this),
                                         file("good/b.blp", fixture::patternBytes(200, 2))};
    archiveResult r = writeArchive(at("patch.MPQ"), entries, 2);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.reason, "not written: 1 of its files was refused");
    EXPECT_EQ(r.entries[1].status, entryStatus::refused);
    EXPECT_EQ(r.entries[1].reason, c.reason);
    EXPECT_EQ(r.entries[0].status, entryStatus::notWritten);
    EXPECT_EQ(read("patch.MPQ"), older);
    expectNoTemporary();
  }
}

#ifndef _WIN32
TEST_F(archiveTest, AFailedWriteOrRenameKeepsTheOlderArchive) {
  bytes older = fixture::patternBytes(4321, 8);
  write("patch.MPQ", older);
  std::vector<archiveEntry> entries = {
      file("big.blp", fixture::patternBytes(1 << 20, 1)),
      file("m.m2", fixture::buildModel(fixture::modelWithCamerasAtEnd(300000, 2)),
           entrySource::model)};
  // An input that ends before its size while its bytes are copied: a
  // kernel file that claims a page and holds a few bytes.
  const std::string shortFile = "/sys/devices/system/cpu/online";
  // The claimed size must exceed the contents for the copy to end early; where the file is absent
  // or does not claim 4096 bytes, this part is left out.
  if (fs::exists(shortFile) && fs::file_size(shortFile) == 4096) {
    // A copy, so that the later parts still work with the two good entries alone.
    std::vector<archiveEntry> withShort = entries;
    withShort.push_back({"online", entrySource::copy, shortFile, {}});
    archiveResult r = writeArchive(at("patch.MPQ"), withShort, 2);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.reason, "not written: 1 of its files was refused");
    EXPECT_EQ(r.entries[2].status, entryStatus::refused);
    EXPECT_EQ(r.entries[2].reason,
              "cannot read: the file ended early (was it changed while being read?)");
    EXPECT_EQ(read("patch.MPQ"), older);
    expectNoTemporary();
  }

  // A disk that fills: the file size limit, with its signal ignored. The
  // archive's room is taken before anything is written, so it fails there.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ ends the process by default. Once it is ignored, the call that hits the limit returns
  // an error instead, which the writer can report.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // The contents alone take 1048576 + 300200 = 1348776 bytes, the two cameras adding 200 to the
  // model. The largest limit, 1348676, is 100 bytes less, so it cannot hold the archive either.
  for (rlim_t limit : {rlim_t{0}, rlim_t{1000}, rlim_t{(1 << 20) + 300100}}) {
    SCOPED_TRACE(limit);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
    // not raise it again.
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    archiveResult r = writeArchive(at("patch.MPQ"), entries, 2);
    // Restored before any check, because the limit holds for the whole process and would also stop
    // files written afterwards.
    setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.reason.rfind("cannot write: ", 0), 0u) << r.reason;
    // No input is at fault here, so the entries are notWritten and none is refused.
    for (const entryResult& e : r.entries) EXPECT_EQ(e.status, entryStatus::notWritten);
    EXPECT_EQ(read("patch.MPQ"), older);
    expectNoTemporary();
  }
  std::signal(SIGXFSZ, oldHandler);

  // A folder where the archive goes: the rename fails.
  fs::create_directories(pathOf("folder.MPQ/inside"));
  // All earlier steps succeed and the last one fails, since a file cannot be renamed over a
  // directory. The expectNoTemporary below covers this failure together with the next.
  archiveResult r = writeArchive(at("folder.MPQ"), entries, 1);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.reason.rfind("cannot replace: ", 0), 0u) << r.reason;
  // No folder for the archive: no temporary file can be made.
  r = writeArchive(at("none/patch.MPQ"), entries, 1);
  EXPECT_EQ(r.reason, "cannot create a temporary file beside it: No such file or directory");
  expectNoTemporary();

  // A replaced archive keeps the older one's permission bits.
  ASSERT_EQ(::chmod(at("patch.MPQ").c_str(), 0640), 0);
  // The rename puts a new file in place of the old one, so the mode has to be carried over: 0640
  // must survive whatever the umask gives new files.
  ASSERT_TRUE(writeArchive(at("patch.MPQ"), entries, 2).written);
  struct stat st;
  ASSERT_EQ(::stat(at("patch.MPQ").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}
#endif

#ifndef _WIN32
// Interrupted in the middle of an archive, the writer's program dies of the
// signal, its temporary file removed and the older archive kept.
TEST_F(archiveTest, AnInterruptLeavesTheOlderArchiveAndNoTemporaryFile) {
  bytes older = fixture::patternBytes(4321, 8);
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    write("patch.MPQ", older);
    write("tree/big", {});
    // Resizing sets the length to 1 GiB without writing the bytes, so the input is quick to make,
    // yet copying it gives the writer enough work to be caught in the middle.
    fs::resize_file(pathOf("tree/big"), std::uintmax_t{1} << 30);
    write("tree/small", {1, 2, 3});
    // The arguments are the thread count, the archive, then kind, name and input for each entry.
    // It runs as a separate program because the signal would otherwise end the test itself.
    started s =
        startProgram(M2LK_ARCHIVE_TOOL, {"-j", "2", at("patch.MPQ"), "copy", "Big", at("tree/big"),
                                         "copy", "Small", at("tree/small")});
    // A signal sent before the writing has begun would find nothing to clean up, and the checks
    // below would prove nothing.
    ASSERT_TRUE(waitUntilWriting(s, dir.string())) << "the archive was never written";
    kill(static_cast<pid_t>(s.pid), sig);
    runResult r = finishProgram(s);
    // The program must end by the signal itself and not by an ordinary exit, so that its parent
    // can tell it was interrupted.
    EXPECT_EQ(r.signal, sig) << r.err;
    EXPECT_EQ(read("patch.MPQ"), older);
    expectNoTemporary();
  }
}
#endif

TEST_F(archiveTest, FourGibibytesOrMoreAreRefusedBeforeAnythingIsWritten) {
  bytes older = fixture::patternBytes(4321, 8);
  write("patch.MPQ", older);
  write("tree/half1", {});
  write("tree/half2", {});
  // Setting the lengths writes no data. The two inputs add up to exactly 2^32 bytes, and the total
  // in the message is 350 more: a 32-byte header, 14 bytes of (listfile), three blocks of 16 bytes
  // and 16 hash entries of 16 bytes.
  fs::resize_file(pathOf("tree/half1"), 0x80000000ull);
  fs::resize_file(pathOf("tree/half2"), 0x80000000ull);
  std::vector<archiveEntry> entries = {{"half1", entrySource::copy, at("tree/half1"), {}},
                                       {"half2", entrySource::copy, at("tree/half2"), {}}};
  archiveResult r = writeArchive(at("patch.MPQ"), entries, 2);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.reason, "too large: 4294967646 bytes, and an archive must be smaller than 4 GiB "
                      "(its offsets are 32-bit)");
  EXPECT_EQ(r.entries[0].status, entryStatus::notWritten);
  // The plan gives the same reason without being told an archive path, so the check rests on the
  // entries alone and can be made before any file is created.
  EXPECT_EQ(planArchive(entries).reason, r.reason);
  EXPECT_EQ(read("patch.MPQ"), older);
  expectNoTemporary();
}

} // namespace
} // namespace m2lk::testing
