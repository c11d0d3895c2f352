#include "client_folder.h"

#include "hand_archive.h"
#include "mpq/keys.h"
#include "ptch_builder.h"

#include <bzlib.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <tuple>

namespace m2lk::fixture {

using namespace m2lk::mpq;

namespace {

constexpr std::uint8_t kZlibMethod = 0x02;
constexpr std::uint8_t kBzip2Method = 0x10;
constexpr std::uint8_t kUnknownMethod = 0x04;

[[noreturn]] void refuse(const std::string& why) { throw std::invalid_argument(why); }

bytes zlibOf(std::span<const std::uint8_t> raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  bytes out(size);
  if (compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
    refuse("zlib cannot compress");
  out.resize(size);
  return out;
}

bytes bzip2Of(std::span<const std::uint8_t> raw) {
  auto size = static_cast<unsigned>(raw.size() + raw.size() / 100 + 600);
  bytes out(size);
  bytes in(raw.begin(), raw.end());
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                               reinterpret_cast<char*>(in.data()), static_cast<unsigned>(in.size()),
                               9, 0, 0) != BZ_OK)
    refuse("bzip2 cannot compress");
  out.resize(size);
  return out;
}

// One sector as a compressed entry stores it: its method byte and stream,
// or the raw bytes where that would not shrink it (how a reader tells it).
bytes packedSector(std::span<const std::uint8_t> raw, clientPacking packing) {
  bytes stream = packing == clientPacking::bzip2 ? bzip2Of(raw) : zlibOf(raw);
  std::uint8_t method = packing == clientPacking::bzip2           ? kBzip2Method
                        : packing == clientPacking::unknownMethod ? kUnknownMethod
                                                                  : kZlibMethod;
  if (stream.size() + 1 >= raw.size()) {
    if (packing == clientPacking::unknownMethod)
      refuse("a sector of an unknown method must shrink, or it reads as raw");
    return bytes(raw.begin(), raw.end());
  }
  bytes out{method};
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}

// `content` stored as `packing` makes it; the block flags it needs ORed into `flags`.
bytes storedBytes(const bytes& content, clientPacking packing, std::uint32_t sectorSize,
                  std::uint32_t& flags) {
  if (content.empty() || packing == clientPacking::plain) return content;
  if (packing == clientPacking::singleUnit) {
    flags |= kFileSingleUnit | kFileCompressed;
    return packedSector(content, clientPacking::zlib);
  }
  flags |= kFileCompressed;
  std::size_t sectors = (content.size() + sectorSize - 1) / sectorSize;
  bytes out(4 * (sectors + 1));
  for (std::size_t i = 0; i < sectors; ++i) {
    put32(out, 4 * i, static_cast<std::uint32_t>(out.size()));
    std::size_t from = i * sectorSize;
    std::size_t size = std::min<std::size_t>(sectorSize, content.size() - from);
    bytes sector = packedSector(std::span(content).subspan(from, size), packing);
    out.insert(out.end(), sector.begin(), sector.end());
  }
  put32(out, 4 * sectors, static_cast<std::uint32_t>(out.size()));
  return out;
}

// Control triples from `before` to `after`: chunks added over the old bytes
// at the same offsets (so that a file edited in place gives a data block of
// mostly zeros), one chunk read a chunk back (a step back and forth again),
// and what the old file does not reach as extra bytes.
std::vector<triple> triplesFor(std::size_t before, std::size_t after) {
  constexpr std::uint32_t chunk = 512;
  std::vector<triple> out;
  std::size_t to = 0, old = 0;
  bool steppedBack = false;
  while (to < after) {
    std::size_t add = std::min({std::size_t{chunk}, after - to, before - std::min(before, old)});
    std::size_t extra = add == 0 ? after - to : 0;
    std::int32_t step = 0;
    to += add + extra;
    old += add;
    if (!steppedBack && to >= 2 * chunk && old >= chunk && to + chunk < std::min(before, after)) {
      // The next chunk is read from a chunk back, then the old offset comes
      // back to where it was.
      step = -static_cast<std::int32_t>(chunk);
      steppedBack = true;
    } else if (steppedBack && old + chunk == to) {
      step = static_cast<std::int32_t>(chunk);
    }
    out.push_back({static_cast<std::uint32_t>(add), static_cast<std::uint32_t>(extra), step});
    old = static_cast<std::size_t>(static_cast<std::int64_t>(old) + step);
  }
  return out;
}

// The PTCH data of a patch of `before` into `after`, as stored (packed or not).
bytes ptchOf(const bytes& before, const bytes& after, clientEntryKind kind, bool wrongBefore) {
  bytes data;
  if (kind == clientEntryKind::copyPatch) {
    data = copyPatch(before, after);
  } else {
    bool packed = kind == clientEntryKind::bsd0Packed;
    data = bsd0Patch(before, after, triplesFor(before.size(), after.size()), packed);
    // Packed data no shorter than the body would read as stored plain.
    if (packed && data.size() >= get32(data, 4)) refuse("a patch's RLE packing does not shrink it");
  }
  if (wrongBefore) data[0x18] ^= 0xFF;
  return data;
}

} // namespace

