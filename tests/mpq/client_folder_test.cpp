// The client folder builder (tests/support/client_folder) checked against
// StormLib's own reading of the chain it writes, where StormLib 9.22 reads it
// right, and m2lk's chain reader checked against the builder's expected
// bytes over every mechanism of the client's archives.
#include "client_folder.h"
#include "mpq/chain.h"
#include "run.h"
#include "scratch.h"
#ifdef M2LK_HAVE_STORM
#include "storm_chain.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace m2lk::fixture {
namespace {

namespace fs = std::filesystem;
using mpq::chainOpener;
using mpq::chainRead;
using mpq::clientChain;

// Every mechanism of the folder, each with the names made by it.
struct mechanism {
  const char* name;
  std::uint32_t bits;
};
const mechanism mechanisms[] = {
    {"base_copy", viaBase},
    {"later_base", viaLaterBase},
    {"copy_patch", viaCopy},
    {"bsd0_patch", viaBsd0},
    {"bsd0_packed_patch", viaBsd0Packed},
    {"chained_patches", viaChainedPatches},
    {"deletion", viaDeletion},
    {"bzip2", viaBzip2},
    {"het_bet_beside_classic", viaHetBet},
    {"het_bet_only", viaHetBetOnly},
    {"bzip2_patch", viaBzip2 | viaBsd0},
    {"encrypted", viaEncrypted},
    {"fix_key", viaFixKey},
    {"fix_key_single_unit", viaFixKey | viaSingleUnit},
    {"single_unit", viaSingleUnit},
    {"stored_plain", viaPlain},
    {"early_update_prefix", viaPrefix},
    {"locale_over_base", viaLocale | viaLaterBase},
    {"locale_patches", viaLocale | viaChainedPatches},
    {"unknown_method", viaUnknownMethod},
    {"wrong_before_md5", viaWrongBefore},
};

void PrintTo(const mechanism& m, std::ostream* os) { *os << m.name; }

const clientFolder& sample() {
  static const clientFolder folder = buildClientFolder(sampleClientFolder());
  return folder;
}

// The chain's files, and their bytes.
struct inMemoryChain {
  chainOpener opener;
  std::vector<const bytes*> files;
  std::string reason;
};

chainRead readerOf(const std::vector<const bytes*>& files) {
  return [&files](std::size_t file, std::uint64_t at, std::span<std::uint8_t> into) {
    if (file >= files.size()) return std::string("no such file");
    const bytes& b = *files[file];
    if (at > b.size() || into.size() > b.size() - at) return std::string("past its end");
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
    return std::string();
  };
}

// The chain of the builder's places, in its order: a place below a locale
// folder, or under a locale's prefix, is of the locale group; an update's
// build is the number its name ends with.
void openInMemory(const clientFolder& folder, inMemoryChain& c,
                  const mpq::readPolicy& policy = mpq::kCallReads) {
  clientChain chain;
  for (const auto& [file, prefix] : folder.chain) {
    auto known = std::find(chain.files.begin(), chain.files.end(), file);
    if (known == chain.files.end()) {
      chain.files.push_back(file);
      c.files.push_back(&folder.files.at(file));
      known = chain.files.end() - 1;
    }
    mpq::chainArchive a;
    a.file = static_cast<std::size_t>(known - chain.files.begin());
    bool locale = file.find('/') != std::string::npos || (!prefix.empty() && prefix != "base\\");
    a.group = locale ? mpq::chainGroup::locale : mpq::chainGroup::base;
    std::size_t dash = file.rfind('-');
    if (file.find("update") != std::string::npos && dash != std::string::npos)
      a.build = static_cast<std::uint32_t>(std::stoul(file.substr(dash + 1)));
    a.prefix = prefix;
    chain.archives.push_back(a);
  }
  std::vector<std::uint64_t> sizes;
  for (const bytes* b : c.files) sizes.push_back(b->size());
  mpq::startChain(c.opener, std::move(chain), sizes, policy);
  c.reason = mpq::openChain(c.opener, readerOf(c.files));
}

// What m2lk's reader gives for `name`: found or not, and the bytes or why not.
struct ourRead {
  mpq::fileRecipe recipe;
  std::string reason;
  bytes content;
};
ourRead readOurs(const inMemoryChain& c, const std::string& name,
                 const mpq::readPolicy& policy = mpq::kCallReads) {
  ourRead r;
  r.recipe = mpq::recipeFor(c.opener.chain, name);
  if (!r.recipe.found) return r;
  mpq::fileReader f;
  mpq::startFile(f, c.opener.chain, r.recipe, policy);
  r.reason = mpq::readFile(f, readerOf(c.files));
  r.content = std::move(f.content);
  return r;
}

const inMemoryChain& sampleChain() {
  static const inMemoryChain* c = [] {
    auto* made = new inMemoryChain;
    openInMemory(sample(), *made);
    return made;
  }();
  return *c;
}

TEST(ClientFolder, MakesTheClientsFilesAndEveryMechanism) {
  const clientFolder& f = sample();
  for (const char* file :
       {"world.MPQ", "art.MPQ", "expansion1.MPQ", "expansion2.MPQ", "expansion3.MPQ",
        "wow-update-13164.MPQ", "wow-update-base-15211.MPQ", "wow-update-base-15354.MPQ",
        "enUS/locale-enUS.MPQ", "enUS/wow-update-enUS-15211.MPQ", "component.wow-enUS.txt"})
    EXPECT_TRUE(f.files.count(file)) << file;
  // Format 4 archives: a 0xD0-byte header.
  for (const auto& [path, content] : f.files) {
    if (!path.ends_with(".MPQ")) continue;
    ASSERT_GE(content.size(), 0xD0u) << path;
    EXPECT_EQ(get32(content, 0), 0x1A51504Du) << path;
    EXPECT_EQ(get32(content, 4), 0xD0u) << path;
    EXPECT_EQ(get16(content, 0xC), 3u) << path;
  }
  std::string component(f.files.at("component.wow-enUS.txt").begin(),
                        f.files.at("component.wow-enUS.txt").end());
  EXPECT_NE(component.find("version=\"15595\""), std::string::npos);
  // The early update stands twice in the chain, under each prefix.
  EXPECT_EQ(std::count(f.chain.begin(), f.chain.end(),
                       std::pair<std::string, std::string>("wow-update-13164.MPQ", "base\\")),
            1);
  EXPECT_EQ(std::count(f.chain.begin(), f.chain.end(),
                       std::pair<std::string, std::string>("wow-update-13164.MPQ", "enUS\\")),
            1);
  for (const mechanism& m : mechanisms) EXPECT_FALSE(f.namesWith(m.bits).empty()) << m.name;
}

TEST(ClientFolder, ExpectsWhatItsHistoryMakes) {
  const clientFolder& f = sample();
  EXPECT_EQ(f.expect("interface\\glue\\OLD.blp").outcome, clientOutcome::deleted);
  // Deleted in one update, a full copy again in the next.
  EXPECT_EQ(f.expect("Interface\\Glue\\Back.blp").outcome, clientOutcome::bytes);
  EXPECT_EQ(f.expect("No\\Such.file").outcome, clientOutcome::absent);
  EXPECT_EQ(f.expect("Broken\\Unknown.bin").outcome, clientOutcome::unreadable);
  // Spelled as the latest archive spells it.
  EXPECT_EQ(f.expect("dbfilesclient\\later.dbc").spelled, "DBFilesClient\\Later.dbc");
  // A folder without the refusals has none of them.
  clientFolder clean = buildClientFolder(sampleClientFolder(false));
  EXPECT_TRUE(clean.namesWith(viaUnknownMethod).empty());
  EXPECT_TRUE(clean.namesWith(viaWrongBefore).empty());
}

TEST(ClientFolder, RefusesWhatItCannotMake) {
  clientFolderPlan plan;
  clientLayer l;
  l.file = "world.MPQ";
  clientEntry patch;
  patch.name = "a.m2";
  patch.kind = clientEntryKind::bsd0Patch;
  patch.content = patternBytes(100, 1);
  l.entries.push_back(patch);
  plan.layers.push_back(l);
  EXPECT_THROW(buildClientFolder(plan), std::invalid_argument);
  // An unknown method over bytes that do not shrink would read as raw.
  plan.layers[0].entries[0].kind = clientEntryKind::full;
  plan.layers[0].entries[0].packing = clientPacking::unknownMethod;
  EXPECT_THROW(buildClientFolder(plan), std::invalid_argument);
}

#ifdef M2LK_HAVE_STORM

// StormLib's reading of the sample folder, written below a scratch folder:
// the chain without the archives that carry HET and BET alone, which
// StormLib 9.22 cannot open.
const std::map<std::string, stormRead>& stormSample() {
  static const std::map<std::string, stormRead>* reads = [] {
    auto* out = new std::map<std::string, stormRead>;
    fs::path data = scratchDirectory(fs::temp_directory_path(), "client-folder") / "Data";
    EXPECT_TRUE(writeClientFolder(data.string(), sample()));
    std::vector<std::pair<std::string, std::string>> places;
    for (const auto& place : sample().chain)
      if (!sample().hetBetOnly.count(place.first)) places.push_back(place);
    std::vector<std::string> names;
    for (const auto& [key, e] : sample().expected) names.push_back(e.spelled);
    names.push_back("No\\Such.file");
    EXPECT_EQ(stormReadChain(data.string(), places, names, *out), "");
    fs::remove_all(data.parent_path());
    return out;
  }();
  return *reads;
}

// StormLib and the builder agree on `name`, but where StormLib 9.22 is known
// to be wrong: it gives a deletion marker's own bytes (none) for a deleted
// name, no bytes for a name patched with COPY, and applies a patch whatever
// its before-MD5.
void agreesWithStorm(const std::string& name) {
  SCOPED_TRACE(name);
  const clientExpected e = sample().expect(name);
  ASSERT_TRUE(stormSample().count(name));
  const stormRead& s = stormSample().at(name);
  if (e.mechanisms & (viaHetBetOnly | viaWrongBefore)) return;
  switch (e.outcome) {
  case clientOutcome::bytes:
    EXPECT_TRUE(s.found);
    EXPECT_TRUE(s.read);
    if (e.mechanisms & viaCopy)
      EXPECT_TRUE(s.content == e.content || s.content.empty());
    else
      EXPECT_TRUE(s.content == e.content) << s.content.size() << " bytes, not " << e.content.size();
    break;
  case clientOutcome::deleted:
    EXPECT_TRUE(!s.found || s.content.empty());
    break;
  case clientOutcome::absent:
    EXPECT_FALSE(s.found);
    break;
  case clientOutcome::unreadable:
    EXPECT_FALSE(s.found && s.read);
    break;
  }
}

TEST(ClientFolderAgainstStorm, EveryName) {
  for (const auto& [key, e] : sample().expected) agreesWithStorm(e.spelled);
  agreesWithStorm("No\\Such.file");
}

class StormMechanism : public ::testing::TestWithParam<mechanism> {};

TEST_P(StormMechanism, NamesReadAsTheBuilderExpects) {
  std::vector<std::string> names = sample().namesWith(GetParam().bits);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) agreesWithStorm(name);
}

