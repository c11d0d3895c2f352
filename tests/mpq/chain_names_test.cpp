// The names side of a client's chain: the order of realistic Data folders,
// game paths matched against names, and the files a model built here names.
#include "mpq/chain.h"

#include "fixture.h"
#include "hand_archive.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace m2lk::mpq {
namespace {

using fixture::bytes;

// ---- The order of a Data folder's archives.

// One archive of the chain as "path group build prefix", for comparing whole orders.
std::vector<std::string> described(const std::vector<std::string>& files,
                                   const std::vector<chainArchive>& archives) {
  std::vector<std::string> out;
  for (const chainArchive& a : archives)
    out.push_back(files.at(a.file) + (a.group == chainGroup::base ? " base " : " locale ") +
                  std::to_string(a.build) + (a.prefix.empty() ? "" : " " + a.prefix));
  return out;
}

struct orderCase {
  const char* what;
  std::vector<std::string> files; // below Data, in the order a listing gives them
  std::string locale;
  std::vector<std::string> order;
  std::string chosen;
};

const orderCase kOrders[] = {
    {"a 4.3.4 client's folder, listed in no order, with files the chain leaves alone",
     {"enUS/wow-update-enUS-15595.MPQ",
      "wow-update-base-15354.MPQ",
      "expansion3.MPQ",
      "enUS/locale-enUS.MPQ",
      "art.MPQ",
      "world2.MPQ",
      "wow-update-base-15211.MPQ",
      "enUS/wow-update-enUS-15211.MPQ",
      "expansion1.MPQ",
      "world.MPQ",
      "enUS/expansion3-speech-enUS.MPQ",
      "wow-update-base-15595.MPQ",
      "expansion2.MPQ",
      "enUS/speech-enUS.MPQ",
      "enUS/expansion1-locale-enUS.MPQ",
      "enUS/expansion3-locale-enUS.MPQ",
      "enUS/expansion1-speech-enUS.MPQ",
      "enUS/wow-update-enUS-15354.MPQ",
      "enUS/component.wow-enUS.txt",
      "enUS/realmlist.wtf",
      "Cache/WDB/enUS/old.MPQ",
      "enUS/Patches/patch-enUS.MPQ",
      "Interface/extra.MPQ",
      "WoW.exe",
      "readme.txt"},
     "",
     {"world.MPQ base 0", "art.MPQ base 0", "world2.MPQ base 0", "expansion1.MPQ base 0",
      "expansion2.MPQ base 0", "expansion3.MPQ base 0", "wow-update-base-15211.MPQ base 15211",
      "wow-update-base-15354.MPQ base 15354", "wow-update-base-15595.MPQ base 15595",
      "enUS/locale-enUS.MPQ locale 0", "enUS/speech-enUS.MPQ locale 0",
      "enUS/expansion1-locale-enUS.MPQ locale 0", "enUS/expansion3-locale-enUS.MPQ locale 0",
      "enUS/expansion1-speech-enUS.MPQ locale 0", "enUS/expansion3-speech-enUS.MPQ locale 0",
      "enUS/wow-update-enUS-15211.MPQ locale 15211", "enUS/wow-update-enUS-15354.MPQ locale 15354",
      "enUS/wow-update-enUS-15595.MPQ locale 15595"},
     "enUS"},
    {"other base and locale archives after the known ones, by name",
     {"world.MPQ", "sound.MPQ", "alternate.MPQ", "enGB/locale-enGB.MPQ", "enGB/zz-extra.MPQ",
      "enGB/backup-enGB.MPQ", "wow-update-base-15211.MPQ"},
     "",
     {"world.MPQ base 0", "alternate.MPQ base 0", "sound.MPQ base 0",
      "wow-update-base-15211.MPQ base 15211", "enGB/locale-enGB.MPQ locale 0",
      "enGB/backup-enGB.MPQ locale 0", "enGB/zz-extra.MPQ locale 0"},
     "enGB"},
    {"early updates, each in both groups under its prefix, among the later naming by build",
     {"wow-update-13205.MPQ", "world.MPQ", "enUS/wow-update-enUS-13914.MPQ", "wow-update-13164.MPQ",
      "enUS/locale-enUS.MPQ", "wow-update-base-13914.MPQ"},
     "",
     {"world.MPQ base 0", "wow-update-13164.MPQ base 13164 base\\",
      "wow-update-13205.MPQ base 13205 base\\", "wow-update-base-13914.MPQ base 13914",
      "enUS/locale-enUS.MPQ locale 0", "wow-update-13164.MPQ locale 13164 enUS\\",
      "wow-update-13205.MPQ locale 13205 enUS\\", "enUS/wow-update-enUS-13914.MPQ locale 13914"},
     "enUS"},
    {"builds by their number, not their digits' text; any game's short name",
     {"art.MPQ", "xyz-update-base-10000.MPQ", "xyz-update-base-9999.MPQ",
      "wow-update-base-123456.MPQ", "deDE/locale-deDE.MPQ", "deDE/xyz-update-deDE-10000.MPQ",
      "deDE/xyz-update-deDE-9999.MPQ"},
     "",
     {"art.MPQ base 0", "xyz-update-base-9999.MPQ base 9999",
      "xyz-update-base-10000.MPQ base 10000", "wow-update-base-123456.MPQ base 123456",
      "deDE/locale-deDE.MPQ locale 0", "deDE/xyz-update-deDE-9999.MPQ locale 9999",
      "deDE/xyz-update-deDE-10000.MPQ locale 10000"},
     "deDE"},
    {"names and folders in any case, the folder's spelling kept",
     {"WORLD.mpq", "Art.Mpq", "enus/LOCALE-ENUS.MPQ", "WoW-Update-Base-15211.MPQ",
      "enus/WOW-UPDATE-ENUS-15211.mpq", "enus/Speech-enUS.mpq"},
     "ENUS",
     {"WORLD.mpq base 0", "Art.Mpq base 0", "WoW-Update-Base-15211.MPQ base 15211",
      "enus/LOCALE-ENUS.MPQ locale 0", "enus/Speech-enUS.mpq locale 0",
      "enus/WOW-UPDATE-ENUS-15211.mpq locale 15211"},
     "enus"},
    {"several locales, one asked for: the others left out",
     {"world.MPQ", "deDE/locale-deDE.MPQ", "enUS/locale-enUS.MPQ", "wow-update-13164.MPQ",
      "deDE/wow-update-deDE-15211.MPQ", "enUS/wow-update-enUS-15211.MPQ"},
     "deDE",
     {"world.MPQ base 0", "wow-update-13164.MPQ base 13164 base\\", "deDE/locale-deDE.MPQ locale 0",
      "wow-update-13164.MPQ locale 13164 deDE\\", "deDE/wow-update-deDE-15211.MPQ locale 15211"},
     "deDE"},
    {"no locale folder: the base group alone, an early update without its locale part",
     {"world.MPQ", "wow-update-13164.MPQ", "wow-update-base-15211.MPQ"},
     "",
     {"world.MPQ base 0", "wow-update-13164.MPQ base 13164 base\\",
      "wow-update-base-15211.MPQ base 15211"},
     ""},
    {"updates of no known shape, and a locale's update outside its folder, left out",
     {"world.MPQ", "wow-update-.MPQ", "wow-update-base-.MPQ", "wow-update-base-12x.MPQ",
      "wow-update-enUS-15211.MPQ", "-update-15211.MPQ", "enUS/locale-enUS.MPQ",
      "enUS/wow-update-base-15211.MPQ", "enUS/wow-update-deDE-15211.MPQ", ".MPQ"},
     "",
     {"world.MPQ base 0", "-update-15211.MPQ base 0", "enUS/locale-enUS.MPQ locale 0"},
     "enUS"},
};

TEST(ChainOrder, RealisticFolders) {
  for (const orderCase& c : kOrders) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> files;
    std::vector<chainArchive> archives;
    std::string chosen = "stale";
    EXPECT_EQ(orderChain(c.files, c.locale, files, archives, chosen), "");
    EXPECT_EQ(described(files, archives), c.order);
    EXPECT_EQ(chosen, c.chosen);
    // Each file kept once, even one that stands in both groups.
    std::vector<std::string> sorted = files;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  }
}

