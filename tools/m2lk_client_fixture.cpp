// m2lk-client-fixture DATA [--names N] [--archives K] [--models M]
//                          [--model-size BYTES] [--large BYTES]
//
// Writes a game client's Data folder for the benchmarks, made by the test
// support's client folder builder: K archives of the client's chain (1 to
// 13; 12 by default: world, art, expansion1 to expansion3, the locale's
// archive, and the updates 15211, 15354 and 15595 of both groups) holding
// N small files of distinct names in all (1,000,000 by default), spread
// evenly; each later archive also holds full copies of earlier archives'
// names, a fifth of its entries (one in four of them spelled in another
// case), which add no name. Beside them, M creatures
// (200 by default) in art.MPQ, each a cata model that names two skins, two
// animation files and a texture, all of them there; the updates patch some
// (BSD0 on one model in four, COPY on one skin in eight) and replace some
// (a texture in six). Also component.wow-enUS.txt.
//
// --model-size BYTES pads each creature's model to about BYTES with bytes
// zlib shrinks as it does game files, and makes its texture a quarter of
// that, so that reading the files, not opening the chain, takes a run's
// time; an update's model keeps the padding, so that its BSD0 patch stays
// small. --large BYTES adds Creature\Giant, whose GiantSkin.blp and
// GiantPatched.blp are BYTES each in art.MPQ, the second patched with BSD0
// by the first update (its first bytes changed), for the memory a single
// file takes.
//
// DATA must be a new folder, or an empty one: nothing in it is replaced.
//
// Exit status: 0 written, 1 DATA is not empty or a file could not be
// written, 2 a bad command line.
#include "client_folder.h"
#include "fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace m2lk::fixture;