// Every mechanism but the archives with HET and BET alone, on which StormLib
// 9.22 aborts.
std::vector<mechanism> stormMechanisms() {
  std::vector<mechanism> out;
  for (const mechanism& m : mechanisms)
    if (!(m.bits & viaHetBetOnly)) out.push_back(m);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, StormMechanism, ::testing::ValuesIn(stormMechanisms()),
                         [](const ::testing::TestParamInfo<mechanism>& info) {
                           return std::string(info.param.name);
                         });

#endif

// m2lk's chain reader gives every name of the folder as the builder expects.
void agreesWithOurs(const std::string& name) {
  SCOPED_TRACE(name);
  const clientExpected e = sample().expect(name);
  ASSERT_EQ(sampleChain().reason, "");
  ourRead r = readOurs(sampleChain(), name);
  switch (e.outcome) {
  case clientOutcome::bytes:
    ASSERT_TRUE(r.recipe.found);
    EXPECT_EQ(r.reason, "");
    EXPECT_TRUE(r.content == e.content) << r.content.size() << " bytes, not " << e.content.size();
    break;
  case clientOutcome::deleted:
    EXPECT_FALSE(r.recipe.found);
    EXPECT_TRUE(r.recipe.deleted);
    break;
  case clientOutcome::absent:
    EXPECT_FALSE(r.recipe.found);
    EXPECT_FALSE(r.recipe.deleted);
    break;
  case clientOutcome::unreadable:
    ASSERT_TRUE(r.recipe.found);
    EXPECT_NE(r.reason, "");
    EXPECT_TRUE(r.content.empty());
    break;
  }
}

