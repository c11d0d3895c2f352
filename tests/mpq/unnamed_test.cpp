// Entries of an older archive that no (listfile) names, carried over by
// their hash table entries into the archive m2lk-batch --mpq writes over it:
// each found again by the lookup of its name (which the test knows, and the
// program never does) through an independent reader (StormLib, through the
// test-only storm-oracle program), with its bytes, flags and locale; one
// whose key is bound to its place, and new files that do not fit the hash
// table kept, refused with the older archive left as it was; and the
// library's archive made in memory, byte for byte the program's.
#include "mpq/carried.h"
#include "mpq/mpq.h"

#include "fixture.h"
#include "run.h"
#include "storm.h"
#include "text.h"
#include "tree.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using fixture::bytes;

// An entry of an older archive, as the test knows it.
struct knownEntry {
  std::string flags;  // its block flags, hexadecimal
  std::string locale; // hexadecimal
  std::string name;
  bytes content;
};

class unnamedTest : public treeTest {
protected:
  runResult batch(const std::vector<std::string>& args) const {
    runOptions o;
    o.cwd = dir.string();
    return runBatch(args, o);
  }
#ifdef M2LK_STORM_ORACLE
  // StormLib's archive of `entries`, in sectors of 4096 bytes.
  bytes stormArchive(const std::string& name, const std::vector<knownEntry>& entries) const {
    std::vector<std::string> args = {"make", at(name), "4096"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string input = "in/" + std::to_string(i);
      write(input, entries[i].content);
      args.push_back(entries[i].flags + ":" + entries[i].locale + ":" + entries[i].name + ":" +
                     at(input));
    }
    runResult made = oracle(args);
    EXPECT_EQ(made.status, 0) << made.err;
    return read(name);
  }
#endif
};

// The slot a lookup of `name` finds in an archive whose header is at 0, as
// the client looks: from its name's own slot to the first free one; or
// kFreeSlot.
std::uint32_t slotOf(const bytes& archive, const std::string& name) {
  std::uint32_t entries = fixture::get32(archive, mpq::header::hashTableEntries);
  std::uint64_t hashAt = fixture::get32(archive, mpq::header::hashTableOffset);
  bytes hashes(archive.begin() + static_cast<std::ptrdiff_t>(hashAt),
               archive.begin() + static_cast<std::ptrdiff_t>(hashAt + 16ull * entries));
  mpq::decryptBlock(hashes, mpq::hashTableKey());
  std::uint32_t slot = mpq::hashName(name, mpq::hashType::tableOffset) & (entries - 1);
  for (std::uint32_t probes = 0; probes < entries; ++probes, slot = (slot + 1) & (entries - 1)) {
    std::uint32_t block = fixture::get32(hashes, 16 * slot + mpq::hashEntry::blockIndex);
    if (block == mpq::kFreeSlot) break;
    if (block != mpq::kDeletedSlot &&
        fixture::get32(hashes, 16 * slot) == mpq::hashName(name, mpq::hashType::nameA))
      return slot;
  }
  return mpq::kFreeSlot;
}

// Two names whose lookups begin at one slot of a table of `size` slots, in
// their byte order: an archive of both holds the second past its own slot.
std::pair<std::string, std::string> collidingNames(const std::string& prefix, std::uint32_t size) {
  std::map<std::uint32_t, std::string> firstAt;
  for (int i = 0;; ++i) {
    std::string name = prefix + std::to_string(i);
    auto [at, added] =
        firstAt.emplace(mpq::hashName(name, mpq::hashType::tableOffset) & (size - 1), name);
    if (!added) return std::minmax(at->second, name);
  }
}

// An archive of m2lk's with a line of its (listfile) overwritten: that
// entry's name is no longer known.
bytes withUnknownName(const bytes& archive, const std::string& name) {
  std::string text(archive.begin(), archive.end());
  std::size_t at = text.find(name + "\r\n");
  EXPECT_NE(at, std::string::npos);
  bytes b = archive;
  std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), name.size(), 'q');
  return b;
}

// An entry of the bytes of `f`, held by the caller.
archiveEntry bytesEntry(const archiveFile& f) {
  archiveEntry e;
  e.name = f.name;
  e.source = entrySource::bytes;
  e.bytes = f.bytes;
  return e;
}