namespace {

// The chain's places in its order, and the order in which fewer of them are
// taken (the first K of it).
struct place {
  const char* file;
  int priority;
};
const place places[] = {
    {"world.MPQ", 0},
    {"art.MPQ", 1},
    {"world2.MPQ", 12},
    {"expansion1.MPQ", 5},
    {"expansion2.MPQ", 6},
    {"expansion3.MPQ", 7},
    {"wow-update-base-15211.MPQ", 3},
    {"wow-update-base-15354.MPQ", 8},
    {"wow-update-base-15595.MPQ", 10},
    {"enUS/locale-enUS.MPQ", 2},
    {"enUS/wow-update-enUS-15211.MPQ", 4},
    {"enUS/wow-update-enUS-15354.MPQ", 9},
    {"enUS/wow-update-enUS-15595.MPQ", 11},
};
constexpr std::size_t kPlaces = sizeof places / sizeof places[0];
// An archive's names: its hash table holds twice as many slots, at most
// 2^19 (what readers take).
constexpr std::size_t kMostPerArchive = (1u << 18) - 1;

// The name of the g-th generic file: four families of the client's shapes,
// which share long folder prefixes as the client's names do.
std::string genericName(std::size_t g) {
  char name[128];
  auto n = static_cast<unsigned>(g / 4);
  switch (g % 4) {
  case 0:
    std::snprintf(name, sizeof name, "World\\Maps\\Map%03u\\Map%03u_%02u_%02u.adt", n / 4096,
                  n / 4096, n / 64 % 64, n % 64);
    break;
  case 1:
    std::snprintf(name, sizeof name, "Sound\\Creature\\Npc%05u\\Npc%05u_%02u.ogg", n / 16, n / 16,
                  n % 16);
    break;
  case 2:
    std::snprintf(name, sizeof name, "Interface\\Icons\\Icon_%07u.blp", n);
    break;
  default:
    std::snprintf(name, sizeof name, "Textures\\Misc\\Set%04u\\Tex%07u.blp", n / 256, n);
    break;
  }
  return name;
}

// Pattern bytes with runs that zlib shrinks, as game files do.
bytes compressible(std::size_t size, std::uint32_t seed) {
  bytes b = patternBytes(size, seed);
  for (std::size_t i = 0; i < b.size(); ++i)
    if ((i / 64) % 2 == 0) b[i] = static_cast<std::uint8_t>(i / 512);
  return b;
}

std::string swappedCase(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// A cata model that names its companions: two skin profiles, three
// sequences (the first with its data inside, flag 0x20; the others in
// animation files 0060-00 and 0004-01), and a texture of type 0 named
// `texture` beside one of another type.
bytes creatureModel(std::uint32_t seed, const std::string& texture, std::size_t size) {
  bytes m = buildModel([&] {
    modelShape s = modelWithCamerasAtEnd(8000, 2);
    s.seed = seed;
    return s;
  }());
  constexpr std::uint32_t sequences = 0x200, textures = 0x400, names = 0x500;
  put32(m, 0x1C, 3);
  put32(m, 0x20, sequences);
  put32(m, 0x44, 2);
  put32(m, 0x50, 2);
  put32(m, 0x54, textures);
  const std::uint16_t ids[3][2] = {{0, 0}, {60, 0}, {4, 1}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    put16(m, sequences + 64 * i, ids[i][0]);
    put16(m, sequences + 64 * i + 2, ids[i][1]);
    put32(m, sequences + 64 * i + 12, i == 0 ? 0x20 : 0);
  }
  put32(m, textures, 0);
  put32(m, textures + 4, 0);
  put32(m, textures + 8, static_cast<std::uint32_t>(texture.size() + 1));
  put32(m, textures + 12, names);
  put32(m, textures + 16, 11);
  put32(m, textures + 20, 0);
  put32(m, textures + 24, 0);
  put32(m, textures + 28, 0);
  std::copy(texture.begin(), texture.end(), m.begin() + names);
  m[names + texture.size()] = 0;
  // The padding depends on the size alone, so that an update's model of
  // another seed differs from the one it patches only in its header.
  if (m.size() < size) {
    bytes padding = compressible(size - m.size(), 7);
    m.insert(m.end(), padding.begin(), padding.end());
  }
  return m;
}

// A creature's texture: 4,000 pattern bytes, or a quarter of the models'
// size of bytes zlib shrinks.
bytes textureBytes(std::size_t modelSize, std::uint32_t seed) {
  return modelSize == 0 ? patternBytes(4000, seed) : compressible(modelSize / 4, seed);
}

// A creature's file as an update changes it: another model, skin or
// texture of the same shape, still one that a reader takes (a model that
// names the same companions, a skin of records).
bytes changed(const std::string& base, const std::string& suffix, std::uint32_t seed,
              std::size_t modelSize) {
  if (suffix == ".m2") return creatureModel(seed, base + "Skin.blp", modelSize);
  if (suffix == "00.skin") return skinOfRecords(4, seed);
  return textureBytes(modelSize, seed);
}

int usage() {
  std::fputs("usage: m2lk-client-fixture DATA [--names N] [--archives K] [--models M]\n"
             "                           [--model-size BYTES] [--large BYTES]\n",
             stderr);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return usage();
  std::string data = argv[1];
  unsigned long long names = 1000000, archives = 12, models = 200, modelSize = 0, large = 0;
  for (int i = 2; i < argc; i += 2) {
    if (i + 1 >= argc) return usage();
    char* end = nullptr;
    unsigned long long v = std::strtoull(argv[i + 1], &end, 10);
    if (!*argv[i + 1] || *end) return usage();
    if (!std::strcmp(argv[i], "--names"))
      names = v;
    else if (!std::strcmp(argv[i], "--archives"))
      archives = v;
    else if (!std::strcmp(argv[i], "--models"))
      models = v;
    else if (!std::strcmp(argv[i], "--model-size"))
      modelSize = v;
    else if (!std::strcmp(argv[i], "--large"))
      large = v;
    else
      return usage();
  }
  if (archives < 1 || archives > kPlaces) {
    std::fprintf(stderr, "m2lk-client-fixture: --archives %llu: from 1 to %zu\n", archives,
                 kPlaces);
    return 2;
  }
  if (archives < 2 && models > 0) {
    std::fputs("m2lk-client-fixture: --models needs art.MPQ: --archives 2 at least\n", stderr);
    return 2;
  }
  if ((names / archives + 1) * 5 / 4 + models * 6 > kMostPerArchive || models > 100000) {
    std::fprintf(stderr, "m2lk-client-fixture: %llu names in %llu archives: at most %zu in one\n",
                 names, archives, kMostPerArchive);
    return 2;
  }

  // The archive's format keeps a file's size in 32 bits; the builder
  // holds every archive's files at once.
  if (modelSize > (64u << 20) || large > (1u << 30)) {
    std::fputs("m2lk-client-fixture: --model-size is at most 64 MiB, --large at most 1 GiB\n",
               stderr);
    return 2;
  }
  if ((modelSize > 0 || large > 0) && archives < 2) {
    std::fputs(
        "m2lk-client-fixture: --model-size and --large need art.MPQ: --archives 2 at least\n",
        stderr);
    return 2;
  }

  std::error_code ec;
  if (std::filesystem::exists(data, ec) && !std::filesystem::is_empty(data, ec)) {
    std::fprintf(stderr, "m2lk-client-fixture: %s: not an empty folder; give a new one\n",
                 data.c_str());
    return 1;
  }

  std::vector<std::size_t> taken;
  for (std::size_t i = 0; i < kPlaces; ++i)
    if (static_cast<unsigned long long>(places[i].priority) < archives) taken.push_back(i);

  // The creatures' files as the chain holds them so far, for the patches.
  std::map<std::string, bytes> creature;
  std::vector<std::string> modelNames;
  std::size_t next = 0; // the next generic name
  std::size_t perArchive = names / archives;
  std::uint64_t written = 0;
  for (std::size_t k = 0; k < taken.size(); ++k) {
    const std::string file = places[taken[k]].file;
    clientFolderPlan plan;
    clientLayer layer;
    layer.file = file;
    layer.shift = 5; // 16 KiB sectors, as the client's
    std::size_t fresh = perArchive + (k < names % archives ? 1 : 0);
    // A fifth of a later archive's entries are copies of earlier archives'
    // names, a run of them from a place of its own, each once.
    std::size_t earlierNames = next, copies = 0;
    std::size_t count = k == 0 ? fresh : fresh + std::min(fresh / 4, earlierNames);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t g = next;
      std::string name;
      if (k > 0 && i % 5 == 0 && copies < std::min(fresh / 4, earlierNames)) {
        g = (k * 1000003 + copies++) % earlierNames;
        name = genericName(g);
        if (i % 20 == 0) name = swappedCase(name);
      } else {
        name = genericName(next++);
      }
      std::size_t size = 24 + (g * 7 + k) % 64;
      bool packed = g % 2 == 0;
      layer.entries.push_back(clientEntryOf(
          std::move(name), patternBytes(size, static_cast<std::uint32_t>(g + k)),
          clientEntryKind::full, packed ? clientPacking::zlib : clientPacking::plain));
    }
    if (file == "art.MPQ") {
      for (unsigned long long m = 0; m < models; ++m) {
        char folder[64];
        std::snprintf(folder, sizeof folder, "Creature\\Beast%05llu\\Beast%05llu", m, m);
        std::string base = folder;
        std::string texture = base + "Skin.blp";
        auto seed = static_cast<std::uint32_t>(m * 8);
        creature[base + ".m2"] = creatureModel(seed, texture, modelSize);
        creature[base + "00.skin"] = skinOfRecords(4, seed + 1);
        creature[base + "01.skin"] = skinOfRecords(2, seed + 2);
        creature[base + "0060-00.anim"] = patternBytes(3000, seed + 3);
        creature[base + "0004-01.anim"] = patternBytes(2000, seed + 4);
        creature[texture] = textureBytes(modelSize, seed + 5);
        modelNames.push_back(base);
        for (const char* suffix :
             {".m2", "00.skin", "01.skin", "0060-00.anim", "0004-01.anim", "Skin.blp"})
          layer.entries.push_back(clientEntryOf(base + suffix, creature[base + suffix]));
      }
    }
    const std::string giant = "Creature\\Giant\\Giant";
    if (file == "art.MPQ" && large > 0) {
      creature[giant + "Skin.blp"] = compressible(large, 11);
      creature[giant + "Patched.blp"] = compressible(large, 12);
      for (const char* suffix : {"Skin.blp", "Patched.blp"})
        layer.entries.push_back(clientEntryOf(giant + suffix, creature[giant + suffix]));
    }
    if (file == "wow-update-base-15211.MPQ" && large > 0 && creature.count(giant + "Patched.blp")) {
      std::string name = giant + "Patched.blp";
      plan.earlier[name] = creature[name];
      bytes& edited = creature[name];
      for (std::size_t i = 0; i < std::min<std::size_t>(edited.size(), 4096); ++i)
        edited[i] ^= 0x5A;
      layer.entries.push_back(clientEntryOf(name, edited, clientEntryKind::bsd0Packed));
    }
    // The updates patch and replace some of the creatures' files.
    auto patchEvery = [&](std::size_t every, std::size_t phase, const char* suffix,
                          clientEntryKind kind) {
      for (std::size_t m = phase; m < modelNames.size(); m += every) {
        std::string name = modelNames[m] + suffix;
        plan.earlier[name] = creature[name];
        creature[name] = changed(modelNames[m], suffix,
                                 static_cast<std::uint32_t>(1000003 * (k + 1) + m), modelSize);
        layer.entries.push_back(clientEntryOf(name, creature[name], kind));
      }
    };
    if (file == "wow-update-base-15211.MPQ") patchEvery(4, 0, ".m2", clientEntryKind::bsd0Packed);
    if (file == "wow-update-base-15354.MPQ") {
      patchEvery(8, 1, "00.skin", clientEntryKind::copyPatch);
      patchEvery(4, 0, ".m2", clientEntryKind::bsd0Packed);
    }
    if (file == "wow-update-base-15595.MPQ") patchEvery(6, 2, "Skin.blp", clientEntryKind::full);
    plan.layers.push_back(std::move(layer));

    clientFolder built = buildClientFolder(plan);
    std::vector<std::uint8_t>& archive = built.files.at(file);
    written += archive.size();
    clientFolder one;
    one.files[file] = std::move(archive);
    if (!writeClientFolder(data, one)) {
      std::fprintf(stderr, "m2lk-client-fixture: %s/%s: cannot write\n", data.c_str(),
                   file.c_str());
      return 1;
    }
  }
  std::string component = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<componentinfo>\r\n"
                          "  <component name=\"wow-enUS\" version=\"15595\"/>\r\n"
                          "</componentinfo>\r\n";
  clientFolder other;
  other.files["component.wow-enUS.txt"] = bytes(component.begin(), component.end());
  if (!writeClientFolder(data, other)) {
    std::fprintf(stderr, "m2lk-client-fixture: %s/component.wow-enUS.txt: cannot write\n",
                 data.c_str());
    return 1;
  }
  std::printf("%zu archives, %llu names and %llu creatures, %llu bytes\n", taken.size(), names,
              models, static_cast<unsigned long long>(written));
  return 0;
}
