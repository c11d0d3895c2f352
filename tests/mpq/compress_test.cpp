// Archives written with compression (archiveOptions::compress): each
// entry's stored bytes taken apart as the format lays them out (its sector
// offset table, each sector raw or a method byte and a zlib stream, an entry
// that does not shrink stored as it is) and checked against its content,
// with the edges of "does not shrink" for a sector and for a whole entry;
// read back by an independent reader (StormLib, through storm-oracle); the
// same bytes on any number of threads; carried over raw into a later
// archive, which rewritten from itself is the same archive.
#include "common/le.h"
#include "mpq/carried.h"
#include "mpq/compress.h"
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
#include <filesystem>
#include <map>
#include <sstream>

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif

namespace m2lk::testing {
namespace {

namespace fs = std::filesystem;
using fixture::bytes;

constexpr std::uint32_t kSector = 4096;
constexpr std::uint32_t kCompressed = mpq::kFileExists | mpq::kFileCompressed;

TEST(MpqLayout, APackedListfileMovesTheTablesAfterIt) {
  mpq::layoutFile files[] = {{"a\\one", 5000}, {"b\\two", 300}};
  mpq::archiveLayout plain = mpq::layOut(files);
  mpq::archiveLayout l = mpq::layOut(files);
  ASSERT_EQ(l.error, "");
  std::uint64_t listed = l.listfileSize;
  EXPECT_EQ(l.listfileFileSize, listed);
  EXPECT_EQ(l.listfileFlags, mpq::kFileExists);
  mpq::packListfile(l, 9, kCompressed);
  EXPECT_EQ(l.listfileOffset, plain.listfileOffset);
  EXPECT_EQ(l.hashTableOffset, l.listfileOffset + 9);
  EXPECT_EQ(l.blockTableOffset, l.hashTableOffset + 16ull * l.hashEntries);
  EXPECT_EQ(l.size, plain.size - (listed - 9));
  EXPECT_EQ(mpq::listfileBytes(l), mpq::listfileBytes(plain)) << "what it holds once read";
  // The (listfile)'s block, the last: its stored size, its size, its flags.
  std::vector<std::uint8_t> tables = mpq::tableBytes(l);
  std::span<std::uint8_t> blocks(tables.data() + 16ull * l.hashEntries, 16ull * l.blockEntries);
  mpq::decryptBlock(blocks, mpq::blockTableKey());
  const std::uint8_t* b = blocks.data() + 16 * 2;
  EXPECT_EQ(loadLe<std::uint32_t>(b + mpq::blockEntry::offset), l.listfileOffset);
  EXPECT_EQ(loadLe<std::uint32_t>(b + mpq::blockEntry::storedSize), 9u);
  EXPECT_EQ(loadLe<std::uint32_t>(b + mpq::blockEntry::fileSize), listed);
  EXPECT_EQ(loadLe<std::uint32_t>(b + mpq::blockEntry::flags), kCompressed);
  EXPECT_EQ(loadLe<std::uint32_t>(mpq::headerOf(l).data() + mpq::header::hashTableOffset),
            l.hashTableOffset);
}

#ifdef M2LK_HAVE_ZLIB

// Text that compresses well, different for each seed.
bytes text(std::size_t size, std::uint32_t seed) {
  std::string s;
  for (std::uint32_t i = 0; s.size() < size; ++i)
    s += "line " + std::to_string((i * 7919u + seed) % 1000) + " of a file that compresses\n";
  s.resize(size);
  return bytes(s.begin(), s.end());
}

bytes joined(std::initializer_list<bytes> parts) {
  bytes all;
  for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A method byte and zlib stream of these settings take this many bytes for `raw`.
std::size_t packedSector(const bytes& raw) {
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, raw.data(), static_cast<uLong>(raw.size()), mpq::kZlibLevel),
            Z_OK);
  return 1 + n;
}

// A sector of kSector bytes whose method byte and zlib stream take exactly
// `stored` bytes: zeros, then pattern bytes, the zeros' share found by trial.
bytes sectorPackedTo(std::size_t stored, std::uint32_t seed) {
  bytes noise = fixture::patternBytes(kSector, seed);
  for (std::size_t zeros = 0; zeros < kSector; ++zeros) {
    bytes s(kSector, 0);
    std::copy(noise.begin(), noise.end() - static_cast<std::ptrdiff_t>(zeros),
              s.begin() + static_cast<std::ptrdiff_t>(zeros));
    if (packedSector(s) == stored) return s;
  }
  ADD_FAILURE() << "no sector packs to " << stored << " bytes";
  return bytes(kSector, 0);
}

mpq::readContent readerOf(const bytes& content) {
  return [&content](std::uint64_t at, std::span<std::uint8_t> into) {
    std::copy_n(content.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
    return std::string();
  };
}

// A cata model of `size` bytes with `cameras` cameras at its end, the bytes
// between its header and its cameras compressible.
bytes compressibleModel(std::size_t size, std::int32_t cameras) {
  fixture::modelShape shape = fixture::modelWithCamerasAtEnd(size, cameras);
  bytes m = fixture::buildModel(shape);
  bytes body = text(static_cast<std::size_t>(shape.cameraOffset) - 304, 11);
  std::copy(body.begin(), body.end(), m.begin() + 304);
  return m;
}

// A cata skin whose records begin `gap` bytes after its header, the gap
// compressible.
bytes compressibleSkin(std::size_t gap) {
  bytes s = fixture::buildSkin(fixture::wellFormedSkin(5, 9, gap, 100));
  bytes filler = text(gap, 12);
  std::copy(filler.begin(), filler.end(), s.begin() + 48);
  return s;
}

// An entry's stored bytes taken apart: each sector's stored size and
// whether it is raw, and the content they give.
struct sectorSeen {
  std::uint64_t stored = 0;
  bool raw = false;
};
struct entrySeen {
  std::vector<sectorSeen> sectors;
  bytes content;
};

// Takes apart the stored bytes of a compressed entry of fileSize bytes:
// the table's offsets in order, from its own end to the stored size; each
// sector either raw (its stored size its size) or shorter, the method byte
// 0x02 and a zlib stream of the level's header that inflates to its size.
entrySeen takeApart(std::span<const std::uint8_t> stored, std::uint64_t fileSize,
                    std::uint32_t sectorSize) {
  entrySeen seen;
  std::uint64_t sectors = (fileSize + sectorSize - 1) / sectorSize;
  std::uint64_t table = 4 * (sectors + 1);
  if (stored.size() < table) {
    ADD_FAILURE() << "no room for the table";
    return seen;
  }
  std::vector<std::uint32_t> offsets;
  for (std::uint64_t i = 0; i <= sectors; ++i)
    offsets.push_back(loadLe<std::uint32_t>(stored.data() + 4 * i));
  EXPECT_EQ(offsets.front(), table);
  EXPECT_EQ(offsets.back(), stored.size());
  for (std::uint64_t i = 0; i < sectors; ++i) {
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > stored.size()) {
      ADD_FAILURE() << "sector " << i << " out of order";
      return seen;
    }
    std::size_t raw =
        static_cast<std::size_t>(std::min<std::uint64_t>(sectorSize, fileSize - i * sectorSize));
    std::span<const std::uint8_t> s = stored.subspan(offsets[i], offsets[i + 1] - offsets[i]);
    seen.sectors.push_back({s.size(), s.size() == raw});
    if (s.size() == raw) {
      seen.content.insert(seen.content.end(), s.begin(), s.end());
      continue;
    }
    EXPECT_LT(s.size(), raw) << "sector " << i;
    EXPECT_GE(s.size(), 3u) << "sector " << i;
    if (s.size() < 3) continue;
    EXPECT_EQ(s[0], mpq::kZlibMethod) << "sector " << i;
    // The zlib header of a 32 KiB window at the best compression.
    EXPECT_EQ(s[1], 0x78) << "sector " << i;
    EXPECT_EQ(s[2], 0xDA) << "sector " << i;
    bytes out(raw);
    uLongf got = static_cast<uLongf>(raw);
    EXPECT_EQ(uncompress(out.data(), &got, s.data() + 1, static_cast<uLong>(s.size() - 1)), Z_OK)
        << "sector " << i;
    EXPECT_EQ(got, raw) << "sector " << i;
    seen.content.insert(seen.content.end(), out.begin(), out.end());
  }
  return seen;
}

// Content that changed between the compression that sized it and the one
// that writes it: found, and nothing taken past the stored size planned.
TEST(MpqCompress, ContentChangedSinceItWasSizedIsFoundBeforeAnythingPastItsPlace) {
  mpq::packerPtr packer = mpq::newPacker();
  bytes sized = text(100000, 1);
  mpq::packResult planned = mpq::packedSize(*packer, sized.size(), kSector, readerOf(sized));
  ASSERT_TRUE(planned.compressed);
  ASSERT_EQ(planned.reason, "");
  const struct {
    std::string label;
    bytes now;
    std::string reason;
  } cases[] = {
      {"the same", sized, ""},
      {"compresses to more", joined({text(50000, 1), fixture::patternBytes(50000, 2)}),
       "its stored bytes grew past the " + std::to_string(planned.storedSize) + " planned"},
      {"no longer shrinks", fixture::patternBytes(100000, 3),
       "its stored bytes grew past the " + std::to_string(planned.storedSize) + " planned"},
      {"compresses to fewer", bytes(100000, 'x'),
       "stored bytes, where " + std::to_string(planned.storedSize) + " were planned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::uint64_t end = 0;
    bool table = false;
    mpq::takeStored take = [&](std::uint64_t at, std::span<const std::uint8_t> b) {
      end = std::max<std::uint64_t>(end, at + b.size());
      table = table || at == 0;
      return std::string();
    };
    mpq::packResult r =
        mpq::writePacked(*packer, c.now.size(), kSector, planned.storedSize, readerOf(c.now), take);
    EXPECT_EQ(r.changed, !c.reason.empty());
    EXPECT_NE(r.reason.find(c.reason), std::string::npos) << r.reason;
    EXPECT_LE(end, planned.storedSize);
    EXPECT_EQ(table, c.reason.empty()) << "the table last, once all is known";
  }
  // A read that fails, and a write that fails, each said as such.
  mpq::readContent failing = [](std::uint64_t, std::span<std::uint8_t>) {
    return std::string("cannot read: gone");
  };
  mpq::packResult r = mpq::packedSize(*packer, 100000, kSector, failing);
  EXPECT_TRUE(r.readFailed);
  EXPECT_EQ(r.reason, "cannot read: gone");
  r = mpq::writePacked(*packer, sized.size(), kSector, planned.storedSize, readerOf(sized),
                       [](std::uint64_t, std::span<const std::uint8_t>) {
                         return std::string("cannot write: full");
                       });
  EXPECT_FALSE(r.readFailed || r.changed);
  EXPECT_EQ(r.reason, "cannot write: full");
  // In memory: empty where it does not shrink.
  EXPECT_TRUE(mpq::packBytes(*packer, fixture::patternBytes(9000, 4), kSector).empty());
  bytes list = text(20000, 5);
  bytes packed = mpq::packBytes(*packer, list, kSector);
  EXPECT_LT(packed.size(), list.size());
  EXPECT_TRUE(takeApart(packed, list.size(), kSector).content == list);
}

class compressTest : public archiveTreeTest {};

// What readArchive finds of an archive, by name.
std::map<std::string, archiveEntry> entriesOf(const std::string& archive) {
  archiveContents held = readArchive(archive);
  EXPECT_EQ(held.reason, "");
  std::map<std::string, archiveEntry> byName;
  for (archiveEntry& e : held.entries) byName[e.name] = std::move(e);
  return byName;
}

std::span<const std::uint8_t> storedOf(const bytes& archive, const archiveEntry& e) {
  return std::span<const std::uint8_t>(archive).subspan(
      static_cast<std::size_t>(mpq::fieldsOf(e.carried).offset),
      mpq::fieldsOf(e.carried).storedSize);
}

#ifdef M2LK_STORM_ORACLE
// What StormLib extracts of an archive: each file's flags and bytes.
struct extracted {
  std::map<std::string, std::string> flags;
  std::map<std::string, bytes> files;
};
extracted extractAll(const std::string& archive, const fs::path& into) {
  runResult r = oracle({"extract", archive, into.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  extracted e;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::size_t a = line.find(' '), b = line.find(' ', a + 1);
    std::string name = line.substr(b + 1), path = name;
    std::replace(path.begin(), path.end(), '\\', '/');
    e.flags[name] = line.substr(0, a);
    e.files[name] = fixture::readFile((into / path).string());
  }
  return e;
}
#endif

TEST_F(compressTest, EachEntryIsStoredInTheFormItsContentCallsFor) {
  bytes model = compressibleModel(mpq::kContentChunk - 150, 4);
  bytes skin = compressibleSkin(mpq::kContentChunk - 48 - 5 * 48 - 30);
  bytes inMemory = text(9000, 5);
  const struct {
    std::string name;
    bytes content;
    entrySource source;
    std::uint32_t flags;
    std::vector<bool> rawSectors; // for a compressed entry: which sectors are raw
  } cases[] = {
      {"text\\large.txt", text(150000, 1), entrySource::copy, kCompressed,
       std::vector<bool>(37, false)},
      {"noise\\large.bin",
       fixture::patternBytes(70000, 2),
       entrySource::copy,
       mpq::kFileExists,
       {}},
      {"empty.txt", {}, entrySource::copy, mpq::kFileExists, {}},
      {"tiny.txt", {1, 2, 3}, entrySource::copy, mpq::kFileExists, {}},
      {"one\\sector.txt", text(kSector, 3), entrySource::copy, kCompressed, {false}},
      {"mixed.bin",
       joined({text(kSector, 4), fixture::patternBytes(kSector, 4), text(5000, 4)}),
       entrySource::copy,
       kCompressed,
       {false, true, false, false}},
      // A sector whose method byte and stream would take its size is raw;
      // one byte fewer, and it is compressed.
      {"edge\\sector.bin",
       joined({sectorPackedTo(kSector, 5), sectorPackedTo(kSector - 1, 6), text(kSector, 5)}),
       entrySource::copy,
       kCompressed,
       {true, false, false}},
      // Two sectors with a table of 12 bytes: stored as they are when the
      // table and sectors take the entry's size, compressed a byte below.
      {"edge\\whole.bin",
       joined({fixture::patternBytes(kSector, 7), sectorPackedTo(kSector - 12, 7)}),
       entrySource::copy,
       mpq::kFileExists,
       {}},
      {"edge\\shrinks.bin",
       joined({fixture::patternBytes(kSector, 8), sectorPackedTo(kSector - 13, 8)}),
       entrySource::copy,
       kCompressed,
       {true, false}},
      {"Creature\\Bear\\Bear.m2", model, entrySource::model, kCompressed, {}},
      {"Creature\\Bear\\Bear00.skin", skin, entrySource::skin, kCompressed, {}},
      {"Interface\\made.txt", inMemory, entrySource::bytes, kCompressed, {}},
  };
  std::vector<archiveEntry> entries;
  std::map<std::string, bytes> expected;
  for (const auto& c : cases) {
    if (c.source == entrySource::bytes) {
      entries.push_back({c.name, c.source, {}, inMemory});
      expected[c.name] = c.content;
      continue;
    }
    entries.push_back(file(c.name, c.content, c.source));
    expected[c.name] = c.source == entrySource::model  ? convertModel(c.content).bytes
                       : c.source == entrySource::skin ? convertSkin(c.content).bytes
                                                       : c.content;
  }
  ASSERT_NE(expected["Creature\\Bear\\Bear.m2"], model);
  ASSERT_NE(expected["Creature\\Bear\\Bear00.skin"], skin);

  archiveResult planned = planArchive(entries, {3, true});
  std::atomic<std::uint64_t> progress{0};
  archiveResult r = writeArchive(at("patch.MPQ"), entries, {3, true}, &progress);
  ASSERT_TRUE(r.written) << r.reason;
  EXPECT_EQ(planned.reason, "");
  EXPECT_EQ(planned.bytes, r.bytes);
  EXPECT_EQ(r.bytes, fs::file_size(pathOf("patch.MPQ")));
  std::uint64_t stored = 0, raw = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(entries[i].name);
    EXPECT_EQ(r.entries[i].status, entryStatus::stored);
    EXPECT_EQ(planned.entries[i].status, entryStatus::accepted);
    EXPECT_EQ(planned.entries[i].bytes, r.entries[i].bytes);
    EXPECT_EQ(planned.entries[i].offset, r.entries[i].offset);
    stored += r.entries[i].bytes;
    raw += expected[r.entries[i].name].size();
  }
  EXPECT_EQ(progress.load(), stored);
  EXPECT_LT(stored, raw);

  bytes archive = read("patch.MPQ");
  std::map<std::string, archiveEntry> held = entriesOf(at("patch.MPQ"));
  ASSERT_EQ(held.size(), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const archiveEntry& e = held[c.name];
    const bytes& content = expected[c.name];
    EXPECT_EQ(mpq::fieldsOf(e.carried).flags, c.flags);
    EXPECT_EQ(carriedCompressed(e.carried), (c.flags & mpq::kFileCompressed) != 0);
    EXPECT_EQ(mpq::fieldsOf(e.carried).fileSize, content.size());
    EXPECT_EQ(mpq::fieldsOf(e.carried).storedSize, r.entries[&c - cases].bytes);
    std::span<const std::uint8_t> s = storedOf(archive, e);
    if (c.flags == mpq::kFileExists) {
      EXPECT_EQ(mpq::fieldsOf(e.carried).storedSize, content.size());
      EXPECT_TRUE(std::equal(s.begin(), s.end(), content.begin(), content.end()));
      continue;
    }
    EXPECT_LT(mpq::fieldsOf(e.carried).storedSize, content.size());
    entrySeen seen = takeApart(s, content.size(), kSector);
    EXPECT_TRUE(seen.content == content);
    if (c.rawSectors.empty()) continue;
    std::vector<bool> raws;
    for (const sectorSeen& x : seen.sectors) raws.push_back(x.raw);
    EXPECT_EQ(raws, c.rawSectors);
  }
  // The edge cases are what they claim: the sector of one byte fewer
  // compressed to kSector - 1 bytes.
  entrySeen edge = takeApart(storedOf(archive, held["edge\\sector.bin"]), 3 * kSector, kSector);
  ASSERT_EQ(edge.sectors.size(), 3u);
  EXPECT_EQ(edge.sectors[1].stored, kSector - 1);

#ifdef M2LK_STORM_ORACLE
  extracted x = extractAll(at("patch.MPQ"), pathOf("out"));
  EXPECT_EQ(x.files.size(), std::size(cases) + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(x.files[c.name] == expected[c.name]);
    char flags[16];
    std::snprintf(flags, sizeof flags, "%08x", c.flags);
    EXPECT_EQ(x.flags[c.name], flags);
  }
  EXPECT_EQ(x.flags["(listfile)"], "80000200");
  std::string list;
  for (const auto& [name, b] : expected) list += name + "\r\n"; // in byte order
  EXPECT_EQ(std::string(x.files["(listfile)"].begin(), x.files["(listfile)"].end()), list);
#endif
}

// A tree of many entries of every kind, some of several chunks.
std::vector<archiveEntry> aMixedTree(compressTest& t) {
  std::vector<archiveEntry> entries;
  for (std::uint32_t i = 0; i < 240; ++i) {
    std::string name = std::to_string(i % 7);
    name += "/f";
    name += std::to_string(i);
    std::size_t size = (i * 2654435761u) % 40000;
    if (i % 40 == 0) size += 3 * mpq::kContentChunk + 77;
    entries.push_back(t.file(name, i % 3 == 0 ? fixture::patternBytes(size, i) : text(size, i)));
  }
  entries.push_back(t.file("m\\a.m2", compressibleModel(700000, 3), entrySource::model));
  entries.push_back(t.file("m\\a00.skin", compressibleSkin(30000), entrySource::skin));
  entries.push_back(t.file("m\\b.m2", fixture::buildModel(fixture::modelWithCamerasAtEnd(9000, 2)),
                           entrySource::model));
  return entries;
}

// A file whose size says more than it holds (a Linux sysfs attribute: 4096
// bytes by its size, one line when read) passes the checks and is refused
// only when compressed. The plan then lays out the others as an archive of
// them alone, and the write is refused.
TEST_F(compressTest, AnEntryRefusedWhileCompressedLeavesThePlanOfTheOthersAlone) {
  const fs::path attribute = "/sys/devices/system/cpu/online";
  std::error_code error;
  if (fs::file_size(attribute, error) != kSector)
    GTEST_SKIP() << attribute << ": not a sysfs attribute of " << kSector << " bytes";
  std::vector<archiveEntry> entries = {file("a.txt", text(20000, 1)),
                                       {"b\\online", entrySource::copy, attribute.string(), {}},
                                       file("c.txt", text(9000, 2))};
  archiveResult planned = planArchive(entries, {2, true});
  EXPECT_EQ(planned.reason, "");
  ASSERT_EQ(planned.entries[1].status, entryStatus::refused);
  EXPECT_NE(planned.entries[1].reason, "");
  EXPECT_EQ(planned.entries[1].path, attribute.string());

  std::vector<archiveEntry> others = {entries[0], entries[2]};
  archiveResult alone = writeArchive(at("others.MPQ"), others, {2, true});
  ASSERT_TRUE(alone.written) << alone.reason;
  EXPECT_EQ(planned.bytes, alone.bytes);
  for (std::size_t i : {0u, 2u}) {
    const entryResult& p = planned.entries[i];
    const entryResult& w = alone.entries[i / 2];
    EXPECT_EQ(p.status, entryStatus::accepted);
    EXPECT_EQ(p.bytes, w.bytes) << p.name;
    EXPECT_EQ(p.offset, w.offset) << p.name;
  }
  EXPECT_LT(alone.entries[0].bytes, 20000u);

  archiveResult all = writeArchive(at("all.MPQ"), entries, {2, true});
  EXPECT_FALSE(all.written);
  EXPECT_EQ(all.reason, "not written: 1 of its files was refused");
  EXPECT_EQ(all.entries[1].status, entryStatus::refused);
  EXPECT_FALSE(fs::exists(pathOf("all.MPQ")));
}

TEST_F(compressTest, TheSameArchiveOnAnyNumberOfThreadsAndInAnyOrder) {
  std::vector<archiveEntry> entries = aMixedTree(*this);
  ASSERT_TRUE(writeArchive(at("one.MPQ"), entries, {1, true}).written);
  ASSERT_TRUE(writeArchive(at("eight.MPQ"), entries, {8, true}).written);
  std::reverse(entries.begin(), entries.end());
  ASSERT_TRUE(writeArchive(at("reversed.MPQ"), entries, {3, true}).written);
  ASSERT_TRUE(writeArchive(at("plain.MPQ"), entries, 8).written);
  bytes one = read("one.MPQ");
  EXPECT_TRUE(one == read("eight.MPQ"));
  EXPECT_TRUE(one == read("reversed.MPQ"));
  EXPECT_LT(one.size(), read("plain.MPQ").size());
  // Without the option, the archive is the one made in memory, as ever.
  std::vector<std::pair<std::string, bytes>> contents;
  for (const archiveEntry& e : entries) {
    bytes b = fixture::readFile(e.path);
    if (e.source == entrySource::model) b = convertModel(b).bytes;
    if (e.source == entrySource::skin) b = convertSkin(b).bytes;
    contents.push_back({e.name, b});
  }
  std::vector<archiveFile> inMemory;
  for (const auto& [name, b] : contents) inMemory.push_back({name, b});
  EXPECT_TRUE(makeArchive(inMemory).bytes == read("plain.MPQ"));
#ifdef M2LK_STORM_ORACLE
  extracted x = extractAll(at("one.MPQ"), pathOf("out"));
  std::size_t compressed = 0;
  for (const auto& [name, b] : contents) {
    std::string n = mpq::archiveName(name);
    EXPECT_TRUE(x.files[n] == b) << n;
    compressed += x.flags[n] == "80000200";
  }
  EXPECT_GT(compressed, contents.size() / 2);
#endif
}

TEST_F(compressTest, ItsEntriesAreCarriedOverRawAndTheArchiveRewrittenFromItselfIsTheSame) {
  std::vector<archiveEntry> first = {
      file("a\\text.txt", text(50000, 1)), file("b\\noise.bin", fixture::patternBytes(9000, 2)),
      file("c\\m.m2", compressibleModel(60000, 2), entrySource::model)};
  ASSERT_TRUE(writeArchive(at("patch.MPQ"), first, {2, true}).written);
  bytes before = read("patch.MPQ");
  archiveContents held = readArchive(at("patch.MPQ"));
  ASSERT_EQ(held.reason, "");
  ASSERT_EQ(held.entries.size(), 3u);
  EXPECT_EQ(mpq::fieldsOf(held.entries[0].carried).flags, kCompressed);
  EXPECT_EQ(mpq::fieldsOf(held.entries[1].carried).flags, mpq::kFileExists);
  EXPECT_EQ(mpq::fieldsOf(held.entries[2].carried).flags, kCompressed);

  // Into itself, compressed: the same archive, its (listfile) compressed as before.
  ASSERT_TRUE(writeArchive(at("patch.MPQ"), held.entries, {4, true}).written);
  EXPECT_TRUE(read("patch.MPQ") == before);

  // With a new file, compressed or not: each carried entry's stored bytes
  // copied as they were.
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress);
    std::vector<archiveEntry> entries = held.entries;
    bytes added = text(20000, 9);
    entries.push_back(file("0\\new.txt", added));
    std::string other = at(compress ? "packed.MPQ" : "plain.MPQ");
    archiveResult r = writeArchive(other, entries, {3, compress});
    ASSERT_TRUE(r.written) << r.reason;
    bytes after = fixture::readFile(other);
    std::map<std::string, archiveEntry> now = entriesOf(other);
    for (const archiveEntry& e : held.entries) {
      SCOPED_TRACE(e.name);
      const archiveEntry& n = now[e.name];
      EXPECT_EQ(mpq::fieldsOf(n.carried).flags, mpq::fieldsOf(e.carried).flags);
      EXPECT_EQ(mpq::fieldsOf(n.carried).fileSize, mpq::fieldsOf(e.carried).fileSize);
      EXPECT_NE(mpq::fieldsOf(n.carried).offset, mpq::fieldsOf(e.carried).offset)
          << "moved behind the new file";
      std::span<const std::uint8_t> was = storedOf(before, e), is = storedOf(after, n);
      EXPECT_TRUE(std::equal(was.begin(), was.end(), is.begin(), is.end()));
    }
    EXPECT_EQ(mpq::fieldsOf(now["0\\new.txt"].carried).flags,
              compress ? kCompressed : mpq::kFileExists);
#ifdef M2LK_STORM_ORACLE
    extracted x = extractAll(other, pathOf(compress ? "out1" : "out0"));
    EXPECT_TRUE(x.files["0\\new.txt"] == added);
    EXPECT_TRUE(x.files["a\\text.txt"] == text(50000, 1));
    EXPECT_TRUE(x.files["c\\m.m2"] == convertModel(compressibleModel(60000, 2)).bytes);
#endif
  }
}