TEST(ClientFolderOurReader, EveryName) {
  for (const auto& [key, e] : sample().expected) agreesWithOurs(e.spelled);
  agreesWithOurs("No\\Such.file");
}

// A browser's reads (ranges near each other joined, few reads a round) give
// the same bytes and the same refusals as a file's.
TEST(ClientFolderOurReader, ReadsAlikeUnderTheBrowsersReadPolicy) {
  inMemoryChain slices;
  openInMemory(sample(), slices, mpq::kSliceReads);
  ASSERT_EQ(slices.reason, "");
  EXPECT_EQ(slices.opener.chain.names, sampleChain().opener.chain.names);
  for (const auto& [key, e] : sample().expected) {
    SCOPED_TRACE(e.spelled);
    ourRead a = readOurs(sampleChain(), e.spelled);
    ourRead b = readOurs(slices, e.spelled, mpq::kSliceReads);
    EXPECT_EQ(a.recipe.found, b.recipe.found);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_TRUE(a.content == b.content);
  }
}

TEST(ClientFolderOurReader, ListsTheListedNamesAsTheLatestArchiveSpellsThem) {
  ASSERT_EQ(sampleChain().reason, "");
  const mpq::nameList& names = sampleChain().opener.chain.names;
  for (const auto& [key, e] : sample().expected) {
    bool listed = key != "unlisted\\hidden.txt";
    EXPECT_EQ(std::count(names.begin(), names.end(), e.spelled), listed ? 1 : 0) << e.spelled;
  }
}