std::string lowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

clientEntry clientEntryOf(std::string name, bytes content, clientEntryKind kind,
                          clientPacking packing) {
  clientEntry e;
  e.name = std::move(name);
  e.kind = kind;
  e.content = std::move(content);
  e.packing = packing;
  return e;
}

clientExpected clientFolder::expect(std::string_view name) const {
  auto found = expected.find(lowerName(name));
  return found == expected.end() ? clientExpected{} : found->second;
}

std::vector<std::string> clientFolder::namesWith(std::uint32_t mechanisms) const {
  std::vector<std::string> out;
  for (const auto& [key, e] : expected)
    if ((e.mechanisms & mechanisms) == mechanisms) out.push_back(e.spelled);
  return out;
}

clientFolder buildClientFolder(const clientFolderPlan& plan) {
  clientFolder out;
  for (const auto& [path, content] : plan.others) out.files[path] = content;
  for (const auto& [name, content] : plan.earlier)
    out.expected[lowerName(name)] = {clientOutcome::bytes, content, name, viaBase, 0};

  // Each file's archive, its places in order of first appearance.
  std::vector<std::string> order;
  std::map<std::string, handArchive> archives;
  std::map<std::string, const clientLayer*> formats;
  struct encryption {
    std::size_t file; // in the archive's files
    std::uint32_t sectorSize;
  };
  std::map<std::string, std::vector<encryption>> encrypted;

  for (std::size_t l = 0; l < plan.layers.size(); ++l) {
    const clientLayer& layer = plan.layers[l];
    out.chain.emplace_back(layer.file, layer.prefix);
    if (!formats.count(layer.file)) {
      order.push_back(layer.file);
      formats[layer.file] = &layer;
      handArchive& a = archives[layer.file];
      a.version = 3;
      a.shift = layer.shift;
      a.hetBet = layer.tables != clientTables::classic;
      if (layer.tables == clientTables::hetBetOnly) out.hetBetOnly.insert(layer.file);
      a.classic = layer.tables != clientTables::hetBetOnly;
    }
    const clientLayer& format = *formats[layer.file];
    handArchive& a = archives[layer.file];
    std::uint32_t sectorSize = 512u << format.shift;
    bool locale = layer.file.find('/') != std::string::npos ||
                  (!layer.prefix.empty() && layer.prefix != "base\\");
    std::uint32_t placeBits = 0;
    if (format.tables == clientTables::hetBetOnly) placeBits |= viaHetBetOnly;
    if (format.tables == clientTables::hetBetAndClassic) placeBits |= viaHetBet;
    if (!layer.prefix.empty()) placeBits |= viaPrefix;
    if (locale) placeBits |= viaLocale;

    for (const clientEntry& e : layer.entries) {
      std::string key = lowerName(e.name);
      clientExpected& x = out.expected[key];
      bool hadCopy = x.outcome != clientOutcome::absent;
      std::uint32_t bits = placeBits;
      handFile f;
      f.name = layer.prefix + e.name;
      f.listed = e.listed;
      f.flags = kFileExists;
      switch (e.kind) {
      case clientEntryKind::full:
        f.stored = storedBytes(e.content, e.packing, sectorSize, f.flags);
        f.fileSize = static_cast<std::int64_t>(e.content.size());
        x.outcome = e.packing == clientPacking::unknownMethod ? clientOutcome::unreadable
                                                              : clientOutcome::bytes;
        x.content = e.content;
        x.mechanisms = hadCopy ? std::uint32_t{viaLaterBase} : std::uint32_t{viaBase};
        break;
      case clientEntryKind::deletion:
        f.flags |= kFileDeletion;
        f.fileSize = 0;
        x.outcome = clientOutcome::deleted;
        x.content.clear();
        x.mechanisms = viaDeletion;
        break;
      default: {
        if (x.outcome != clientOutcome::bytes && x.outcome != clientOutcome::unreadable)
          refuse(layer.file + ": " + e.name + ": a patch over no bytes");
        if (e.encrypted) refuse(layer.file + ": " + e.name + ": an encrypted patch");
        bytes data = ptchOf(x.content, e.content, e.kind, e.wrongBefore);
        std::uint32_t flags = 0;
        bytes sectors = storedBytes(data, e.packing, sectorSize, flags);
        f.flags |= flags | kFilePatch;
        f.stored = patchEntryHeader(data);
        f.stored.insert(f.stored.end(), sectors.begin(), sectors.end());
        // A patch entry's file size is the file's once patched.
        f.fileSize = static_cast<std::int64_t>(e.content.size());
        bool counted = (x.mechanisms & (viaCopy | viaBsd0 | viaBsd0Packed)) != 0;
        bits |= x.mechanisms;
        if (counted) bits |= viaChainedPatches;
        bits |= e.kind == clientEntryKind::copyPatch   ? viaCopy
                : e.kind == clientEntryKind::bsd0Patch ? viaBsd0
                                                       : viaBsd0Packed;
        if (e.wrongBefore) {
          bits |= viaWrongBefore;
          x.outcome = clientOutcome::unreadable;
        }
        x.content = e.content;
        x.mechanisms = 0;
        break;
      }
      }
      if (e.kind != clientEntryKind::deletion) {
        if (e.packing == clientPacking::bzip2) bits |= viaBzip2;
        if (e.packing == clientPacking::singleUnit) bits |= viaSingleUnit;
        if (e.packing == clientPacking::unknownMethod) bits |= viaUnknownMethod;
        if (e.packing == clientPacking::plain) bits |= viaPlain;
        if (e.encrypted) {
          f.flags |= kFileEncrypted | (e.fixKey ? kFileFixKey : 0);
          bits |= viaEncrypted;
          if (e.fixKey) bits |= viaFixKey;
          encrypted[layer.file].push_back({a.files.size(), sectorSize});
        }
      }
      if (x.outcome != clientOutcome::bytes) x.content.clear();
      x.mechanisms |= bits;
      x.spelled = e.name;
      x.lastLayer = l;
      a.files.push_back(std::move(f));
    }
  }

  for (const std::string& file : order) {
    handArchive& a = archives[file];
    std::uint32_t slots = 16;
    while (slots < 2 * (a.files.size() + 1)) slots *= 2;
    a.hashEntries = slots;
    std::vector<std::uint64_t> positions = handPositions(a);
    for (const encryption& e : encrypted[file]) {
      handFile& f = a.files[e.file];
      auto size = static_cast<std::uint32_t>(f.fileSize);
      std::uint32_t key = fileKey(f.name, positions[e.file], size, f.flags);
      f.stored = encryptedEntry(std::move(f.stored), f.flags, size, e.sectorSize, key);
    }
    handBuilt built = build(a);
    if (formats[file]->damagedTable) {
      // The block table placed past the file's end.
      put32(built.file, header::blockTableOffset,
            static_cast<std::uint32_t>(built.file.size() + 0x1000));
    }
    out.files[file] = std::move(built.file);
  }
  return out;
}

