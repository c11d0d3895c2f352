// The client reader of the public interface: a Data folder's archives read
// as one chain, on files and in memory, its names, a file's bytes and what
// a model needs. The archives are built field by field (hand_archive).
#include <m2lk/m2lk.h>

#include "fixture.h"
#include "hand_archive.h"
#include "mpq/compress.h"
#ifdef M2LK_HAVE_NETTLE
#include "patch_entry.h"
#include "ptch_builder.h"
#endif
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace m2lk {
namespace {

using namespace fixture;
namespace fs = std::filesystem;

bytes textBytes(std::string_view s) { return bytes(s.begin(), s.end()); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

handFile stored(std::string name, std::string_view content) {
  return {std::move(name), textBytes(content)};
}

// A file compressed in 4096-byte sectors with zlib, as the client's
// archives mostly hold them.
handFile compressed(std::string name, const bytes& content) {
  handFile f{std::move(name), {}, mpq::kFileExists | mpq::kFileCompressed};
  mpq::packerPtr p = mpq::newPacker();
  f.stored = mpq::packBytes(*p, content, 4096);
  f.fileSize = static_cast<std::int64_t>(content.size());
  return f;
}

handFile deletion(std::string name) {
  return {std::move(name), {}, mpq::kFileExists | mpq::kFileDeletion};
}

void writeArchive(const fs::path& path, std::vector<handFile> files, std::uint16_t version = 1) {
  handArchive a;
  a.version = version;
  a.files = std::move(files);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(writeFile(path.string(), build(a).file));
}

const bytes kBig = [] {
  bytes b;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i % 97) + " of a text the archive compresses\n";
    b.insert(b.end(), line.begin(), line.end());
  }
  return b;
}();

const bytes kModel = buildNamingModel(
    {.skinProfiles = 2,
     .sequences = {{4, 0, 0}, {5, 1, 0}, {6, 0, 0x20}},
     .textures = {{0, "Creature\\Wolf\\Wolf.blp"}, {1, ""}, {0, "Creature\\Wolf\\Gone.blp"}}});

// A file patched twice by the base updates: a BSD0 patch in 15211, then a
// COPY patch in 15354, over art's full copy.
const bytes kPatchedV1 = patternBytes(2000, 1);
const bytes kPatchedV2 = [] {
  bytes v = kPatchedV1;
  for (std::size_t i = 100; i < 140; ++i) v[i] ^= 0x5A;
  v.insert(v.end(), {9, 8, 7});
  return v;
}();
const bytes kPatchedV3 = patternBytes(1500, 3);

// A client of build 15595 in enUS: base archives, base updates, the
// locale's archive and its update, and a file beside them that is none.
fs::path makeClient(const fs::path& root) {
  fs::path data = root / "Data";
  writeArchive(data / "art.MPQ",
               {{"patched.bin", kPatchedV1},
                stored("a.txt", "art's a"),
                stored("b.txt", "art's b"),
                stored("gone.txt", "art's gone"),
                compressed("big.txt", kBig),
                {"Creature\\Wolf\\Wolf.m2", kModel},
                stored("Creature\\Wolf\\WOLF00.skin", "SKIN0"),
                stored("Creature\\Wolf\\Wolf0004-00.anim", "anim 4"),
                stored("Creature\\Wolf\\Wolf0007-00.anim", "anim 7"),
                stored("Creature\\Wolf\\Wolf.blp", "BLP2")},
               3);
  writeArchive(data / "expansion1.MPQ", {stored("A.TXT", "expansion1's a"), deletion("gone.txt")});
  std::vector<handFile> u15211{stored("c.txt", "15211's c"), stored("d.txt", "15211's d")};
  std::vector<handFile> u15354{stored("c.txt", "15354's c")};
#ifdef M2LK_HAVE_NETTLE
  u15211.push_back(
      storedPatchFile("patched.bin", bsd0Patch(kPatchedV1, kPatchedV2, {{2000, 3, 0}}, true)));
  u15354.push_back(storedPatchFile("patched.bin", copyPatch(kPatchedV2, kPatchedV3)));
#endif
  writeArchive(data / "wow-update-base-15354.MPQ", u15354);
  writeArchive(data / "wow-update-base-15211.MPQ", u15211);
  writeArchive(data / "enUS" / "locale-enUS.MPQ",
               {stored("b.txt", "enUS's b"), stored("d.txt", "enUS's d")});
  writeArchive(data / "enUS" / "wow-update-enUS-15211.MPQ", {stored("e.txt", "enUS 15211's e")});
  EXPECT_TRUE(writeFile((data / "readme.txt").string(), textBytes("not an archive")));
  return data;
}

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    root = scratchDirectory(fs::temp_directory_path(), "client");
    data = makeClient(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root, data;
};

std::string contentOf(const gameClient& c, std::string_view name) {
  clientFile f = readClientFile(c, name);
  EXPECT_EQ(f.reason, "") << name;
  return std::string(f.bytes.begin(), f.bytes.end());
}

TEST_F(ClientTest, ReadsEachNameFromTheArchiveThatWinsInTheChain) {
  gameClient c = openClient(data.string());
  ASSERT_EQ(c.reason, "") << c.path;
  EXPECT_EQ(c.locale, "enUS");
  // The later base archive, the later update whatever the listing's
  // order, and the locale over the base group and its updates.
  const std::pair<const char*, const char*> cases[] = {
      {"a.txt", "expansion1's a"}, {"A.txt", "expansion1's a"}, {"b.txt", "enUS's b"},
      {"c.txt", "15354's c"},      {"d.txt", "enUS's d"},       {"e.txt", "enUS 15211's e"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(contentOf(c, name), want) << name;
  clientFile a = readClientFile(c, "a.txt");
  EXPECT_EQ(fs::path(a.archive).filename(), "expansion1.MPQ");
  EXPECT_EQ(contentOf(c, "big.txt"), std::string(kBig.begin(), kBig.end()));
  // Every archive of the chain, and nothing else of the folder.
  ASSERT_EQ(c.archives.size(), 6u);
  EXPECT_EQ(fs::path(c.archives.front().path).filename(), "art.MPQ");
  EXPECT_EQ(fs::path(c.archives.back().path).filename(), "wow-update-enUS-15211.MPQ");
  EXPECT_TRUE(c.archives.back().locale);
  EXPECT_EQ(c.archives.back().build, 15211u);
}

TEST_F(ClientTest, ADeletionMarkerHidesTheNameAndAMissingNameIsSaidSo) {
  gameClient c = openClient(data.string());
  ASSERT_EQ(c.reason, "");
  clientFile gone = readClientFile(c, "GONE.txt");
  EXPECT_TRUE(gone.deleted);
  EXPECT_TRUE(gone.bytes.empty());
  EXPECT_EQ(gone.reason, "deleted in the client's archives");
  EXPECT_EQ(fs::path(gone.archive).filename(), "expansion1.MPQ");
  // Another name to the client: with '/' between folders, or not listed.
  for (const char* name : {"nowhere.txt", "Creature/Wolf/Wolf.m2", "\\a.txt"}) {
    clientFile f = readClientFile(c, name);
    EXPECT_FALSE(f.deleted) << name;
    EXPECT_EQ(f.reason, "no such file in the client's archives") << name;
  }
}

TEST_F(ClientTest, TheFolderHoldingDataAndTheBytesInMemoryGiveTheSameChain) {
  gameClient fromData = openClient(data.string());
  gameClient fromRoot = openClient(root.string());
  ASSERT_EQ(fromData.reason, "");
  ASSERT_EQ(fromRoot.reason, "");
  // The same archives of Data, held in memory by their paths below it.
  std::vector<bytes> held;
  std::vector<clientArchiveBytes> files;
  for (const char* name :
       {"enUS/wow-update-enUS-15211.MPQ", "readme.txt", "art.MPQ", "wow-update-base-15354.MPQ",
        "expansion1.MPQ", "enUS/locale-enUS.MPQ", "wow-update-base-15211.MPQ"})
    held.push_back(readFile((data / name).string()));
  std::size_t i = 0;
  for (const char* name :
       {"enUS/wow-update-enUS-15211.MPQ", "readme.txt", "art.MPQ", "wow-update-base-15354.MPQ",
        "expansion1.MPQ", "enUS/locale-enUS.MPQ", "wow-update-base-15211.MPQ"})
    files.push_back({name, held[i++]});
  gameClient inMemory = openClientBytes(files);
  ASSERT_EQ(inMemory.reason, "");
  ASSERT_FALSE(clientNames(fromData).empty());
  EXPECT_EQ(clientNames(fromRoot), clientNames(fromData));
  EXPECT_EQ(clientNames(inMemory), clientNames(fromData));
  ASSERT_EQ(inMemory.archives.size(), fromData.archives.size());
  for (std::size_t k = 0; k < inMemory.archives.size(); ++k)
    EXPECT_EQ(fs::path(fromData.archives[k].path), data / inMemory.archives[k].path);
  for (const std::string& name : clientNames(fromData)) {
    clientFile want = readClientFile(fromData, name);
    for (const gameClient* other : {&fromRoot, &inMemory}) {
      clientFile got = readClientFile(*other, name);
      EXPECT_EQ(got.reason, want.reason) << name;
      EXPECT_EQ(got.bytes, want.bytes) << name;
      EXPECT_EQ(got.deleted, want.deleted) << name;
    }
  }
}

TEST_F(ClientTest, NamesAreListedOnceWhateverTheirCaseAndMatchedByPathsAndPatterns) {
  gameClient c = openClient(data.string());
  ASSERT_EQ(c.reason, "");
  const std::vector<std::string>& names = clientNames(c);
  std::map<std::string, int> seen;
  for (const std::string& n : names) ++seen[lower(n)];
  for (const auto& [n, count] : seen) EXPECT_EQ(count, 1) << n;
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                             [](const auto& x, const auto& y) { return lower(x) < lower(y); }));
  // The latest archive that lists it spells it.
  EXPECT_NE(std::find(names.begin(), names.end(), "A.TXT"), names.end());
  for (const std::string& n : names) EXPECT_EQ(n.find("(listfile)"), std::string::npos);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"creature\\wolf",
       {"Creature\\Wolf\\Wolf.blp", "Creature\\Wolf\\Wolf.m2", "Creature\\Wolf\\Wolf0004-00.anim",
        "Creature\\Wolf\\Wolf0007-00.anim", "Creature\\Wolf\\WOLF00.skin"}},
      {"CREATURE/*/*.skin", {"Creature\\Wolf\\WOLF00.skin"}},
      {"?.txt", {"A.TXT", "b.txt", "c.txt", "d.txt", "e.txt"}},
      {"creature\\wolf\\wolf.m", {}},
  };
  for (const auto& [path, want] : cases) {
    std::vector<std::string> got = clientMatches(c, path);
    std::vector<std::string> sorted = want;
    std::sort(sorted.begin(), sorted.end(),
              [](const auto& x, const auto& y) { return lower(x) < lower(y); });
    EXPECT_EQ(got, sorted) << path;
  }
}