// The refusals, in words that say what is wrong.
struct refusal {
  const char* name;
  const char* words;
};
const refusal refusals[] = {
    {"Broken\\Unknown.bin", "0x04"},
    {"DBFilesClient\\Early.dbc", "before-MD5"},
};

TEST(ClientFolderOurReader, RefusesInWords) {
  ASSERT_EQ(sampleChain().reason, "");
  for (const refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(sample().expect(r.name).outcome, clientOutcome::unreadable);
    ourRead o = readOurs(sampleChain(), r.name);
    EXPECT_NE(o.reason.find(r.words), std::string::npos) << o.reason;
  }
}

class OurMechanism : public ::testing::TestWithParam<mechanism> {};

TEST_P(OurMechanism, NamesReadAsTheBuilderExpects) {
  std::vector<std::string> names = sample().namesWith(GetParam().bits);
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) agreesWithOurs(name);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, OurMechanism, ::testing::ValuesIn(mechanisms),
                         [](const ::testing::TestParamInfo<mechanism>& info) {
                           return std::string(info.param.name);
                         });

TEST(ClientFolderOurReader, RefusesAChainWithADamagedTable) {
  clientFolderPlan plan = sampleClientFolder(false);
  for (clientLayer& l : plan.layers)
    if (l.file == "expansion1.MPQ") l.damagedTable = true;
  clientFolder f = buildClientFolder(plan);
  inMemoryChain c;
  openInMemory(f, c);
  EXPECT_NE(c.reason, "");
  EXPECT_EQ(c.opener.chain.files.at(c.opener.failedFile), "expansion1.MPQ") << c.reason;
}

#if defined(M2LK_CLIENT_FIXTURE) && defined(M2LK_HAVE_STORM)

// m2lk-client-fixture's folder, small: every name of its chain reads the
// same through StormLib and through m2lk's reader (but for the skins it
// patches with COPY, which StormLib 9.22 reads as no bytes), and every
// creature's files are there, of the sizes asked for.
struct fixtureRun {
  const char* label;
  std::vector<std::string> options;
  std::size_t modelSize = 0; // --model-size: each model at least this
  std::size_t large = 0;     // --large: the giant's two files of this size
};
void PrintTo(const fixtureRun& run, std::ostream* out) { *out << run.label; }
class ClientFixtureProgram : public ::testing::TestWithParam<fixtureRun> {};