bool writeClientFolder(const std::string& data, const clientFolder& folder) {
  namespace fs = std::filesystem;
  bool ok = true;
  for (const auto& [path, content] : folder.files) {
    fs::path to = fs::path(data) / fs::path(std::u8string(path.begin(), path.end()));
    std::error_code ec;
    fs::create_directories(to.parent_path(), ec);
    ok = writeFile(to.string(), content) && ok;
  }
  return ok;
}

namespace {

// Bytes that compress: runs of a few words, varied by the seed.
bytes compressible(std::size_t size, std::uint32_t seed) {
  static const char* words[] = {"model ", "skin ", "texture ", "anim ", "bone ", "mesh "};
  bytes out;
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    const char* w = words[(x >> 16) % 6];
    out.insert(out.end(), w, w + std::char_traits<char>::length(w));
    if ((x >> 8) % 7 == 0) out.push_back(static_cast<std::uint8_t>('0' + seed % 10));
  }
  out.resize(size);
  return out;
}

// `before` edited in place (one byte in 97 changed) and grown (or cut) by
// `grow` bytes.
bytes edited(const bytes& before, std::uint32_t seed, std::ptrdiff_t grow) {
  bytes out = before;
  for (std::size_t i = seed % 97; i < out.size(); i += 97)
    out[i] = static_cast<std::uint8_t>(out[i] + 1 + seed);
  if (grow < 0) {
    out.resize(out.size() - std::min(out.size(), static_cast<std::size_t>(-grow)));
  } else {
    bytes tail = compressible(static_cast<std::size_t>(grow), seed + 7);
    out.insert(out.end(), tail.begin(), tail.end());
  }
  return out;
}