TEST_F(ClientTest, AModelsNeedsAreNamedAsTheChainSpellsThemWithWhatItLacks) {
  gameClient c = openClient(data.string());
  ASSERT_EQ(c.reason, "");
  clientModelNeeds n = clientNeeds(c, "creature\\wolf\\wolf.m2");
  ASSERT_EQ(n.reason, "");
  EXPECT_EQ(n.skins, std::vector<std::string>{"Creature\\Wolf\\WOLF00.skin"});
  std::vector<std::string> animations = n.animations;
  std::sort(animations.begin(), animations.end());
  EXPECT_EQ(animations, (std::vector<std::string>{"Creature\\Wolf\\Wolf0004-00.anim",
                                                  "Creature\\Wolf\\Wolf0007-00.anim"}));
  EXPECT_EQ(n.textures, std::vector<std::string>{"Creature\\Wolf\\Wolf.blp"});
  // A second skin profile, sequence 5.1's file and a texture are not there.
  std::vector<std::string> missing;
  for (const std::string& m : n.missing) missing.push_back(lower(m));
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"creature\\wolf\\gone.blp",
                                               "creature\\wolf\\wolf0005-01.anim",
                                               "creature\\wolf\\wolf01.skin"}));

  // What cannot be read says why.
  for (const char* model : {"nowhere.m2", "a.txt"}) {
    clientModelNeeds bad = clientNeeds(c, model);
    EXPECT_NE(bad.reason, "") << model;
    EXPECT_TRUE(bad.skins.empty() && bad.missing.empty()) << model;
  }
}