struct refusalCase {
  const char* what;
  std::vector<std::string> files;
  std::string locale;
  std::string reason;
};
const refusalCase kRefusals[] = {
    {"several locales, none asked for",
     {"world.MPQ", "enUS/locale-enUS.MPQ", "deDE/locale-deDE.MPQ"},
     "",
     "several locales: deDE, enUS; name one with --locale"},
    {"a locale asked for that is not there",
     {"world.MPQ", "enUS/locale-enUS.MPQ", "deDE/locale-deDE.MPQ"},
     "frFR",
     "no locale frFR: no folder frFR with archives (locales here: deDE, enUS)"},
    {"a locale asked for in a folder without one",
     {"world.MPQ"},
     "enUS",
     "no locale enUS: no folder enUS with archives"},
    {"no archive at all",
     {"WoW.exe", "enUS/readme.txt", "Cache/a/b.MPQ"},
     "",
     "no archive (*.MPQ) in the folder or in a locale folder of it"},
};

TEST(ChainOrder, Refusals) {
  for (const refusalCase& c : kRefusals) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> files;
    std::vector<chainArchive> archives;
    std::string chosen;
    EXPECT_EQ(orderChain(c.files, c.locale, files, archives, chosen), c.reason);
  }
}

// ---- Game paths.

struct matchCase {
  const char* path;
  const char* name;
  bool takes;
};
const matchCase kMatches[] = {
    // A name whole, in any ASCII case and either separator.
    {"Creature\\Wolf\\Wolf.m2", "Creature\\Wolf\\Wolf.m2", true},
    {"creature/wolf/wolf.M2", "Creature\\Wolf\\Wolf.m2", true},
    {"creature\\wolf\\wolf.m2x", "Creature\\Wolf\\Wolf.m2", false},
    {"creature\\wolf\\wolf.m", "Creature\\Wolf\\Wolf.m2", false},
    // A folder, with or without separators at its ends, takes what is below it.
    {"creature/wolf/", "Creature\\Wolf\\Wolf.m2", true},
    {"/creature", "Creature\\Wolf\\Wolf.m2", true},
    {"\\creature\\\\wolf", "Creature\\Wolf\\WolfSkin.blp", true},
    {"creature\\wolf", "Creature\\WolfPup\\WolfPup.m2", false},
    {"creature\\wolf\\wolf.m2\\more", "Creature\\Wolf\\Wolf.m2", false},
    // '*' within one name, '?' one byte.
    {"creature\\*\\wolf.m2", "Creature\\Wolf\\Wolf.m2", true},
    {"creature\\w*f", "Creature\\Wolf\\Wolf.m2", true},
    {"creature\\w*f", "Creature\\Wolfpup\\Wolf.m2", false},
    {"cr*wolf", "Creature\\Wolf\\Wolf.m2", false},
    {"*.m2", "Creature\\Wolf\\Wolf.m2", false},
    {"*\\*\\*.m2", "Creature\\Wolf\\Wolf.m2", true},
    {"*\\*\\*.blp", "Creature\\Wolf\\Wolf.m2", false},
    {"*", "Creature\\Wolf\\Wolf.m2", true},
    {"**", "a", true},
    {"creature\\w?lf", "Creature\\Wolf\\Wolf.m2", true},
    {"creature\\w?lf", "Creature\\Wlf\\Wolf.m2", false},
    {"creature\\w??f", "Creature\\Wolf\\Wolf.m2", true},
    {"a*b*c", "axxbyyc", true},
    {"a*b*c", "axxbyy", false},
    {"a*b*c", "abcbc", true},
    {"*wolf*", "Creature\\Wolf\\x", false},
    {"*\\*wolf*", "Creature\\Wolf\\x", true},
    // Bytes beyond ASCII compared as they are.
    {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", true},
    {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9", false},
    // Names as a (listfile) spells them: a trailing space, dots.
    {"world\\odd ", "World\\Odd \\x.blp", true},
    {"world\\odd", "World\\Odd \\x.blp", false},
    {"a\\b..blp", "A\\B..BLP", true},
    // A '/' in a game name is a byte of it, not a separator.
    {"creature/wolf", "Creature/Wolf\\x", false},
    {"creature?wolf", "Creature/Wolf\\x", true},
    // An empty path takes nothing.
    {"", "a", false},
    {"/", "a", false},
};

TEST(ChainNames, TakesName) {
  for (const matchCase& c : kMatches)
    EXPECT_EQ(takesName(c.path, c.name), c.takes) << c.path << " against " << c.name;
}

// A chain of names alone, sorted as a chain holds them: by their bytes lower-cased.
clientChain chainOfNames(std::vector<std::string> names) {
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  std::sort(names.begin(), names.end(),
            [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  clientChain chain;
  for (const std::string& name : names) chain.names.push_back(name);
  return chain;
}

// Names whose order lower-cased differs from the order upper-cased ('_'
// lies between the two cases), and neighbours that share a prefix.
const std::vector<std::string> kNames = {"Creature\\Wolf\\Wolf.m2",
                                         "Creature\\Wolf\\Wolf00.skin",
                                         "Creature\\Wolf\\WolfSkin.blp",
                                         "creature\\wolf_2\\Wolf.m2",
                                         "Creature\\WolfPup\\WolfPup.m2",
                                         "Creature\\Wolf",
                                         "CREATURE\\WOLF.M2",
                                         "World\\_Odd.blp",
                                         "World\\Maps\\Azeroth\\a.adt",
                                         "World\\maps\\Kalimdor\\b.adt",
                                         "Character\\Human\\Male\\a.m2",
                                         "Character\\Human\\Female\\b.m2",
                                         "creaturex\\a.m2",
                                         "Creature[\\a.m2",
                                         "Spells\\Fire.m2",
                                         "Creature/Slashed.m2"};

struct takenCase {
  const char* path;
  std::vector<std::string> taken; // in the chain's order
};
const takenCase kTaken[] = {
    {"creature\\wolf",
     {"Creature\\Wolf", "Creature\\Wolf\\Wolf.m2", "Creature\\Wolf\\Wolf00.skin",
      "Creature\\Wolf\\WolfSkin.blp"}},
    {"creature/wolf/",
     {"Creature\\Wolf", "Creature\\Wolf\\Wolf.m2", "Creature\\Wolf\\Wolf00.skin",
      "Creature\\Wolf\\WolfSkin.blp"}},
    {"creature\\wolf*\\wolf*.m2",
     {"Creature\\Wolf\\Wolf.m2", "creature\\wolf_2\\Wolf.m2", "Creature\\WolfPup\\WolfPup.m2"}},
    {"WORLD\\_odd.blp", {"World\\_Odd.blp"}},
    {"world\\maps", {"World\\Maps\\Azeroth\\a.adt", "World\\maps\\Kalimdor\\b.adt"}},
    {"world", {"World\\_Odd.blp", "World\\Maps\\Azeroth\\a.adt", "World\\maps\\Kalimdor\\b.adt"}},
    {"*\\human\\*\\*.m2", {"Character\\Human\\Female\\b.m2", "Character\\Human\\Male\\a.m2"}},
    {"?pells", {"Spells\\Fire.m2"}},
    {"creature.m2", {}},
    {"creature\\wolf.m2", {"CREATURE\\WOLF.M2"}},
    {"zzz", {}},
    {"", {}},
};

TEST(ChainNames, NamesTaken) {
  clientChain chain = chainOfNames(kNames);
  for (const takenCase& c : kTaken) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> got;
    for (std::size_t i : namesTaken(chain, c.path)) got.emplace_back(chain.names.at(i));
    EXPECT_EQ(got, c.taken);
  }
}

// The ranges found by halving take what a look at every name takes.
TEST(ChainNames, NamesTakenAsEveryNameLooked) {
  clientChain chain = chainOfNames(kNames);
  std::vector<std::string> paths;
  for (const std::string& name : kNames)
    for (std::size_t cut = 1; cut <= name.size(); ++cut) {
      std::string head = name.substr(0, cut), tail(1, '*');
      tail.append(name, cut - 1);
      paths.push_back(head);
      paths.push_back(head + '*');
      paths.push_back(tail);
    }
  for (const std::string& path : paths) {
    std::vector<std::size_t> every;
    for (std::size_t i = 0; i < chain.names.size(); ++i)
      if (takesName(path, chain.names[i])) every.push_back(i);
    EXPECT_EQ(namesTaken(chain, path), every) << path;
  }
}

// ---- What a model names.

using fixture::namedSequence;
using fixture::namedTexture;
using fixture::namingModel;

std::vector<std::string> animationsOf(const modelNeeds& n) {
  std::vector<std::string> out;
  for (const modelNeeds::animation& a : n.animations)
    out.push_back(std::to_string(a.id) + "-" + std::to_string(a.subId));
  return out;
}

TEST(ModelNeeds, FromModelsOfBothLayouts) {
  namingModel shape;
  shape.skinProfiles = 3;
  shape.sequences = {{0, 0, 0x20}, {4, 1, 0x0}, {5, 0, 0x40}, {60, 2, 0x21}, {65535, 99, 0}};
  shape.textures = {
      {0, "Creature\\Wolf\\WolfSkin.blp"}, {11, ""}, {0, "creature/wolf/WolfEyes.BLP"},
      {1, "not a name of type 0"},         {0, ""},  {0, "World\\Odd..BLP "}};
  for (std::uint32_t version : {264u, 265u, 272u}) {
    SCOPED_TRACE(version);
    shape.version = version;
    modelNeeds needs;
    EXPECT_EQ(needsOf(fixture::buildNamingModel(shape), needs), "");
    EXPECT_EQ(needs.skinProfiles, 3u);
    EXPECT_EQ(animationsOf(needs), (std::vector<std::string>{"4-1", "5-0", "65535-99"}));
    EXPECT_EQ(needs.textures,
              (std::vector<std::string>{"Creature\\Wolf\\WolfSkin.blp",
                                        "creature/wolf/WolfEyes.BLP", "World\\Odd..BLP "}));
  }
}

TEST(ModelNeeds, EmptyTables) {
  namingModel shape;
  shape.skinProfiles = 0;
  bytes model = fixture::buildNamingModel(shape);
  // A count of none needs no offset within the file.
  fixture::put32(model, 0x20, 0xFFFFFFFF);
  fixture::put32(model, 0x54, 0xFFFFFFFF);
  modelNeeds needs;
  needs.textures = {"stale"};
  EXPECT_EQ(needsOf(model, needs), "");
  EXPECT_EQ(needs.skinProfiles, 0u);
  EXPECT_TRUE(needs.animations.empty());
  EXPECT_TRUE(needs.textures.empty());
}

struct needRefusal {
  const char* what;
  std::size_t field; // set to value in the built model, or SIZE_MAX for none
  std::uint32_t value;
  std::size_t size; // the model cut to this many bytes, or SIZE_MAX for all
  std::string reason;
};

TEST(ModelNeeds, Refusals) {
  namingModel shape;
  shape.sequences = {{1, 0, 0}, {2, 0, 0x20}};
  shape.textures = {{0, "a.blp"}};
  bytes model = fixture::buildNamingModel(shape);
  std::uint32_t size = static_cast<std::uint32_t>(model.size());
  std::uint32_t nameAt = fixture::get32(model, 304 + 128 + 12);
  std::string past = " lies past the model's end (" + std::to_string(size) + " bytes)";
  const needRefusal cases[] = {
      {"sequences past the end", 0x20, size - 127, SIZE_MAX,
       "the sequence table (2 records of 64 bytes at offset " + std::to_string(size - 127) + ")" +
           past},
      {"a sequence count whose table's size overflows 32 bits", 0x1C, 0x04000001, SIZE_MAX,
       "the sequence table (67108865 records of 64 bytes at offset 304)" + past},
      {"a sequence offset past the end", 0x20, 0xFFFFFFC0, SIZE_MAX,
       "the sequence table (2 records of 64 bytes at offset 4294967232)" + past},
      {"textures past the end", 0x50, 0xFFFFFFFF, SIZE_MAX,
       "the texture table (4294967295 records of 16 bytes at offset 432)" + past},
      {"a texture's name past the end", 304 + 128 + 8, size - nameAt + 1, SIZE_MAX,
       "texture 0's name (" + std::to_string(size - nameAt + 1) + " bytes at offset " +
           std::to_string(nameAt) + ")" + past},
      {"a texture's name offset past the end", 304 + 128 + 12, 0xFFFFFFFF, SIZE_MAX,
       "texture 0's name (6 bytes at offset 4294967295)" + past},
      {"a header cut short", SIZE_MAX, 0, 303,
       "too short: 303 bytes, less than the 304-byte model header"},
      {"no MD20", 0, 0x3132444D, SIZE_MAX,
       "not a model of the lk or cata layout (no MD20 signature with a version from 264 to 272)"},
      {"an older layout", 4, 263, SIZE_MAX,
       "not a model of the lk or cata layout (no MD20 signature with a version from 264 to 272)"},
      {"a later layout", 4, 273, SIZE_MAX,
       "not a model of the lk or cata layout (no MD20 signature with a version from 264 to 272)"},
      {"seven bytes", SIZE_MAX, 0, 7,
       "not a model of the lk or cata layout (no MD20 signature with a version from 264 to 272)"},
  };
  for (const needRefusal& c : cases) {
    SCOPED_TRACE(c.what);
    bytes m = model;
    if (c.field != SIZE_MAX) fixture::put32(m, c.field, c.value);
    if (c.size != SIZE_MAX) m.resize(c.size);
    modelNeeds needs;
    EXPECT_EQ(needsOf(m, needs), c.reason);
  }
}

// ---- Found and missing.

// A Data folder of archives built here, opened as a chain over memory.
struct memoryFolder {
  std::vector<std::string> paths;
  std::vector<bytes> files;
  void add(std::string path, std::vector<fixture::handFile> held) {
    fixture::handArchive a;
    a.version = 3;
    a.hashEntries = 64;
    a.files = std::move(held);
    paths.push_back(std::move(path));
    files.push_back(fixture::build(a).file);
  }
  clientChain open() const {
    clientChain c;
    std::string chosen;
    EXPECT_EQ(orderChain(paths, "", c.files, c.archives, chosen), "");
    std::vector<const bytes*> of;
    std::vector<std::uint64_t> sizes;
    for (const std::string& p : c.files) {
      of.push_back(&files.at(
          static_cast<std::size_t>(std::find(paths.begin(), paths.end(), p) - paths.begin())));
      sizes.push_back(of.back()->size());
    }
    chainOpener o;
    startChain(o, std::move(c), sizes, kCallReads);
    EXPECT_EQ(openChain(o,
                        [&](std::size_t file, std::uint64_t at, std::span<std::uint8_t> into) {
                          const bytes& b = *of.at(file);
                          EXPECT_LE(at + into.size(), b.size());
                          std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), into.size(),
                                      into.begin());
                          return std::string();
                        }),
              "");
    return o.chain;
  }
};

fixture::handFile heldFile(std::string name) {
  return {std::move(name), fixture::patternBytes(20, 1)};
}
fixture::handFile deletion(std::string name) {
  return {std::move(name), {}, kFileExists | kFileDeletion, 0};
}

TEST(FilesNeeded, FoundAndMissing) {
  memoryFolder data;
  std::vector<fixture::handFile> world;
  for (const char* name :
       {"creature\\wolf\\wolf.m2", "creature\\wolf\\wolf00.skin", "CREATURE\\WOLF\\WOLF01.SKIN",
        "creature\\wolf\\wolf02.skin", "creature\\wolf\\wolf03.skin", "creature\\wolf\\wolf04.skin",
        "creature\\wolf\\Wolf0060-00.anim", "creature\\wolf\\wolf0004-01.ANIM",
        "creature\\wolf\\wolf0007-00.anim", "creature\\wolf\\wolf65535-99.anim",
        "creature\\wolf\\wolfpup0000-00.anim", "creature\\wolf\\wolf0000-00.anim.bak",
        "creature\\wolf\\wolf000-00.anim", "creature\\wolf\\wolfskin.blp",
        "Creature\\Wolf\\WolfEyes.blp", "creature\\wolf\\gone.blp", "World\\Odd..BLP "})
    world.push_back(heldFile(name));
  data.add("world.MPQ", world);
  // Names the base lists that an update hides.
  data.add("wow-update-base-15211.MPQ",
           {deletion("creature\\wolf\\wolf02.skin"), deletion("creature\\wolf\\wolf0007-00.anim"),
            deletion("creature\\wolf\\gone.blp")});
  clientChain chain = data.open();

  modelNeeds needs;
  needs.skinProfiles = 3;
  needs.animations = {{4, 1}, {5, 0}, {65535, 99}, {5, 0}, {7, 0}};
  needs.textures = {"Creature/Wolf/WolfSkin.BLP",   "creature\\wolf\\missing.blp",
                    "creature\\wolf\\WOLFSKIN.blp", "world\\odd..blp ",
                    "CREATURE\\WOLF\\MISSING.BLP",  "creature\\wolf\\gone.blp"};
  neededFiles got = filesNeeded(chain, "Creature/Wolf/Wolf.M2", needs);
  EXPECT_EQ(got.skins,
            (std::vector<std::string>{"creature\\wolf\\wolf00.skin", "CREATURE\\WOLF\\WOLF01.SKIN",
                                      "creature\\wolf\\wolf03.skin"}));
  EXPECT_EQ(got.animations, (std::vector<std::string>{"creature\\wolf\\wolf0004-01.ANIM",
                                                      "creature\\wolf\\Wolf0060-00.anim",
                                                      "creature\\wolf\\wolf65535-99.anim"}));
  EXPECT_EQ(got.textures,
            (std::vector<std::string>{"creature\\wolf\\wolfskin.blp", "World\\Odd..BLP "}));
  EXPECT_EQ(got.missing, (std::vector<std::string>{
                             "Creature\\Wolf\\Wolf02.skin", "Creature\\Wolf\\Wolf0005-00.anim",
                             "Creature\\Wolf\\Wolf0007-00.anim", "creature\\wolf\\missing.blp",
                             "creature\\wolf\\gone.blp"}));

  // A model with fewer profiles than the chain holds skins misses none.
  needs = {};
  needs.skinProfiles = 1;
  got = filesNeeded(chain, "creature\\wolf\\wolf.m2", needs);
  EXPECT_EQ(got.skins.size(), 3u);
  EXPECT_TRUE(got.missing.empty());
  // A model of no skin the chain holds.
  got = filesNeeded(chain, "creature\\fox\\fox.m2", needs);
  EXPECT_TRUE(got.skins.empty() && got.animations.empty());
  EXPECT_EQ(got.missing, std::vector<std::string>{"creature\\fox\\fox00.skin"});
  // Listed names alone, of no archive the chain opened: none held.
  clientChain listedOnly = chainOfNames({chain.names.begin(), chain.names.end()});
  got = filesNeeded(listedOnly, "creature\\wolf\\wolf.m2", needs);
  EXPECT_TRUE(got.skins.empty() && got.animations.empty());
  EXPECT_EQ(got.missing, std::vector<std::string>{"creature\\wolf\\wolf00.skin"});
}

} // namespace
} // namespace m2lk::mpq