#ifdef M2LK_STORM_ORACLE
// The archive with a field of a hash table entry or a block changed.
bytes withTableField(const bytes& archive, bool hashTable, std::uint32_t index, std::size_t field,
                     std::uint32_t value) {
  bytes b = archive;
  std::uint64_t at =
      fixture::get32(b, hashTable ? mpq::header::hashTableOffset : mpq::header::blockTableOffset);
  std::uint32_t entries =
      fixture::get32(b, hashTable ? mpq::header::hashTableEntries : mpq::header::blockTableEntries);
  std::span<std::uint8_t> table(b.data() + at, 16ull * entries);
  std::uint32_t key = hashTable ? mpq::hashTableKey() : mpq::blockTableKey();
  mpq::decryptBlock(table, key);
  fixture::put32(b, at + 16ull * index + field, value);
  mpq::encryptBlock(table, key);
  return b;
}

// Without its (listfile): its hash table entry deleted, as a writer that
// removes a file leaves it. No entry of the archive has a name.
bytes withoutListfile(const bytes& archive) {
  return withTableField(archive, true, slotOf(archive, "(listfile)"), mpq::hashEntry::blockIndex,
                        mpq::kDeletedSlot);
}

// Text that zlib shrinks.
bytes wordy(std::size_t size, char first) {
  bytes b;
  for (std::size_t i = 0; b.size() < size; ++i) {
    std::string word = std::string(1, static_cast<char>(first + i % 7)) + " word " +
                       std::to_string(i % 100) + "\n";
    b.insert(b.end(), word.begin(), word.end());
  }
  return b;
}

// What StormLib finds when it looks each entry up by its name, in its
// locale: by locale and name, the flags, the locale of the entry found and
// its bytes; an entry it cannot find is missing.
struct foundEntry {
  std::string flags, locale;
  bytes content;
};
std::map<std::pair<std::string, std::string>, foundEntry>
lookUp(const std::string& archive, const fs::path& into, const std::vector<knownEntry>& known) {
  std::map<std::pair<std::string, std::string>, foundEntry> out;
  for (const knownEntry& k : known) {
    // One at a time: a name not found fails the oracle.
    runResult r = oracle({"find", archive, into.string(), k.locale + ":" + k.name});
    if (r.status != 0) continue;
    std::istringstream in(lines(r.out).at(0));
    foundEntry f;
    std::string size;
    in >> f.flags >> f.locale >> size;
    std::string path = k.name;
    std::replace(path.begin(), path.end(), '\\', '/');
    char locale[8];
    std::snprintf(locale, sizeof locale, "%04x",
                  static_cast<unsigned>(std::stoul(k.locale, nullptr, 16)));
    f.content = fixture::readFile(
        (into / locale / fs::path(std::u8string(path.begin(), path.end()))).string());
    EXPECT_EQ(std::to_string(f.content.size()), size) << k.name;
    out[{k.locale, k.name}] = f;
  }
  return out;
}