TEST_F(ClientTest, ArchivesGivenInOrderAreTheChainTheLastOneWinning) {
  std::string art = (data / "art.MPQ").string(), exp = (data / "expansion1.MPQ").string();
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{art, exp}, "expansion1's a"},
      {{exp, art}, "art's a"},
  };
  for (const auto& [paths, want] : cases) {
    gameClient c = openClientArchives(paths);
    ASSERT_EQ(c.reason, "");
    ASSERT_EQ(c.archives.size(), 2u);
    EXPECT_EQ(c.archives[0].path, paths[0]);
    EXPECT_EQ(contentOf(c, "a.txt"), want);
  }
  // Over the deletion marker, art's copy is read again.
  gameClient c = openClientArchives(std::vector<std::string>{exp, art});
  EXPECT_EQ(contentOf(c, "gone.txt"), "art's gone");
}

TEST_F(ClientTest, RefusesInWordsWhatCannotBeAChain) {
  fs::path empty = root / "empty";
  fs::create_directories(empty);
  fs::path twoLocales = root / "two";
  writeArchive(twoLocales / "Data" / "art.MPQ", {stored("a.txt", "a")});
  writeArchive(twoLocales / "Data" / "enUS" / "locale-enUS.MPQ", {stored("x.txt", "en")});
  writeArchive(twoLocales / "Data" / "deDE" / "locale-deDE.MPQ", {stored("x.txt", "de")});
  fs::path damaged = root / "damaged";
  writeArchive(damaged / "Data" / "art.MPQ", {stored("a.txt", "a")});
  ASSERT_TRUE(writeFile((damaged / "Data" / "expansion1.MPQ").string(), textBytes("MPQ\x1a no")));
  struct refusal {
    fs::path folder;
    std::string locale;
    std::string path; // what the reason is about, below root
  };
  const refusal cases[] = {
      {root / "nowhere", "", "nowhere"},
      {empty, "", "empty"},
      {twoLocales, "", "two/Data"},
      {twoLocales, "frFR", "two/Data"},
      {damaged, "", "damaged/Data/expansion1.MPQ"},
  };
  for (const refusal& r : cases) {
    gameClient c = openClient(r.folder.string(), r.locale);
    EXPECT_NE(c.reason, "") << r.folder;
    EXPECT_EQ(c.state, nullptr);
    EXPECT_EQ(fs::path(c.path), root / r.path) << c.reason;
    EXPECT_TRUE(clientNames(c).empty());
    EXPECT_NE(readClientFile(c, "a.txt").reason, "");
  }
  gameClient de = openClient(twoLocales.string(), "deDE");
  ASSERT_EQ(de.reason, "");
  EXPECT_EQ(de.locale, "deDE");
  EXPECT_EQ(contentOf(de, "x.txt"), "de");
  EXPECT_NE(openClientArchives(std::vector<std::string>{(root / "nowhere.MPQ").string()}).reason,
            "");
}