TEST_P(ClientFixtureProgram, WritesAChainThatBothReadersReadAlike) {
  const fixtureRun& run = GetParam();
  fs::path dir = scratchDirectory(fs::temp_directory_path(), "client-fixture");
  fs::path data = dir / "Data";
  std::vector<std::string> args = {data.string(), "--names", "3000", "--models", "8"};
  args.insert(args.end(), run.options.begin(), run.options.end());
  m2lk::testing::started program = m2lk::testing::startProgram(M2LK_CLIENT_FIXTURE, args);
  m2lk::testing::runResult r = m2lk::testing::finishProgram(program);
  ASSERT_EQ(r.status, 0) << r.err;
  const char* chain[] = {"world.MPQ",
                         "art.MPQ",
                         "expansion1.MPQ",
                         "expansion2.MPQ",
                         "expansion3.MPQ",
                         "wow-update-base-15211.MPQ",
                         "wow-update-base-15354.MPQ",
                         "wow-update-base-15595.MPQ",
                         "enUS/locale-enUS.MPQ",
                         "enUS/wow-update-enUS-15211.MPQ",
                         "enUS/wow-update-enUS-15354.MPQ",
                         "enUS/wow-update-enUS-15595.MPQ"};
  clientFolder disk;
  for (const char* file : chain) {
    disk.chain.emplace_back(file, "");
    disk.files[file] = readFile((data / file).string());
    EXPECT_FALSE(disk.files[file].empty()) << file;
  }
  EXPECT_FALSE(fs::exists(data / "world2.MPQ"));
  inMemoryChain ours;
  openInMemory(disk, ours);
  ASSERT_EQ(ours.reason, "");
  const std::vector<std::string> names(ours.opener.chain.names.begin(),
                                       ours.opener.chain.names.end());
  // 3000 names, and 6 for each creature (and the giant's 2): the copies of
  // earlier names add none.
  EXPECT_EQ(names.size(), 3000u + 6u * 8u + (run.large > 0 ? 2u : 0u));
  for (const char* creature :
       {"Creature\\Beast00007\\Beast00007.m2", "Creature\\Beast00007\\Beast0000700.skin",
        "Creature\\Beast00007\\Beast0000701.skin", "Creature\\Beast00007\\Beast000070060-00.anim",
        "Creature\\Beast00007\\Beast000070004-01.anim", "Creature\\Beast00007\\Beast00007Skin.blp"})
    EXPECT_EQ(std::count(names.begin(), names.end(), creature), 1) << creature;

  std::vector<std::pair<std::string, std::string>> places(disk.chain.begin(), disk.chain.end());
  std::map<std::string, stormRead> storm;
  ASSERT_EQ(stormReadChain(data.string(), places, names, storm), "");
  std::size_t patched = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ourRead o = readOurs(ours, name);
    ASSERT_TRUE(o.recipe.found);
    EXPECT_EQ(o.reason, "");
    patched += !o.recipe.patches.empty();
    const stormRead& s = storm.at(name);
    EXPECT_TRUE(s.found && s.read);
    bool copied = name.ends_with("00.skin") && !o.recipe.patches.empty();
    EXPECT_TRUE(s.content == o.content || (copied && s.content.empty()));
    if (name.starts_with("Creature\\Beast") && name.ends_with(".m2")) {
      EXPECT_GE(o.content.size(), run.modelSize);
    }
    if (name.starts_with("Creature\\Beast") && name.ends_with("Skin.blp")) {
      EXPECT_GE(o.content.size(), run.modelSize / 4);
    }
    if (name.starts_with("Creature\\Giant\\")) {
      EXPECT_EQ(o.content.size(), run.large);
    }
  }
  // Models patched in two updates, skins in one (and the giant's second
  // file in one).
  EXPECT_EQ(patched, 2u + 1u + (run.large > 0 ? 1u : 0u));

  // A second run into the folder refuses, and replaces nothing.
  m2lk::testing::started again =
      m2lk::testing::startProgram(M2LK_CLIENT_FIXTURE, {data.string(), "--names", "10"});
  m2lk::testing::runResult refused = m2lk::testing::finishProgram(again);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not an empty folder"), std::string::npos) << refused.err;
  EXPECT_EQ(readFile((data / "world.MPQ").string()), disk.files["world.MPQ"]);
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ClientFixtureProgram,
    ::testing::Values(
        fixtureRun{"small_files", {}},
        fixtureRun{"sized_files", {"--model-size", "65536", "--large", "300000"}, 65536, 300000}),
    [](const ::testing::TestParamInfo<fixtureRun>& i) { return std::string(i.param.label); });

#endif

} // namespace
} // namespace m2lk::fixture
