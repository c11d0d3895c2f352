// Entries of an existing archive carried over into a new one: read by
// readArchive, written by writeArchive with new files beside them, the
// result read back by an independent reader (StormLib, through the
// test-only storm-oracle program) with every entry's bytes, flags and
// locale; archives of another writer (Debian's smpq, of StormLib) with
// compressed and encrypted entries carried raw; the archive rewritten at its
// own path; and every refusal leaving the older archive as it was.
#include "common/le.h"
#include "common/temporary_name.h"
#include "mpq/carried.h"
#include "mpq/mpq.h"

#include "fixture.h"
#include "run.h"
#include "storm.h"
#include "text.h"
#include "tree.h"
#include "tree_entries.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <sstream>

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using fixture::bytes;

class carryTest : public archiveTreeTest {
public:
  // An entry of the oracle's `make`: block flags and locale in hexadecimal,
  // its name, and the file below in/ that holds its bytes.
  std::string entryArg(const std::string& flags, const std::string& locale, const std::string& name,
                       const std::string& input) const {
    return flags + ":" + locale + ":" + name + ":" + at("in/" + input);
  }
  void expectNoTemporary() const {
    for (const std::string& f : files())
      EXPECT_EQ(f.find(kTemporaryMark), std::string::npos) << "left behind: " << f;
  }
};

std::uint64_t sumOfStored(const archiveResult& r) {
  std::uint64_t sum = 0;
  for (const entryResult& e : r.entries)
    if (e.status == entryStatus::stored) sum += e.bytes;
  return sum;
}

const entryResult* resultOf(const archiveResult& r, const std::string& name,
                            entryStatus status = entryStatus::stored) {
  for (const entryResult& e : r.entries)
    if (e.name == name && e.status == status) return &e;
  return nullptr;
}

TEST_F(carryTest, AnArchiveMadeHereIsCarriedOverWithNewFilesAddedAndANameReplaced) {
  bytes a = fixture::patternBytes(5000, 1), b = fixture::patternBytes(300, 2),
        c = fixture::patternBytes(70000, 3), d = fixture::patternBytes(123, 4),
        newB = fixture::patternBytes(999, 5);
  std::vector<archiveEntry> first = {file("A/a.blp", a), file("B/b.blp", b), file("C.txt", c)};
  archiveResult old = writeArchive(at("patch.MPQ"), first, 2);
  ASSERT_TRUE(old.written) << old.reason;
  bytes oldBytes = read("patch.MPQ");

  archiveContents held = readArchive(at("patch.MPQ"));
  ASSERT_EQ(held.reason, "");
  EXPECT_TRUE(held.dropped.empty());
  ASSERT_EQ(held.entries.size(), 3u);
  for (const archiveEntry& e : held.entries) {
    SCOPED_TRACE(e.name);
    const entryResult* was = resultOf(old, e.name);
    ASSERT_NE(was, nullptr);
    EXPECT_EQ(e.source, entrySource::carried);
    EXPECT_EQ(e.path, at("patch.MPQ"));
    EXPECT_EQ(mpq::fieldsOf(e.carried).offset, was->offset);
    EXPECT_EQ(mpq::fieldsOf(e.carried).position, was->offset);
    EXPECT_EQ(mpq::fieldsOf(e.carried).storedSize, was->bytes);
    EXPECT_EQ(mpq::fieldsOf(e.carried).fileSize, was->bytes);
    EXPECT_EQ(mpq::fieldsOf(e.carried).flags, mpq::kFileExists);
    EXPECT_EQ(carriedLocale(e.carried), 0);
    EXPECT_EQ(mpq::fieldsOf(e.carried).sectorShift, mpq::kSectorShift);
  }
  EXPECT_EQ(held.entries[0].name, "A\\a.blp");

  // The old entries and two new files, one of which takes the name of an
  // old one (in another case): the new file wins.
  std::vector<archiveEntry> entries = held.entries;
  entries.push_back(file("D/d.blp", d));
  entries.push_back(file("b/B.BLP", newB));
  entries.back().name = "b\\B.BLP";
  std::atomic<std::uint64_t> progress{0};
  archiveResult planned = planArchive(entries, 3);
  EXPECT_EQ(planned.reason, "");
  archiveResult r = writeArchive(at("other.MPQ"), entries, 3, &progress);
  ASSERT_TRUE(r.written) << r.reason;
  EXPECT_EQ(read("patch.MPQ"), oldBytes) << "the archive carried from is only read";
  EXPECT_EQ(r.entries[1].status, entryStatus::replaced);
  EXPECT_EQ(planned.entries[1].status, entryStatus::replaced);
  EXPECT_EQ(r.entries[0].status, entryStatus::stored);
  EXPECT_EQ(planned.bytes, r.bytes);
  EXPECT_EQ(progress.load(), sumOfStored(r));
  EXPECT_EQ(progress.load(), 5000u + 70000 + 123 + 999);

  // Every entry of ours is stored as it is: the archive is the one made in
  // memory of the same names and bytes.
  archiveFile same[] = {{"A\\a.blp", a}, {"C.txt", c}, {"D/d.blp", d}, {"b\\B.BLP", newB}};
  archiveBytes expected = makeArchive(same);
  ASSERT_EQ(expected.reason, "");
  EXPECT_TRUE(read("other.MPQ") == expected.bytes);

  // The same, written over the archive it carries from.
  archiveResult inPlace = writeArchive(at("patch.MPQ"), entries, 3);
  ASSERT_TRUE(inPlace.written) << inPlace.reason;
  EXPECT_TRUE(read("patch.MPQ") == expected.bytes);
  expectNoTemporary();
  // And once more from the rewritten archive: what it carries is the same.
  archiveContents again = readArchive(at("patch.MPQ"));
  ASSERT_EQ(again.reason, "");
  ASSERT_TRUE(writeArchive(at("patch.MPQ"), again.entries, 1).written);
  EXPECT_TRUE(read("patch.MPQ") == expected.bytes);
}