TEST_F(ClientTest, CopiesShareTheChainAndReadOnAfterTheFirstIsGone) {
  gameClient copy;
  {
    gameClient c = openClient(data.string());
    ASSERT_EQ(c.reason, "");
    copy = c;
  }
  EXPECT_EQ(contentOf(copy, "c.txt"), "15354's c");
}

TEST_F(ClientTest, ReadsFromSeveralThreadsAtOnceGiveEachFileItsBytes) {
  gameClient c = openClient(data.string());
  ASSERT_EQ(c.reason, "");
  std::map<std::string, clientFile> alone;
  for (const std::string& name : clientNames(c)) alone[name] = readClientFile(c, name);
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < wrong.size(); ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (const auto& [name, want] : alone) {
          clientFile got = readClientFile(c, name);
          if (got.bytes != want.bytes || got.reason != want.reason) ++wrong[t];
        }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST_F(ClientTest, AFileIsItsLatestFullCopyWithEveryLaterPatchApplied) {
  gameClient c = openClient(data.string());
  ASSERT_EQ(c.reason, "");
  clientFile f = readClientFile(c, "PATCHED.bin");
#ifdef M2LK_HAVE_NETTLE
  ASSERT_EQ(f.reason, "");
  EXPECT_EQ(f.bytes, kPatchedV3);
  EXPECT_EQ(fs::path(f.archive).filename(), "wow-update-base-15354.MPQ");
#else
  EXPECT_EQ(f.bytes, kPatchedV1);
#endif
}

} // namespace
} // namespace m2lk
