// What an entry of an archive on disk holds (mpq/entry_bytes.h), asked of
// archives that writeArchive made, stored and compressed: an entry's first
// bytes, and whether it holds a given file's bytes; every form m2lk never
// writes, and every entry whose bytes lie outside the archive, refused.
#include "mpq/carried.h"
#include "mpq/entry_bytes.h"
#include "mpq/mpq.h"

#include "fixture.h"
#include "tree_entries.h"

#include <m2lk/m2lk.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace m2lk::testing {
namespace {

using fixture::bytes;

// Content that zlib shrinks, over several sectors of 4 KiB.
bytes wordsOf(std::size_t size) {
  std::string words;
  for (int i = 0; words.size() < size; ++i) words += "a texture of words " + std::to_string(i);
  return bytes(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(size));
}

struct entryCase {
  const char* name;
  bytes content;
};

class entryBytesTest : public archiveTreeTest, public ::testing::WithParamInterface<bool> {
public:
  // The archive of `cases` (compressed when the parameter says so), read
  // back: its entries, by the order of `cases`.
  std::vector<archiveEntry> archiveOf(const std::vector<entryCase>& cases) {
    std::vector<archiveEntry> given;
    for (const entryCase& c : cases) given.push_back(file(c.name, c.content));
    archiveResult made = writeArchive(at("a.MPQ"), given, archiveOptions{1, GetParam()});
    EXPECT_TRUE(made.written) << made.reason;
    archiveContents read = readArchive(at("a.MPQ"));
    EXPECT_EQ(read.reason, "");
    std::vector<archiveEntry> out;
    for (const entryCase& c : cases)
      for (const archiveEntry& e : read.entries)
        if (e.name == c.name) out.push_back(e);
    EXPECT_EQ(out.size(), cases.size());
    return out;
  }
  mpq::entryReader readerOf() {
    return {at("a.MPQ"), static_cast<std::uint64_t>(read("a.MPQ").size()), {}};
  }
};

const std::vector<entryCase> kCases = {
    {"words.txt", wordsOf(20000)},                   // five sectors, shrinking
    {"pattern.bin", fixture::patternBytes(9000, 7)}, // three sectors, not shrinking
    {"one.txt", wordsOf(4096)},                      // exactly one sector
    {"tiny", bytes{1, 2, 3}},                        // shorter than a head
};

TEST_P(entryBytesTest, TellsAnEntrysHeadAndWhetherItHoldsAFile) {
  std::vector<archiveEntry> entries = archiveOf(kCases);
  ASSERT_EQ(entries.size(), kCases.size());
  mpq::entryReader reader = readerOf();
  for (std::size_t k = 0; k < kCases.size(); ++k) {
    const bytes& content = kCases[k].content;
    const carriedBlock& b = entries[k].carried;
    SCOPED_TRACE(kCases[k].name);
    if (GetParam() && content.size() > 4096) {
      EXPECT_EQ(carriedCompressed(b), k == 0) << "only words shrink";
    }
    if (!GetParam()) {
      EXPECT_FALSE(carriedCompressed(b));
    }
    for (std::size_t want : {1, 8, 512}) {
      std::vector<std::uint8_t> head(want);
      const bool told = mpq::entryHead(reader, b, head);
      EXPECT_EQ(told, want <= content.size()) << want;
      if (told) {
        EXPECT_TRUE(std::equal(head.begin(), head.end(), content.begin())) << want;
      }
    }
    // The same bytes under another name; then changed in their first, a
    // middle and their last byte, and cut short by one.
    write("same/" + std::string(kCases[k].name), content);
    EXPECT_TRUE(
        mpq::entryHolds(reader, b, at("same/" + std::string(kCases[k].name)), content.size()));
    for (std::size_t changed : {std::size_t{0}, content.size() / 2, content.size() - 1}) {
      bytes other = content;
      other[changed] ^= 0x5A;
      write("other", other);
      EXPECT_FALSE(mpq::entryHolds(reader, b, at("other"), content.size())) << changed;
    }
    bytes shorter(content.begin(), content.end() - 1);
    write("shorter", shorter);
    EXPECT_FALSE(mpq::entryHolds(reader, b, at("shorter"), content.size()));
    EXPECT_FALSE(mpq::entryHolds(reader, b, at("shorter"), shorter.size()));
    EXPECT_FALSE(mpq::entryHolds(reader, b, at("missing"), content.size()));
  }
  // Let go, the archive is opened again for a later question.
  mpq::closeEntries(reader);
  std::vector<std::uint8_t> head(8);
  EXPECT_TRUE(mpq::entryHead(reader, entries[0].carried, head));
  EXPECT_TRUE(std::equal(head.begin(), head.end(), kCases[0].content.begin()));
}

// Every form m2lk never writes, and an entry whose bytes lie past the
// archive's end, is no answer: neither a head nor a match.
TEST_P(entryBytesTest, RefusesOtherFormsAndBytesOutsideTheArchive) {
  std::vector<archiveEntry> entries = archiveOf({kCases[0]});
  ASSERT_EQ(entries.size(), 1u);
  write("same", kCases[0].content);
  const std::uint64_t size = kCases[0].content.size();
  mpq::entryReader reader = readerOf();
  const carriedBlock b = entries[0].carried;
  const mpq::carriedFields fields = mpq::fieldsOf(b);
  auto edited = [&](auto edit) {
    mpq::carriedFields c = fields;
    edit(c);
    return mpq::withFields(c);
  };
  std::vector<carriedBlock> refused;
  for (std::uint32_t flag : {mpq::kFileEncrypted, mpq::kFileImploded})
    refused.push_back(edited([&](mpq::carriedFields& c) { c.flags |= flag; }));
  if (GetParam()) {
    for (std::uint32_t flag : {mpq::kFileSingleUnit, mpq::kFileSectorCrc})
      refused.push_back(edited([&](mpq::carriedFields& c) { c.flags |= flag; }));
    // sectors above 16 MiB
    refused.push_back(edited([](mpq::carriedFields& c) { c.sectorShift = 16; }));
  }
  const carriedBlock past =
      edited([&](mpq::carriedFields& c) { c.offset = reader.size - fields.storedSize / 2; });
  if (GetParam()) refused.push_back(past); // a stored one is read, and its read falls short
  const carriedBlock sized = edited([](mpq::carriedFields& c) { c.fileSize += 1; });
  for (std::size_t k = 0; k < refused.size(); ++k) {
    SCOPED_TRACE(k);
    std::vector<std::uint8_t> head(8);
    EXPECT_FALSE(mpq::entryHead(reader, refused[k], head));
    EXPECT_FALSE(mpq::entryHolds(reader, refused[k], at("same"), size));
  }
  EXPECT_FALSE(mpq::entryHolds(reader, sized, at("same"), size));
  EXPECT_FALSE(mpq::entryHolds(reader, past, at("same"), size));
  EXPECT_TRUE(mpq::entryHolds(reader, b, at("same"), size));
  // An archive that cannot be opened answers nothing.
  mpq::entryReader none{at("no.MPQ"), reader.size, {}};
  std::vector<std::uint8_t> head(8);
  EXPECT_FALSE(mpq::entryHead(none, b, head));
  EXPECT_FALSE(mpq::entryHolds(none, b, at("same"), size));
}

// The archive opened once (openEntries) is what every later read reads:
// its first bytes, its entries (readArchive, as by its path), and what they
// hold, also once another archive is renamed over its path; let go, the
// reader opens what stands there then. One that cannot be opened says why
// in readArchive's words.
TEST_P(entryBytesTest, ReadsTheFileItOpenedWhateverTakesItsPath) {
  std::vector<archiveEntry> entries = archiveOf(kCases);
  ASSERT_EQ(entries.size(), kCases.size());
  const archiveContents byPath = readArchive(at("a.MPQ"));
  const std::uint64_t size = read("a.MPQ").size();
  mpq::entryReader reader{at("a.MPQ"), 0, {}};
  ASSERT_EQ(mpq::openEntries(reader), "");
  EXPECT_EQ(reader.size, size);
  EXPECT_EQ(mpq::openEntries(reader), ""); // held open already
  std::uint8_t head[8] = {};
  struct readCase {
    std::uint64_t at;
    std::size_t want;
    long long got;
  };
  for (const readCase& c : {readCase{0, 4, 4}, readCase{size - 3, 8, 3}, readCase{size, 8, 0},
                            readCase{size + 5, 8, 0}}) {
    SCOPED_TRACE(c.at);
    EXPECT_EQ(mpq::readEntriesFile(reader, c.at, head, c.want), c.got);
  }
  EXPECT_EQ(mpq::readEntriesFile(reader, 0, head, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(head), 4), std::string("MPQ\x1A", 4));
#ifndef _WIN32 // Windows renames no file over one held open
  // Another archive, of other names, put in its place as a run puts its own.
  std::vector<archiveEntry> other{file("other.txt", wordsOf(300))};
  ASSERT_TRUE(writeArchive(at("b.MPQ"), other, archiveOptions{1, GetParam()}).written);
  std::filesystem::rename(at("b.MPQ"), at("a.MPQ"));
#endif
  auto namesOf = [](const archiveContents& c) {
    std::vector<std::string> names;
    for (const archiveEntry& e : c.entries) names.push_back(e.name);
    return names;
  };
  const archiveContents held = mpq::readArchive(reader);
  EXPECT_EQ(held.reason, "");
  EXPECT_EQ(namesOf(held), namesOf(byPath));
  EXPECT_EQ(held.listfileFlags, byPath.listfileFlags);
  for (const archiveEntry& e : held.entries) EXPECT_EQ(e.path, at("a.MPQ"));
  std::vector<std::uint8_t> first(8);
  EXPECT_TRUE(mpq::entryHead(reader, entries[0].carried, first));
  EXPECT_TRUE(std::equal(first.begin(), first.end(), kCases[0].content.begin()));
#ifndef _WIN32
  mpq::closeEntries(reader);
  EXPECT_EQ(namesOf(mpq::readArchive(reader)), namesOf(readArchive(at("a.MPQ"))));
  EXPECT_EQ(namesOf(readArchive(at("a.MPQ"))), (std::vector<std::string>{"other.txt"}));
#endif
  mpq::entryReader none{at("no.MPQ"), 0, {}};
  EXPECT_EQ(mpq::openEntries(none), "cannot open: no such file");
  EXPECT_EQ(mpq::readArchive(none).reason, readArchive(at("no.MPQ")).reason);
  EXPECT_EQ(mpq::readEntriesFile(none, 0, head, 4), -1);
}

INSTANTIATE_TEST_SUITE_P(Forms, entryBytesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Compressed" : "Stored";
                         });

} // namespace
} // namespace m2lk::testing
