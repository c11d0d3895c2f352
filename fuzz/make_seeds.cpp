// m2lk-seeds DIR: writes a seed corpus of models (DIR/model) and skins
// (DIR/skin) of every shape the conversion distinguishes, valid or not, and
// of archives (DIR/archive): this program's writer's, stored, compressed and
// carrying another's entries, and others laid out as other writers do (every
// format version, a user-data header, a hi-block table, encrypted entries
// and (listfile), locales), and of chains of archives (DIR/chain).
#include "fixture.h"
#include "hand_archive.h"
#include "mpq/compress.h"
#ifdef M2LK_HAVE_NETTLE
#include "patch_entry.h"
#include "ptch_builder.h"
#endif

#include <m2lk/m2lk.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>

using namespace m2lk::fixture;
namespace mpq = m2lk::mpq;

namespace {

bytes textBytes(std::size_t size, const std::string& line) {
  bytes b;
  while (b.size() < size) b.insert(b.end(), line.begin(), line.end());
  b.resize(size);
  return b;
}

// This program's writer's archives of a few files, stored and compressed,
// and one carrying the compressed one's entries with a file of its own.
std::vector<bytes> writerArchives() {
  bytes text = textBytes(5000, "the same line, again and again\r\n");
  bytes pattern = patternBytes(700, 11);
  m2lk::archiveFile files[] = {
      {"Creature/Bear/bear.m2", pattern}, {"World\\notes.txt", text}, {"empty", {}}};
  std::vector<bytes> out;
  out.push_back(m2lk::makeArchive(files).bytes);
  m2lk::memoryArchiveOptions compressed;
  compressed.compress = true;
  out.push_back(m2lk::makeArchive(files, compressed).bytes);
  std::span<const std::uint8_t> older = out.back();
  m2lk::memoryArchiveOptions carry;
  carry.older = &older;
  m2lk::archiveFile added[] = {{"World\\added.txt", text}};
  out.push_back(m2lk::makeArchive(added, carry).bytes);
  return out;
}

// Archives of other writers' layouts.
std::vector<bytes> handArchives() {
  std::vector<bytes> out;
  bytes text = textBytes(3000, "line of a text file; ");
  handArchive three;
  three.files = {{"Creature\\Bear\\bear.m2", patternBytes(300, 1)},
                 {"World\\a.blp", patternBytes(77, 2)},
                 {"empty", {}}};
  for (std::uint16_t version : {1, 2, 3}) {
    handArchive a = three;
    a.version = version;
    a.hiBlockTable = true;
    a.shift = static_cast<std::uint16_t>(version - 1);
    out.push_back(build(a).file);
  }
  handArchive userData = three;
  userData.headerAt = 512;
  out.push_back(build(userData).file);

  // Encrypted entries of every kind: a single unit, stored sector by
  // sector, compressed in sectors with the fix-key flag, and the same
  // name in another locale.
  handArchive secret = three;
  secret.shift = 0;
  const std::uint32_t sector = mpq::sectorBytes(secret.shift);
  mpq::packerPtr packer = mpq::newPacker();
  bytes packed = mpq::packBytes(*packer, text, sector);
  const std::uint32_t single = mpq::kFileExists | mpq::kFileEncrypted | mpq::kFileSingleUnit;
  const std::uint32_t sectors = mpq::kFileExists | mpq::kFileEncrypted;
  const std::uint32_t fixed =
      mpq::kFileExists | mpq::kFileCompressed | mpq::kFileEncrypted | mpq::kFileFixKey;
  secret.files.push_back({"secret\\single", patternBytes(90, 3), single});
  secret.files.push_back({"secret\\sectors", patternBytes(1300, 4), sectors});
  secret.files.push_back({"secret\\fixed", packed, fixed, static_cast<std::int64_t>(text.size())});
  secret.files.push_back(
      {"secret\\fixed", packed, fixed, static_cast<std::int64_t>(text.size()), 0x409, false});
  std::vector<std::uint64_t> positions = handPositions(secret);
  for (std::size_t i = 3; i < secret.files.size(); ++i) {
    handFile& f = secret.files[i];
    std::uint32_t size = static_cast<std::uint32_t>(f.fileSize < 0 ? f.stored.size() : f.fileSize);
    f.stored = encryptedEntry(f.stored, f.flags, size, sector,
                              mpq::fileKey(f.name, positions[i], size, f.flags));
  }
  out.push_back(build(secret).file);

  // A (listfile) compressed and encrypted with the fix-key flag, as other
  // writers have it, beside (attributes).
  handArchive listed = three;
  listed.listfile = false;
  listed.files.push_back({"(attributes)", {0, 0, 0, 0, 1, 0, 0, 0}});
  std::string names;
  for (const handFile& f : listed.files) names += f.name + "\r\n";
  bytes list(names.begin(), names.end());
  list = textBytes(list.size() * 8, names); // every name many times over: it compresses
  bytes packedList = mpq::packBytes(*packer, list, mpq::sectorBytes(listed.shift));
  listed.files.push_back({"(listfile)", packedList, fixed, static_cast<std::int64_t>(list.size())});
  handFile& l = listed.files.back();
  std::uint32_t listSize = static_cast<std::uint32_t>(list.size());
  l.stored = encryptedEntry(l.stored, fixed, listSize, mpq::sectorBytes(listed.shift),
                            mpq::fileKey(l.name, handPositions(listed).back(), listSize, fixed));
  out.push_back(build(listed).file);
  return out;
}

// Inputs of the chain target: a control byte (parts less one, whether the
// last part is a model, early update names), each part's length but the
// last, then the parts: archives of a Data folder that lay files over one
// another and hide one, and a model that names files of them.
bytes chainInput(std::uint8_t control, const std::vector<bytes>& parts) {
  bytes in{control};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    in.resize(in.size() + 4);
    put32(in, in.size() - 4, static_cast<std::uint32_t>(parts[i].size()));
  }
  for (const bytes& p : parts) in.insert(in.end(), p.begin(), p.end());
  return in;
}