TEST_F(unnamedTest, EntriesWithoutANameAreCarriedOverAndFoundByTheirNames) {
  // StormLib's archive of every form an entry takes but a key bound to its
  // place, one name in two locales; then without its (listfile).
  const std::vector<knownEntry> storm = {
      {"80000000", "0", "World\\Stored.bin", fixture::patternBytes(9000, 1)},
      {"80000200", "0", "World\\Packed.txt", wordy(20000, 'a')},
      {"80000200", "407", "World\\Packed.txt", wordy(7000, 'k')},
      {"80010200", "0", "World\\Secret.txt", wordy(12000, 'c')},
      {"81000200", "0", "Single.txt", wordy(3000, 'e')},
      {"84000200", "0", "Interface\\Checked.txt", wordy(10000, 'g')},
  };
  const bytes stormOlder = withoutListfile(stormArchive("storm.MPQ", storm));
  // m2lk's, one of whose names is lost from its (listfile).
  const std::vector<knownEntry> ours = {
      {"80000000", "0", "World\\Kept.blp", fixture::patternBytes(5000, 2)},
      {"80000000", "0", "World\\Lost.blp", fixture::patternBytes(3000, 3)},
  };
  archiveFile oursFiles[] = {{ours[0].name, ours[0].content}, {ours[1].name, ours[1].content}};
  const bytes oursOlder = withUnknownName(makeArchive(oursFiles).bytes, "World\\Lost.blp");

  // m2lk's, whose second of two names that begin their lookups at one slot
  // is lost: it stands past its own slot, which the first holds.
  const auto [first, second] = collidingNames("World\\c", 16);
  const std::vector<knownEntry> collide = {
      {"80000000", "0", first, fixture::patternBytes(700, 4)},
      {"80000000", "0", second, fixture::patternBytes(800, 5)},
  };
  archiveFile collideFiles[] = {{first, collide[0].content}, {second, collide[1].content}};
  const bytes collideOlder = withUnknownName(makeArchive(collideFiles).bytes, second);
  EXPECT_NE(slotOf(collideOlder, second), mpq::hashName(second, mpq::hashType::tableOffset) & 15);

  const bytes fresh = fixture::patternBytes(4000, 7);
  const struct {
    std::string label;
    const std::vector<knownEntry>* older;
    const bytes* olderBytes;
    std::vector<std::string> options;
    std::vector<std::pair<std::string, bytes>> files; // below data/
    std::set<std::string> unnamed;                    // the older archive's entries without a name
    std::set<std::string> replaced;                   // by a file of the run, in every locale
    std::set<std::string> deleted;                    // by --delete
    std::size_t carried = 0;                          // in the summary
  } cases[] = {
      {"StormLib's, without its (listfile)",
       &storm,
       &stormOlder,
       {},
       {{"new\\a.blp", fresh}},
       {"World\\Stored.bin", "World\\Packed.txt", "World\\Secret.txt", "Single.txt",
        "Interface\\Checked.txt"},
       {},
       {},
       6},
      {"the same, compressing the run's files",
       &storm,
       &stormOlder,
       {"--compress"},
       {{"new\\a.txt", wordy(9000, 'm')}, {"new\\b.blp", fresh}},
       {"World\\Stored.bin", "World\\Packed.txt", "World\\Secret.txt", "Single.txt",
        "Interface\\Checked.txt"},
       {},
       {},
       6},
      {"a file of the run of an entry's name, in any case, replaces it in every locale",
       &storm,
       &stormOlder,
       {},
       {{"world\\PACKED.txt", fresh}},
       {"World\\Stored.bin", "World\\Packed.txt", "World\\Secret.txt", "Single.txt",
        "Interface\\Checked.txt"},
       {"World\\Packed.txt"},
       {},
       4},
      {"m2lk's, one name lost",
       &ours,
       &oursOlder,
       {},
       {{"new\\a.blp", fresh}},
       {"World\\Lost.blp"},
       {},
       {},
       2},
      {"--delete removes no entry without a name",
       &ours,
       &oursOlder,
       {"--delete"},
       {{"new\\a.blp", fresh}},
       {"World\\Lost.blp"},
       {},
       {"World\\Kept.blp"},
       1},
      {"--delete removes the entry whose slot the lookup of one without a name passes",
       &collide,
       &collideOlder,
       {"--delete"},
       {{"new\\a.blp", fresh}},
       {second},
       {},
       {first},
       1},
      {"the lost name written again replaces it",
       &ours,
       &oursOlder,
       {},
       {{"World\\Lost.blp", fresh}},
       {"World\\Lost.blp"},
       {"World\\Lost.blp"},
       {},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(pathOf("data"));
    for (const auto& [name, content] : c.files) {
      std::string path = name;
      std::replace(path.begin(), path.end(), '\\', '/');
      write("data/" + path, content);
    }
    write("patch.MPQ", *c.olderBytes);
    archiveContents held = readArchive(at("patch.MPQ"));
    ASSERT_EQ(held.reason, "");
    std::size_t withoutName = 0;
    std::vector<std::uint32_t> blocks;
    for (const archiveEntry& e : held.entries)
      if (isUnnamed(e.carried)) {
        ++withoutName;
        EXPECT_EQ(e.name, "");
        blocks.push_back(carriedBlockIndex(e.carried));
      }
    std::size_t unnamedEntries = 0;
    for (const knownEntry& k : *c.older) unnamedEntries += c.unnamed.count(k.name);
    EXPECT_EQ(withoutName, unnamedEntries);

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--mpq", "patch.MPQ", "data"});
    // A dry run tells each entry without a name by its block.
    std::vector<std::string> dryArgs = {"-n"};
    dryArgs.insert(dryArgs.end(), args.begin(), args.end());
    runResult dry = batch(dryArgs);
    ASSERT_EQ(dry.status, 0) << dry.err;
    dryArgs.insert(dryArgs.begin(), "--json");
    runResult json = batch(dryArgs);
    ASSERT_EQ(json.status, 0) << json.err;
    std::size_t toldReplaced = 0;
    for (std::uint32_t block : blocks) {
      std::string what = "an entry without a name (block " + std::to_string(block) + ")";
      bool carry = dry.out.find("carrying over " + what + "\n") != std::string::npos;
      bool replace = dry.out.find("replacing " + what + "\n") != std::string::npos;
      EXPECT_NE(carry, replace) << what << "\n" << dry.out;
      toldReplaced += replace;
      std::string line =
          "{\"input\":\"patch.MPQ\",\"output\":null,\"kind\":\"entry\",\"status\":\"" +
          std::string(replace ? "would-replace" : "would-carry-over") +
          "\",\"block\":" + std::to_string(block) + ",\"bytes\":";
      bool inJson = false;
      for (const std::string& l : lines(json.out)) inJson = inJson || startsWith(l, line);
      EXPECT_TRUE(inJson) << what << "\n" << json.out;
    }
    std::size_t replacedEntries = 0;
    for (const knownEntry& k : *c.older)
      replacedEntries += c.unnamed.count(k.name) && c.replaced.count(k.name);
    EXPECT_EQ(toldReplaced, replacedEntries);
    EXPECT_EQ(read("patch.MPQ"), *c.olderBytes) << "a dry run writes nothing";

    std::vector<std::string> verbose = {"-v"};
    verbose.insert(verbose.end(), args.begin(), args.end());
    runResult r = batch(verbose);
    ASSERT_EQ(r.status, 0) << r.err;
    std::size_t total = c.carried + c.files.size();
    EXPECT_NE(r.err.find("; wrote patch.MPQ: " + std::to_string(total) + " files (" +
                         std::to_string(c.carried) + " carried over), "),
              std::string::npos)
        << r.err;
    bytes written = read("patch.MPQ");

    // Each older entry found by its name, as it was, but those replaced or
    // deleted; the run's files found with their bytes.
    std::vector<knownEntry> expected;
    for (const knownEntry& k : *c.older)
      if (!c.replaced.count(k.name) && !c.deleted.count(k.name)) expected.push_back(k);
    for (const auto& [name, content] : c.files) expected.push_back({"", "0", name, content});
    auto found = lookUp(at("patch.MPQ"), pathOf("found"), expected);
    for (const knownEntry& k : expected) {
      SCOPED_TRACE(k.name + " " + k.locale);
      auto f = found.find({k.locale, k.name});
      ASSERT_NE(f, found.end()) << "not found by its name";
      EXPECT_TRUE(f->second.content == k.content);
      EXPECT_EQ(std::stoul(f->second.locale, nullptr, 16), std::stoul(k.locale, nullptr, 16));
      if (!k.flags.empty()) {
        EXPECT_EQ(f->second.flags, k.flags);
      }
    }
    archiveContents again = readArchive(at("patch.MPQ"));
    ASSERT_EQ(again.reason, "");
    for (const std::string& name : c.deleted)
      for (const archiveEntry& e : again.entries) EXPECT_NE(e.name, name);

    // The same run over the same older archive gives the same bytes; and
    // the library's archive made in memory over it is the program's (which
    // --delete is not).
    write("patch.MPQ", *c.olderBytes);
    ASSERT_EQ(batch(args).status, 0);
    EXPECT_TRUE(read("patch.MPQ") == written);
    if (!c.deleted.empty()) continue;
    std::vector<archiveFile> files;
    for (const auto& [name, content] : c.files) files.push_back({name, content});
    std::span<const std::uint8_t> olderSpan(*c.olderBytes);
    memoryArchiveOptions options;
    options.older = &olderSpan;
    options.compress =
        std::find(c.options.begin(), c.options.end(), "--compress") != c.options.end();
    archiveBytes inMemory = makeArchive(files, options);
    ASSERT_EQ(inMemory.reason, "");
    EXPECT_TRUE(inMemory.bytes == written);
  }
}

// An older archive whose entries cannot all be carried over: refused in
// words before anything is written, by the program and in memory alike,
// and left as it was.
TEST_F(unnamedTest, WhatCannotBeCarriedByItsSlotIsRefusedAndTheArchiveLeftAsItWas) {
  const bytes fixKeyed =
      withoutListfile(stormArchive("storm.MPQ", {{"80000200", "0", "a.txt", wordy(5000, 'a')},
                                                 {"80030200", "0", "b.txt", wordy(9000, 'b')}}));
  // The files' bytes outlive the list, which only looks at them.
  const bytes keptBytes = fixture::patternBytes(500, 2), lostBytes = fixture::patternBytes(300, 3);
  archiveFile two[] = {{"World\\Kept.blp", keptBytes}, {"World\\Lost.blp", lostBytes}};
  const bytes lost = withUnknownName(makeArchive(two).bytes, "World\\Lost.blp");
  // m2lk's archive of two files has a hash table of 16 slots: 20 new files
  // and the two (and the (listfile)) do not fit in it with one left free.
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back("new\\" + std::to_string(i) + ".blp");
  const std::string tooMany = "too many files for the hash table of 16 slots kept from the "
                              "archive its entries without a name come from: its 22 files, the "
                              "(listfile) and the slots kept used before those entries leave "
                              "none free (an entry without a name is found only at its old slot, "
                              "in a table of the old size)";
  const struct {
    std::string label;
    bytes older;
    std::vector<std::string> files;
    std::string reason;
    int status;
  } cases[] = {
      {"StormLib's entry without a name, its key bound to its place",
       fixKeyed,
       {"new\\a.blp"},
       "what it holds cannot be carried over into the new archive, so it is left as it is: 1 of "
       "its entries (block 1) is encrypted with a key made from its name and its place, and no "
       "(listfile) gives its name: it cannot be carried over",
       2},
      {"m2lk's entry without a name, its block said to be so",
       withTableField(lost, false, 1, mpq::blockEntry::flags,
                      mpq::kFileExists | mpq::kFileEncrypted | mpq::kFileFixKey),
       {},
       "what it holds cannot be carried over into the new archive, so it is left as it is: 1 of "
       "its entries (block 1) is encrypted with a key made from its name and its place, and no "
       "(listfile) gives its name: it cannot be carried over",
       2},
      {"new files that do not fit the hash table kept", lost, twenty, tooMany, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(pathOf("data"));
    fs::create_directories(pathOf("data"));
    std::vector<bytes> contents;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      std::string path = c.files[i];
      std::replace(path.begin(), path.end(), '\\', '/');
      contents.push_back(fixture::patternBytes(100 + i, static_cast<int>(i)));
      write("data/" + path, contents.back());
    }
    write("patch.MPQ", c.older);
    for (bool dry : {true, false}) {
      std::vector<std::string> args = {"--mpq", "patch.MPQ", "data"};
      if (dry) args.insert(args.begin(), "-n");
      runResult r = batch(args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_NE(r.err.find("m2lk-batch: patch.MPQ: " + c.reason + "\n"), std::string::npos)
          << r.err;
      EXPECT_TRUE(read("patch.MPQ") == c.older);
    }
    // In memory: the reason without what the program adds of its own.
    std::vector<archiveFile> files;
    for (std::size_t i = 0; i < c.files.size(); ++i) files.push_back({c.files[i], contents[i]});
    std::span<const std::uint8_t> olderSpan(c.older);
    memoryArchiveOptions options;
    options.older = &olderSpan;
    archiveBytes inMemory = makeArchive(files, options);
    EXPECT_TRUE(inMemory.bytes.empty());
    EXPECT_NE(c.reason.find(inMemory.reason), std::string::npos) << inMemory.reason;
    EXPECT_NE(inMemory.reason, "");
  }
}

// An older entry of a name the run writes, in three locales other than the
// neutral one: the run's neutral entry takes their place, and each has its
// line, in a dry run (`replacing NAME (locale 0x0407)`), with -v, and in
// --json (`"status":"replaced"` with its locale); the file's line tells
// its own neutral entry.
TEST_F(unnamedTest, EachEntryReplacedInItsLocaleIsTold) {
  const bytes older =
      stormArchive("storm.MPQ", {{"80000200", "407", "world\\t.txt", wordy(900, 'a')},
                                 {"80000200", "409", "world\\t.txt", wordy(800, 'b')},
                                 {"80000200", "40c", "world\\t.txt", wordy(700, 'c')},
                                 {"80000200", "0", "world\\t.txt", wordy(600, 'd')},
                                 {"80000200", "0", "world\\kept.txt", wordy(500, 'e')}});
  write("data/world/t.txt", wordy(400, 'f'));
  const std::vector<std::string> locales = {"0x0407", "0x0409", "0x040c"};
  write("patch.MPQ", older);
  runResult dry = batch({"-n", "--mpq", "patch.MPQ", "data"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "replacing world\\t.txt (locale 0x0407)\n"
                     "replacing world\\t.txt (locale 0x0409)\n"
                     "replacing world\\t.txt (locale 0x040c)\n"
                     "carrying over world\\kept.txt\n"
                     "world\\t.txt\n");
  runResult dryJson = batch({"-n", "--json", "--mpq", "patch.MPQ", "data"});
  EXPECT_TRUE(read("patch.MPQ") == older);
  runResult verbose = batch({"-v", "--mpq", "patch.MPQ", "data"});
  EXPECT_EQ(verbose.status, 0) << verbose.err;
  write("patch.MPQ", older);
  runResult json = batch({"--json", "--mpq", "patch.MPQ", "data"});
  EXPECT_EQ(json.status, 0) << json.err;
  for (const std::string& locale : locales) {
    SCOPED_TRACE(locale);
    EXPECT_NE(verbose.out.find("replacing world\\t.txt (locale " + locale + ")\n"),
              std::string::npos)
        << verbose.out;
    for (const auto& [out, status] :
         {std::pair{dryJson.out, "would-replace"}, std::pair{json.out, "replaced"}})
      EXPECT_NE(out.find("{\"input\":\"patch.MPQ\",\"output\":\"world\\\\t.txt\",\"kind\":"
                         "\"entry\",\"status\":\"" +
                         std::string(status) + "\",\"locale\":\"" + locale + "\",\"bytes\":0}"),
                std::string::npos)
          << out;
  }
  // One entry of that name is left, the run's, in the neutral locale.
  archiveContents made = readArchive(at("patch.MPQ"));
  ASSERT_EQ(made.reason, "");
  std::size_t named = 0;
  for (const archiveEntry& e : made.entries)
    if (e.name == "world\\t.txt") {
      ++named;
      EXPECT_EQ(carriedLocale(e.carried), 0);
    }
  EXPECT_EQ(named, 1u);
}

// An older archive of 20 files without its (listfile): a hash table of 64
// slots, which the new archive must keep. Stored and compressed alike, new
// files that fit in it go in and StormLib finds every name by its lookup;
// more than it holds are refused, the older archive left as it was, and no
// archive is written whose names a lookup cannot find.
TEST_F(unnamedTest, AHashTableKeptForEntriesWithoutANameIsNeverOverfilled) {
  std::vector<knownEntry> known;
  std::vector<archiveFile> files;
  for (int i = 0; i < 20; ++i)
    known.push_back({"", "0", "old\\" + std::to_string(i) + ".txt", wordy(300 + 40 * i, 'a')});
  for (const knownEntry& k : known) files.push_back({k.name, k.content});
  const bytes older = withoutListfile(makeArchive(files).bytes);
  ASSERT_EQ(fixture::get32(older, mpq::header::hashTableEntries), 64u);
  for (int added : {10, 80}) {
    const bool fits = added == 10; // 20 + 10 + the (listfile) in 64; 101 are not
    for (bool compress : {false, true}) {
      SCOPED_TRACE(std::to_string(added) + (compress ? " new files, compressed" : " new files"));
      fs::remove_all(pathOf("data"));
      fs::remove_all(pathOf("found"));
      std::vector<knownEntry> all = known;
      for (int i = 0; i < added; ++i) {
        all.push_back({"", "0", "new\\" + std::to_string(i) + ".txt", wordy(200 + 30 * i, 'k')});
        write("data/new/" + std::to_string(i) + ".txt", all.back().content);
      }
      write("patch.MPQ", older);
      std::vector<std::string> args = {"--json", "--mpq", "patch.MPQ", "data"};
      if (compress) args.insert(args.begin(), "--compress");
      for (bool dry : {true, false}) {
        std::vector<std::string> run = args;
        if (dry) run.insert(run.begin(), "-n");
        runResult r = batch(run);
        EXPECT_EQ(r.status, fits ? 0 : 1) << r.err;
        const std::string verdict = fits ? (dry ? "would-write" : "written") : "failed";
        EXPECT_NE(r.out.find("\"kind\":\"archive\",\"status\":\"" + verdict + "\""),
                  std::string::npos)
            << r.out;
        if (!fits) {
          EXPECT_NE(r.err.find("m2lk-batch: patch.MPQ: too many files for the hash table of 64 "
                               "slots kept from the archive its entries without a name come "
                               "from"),
                    std::string::npos)
              << r.err;
        }
        if (dry || !fits) {
          EXPECT_TRUE(read("patch.MPQ") == older);
        }
      }
      if (!fits) continue;
      const bytes made = read("patch.MPQ");
      EXPECT_EQ(fixture::get32(made, mpq::header::hashTableEntries), 64u);
      auto found = lookUp(at("patch.MPQ"), pathOf("found"), all);
      EXPECT_EQ(found.size(), all.size());
      for (const knownEntry& k : all) {
        auto it = found.find({k.locale, k.name});
        ASSERT_NE(it, found.end()) << k.name;
        EXPECT_TRUE(it->second.content == k.content) << k.name;
        if (compress && k.name.starts_with("new")) {
          EXPECT_NE(std::stoul(it->second.flags, nullptr, 16) & mpq::kFileCompressed, 0u) << k.name;
        }
      }
    }
  }
}
#endif // M2LK_STORM_ORACLE

// The same older archive, carried by the library's writers alone (no
// oracle): an entry without a name keeps its slot's values and its index,
// and the hash table its size, though far fewer entries would take a
// smaller one; the file writer and the one in memory give the same bytes.
TEST_F(unnamedTest, AnEntryWithoutANameKeepsItsSlotAndTheTableItsSize) {
  // 40 files take a table of 128 slots; one of them lost, and all but it
  // replaced by 3 new files, the table stays at 128 where 16 would do.
  std::vector<std::pair<std::string, bytes>> forty;
  for (int i = 0; i < 40; ++i)
    forty.push_back({"f\\" + std::to_string(i), fixture::patternBytes(50 + i, i)});
  std::vector<archiveFile> files;
  for (const auto& [n, b] : forty) files.push_back({n, b});
  bytes older = withUnknownName(makeArchive(files).bytes, "f\\17");
  ASSERT_EQ(fixture::get32(older, mpq::header::hashTableEntries), 128u);
  std::uint32_t oldSlot = slotOf(older, "f\\17");
  write("older.MPQ", older);
  archiveContents held = readArchive(at("older.MPQ"));
  ASSERT_EQ(held.reason, "");
  auto lostOne = std::find_if(held.entries.begin(), held.entries.end(),
                              [](const archiveEntry& e) { return isUnnamed(e.carried); });
  ASSERT_NE(lostOne, held.entries.end());
  EXPECT_EQ(carriedSlot(lostOne->carried), oldSlot);
  EXPECT_EQ(mpq::fieldsOf(lostOne->carried).hashEntries, 128u);
  EXPECT_EQ(mpq::fieldsOf(lostOne->carried).nameA, mpq::hashName("f\\17", mpq::hashType::nameA));
  EXPECT_EQ(mpq::fieldsOf(lostOne->carried).nameB, mpq::hashName("f\\17", mpq::hashType::nameB));

  bytes x = fixture::patternBytes(10, 1), y = fixture::patternBytes(20, 2),
        z = fixture::patternBytes(30, 3);
  std::vector<archiveFile> added = {{"x", x}, {"y", y}, {"z", z}};
  std::vector<archiveEntry> entries = {*lostOne};
  for (const archiveFile& f : added) entries.push_back(bytesEntry(f));
  archiveResult r = writeArchive(at("new.MPQ"), entries, 2);
  ASSERT_TRUE(r.written) << r.reason;
  EXPECT_EQ(r.entries[0].status, entryStatus::stored);
  bytes made = read("new.MPQ");
  EXPECT_EQ(fixture::get32(made, mpq::header::hashTableEntries), 128u);
  // Found at its old slot by the lookup of its name, with its bytes.
  EXPECT_EQ(slotOf(made, "f\\17"), oldSlot);
  archiveContents again = readArchive(at("new.MPQ"));
  ASSERT_EQ(again.reason, "");
  ASSERT_EQ(again.entries.size(), 4u);
  EXPECT_EQ(carriedSlot(again.entries[3].carried), oldSlot);
  EXPECT_TRUE(bytes(made.begin() +
                        static_cast<std::ptrdiff_t>(mpq::fieldsOf(again.entries[3].carried).offset),
                    made.begin() + static_cast<std::ptrdiff_t>(
                                       mpq::fieldsOf(again.entries[3].carried).offset +
                                       mpq::fieldsOf(again.entries[3].carried).fileSize)) ==
              forty[17].second);

  // An entry without a name past its own slot, carried without the entry
  // that stood there: the slot is kept used (deleted), and the lookup of its
  // name passes it, in the file writer's archive and in memory alike.
  const auto [first, second] = collidingNames("c", 16);
  archiveFile pair[] = {{first, x}, {second, y}};
  bytes collided = withUnknownName(makeArchive(pair).bytes, second);
  std::uint32_t own = mpq::hashName(second, mpq::hashType::tableOffset) & 15;
  ASSERT_NE(slotOf(collided, second), own);
  write("collided.MPQ", collided);
  archiveContents both = readArchive(at("collided.MPQ"));
  ASSERT_EQ(both.reason, "");
  ASSERT_EQ(both.entries.size(), 2u);
  ASSERT_TRUE(isUnnamed(both.entries[1].carried));
  std::vector<archiveEntry> alone = {both.entries[1]};
  ASSERT_TRUE(writeArchive(at("alone.MPQ"), alone, 1).written);
  bytes aloneBytes = read("alone.MPQ");
  EXPECT_EQ(slotOf(aloneBytes, second), slotOf(collided, second));
  std::span<const std::uint8_t> collidedSpan(collided);
  memoryArchiveOptions overCollided;
  overCollided.older = &collidedSpan;
  archiveFile firstAgain[] = {{first, z}};
  archiveBytes replaced = makeArchive(firstAgain, overCollided);
  ASSERT_EQ(replaced.reason, "");
  EXPECT_EQ(slotOf(replaced.bytes, second), slotOf(collided, second));
  EXPECT_NE(slotOf(replaced.bytes, first), mpq::kFreeSlot);

  // In memory, over the older archive, the other 39 given again as files
  // (which replace them): the file writer's archive of the same.
  std::vector<archiveFile> given = added;
  std::vector<archiveEntry> sameEntries = held.entries;
  for (std::size_t i = 1; i < entries.size(); ++i) sameEntries.push_back(entries[i]);
  for (const auto& [n, b] : forty) {
    if (n == "f\\17") continue;
    given.push_back({n, b});
    sameEntries.push_back(bytesEntry(given.back()));
  }
  std::span<const std::uint8_t> olderSpan(older);
  memoryArchiveOptions options;
  options.older = &olderSpan;
  archiveBytes inMemory = makeArchive(given, options);
  ASSERT_EQ(inMemory.reason, "");
  ASSERT_TRUE(writeArchive(at("same.MPQ"), sameEntries, 2).written);
  EXPECT_TRUE(read("same.MPQ") == inMemory.bytes);
  EXPECT_EQ(slotOf(inMemory.bytes, "f\\17"), oldSlot);
  EXPECT_EQ(fixture::get32(inMemory.bytes, mpq::header::hashTableEntries), 128u);
}

// Entries without a name that no one hash table can hold as they stood:
// refused for the archive as a whole, before anything is written, by
// planArchive and writeArchive alike.
TEST_F(unnamedTest, EntriesWithoutANameThatNoOneTableHoldsAreRefused) {
  auto olderWith = [&](const std::string& path, int files) {
    std::vector<std::pair<std::string, bytes>> contents;
    for (int i = 0; i < files; ++i)
      contents.push_back({"g\\" + std::to_string(i), fixture::patternBytes(10 + i, i)});
    std::vector<archiveFile> given;
    for (const auto& [n, b] : contents) given.push_back({n, b});
    write(path, withUnknownName(makeArchive(given).bytes, "g\\0"));
    archiveContents held = readArchive(at(path));
    EXPECT_EQ(held.reason, "");
    auto lost = std::find_if(held.entries.begin(), held.entries.end(),
                             [](const archiveEntry& e) { return isUnnamed(e.carried); });
    EXPECT_NE(lost, held.entries.end());
    return *lost;
  };
  const archiveEntry small = olderWith("small.MPQ", 2), large = olderWith("large.MPQ", 40);
  auto edited = [&](auto edit) {
    archiveEntry e = small;
    mpq::carriedFields f = mpq::fieldsOf(e.carried);
    edit(f);
    e.carried = mpq::withFields(f);
    return e;
  };
  const archiveEntry badSlot = edited([](mpq::carriedFields& f) { f.slot = 16; });
  const archiveEntry badSize = edited([](mpq::carriedFields& f) { f.hashEntries = 24; });
  const struct {
    std::string label;
    std::vector<archiveEntry> entries;
    std::string reason;
  } cases[] = {
      {"from tables of two sizes",
       {small, large},
       "its entries without a name come from hash tables of 16 and 128 slots, and the new "
       "archive must keep the size of each"},
      {"two at one slot",
       {small, small},
       "two of its entries without a name stand at slot " +
           std::to_string(carriedSlot(small.carried)) +
           " of their archives' hash tables, which the new one keeps for each"},
      {"a slot past its table",
       {badSlot},
       "an entry without a name said to stand at slot 16 (its run from slot " +
           std::to_string(mpq::fieldsOf(small.carried).runStart) +
           ") of a hash table of 16 slots, which cannot be (a table has a power of two slots, and "
           "its entries lie "
           "within it)"},
      {"a table of no power of two",
       {badSize},
       "an entry without a name said to stand at slot " +
           std::to_string(carriedSlot(small.carried)) + " (its run from slot " +
           std::to_string(mpq::fieldsOf(small.carried).runStart) +
           ") of a hash table of 24 slots, which cannot be (a table has a power of two slots, and "
           "its entries lie "
           "within it)"},
  };
  const bytes before = read("small.MPQ");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(planArchive(c.entries, 1).reason, c.reason);
    archiveResult r = writeArchive(at("small.MPQ"), c.entries, 1);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_TRUE(read("small.MPQ") == before);
  }
}

} // namespace
} // namespace m2lk::testing