TEST_F(carryTest, AnArchiveAfterAUserDataHeaderIsCarriedFromItsPlace) {
  bytes a = fixture::patternBytes(777, 1), b = fixture::patternBytes(4000, 2);
  archiveFile files[] = {{"x\\a", a}, {"y\\b", b}};
  archiveBytes made = makeArchive(files);
  ASSERT_EQ(made.reason, "");
  // A user-data header at 0 that points at the archive, 1024 bytes on; the
  // archive's offsets are from its own header.
  bytes withUserData(1024 + made.bytes.size(), 0);
  storeLe(withUserData.data(), std::uint32_t{0x1B51504D});
  storeLe(withUserData.data() + 8, std::uint32_t{1024});
  storeLe(withUserData.data() + 12, std::uint32_t{16});
  std::copy(made.bytes.begin(), made.bytes.end(), withUserData.begin() + 1024);
  write("user.MPQ", withUserData);
  archiveContents held = readArchive(at("user.MPQ"));
  ASSERT_EQ(held.reason, "");
  ASSERT_EQ(held.entries.size(), 2u);
  EXPECT_EQ(mpq::fieldsOf(held.entries[0].carried).position, 32u);
  EXPECT_EQ(mpq::fieldsOf(held.entries[0].carried).offset, 1024u + 32);
  ASSERT_TRUE(writeArchive(at("user.MPQ"), held.entries, 2).written);
  EXPECT_TRUE(read("user.MPQ") == made.bytes);
}