std::vector<bytes> chainInputs() {
  namingModel wolf;
  wolf.skinProfiles = 2;
  wolf.sequences = {{0, 0, 0x20}, {4, 1, 0}, {5, 0, 0}};
  wolf.textures = {{0, "Creature\\Wolf\\WolfSkin.blp"}, {2, ""}, {0, "creature/wolf/eyes.blp"}};
  bytes model = buildNamingModel(wolf);
  bytes skin = skinOfRecords(2, 3), anim = patternBytes(200, 4), blp = patternBytes(90, 5);
  const std::uint32_t deleted = mpq::kFileExists | mpq::kFileDeletion;
  std::vector<bytes> out;
  for (std::uint16_t version : {1, 3}) {
    handArchive world;
    world.version = version;
    world.shift = 1;
    world.files = {{"Creature\\Wolf\\Wolf.m2", model},
                   {"Creature\\Wolf\\Wolf00.skin", skin},
                   {"Creature\\Wolf\\Wolf0004-01.anim", anim},
                   {"Creature\\Wolf\\WolfSkin.blp", blp},
                   {"Old\\gone.txt", patternBytes(30, 6)}};
    handArchive art = world;
    art.files = {{"creature\\wolf\\wolfskin.BLP", patternBytes(95, 7)},
                 {"Creature\\Wolf\\Wolf01.skin", skinOfRecords(1, 8)},
                 {"Creature\\Wolf\\Eyes.blp", patternBytes(40, 9)}};
    handArchive update = world;
    update.files = {{"Old\\gone.txt", {}, deleted, 0}, {"Creature\\Wolf\\Wolf.m2", model}};
    out.push_back(chainInput(2, {build(world).file, build(art).file, build(update).file}));
    if (version == 3) {
      // Format 4 with HET and BET tables alone, stored and compressed.
      for (bool compressed : {false, true}) {
        std::vector<handArchive> het = {world, art, update};
        for (handArchive& a : het) {
          a.hetBet = true;
          a.classic = false;
          a.compressHetBet = compressed;
        }
        out.push_back(chainInput(2, {build(het[0]).file, build(het[1]).file, build(het[2]).file}));
      }
    }
    out.push_back(chainInput(2 | 4, {build(world).file, build(art).file, model}));
    out.push_back(chainInput(0 | 16, {build(art).file}));

    // Early updates: one archive with the base's files under "base\" and
    // the locale's under "enUS\".
    handArchive locale = world;
    locale.files = {{"Interface\\GlueXML\\strings.lua", patternBytes(60, 10)}};
    handArchive early = world;
    early.files = {{"base\\Creature\\Wolf\\Wolf00.skin", skinOfRecords(3, 11)},
                   {"base\\Old\\gone.txt", {}, deleted, 0},
                   {"enUS\\Interface\\GlueXML\\strings.lua", patternBytes(61, 12)},
                   {"elsewhere.txt", patternBytes(10, 13)}};
    handArchive later = early;
    later.files = {{"enUS\\Interface\\GlueXML\\strings.lua", {}, deleted, 0}};
    out.push_back(chainInput(
        3 | 8, {build(world).file, build(locale).file, build(early).file, build(later).file}));
  }
#ifdef M2LK_HAVE_NETTLE
  // Incremental patches: the model patched by BSD0 in the base's update, a
  // texture by COPY, and a skin by the locale's update, in both formats.
  namingModel wolf2 = wolf;
  wolf2.textures.push_back({0, "Creature\\Wolf\\WolfFur.blp"});
  bytes model2 = buildNamingModel(wolf2);
  bytes model1 = model;
  model1.resize(std::min(model1.size(), model2.size()));
  std::vector<triple> control = {{static_cast<std::uint32_t>(model1.size()),
                                  static_cast<std::uint32_t>(model2.size() - model1.size()), 0}};
  bytes skin2 = skinOfRecords(4, 14), blp2 = patternBytes(120, 15);
  for (std::uint16_t version : {1, 3}) {
    for (bool packed : {false, true}) {
      handArchive world;
      world.version = version;
      world.shift = 1;
      world.files = {{"Creature\\Wolf\\Wolf.m2", model1},
                     {"Creature\\Wolf\\Wolf00.skin", skin},
                     {"Creature\\Wolf\\WolfSkin.blp", blp}};
      handArchive update = world;
      update.files = {
          storedPatchFile("Creature\\Wolf\\Wolf.m2", bsd0Patch(model1, model2, control, packed)),
          storedPatchFile("creature\\wolf\\wolfskin.blp", copyPatch(blp, blp2))};
      handArchive localeUpdate = world;
      localeUpdate.files = {storedPatchFile("Creature\\Wolf\\Wolf00.skin", copyPatch(skin, skin2))};
      handArchive art = world;
      art.files = {{"Creature\\Wolf\\WolfFur.blp", patternBytes(50, 16)}};
      out.push_back(chainInput(
          3, {build(world).file, build(art).file, build(update).file, build(localeUpdate).file}));
    }
  }
#endif
  return out;
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  namespace fs = std::filesystem;
  fs::path dir = argv[1];
  fs::create_directories(dir / "model");
  fs::create_directories(dir / "skin");
  fs::create_directories(dir / "archive");
  fs::create_directories(dir / "chain");
  int n = 0;
  auto save = [&](const char* kind, const bytes& b) {
    return writeFile((dir / kind / ("seed-" + std::to_string(++n))).string(), b);
  };
  const modelShape models[] = {{304, 0, 0, 1},     {304, -1, -1, 2},
                               {400, 3, 0, 3},     {700, 2, 0x80, 4},
                               {1000, 2, 404, 5},  modelWithCamerasAtEnd(2000, 4),
                               {1000, 1, 1000, 6}, {1000, INT_MAX, 0, 7},
                               {303, 0, 0, 8},     {1000, 1, -4, 9}};
  bool ok = true;
  for (const modelShape& m : models) ok = save("model", buildModel(m)) && ok;
  // The layouts that are not converted: lk, older, later, chunked, no M2 model.
  const std::uint32_t layouts[][2] = {{kModelSignature, 264},
                                      {kModelSignature, 263},
                                      {kModelSignature, 273},
                                      {kChunkedSignature, 272},
                                      {0x3032444E, 272}};
  for (const auto& l : layouts) {
    ok = save("model", buildModel(withLayout(modelWithCamerasAtEnd(1000, 2), l[0], l[1]))) && ok;
  }
  const skinShape skins[] = {wellFormedSkin(3, 5), wellFormedSkin(0, 4), wellFormedSkin(0, 0),
                             {104, -1, 48, 2},     {114, 1, 8, 2},       {120, 1, 0, 3},
                             {48, 0, 48, 0},       {100, 1, 48, 1},      {47, 0, 48, 0},
                             {1000, 0, 1001, 0}};
  for (const skinShape& s : skins) ok = save("skin", buildSkin(s)) && ok;
  // Each archive also with its tables in the clear, as the archive target
  // takes an input a second time.
  std::vector<bytes> archives = writerArchives();
  for (bytes& a : handArchives()) archives.push_back(std::move(a));
  for (bytes& a : archives) {
    ok = !a.empty() && save("archive", a) && ok;
    ok = cryptTables(a, false) && save("archive", a) && ok;
  }
  for (const bytes& c : chainInputs()) ok = save("chain", c) && ok;
  return ok ? 0 : 1;
}