clientEntry full(std::string name, bytes content, clientPacking packing = clientPacking::zlib) {
  return clientEntryOf(std::move(name), std::move(content), clientEntryKind::full, packing);
}

clientEntry patch(std::string name, clientEntryKind kind, bytes after,
                  clientPacking packing = clientPacking::zlib) {
  return clientEntryOf(std::move(name), std::move(after), kind, packing);
}

clientEntry deletion(std::string name) {
  return clientEntryOf(std::move(name), {}, clientEntryKind::deletion);
}

} // namespace

clientFolderPlan sampleClientFolder(bool refusals, bool hetBetOnly) {
  using K = clientEntryKind;
  using P = clientPacking;
  clientFolderPlan plan;
  auto layer = [&](std::string file, std::string prefix = {}) -> clientLayer& {
    clientLayer l;
    l.file = std::move(file);
    l.prefix = std::move(prefix);
    plan.layers.push_back(std::move(l));
    return plan.layers.back();
  };

  const bytes spell0 = compressible(20000, 1);
  const bytes spell1 = edited(spell0, 2, 700);
  const bytes spell2 = edited(spell1, 3, -300);
  const bytes copy0 = compressible(9000, 4);
  const bytes copy1 = compressible(7000, 5);
  const bytes bzip0 = compressible(15000, 6);
  const bytes bzip1 = edited(bzip0, 7, 100);
  const bytes bzip2 = edited(bzip1, 8, 2000);
  const bytes wolf0 = modelOfVersion(kCataVersion, 9, 12000);
  const bytes wolf1 = modelOfVersion(kCataVersion, 10, 12000);
  const bytes wolf2 = edited(wolf1, 11, 64);
  const bytes strings0 = compressible(6000, 12);
  const bytes strings1 = edited(strings0, 13, 40);
  const bytes strings2 = edited(strings1, 14, 1000);
  const bytes hetPatched0 = compressible(5000, 15);
  const bytes locale0 = compressible(3000, 16);
  const bytes locale1 = compressible(3100, 17);
  const bytes locale2 = compressible(3300, 18);

  clientLayer& world = layer("world.MPQ");
  world.entries = {
      full("World\\Maps\\Azeroth\\Azeroth.wdt", compressible(30000, 20)),
      full("DBFilesClient\\Spell.dbc", spell0),
      full("Interface\\Glue\\Old.blp", compressible(4000, 21)),
      full("Interface\\Glue\\Back.blp", compressible(4100, 22)),
      full("Textures\\Copy.blp", copy0),
      full("Sound\\Plain.wav", patternBytes(9000, 23), P::plain),
      full("Sound\\Single.wav", compressible(6000, 24), P::singleUnit),
      full("Sound\\Bzip.wav", bzip0, P::bzip2),
      full("dbfilesclient\\later.dbc", compressible(2000, 25)),
      full("DBFilesClient\\Locale.dbc", compressible(2500, 26)),
      full("Odd\\Name..BLP", compressible(700, 27)),
      full("Odd\\Trailing .txt", compressible(800, 28)),
  };
  clientEntry hidden = full("Unlisted\\Hidden.txt", compressible(900, 29));
  hidden.listed = false;
  world.entries.push_back(hidden);
  for (auto [name, fix, packing] :
       {std::tuple{"Fonts\\Key.ttf", false, P::zlib}, std::tuple{"Fonts\\Fixed.ttf", true, P::zlib},
        std::tuple{"Fonts\\FixedPlain.ttf", true, P::plain},
        std::tuple{"Fonts\\FixedSingle.ttf", true, P::singleUnit}}) {
    clientEntry e = full(name, compressible(10000, 30 + static_cast<std::uint32_t>(fix)), packing);
    e.encrypted = true;
    e.fixKey = fix;
    world.entries.push_back(e);
  }

  clientLayer& art = layer("art.MPQ");
  art.entries = {
      full("Creature\\Wolf\\Wolf.m2", wolf0),
      full("Creature\\Wolf\\Wolf00.skin", skinOfRecords(3, 40)),
      full("Creature\\Wolf\\Wolf0060-00.anim", compressible(3000, 41)),
      full("Creature\\Wolf\\WolfSkin.blp", patternBytes(5000, 42)),
      full("DBFilesClient\\Later.dbc", compressible(2100, 43)),
  };

  layer("expansion1.MPQ").entries = {
      full("Creature\\Wolf\\Wolf.m2", wolf1),
      full("Expansion1\\Only.txt", compressible(1200, 44), P::bzip2),
  };

  clientLayer& expansion2 = layer("expansion2.MPQ");
  expansion2.tables = clientTables::hetBetAndClassic;
  expansion2.entries = {full("Expansion2\\Both.txt", compressible(5000, 45))};

  clientLayer& expansion3 = layer("expansion3.MPQ");
  expansion3.tables = hetBetOnly ? clientTables::hetBetOnly : clientTables::hetBetAndClassic;
  expansion3.entries = {full("Expansion3\\HetOnly.txt", compressible(5000, 46)),
                        full("Expansion3\\HetPatched.txt", hetPatched0)};

  layer("wow-update-13164.MPQ", "base\\").entries = {
      full("DBFilesClient\\Early.dbc", compressible(1500, 47)),
      patch("Sound\\Bzip.wav", K::bsd0Packed, bzip1),
  };

  clientLayer& update15211 = layer("wow-update-base-15211.MPQ");
  update15211.entries = {
      patch("DBFilesClient\\Spell.dbc", K::bsd0Patch, spell1),
      patch("Textures\\Copy.blp", K::copyPatch, copy1),
      deletion("Interface\\Glue\\Old.blp"),
      deletion("Interface\\Glue\\Back.blp"),
      patch("Creature\\Wolf\\Wolf.m2", K::bsd0Packed, wolf2),
      patch("Expansion3\\HetPatched.txt", K::bsd0Packed, edited(hetPatched0, 48, 10)),
      patch("Sound\\Bzip.wav", K::bsd0Patch, bzip2, P::bzip2),
      full("Creature\\Wolf\\Wolf01.skin", skinOfRecords(2, 49)),
  };
  if (refusals) {
    update15211.entries.push_back(
        full("Broken\\Unknown.bin", compressible(5000, 50), P::unknownMethod));
    clientEntry wrong =
        patch("DBFilesClient\\Early.dbc", K::bsd0Packed, edited(compressible(1500, 47), 51, 20));
    wrong.wrongBefore = true;
    update15211.entries.push_back(wrong);
  }

  layer("wow-update-base-15354.MPQ").entries = {
      patch("DBFilesClient\\Spell.dbc", K::bsd0Packed, spell2),
      full("Interface\\Glue\\Back.blp", compressible(4200, 52)),
      patch("Creature\\Wolf\\Wolf0060-00.anim", K::copyPatch, compressible(3300, 53)),
  };

  layer("enUS/locale-enUS.MPQ").entries = {
      full("Interface\\FrameXML\\GlobalStrings.lua", strings0),
      full("DBFilesClient\\Locale.dbc", locale0),
  };

  layer("wow-update-13164.MPQ", "enUS\\").entries = {
      patch("Interface\\FrameXML\\GlobalStrings.lua", K::bsd0Patch, strings1),
      patch("DBFilesClient\\Locale.dbc", K::copyPatch, locale1),
  };

  layer("enUS/wow-update-enUS-15211.MPQ").entries = {
      patch("Interface\\FrameXML\\GlobalStrings.lua", K::bsd0Packed, strings2),
      patch("DBFilesClient\\Locale.dbc", K::bsd0Patch, locale2),
  };

  std::string component = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<componentinfo>\r\n"
                          "  <component name=\"wow-enUS\" version=\"15595\"/>\r\n"
                          "</componentinfo>\r\n";
  plan.others["component.wow-enUS.txt"] = bytes(component.begin(), component.end());
  return plan;
}

} // namespace m2lk::fixture