TEST_F(carryTest, RefusalsLeaveTheOlderArchiveAsItWas) {
  bytes a = fixture::patternBytes(3000, 1), b = fixture::patternBytes(20000, 2);
  archiveFile files[] = {{"keep\\a.blp", a}, {"keep\\b.blp", b}};
  archiveBytes made = makeArchive(files);
  ASSERT_EQ(made.reason, "");

  // (An entry that no (listfile) names, and cannot be carried by its slot:
  // unnamed_test.cpp.)
  EXPECT_EQ(readArchive(at("none.MPQ")).reason, "cannot open: no such file");
  write("short.MPQ", bytes(made.bytes.begin(), made.bytes.begin() + 20));
  EXPECT_EQ(readArchive(at("short.MPQ")).reason,
            "a damaged MPQ archive (its header is cut short by the file's end, at 20 bytes)");

  // Carried entries that cannot go in: the archive is not written.
  write("patch.MPQ", made.bytes);
  archiveContents held = readArchive(at("patch.MPQ"));
  ASSERT_EQ(held.reason, "");
  ASSERT_EQ(held.entries.size(), 2u);
  auto changed = [&](const std::function<void(archiveEntry&)>& change) {
    archiveEntry e = held.entries[1];
    change(e);
    return e;
  };
  // Its carried fields changed, as no caller of the library can change them.
  auto withFields = [&](const std::function<void(mpq::carriedFields&)>& change) {
    return changed([&](archiveEntry& e) {
      mpq::carriedFields f = mpq::fieldsOf(e.carried);
      change(f);
      e.carried = mpq::withFields(f);
    });
  };
  const struct {
    std::string label;
    archiveEntry entry;
    std::string reason;
  } cases[] = {
      {"a patch entry", withFields([](mpq::carriedFields& f) { f.flags |= mpq::kFilePatch; }),
       "cannot be carried over: it is an incremental patch entry, whose bytes patch a file of "
       "another archive"},
      {"a deletion marker",
       withFields([](mpq::carriedFields& f) { f.flags |= mpq::kFileDeletion; }),
       "cannot be carried over: it is a deletion marker, which removes a file of another "
       "archive"},
      {"no exists flag", withFields([](mpq::carriedFields& f) { f.flags = 0; }),
       "cannot be carried over: it does not exist (its block lacks the exists flag)"},
      {"bytes past the end", withFields([](mpq::carriedFields& f) { f.offset += 1000; }),
       "cannot be carried over: its 20000 stored bytes at offset 4032 run past the end of the "
       "archive it comes from (" +
           std::to_string(made.bytes.size()) + " bytes)"},
      {"a missing archive", changed([&](archiveEntry& e) { e.path = at("none.MPQ"); }),
       "cannot open: no such file"},
      // Taken for compressed and encrypted with the fix-key flag: its first
      // bytes are no offset table, which re-keying would need.
      {"a damaged offset table to re-key", withFields([](mpq::carriedFields& f) {
         f.flags |= mpq::kFileCompressed | mpq::kFileEncrypted | mpq::kFileFixKey;
       }),
       "cannot be re-keyed: its sector offset table is damaged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<archiveEntry> entries = {held.entries[0], c.entry, file("new.blp", {1, 2, 3})};
    archiveResult planned = planArchive(entries, 2);
    archiveResult r = writeArchive(at("patch.MPQ"), entries, 2);
    EXPECT_FALSE(r.written);
    EXPECT_EQ(r.reason, "not written: 1 of its files was refused");
    EXPECT_EQ(r.entries[1].status, entryStatus::refused);
    EXPECT_EQ(r.entries[1].reason.substr(0, c.reason.size()), c.reason) << r.entries[1].reason;
    EXPECT_EQ(r.entries[1].path, c.entry.path);
    EXPECT_EQ(planned.entries[1].reason, r.entries[1].reason);
    EXPECT_EQ(r.entries[0].status, entryStatus::notWritten);
    EXPECT_EQ(read("patch.MPQ"), made.bytes);
    expectNoTemporary();
  }
}

#ifdef M2LK_STORM_ORACLE
// At least `size` bytes of numbered lines of text, which zlib shrinks.
bytes compressibleText(std::size_t size) {
  bytes text;
  for (int i = 0; text.size() < size; ++i) {
    std::string line = "line " + std::to_string(i * 7) + " of a text that compresses\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  return text;
}

// What StormLib finds in an archive, by locale and name.
struct found {
  std::string flags;
  std::string verified; // its sector CRC check
  bytes content;
};
using entryKey = std::pair<std::string, std::string>; // locale (hexadecimal), name

std::map<entryKey, found> entriesOf(const std::string& archive, const fs::path& into) {
  runResult r = oracle({"entries", archive, into.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<entryKey, found> out;
  for (const std::string& line : lines(r.out)) {
    std::istringstream in(line);
    std::string flags, locale, size, verified;
    in >> flags >> locale >> size >> verified;
    std::string name;
    std::getline(in, name);
    name = name.substr(1);
    std::string path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    found f{flags, verified,
            fixture::readFile(
                (into / locale / fs::path(std::u8string(path.begin(), path.end()))).string())};
    EXPECT_EQ(std::to_string(f.content.size()), size) << name;
    EXPECT_TRUE(out.emplace(entryKey{locale, name}, f).second) << "twice: " << locale << name;
  }
  return out;
}

std::string hex4(std::uint16_t v) {
  char s[8];
  std::snprintf(s, sizeof s, "%04x", static_cast<unsigned>(v));
  return s;
}

// Carries every entry of `archive` over into itself with `added` beside
// them, and checks what StormLib reads of it against what it read before:
// the same entries in the same locales with the same bytes and flags, and
// the sector CRCs of those that have them still good; the (attributes) not
// carried, and the new (listfile) stored as it is. The old archive's stored
// bytes of each entry are copied raw, but those re-keyed.
void carryIntoItself(carryTest& t, const std::string& archive, std::vector<archiveEntry> added,
                     const std::map<std::string, bytes>& addedBytes) {
  bytes before = fixture::readFile(archive);
  std::map<entryKey, found> was = entriesOf(archive, t.pathOf("before"));
  ASSERT_FALSE(was.empty());
  archiveContents held = readArchive(archive);
  ASSERT_EQ(held.reason, "");
  bool hadAttributes = was.count({"0000", "(attributes)"}) > 0;
  EXPECT_EQ(held.dropped,
            hadAttributes ? std::vector<std::string>{"(attributes)"} : std::vector<std::string>{});
  // Every entry StormLib finds but the format's own files is carried.
  std::size_t own = was.count({"0000", "(listfile)"}) + (hadAttributes ? 1 : 0);
  EXPECT_EQ(held.entries.size(), was.size() - own);
  for (const archiveEntry& e : held.entries) {
    SCOPED_TRACE(e.name);
    auto w = was.find({hex4(carriedLocale(e.carried)), e.name});
    ASSERT_NE(w, was.end());
    EXPECT_EQ(std::stoul(w->second.flags, nullptr, 16), mpq::fieldsOf(e.carried).flags);
    EXPECT_EQ(w->second.content.size(), mpq::fieldsOf(e.carried).fileSize);
  }

  std::vector<archiveEntry> entries = held.entries;
  entries.insert(entries.end(), added.begin(), added.end());
  std::atomic<std::uint64_t> progress{0};
  archiveResult r = writeArchive(archive, entries, 4, &progress);
  ASSERT_TRUE(r.written) << r.reason;
  EXPECT_EQ(progress.load(), sumOfStored(r));
  bytes after = fixture::readFile(archive);

  std::map<entryKey, found> now = entriesOf(archive, t.pathOf("after"));
  EXPECT_EQ(now.size(), was.size() - (hadAttributes ? 1 : 0) + added.size());
  EXPECT_EQ(now.count({"0000", "(attributes)"}), 0u);
  EXPECT_EQ(now[entryKey("0000", "(listfile)")].flags, "80000000");
  for (const auto& [key, f] : was) {
    if (key.second == "(listfile)" || key.second == "(attributes)") continue;
    SCOPED_TRACE(key.first + " " + key.second);
    auto n = now.find(key);
    ASSERT_NE(n, now.end());
    EXPECT_TRUE(n->second.content == f.content);
    EXPECT_EQ(n->second.flags, f.flags);
    EXPECT_EQ(n->second.verified, f.verified);
  }
  for (const auto& [name, content] : addedBytes) {
    auto n = now.find({"0000", name});
    ASSERT_NE(n, now.end()) << name;
    EXPECT_TRUE(n->second.content == content) << name;
  }
  // Raw: an entry's stored bytes are the old ones where its key is its
  // name's alone; re-keyed where it depends on a position that changed.
  std::size_t reKeyed = 0;
  for (std::size_t i = 0; i < held.entries.size(); ++i) {
    const archiveEntry& e = held.entries[i];
    const entryResult& res = r.entries[i];
    ASSERT_EQ(res.status, entryStatus::stored) << e.name;
    ASSERT_EQ(res.bytes, mpq::fieldsOf(e.carried).storedSize);
    bytes old(before.begin() + static_cast<std::ptrdiff_t>(mpq::fieldsOf(e.carried).offset),
              before.begin() +
                  static_cast<std::ptrdiff_t>(mpq::fieldsOf(e.carried).offset + res.bytes));
    bytes copied(after.begin() + static_cast<std::ptrdiff_t>(res.offset),
                 after.begin() + static_cast<std::ptrdiff_t>(res.offset + res.bytes));
    bool fixKey = (mpq::fieldsOf(e.carried).flags & mpq::kFileEncrypted) &&
                  (mpq::fieldsOf(e.carried).flags & mpq::kFileFixKey);
    if (fixKey && res.offset != mpq::fieldsOf(e.carried).position) {
      ++reKeyed;
      EXPECT_FALSE(copied == old) << e.name;
    } else {
      EXPECT_TRUE(copied == old) << e.name;
    }
  }
  std::size_t fixKeyed = 0;
  for (const archiveEntry& e : held.entries)
    fixKeyed += (mpq::fieldsOf(e.carried).flags & mpq::kFileFixKey) &&
                (mpq::fieldsOf(e.carried).flags & mpq::kFileEncrypted);
  EXPECT_EQ(reKeyed, fixKeyed) << "every fix-key entry moved in this test";

  // Read again, the new archive gives the same entries.
  archiveContents again = readArchive(archive);
  ASSERT_EQ(again.reason, "");
  EXPECT_TRUE(again.dropped.empty());
  EXPECT_EQ(again.entries.size(), held.entries.size() + added.size());
}

#ifdef M2LK_SMPQ
TEST_F(carryTest, AnotherWritersCompressedAndEncryptedEntriesAreCarriedRaw) {
  bytes text;
  for (int i = 0; text.size() < 30000; ++i) {
    std::string line = "line " + std::to_string(i) + " of a text that compresses well\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  bytes noise = fixture::patternBytes(20000, 9);
  // smpq adds each file with the options given: every compression it has
  // but LZMA (which Debian's StormLib cannot read back), encryption with and
  // without the fix-key flag, single units, sector CRCs and locales.
  const struct {
    std::vector<std::string> options;
    std::string name;
  } adds[] = {
      {{}, "zlib.txt"},
      {{"-C", "none"}, "stored.bin"},
      {{"-C", "PKWARE"}, "pkware.txt"},
      {{"-C", "IMPLODE"}, "imploded.txt"},
      {{"-C", "BZIP2"}, "bzip2.txt"},
      {{"-C", "HUFFMANN"}, "huffman.txt"},
      {{"-E"}, "encrypted.txt"},
      {{"-E", "-F"}, "fixkey.txt"},
      {{"-C", "none", "-E"}, "storedEncrypted.bin"},
      {{"-C", "none", "-E", "-F"}, "storedFixkey.bin"},
      {{"-U"}, "single.txt"},
      {{"-U", "-E", "-F"}, "singleFixkey.txt"},
      {{"-S"}, "crc.txt"},
      {{"-S", "-E", "-F"}, "crcFixkey.txt"},
      {{"-O", "1031"}, "german.txt"},
      {{"-O", "1031"}, "zlib.txt"},
      {{"-O", "1036", "-E", "-F"}, "zlib.txt"},
  };
  fs::create_directories(pathOf("smpq"));
  for (const auto& add : adds)
    if (!exists("smpq/" + add.name))
      write("smpq/" + add.name, add.name.find(".bin") != std::string::npos ? noise : text);
  runOptions inTree;
  inTree.cwd = pathOf("smpq").string();
  auto smpq = [&](std::vector<std::string> args) {
    started s = startProgram(M2LK_SMPQ, args, inTree);
    runResult r = finishProgram(s);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  smpq({"-c", "-M", "1", at("patch.MPQ")});
  for (const auto& add : adds) {
    std::vector<std::string> args = {"-a"};
    args.insert(args.end(), add.options.begin(), add.options.end());
    args.push_back(at("patch.MPQ"));
    args.push_back(add.name);
    smpq(args);
  }
  std::vector<archiveEntry> added = {file("new\\Made.blp", fixture::patternBytes(5000, 3))};
  bytes inMemory = fixture::patternBytes(64, 4);
  archiveEntry fromBytes;
  fromBytes.name = "new\\bytes";
  fromBytes.source = entrySource::bytes;
  fromBytes.bytes = inMemory;
  added.push_back(fromBytes);
  carryIntoItself(*this, at("patch.MPQ"), added,
                  {{"new\\Made.blp", fixture::patternBytes(5000, 3)}, {"new\\bytes", inMemory}});
  expectNoTemporary();
}
#endif // M2LK_SMPQ

TEST_F(carryTest, TheArchiveTakesTheSectorSizeOfItsCarriedEntriesAndOneSizeOnly) {
  write("in/text", compressibleText(50000));
  write("in/other", fixture::patternBytes(30000, 2));
  // Compressed, and compressed and encrypted with the fix-key flag (0x80030200),
  // in sectors of 8192 bytes, one in a locale of its own; and in sectors of 4096.
  runResult made = oracle(
      {"make", at("eight.MPQ"), "8192", entryArg("80000200", "0", "a.txt", "text"),
       entryArg("80030200", "0", "b.txt", "text"), entryArg("80000200", "407", "a.txt", "other")});
  ASSERT_EQ(made.status, 0) << made.err;
  made = oracle({"make", at("four.MPQ"), "4096", entryArg("80000200", "0", "c.txt", "text")});
  ASSERT_EQ(made.status, 0) << made.err;
  bytes eight = read("eight.MPQ"), four = read("four.MPQ");

  // With an archive of m2lk's, stored as it is: read in sectors of any size.
  bytes x = fixture::patternBytes(10000, 5);
  archiveFile ours[] = {{"ours\\x", x}};
  write("ours.MPQ", makeArchive(ours).bytes);
  archiveContents fromOurs = readArchive(at("ours.MPQ"));
  ASSERT_EQ(fromOurs.reason, "");
  carryIntoItself(*this, at("eight.MPQ"), fromOurs.entries, {{"ours\\x", x}});
  EXPECT_EQ(loadLe<std::uint16_t>(read("eight.MPQ").data() + mpq::header::sectorShift), 4);

  // Entries read in sectors of two sizes: not in one archive.
  write("eight.MPQ", eight);
  archiveContents a = readArchive(at("eight.MPQ")), b = readArchive(at("four.MPQ"));
  ASSERT_EQ(a.reason, "");
  ASSERT_EQ(b.reason, "");
  std::vector<archiveEntry> both = a.entries;
  both.insert(both.end(), b.entries.begin(), b.entries.end());
  archiveResult r = writeArchive(at("four.MPQ"), both, 2);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.reason, "not written: 1 of its files was refused");
  const entryResult* refused = resultOf(r, "c.txt", entryStatus::refused);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->reason, "cannot be carried over: its sectors of 4096 bytes differ from the "
                             "8192 bytes of the other carried entries (an archive has one sector "
                             "size)");
  EXPECT_EQ(refused->path, at("four.MPQ"));
  EXPECT_EQ(read("four.MPQ"), four);
  EXPECT_EQ(read("eight.MPQ"), eight);
  expectNoTemporary();
}
// makeArchive with options is the file layer's writer in memory: for the
// same files (as entries of their bytes) over readArchive's entries of the
// same older archive, with and without compression, the same bytes. The
// older archives have compressed entries in sectors of 8192 bytes and,
// from smpq, encrypted ones whose key depends on their position, which move
// and are re-keyed.
TEST_F(carryTest, AnArchiveMadeInMemoryOverAnOlderOneIsTheWritersByteForByte) {
  bytes text = compressibleText(40000);
  write("in/text", text);
  write("in/other", fixture::patternBytes(30000, 2));
  runResult made = oracle(
      {"make", at("eight.MPQ"), "8192", entryArg("80000200", "0", "a.txt", "text"),
       entryArg("80030200", "0", "b.txt", "text"), entryArg("80000200", "407", "a.txt", "other"),
       entryArg("80000000", "0", "Stored.bin", "other")});
  ASSERT_EQ(made.status, 0) << made.err;
  std::vector<std::string> olders = {"eight.MPQ"};
#ifdef M2LK_SMPQ
  fs::create_directories(pathOf("smpq"));
  write("smpq/zlib.txt", text);
  write("smpq/fixkey.txt", text);
  write("smpq/single.txt", text);
  write("smpq/crc.txt", text);
  write("smpq/storedFixkey.bin", fixture::patternBytes(20000, 9));
  runOptions inTree;
  inTree.cwd = pathOf("smpq").string();
  auto smpq = [&](std::vector<std::string> args) {
    started s = startProgram(M2LK_SMPQ, args, inTree);
    runResult r = finishProgram(s);
    EXPECT_EQ(r.status, 0) << r.err;
  };
  smpq({"-c", "-M", "1", at("smpq.MPQ")});
  const std::vector<std::vector<std::string>> adds = {
      {"zlib.txt"},
      {"-E", "-F", "fixkey.txt"},
      {"-U", "-E", "-F", "single.txt"},
      {"-S", "-E", "-F", "crc.txt"},
      {"-C", "none", "-E", "-F", "storedFixkey.bin"},
      {"-O", "1036", "-E", "-F", "zlib.txt"},
  };
  for (const auto& add : adds) {
    std::vector<std::string> args = {"-a"};
    args.insert(args.end(), add.begin(), add.end() - 1);
    args.push_back(at("smpq.MPQ"));
    args.push_back(add.back());
    smpq(args);
  }
  olders.push_back("smpq.MPQ");
#endif

  bytes model = fixture::patternBytes(7000, 5), small = fixture::patternBytes(100, 6);
  // No file of its own; new files before and among the older ones (moving
  // them), one of them replacing two entries (in two locales) of its name.
  const std::vector<std::vector<std::pair<std::string, bytes>>> fileSets = {
      {},
      {{"A\\first.txt", text}, {"A.TXT", small}, {"zz\\last.blp", model}},
  };
  for (const std::string& name : olders) {
    bytes older = read(name);
    archiveContents contents = readArchive(at(name));
    ASSERT_EQ(contents.reason, "") << name;
    for (const auto& set : fileSets) {
      for (bool compress : {false, true}) {
        SCOPED_TRACE(name + ", " + std::to_string(set.size()) + " files" +
                     (compress ? ", compressed" : ""));
        std::vector<archiveFile> files;
        std::vector<archiveEntry> entries;
        for (const auto& [n, b] : set) {
          files.push_back({n, b});
          archiveEntry e;
          e.name = n;
          e.source = entrySource::bytes;
          e.bytes = b;
          entries.push_back(e);
        }
        entries.insert(entries.end(), contents.entries.begin(), contents.entries.end());
        archiveResult written = writeArchive(at("new.MPQ"), entries, archiveOptions{2, compress});
        ASSERT_TRUE(written.written) << written.reason;
        std::span<const std::uint8_t> olderBytes(older);
        memoryArchiveOptions options;
        options.compress = compress;
        options.older = &olderBytes;
        archiveBytes inMemory = makeArchive(files, options);
        ASSERT_EQ(inMemory.reason, "");
        EXPECT_TRUE(inMemory.bytes == read("new.MPQ"));
        // The older archive's entries are in it: without them, another archive.
        options.older = nullptr;
        EXPECT_FALSE(makeArchive(files, options).bytes == inMemory.bytes);
      }
    }
  }
  // Refused in readArchive's words.
  bytes cut = read("eight.MPQ");
  cut.resize(cut.size() - 20);
  write("cut.MPQ", cut);
  std::span<const std::uint8_t> cutBytes(cut);
  memoryArchiveOptions options;
  options.older = &cutBytes;
  archiveBytes refused = makeArchive({}, options);
  EXPECT_TRUE(refused.bytes.empty());
  EXPECT_EQ(refused.file, SIZE_MAX);
  EXPECT_EQ(refused.reason, readArchive(at("cut.MPQ")).reason);
  EXPECT_NE(refused.reason, "");
}
#endif // M2LK_STORM_ORACLE

} // namespace
} // namespace m2lk::testing