#ifdef M2LK_STORM_ORACLE
TEST_F(compressTest, NewEntriesTakeTheSectorSizeOfTheCarriedOnes) {
  write("in/text", text(30000, 3));
  runResult made = oracle({"make", at("eight.MPQ"), "8192", "80000200:0:old.txt:" + at("in/text")});
  ASSERT_EQ(made.status, 0) << made.err;
  archiveContents held = readArchive(at("eight.MPQ"));
  ASSERT_EQ(held.reason, "");
  std::vector<archiveEntry> entries = held.entries;
  bytes added = text(50000, 4);
  entries.push_back(file("new.txt", added));
  ASSERT_TRUE(writeArchive(at("eight.MPQ"), entries, {2, true}).written);
  bytes archive = read("eight.MPQ");
  EXPECT_EQ(loadLe<std::uint16_t>(archive.data() + mpq::header::sectorShift), 4);
  std::map<std::string, archiveEntry> now = entriesOf(at("eight.MPQ"));
  entrySeen seen = takeApart(storedOf(archive, now["new.txt"]), added.size(), 8192);
  EXPECT_EQ(seen.sectors.size(), 7u);
  EXPECT_TRUE(seen.content == added);
  extracted x = extractAll(at("eight.MPQ"), pathOf("out"));
  EXPECT_TRUE(x.files["new.txt"] == added);
  EXPECT_TRUE(x.files["old.txt"] == text(30000, 3));
  EXPECT_EQ(x.flags["new.txt"], "80000200");
}
#endif

#endif // M2LK_HAVE_ZLIB

} // namespace
} // namespace m2lk::testing
