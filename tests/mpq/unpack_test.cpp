// An entry's content from its stored bytes, as a client's archive keeps
// them: sectors compressed with zlib or bzip2 (and the other methods refused
// by name), encrypted entries with keys bound to their places, incremental
// patch entries unpacked to their patches, and deletion markers, which hold
// nothing. The stored bytes are built here, sector by sector, with zlib and
// libbz2 themselves; StormLib reads the encrypted ones back.
#include "mpq/unpack.h"

#include "client_tables.h"
#include "common/le.h"
#include "fixture.h"
#include "hand_archive.h"
#include "mpq/keys.h"
#include "mpq/read.h"
#include "scratch.h"
#include "storm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef M2LK_HAVE_BZIP2
#include <bzlib.h>
#endif

namespace m2lk {
namespace {

using namespace m2lk::mpq;
using fixture::bytes;
using testing::contentOf;
using testing::readClient;
namespace fs = std::filesystem;

constexpr std::uint32_t kSector = 4096; // shift 3

// How one sector is stored: raw, or its method byte and stream.
enum class packing { raw, zlib, bzip2, method };

// `in` packed as a sector: the method byte and stream, or (`method`) the
// byte `methodByte` before the bytes as they are. Empty when the build
// lacks the library.
bytes packSector(const bytes& in, packing how, std::uint8_t methodByte = 0) {
  bytes out;
  switch (how) {
  case packing::raw:
    return in;
  case packing::method:
    out.push_back(methodByte);
    out.insert(out.end(), in.begin(), in.end() - 2); // fewer bytes than the sector
    return out;
  case packing::zlib: {
#ifdef M2LK_HAVE_ZLIB
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    out.assign(1 + size, kMethodZlib);
    EXPECT_EQ(compress2(out.data() + 1, &size, in.data(), static_cast<uLong>(in.size()), 9), Z_OK);
    out.resize(1 + size);
#endif
    return out;
  }
  case packing::bzip2: {
#ifdef M2LK_HAVE_BZIP2
    unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
    out.assign(1 + size, kMethodBzip2);
    bytes copy = in;
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data() + 1), &size,
                                       reinterpret_cast<char*>(copy.data()),
                                       static_cast<unsigned int>(copy.size()), 9, 0, 0),
              BZ_OK);
    out.resize(1 + size);
#endif
    return out;
  }
  }
  return out;
}

bool canPack(packing how) {
#ifndef M2LK_HAVE_ZLIB
  if (how == packing::zlib) return false;
#endif
#ifndef M2LK_HAVE_BZIP2
  if (how == packing::bzip2) return false;
#endif
  (void)how;
  return true;
}

// Content that compresses: runs of a few bytes.
bytes compressible(std::size_t size, std::uint32_t seed) {
  bytes b(size);
  for (std::size_t i = 0; i < size; ++i)
    b[i] = static_cast<std::uint8_t>((i / (7 + seed % 5)) * (seed | 1));
  return b;
}

// A compressed file's stored bytes: its sector offset table, then each
// sector packed as `how[i]` says (the last packing repeated), or stored as
// it is where zlib or bzip2 does not shrink it.
bytes sectored(const bytes& content, const std::vector<packing>& how) {
  std::size_t sectors = (content.size() + kSector - 1) / kSector;
  bytes out(4 * (sectors + 1), 0);
  for (std::size_t i = 0; i < sectors; ++i) {
    fixture::put32(out, 4 * i, static_cast<std::uint32_t>(out.size()));
    bytes in(content.begin() + static_cast<std::ptrdiff_t>(i * kSector),
             content.begin() +
                 static_cast<std::ptrdiff_t>(std::min(content.size(), (i + 1) * kSector)));
    packing p = how[std::min(i, how.size() - 1)];
    bytes packed = packSector(in, p);
    // As writers do: a sector that does not shrink is stored as it is.
    if ((p == packing::zlib || p == packing::bzip2) && packed.size() >= in.size()) packed = in;
    out.insert(out.end(), packed.begin(), packed.end());
  }
  fixture::put32(out, 4 * sectors, static_cast<std::uint32_t>(out.size()));
  return out;
}

blockRecord blockOf(const bytes& stored, std::uint32_t fileSize, std::uint32_t flags) {
  blockRecord b;
  b.storedSize = static_cast<std::uint32_t>(stored.size());
  b.fileSize = fileSize;
  b.flags = flags;
  return b;
}

struct sectorsCase {
  const char* label;
  std::vector<packing> how;
  bool singleUnit;
};

class MpqUnpackSectors : public ::testing::TestWithParam<sectorsCase> {};

TEST_P(MpqUnpackSectors, AreReadWhole) {
  const sectorsCase& c = GetParam();
  for (packing p : c.how)
    if (!canPack(p)) GTEST_SKIP() << "this build lacks the library";
  bytes content = compressible(3 * kSector + 1000, 3);
  bytes stored = c.singleUnit ? packSector(content, c.how[0]) : sectored(content, c.how);
  std::uint32_t flags = kFileExists | kFileCompressed | (c.singleUnit ? kFileSingleUnit : 0);
  bytes out;
  EXPECT_EQ(unpackFile(stored, blockOf(stored, static_cast<std::uint32_t>(content.size()), flags),
                       0, kSector, out),
            "");
  EXPECT_EQ(out, content);
#ifdef M2LK_STORM_ORACLE
  // StormLib reads the same bytes from an archive that holds them.
  fixture::handArchive a;
  a.files.push_back(
      {"Sound\\packed.wav", stored, flags, static_cast<std::int64_t>(content.size())});
  fs::path dir = fixture::scratchDirectory(fs::temp_directory_path(), "storm-sectors");
  std::string archive = (dir / "a.MPQ").string();
  ASSERT_TRUE(fixture::writeFile(archive, fixture::build(a).file));
  ::m2lk::testing::runResult r =
      ::m2lk::testing::oracle({"find", archive, (dir / "out").string(), "0:Sound\\packed.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fixture::readFile((dir / "out" / "0000" / "Sound" / "packed.wav").string()), content);
  fs::remove_all(dir);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpqUnpackSectors,
    ::testing::Values(
        sectorsCase{"Bzip2", {packing::bzip2}, false},
        sectorsCase{"Bzip2SingleUnit", {packing::bzip2}, true},
        sectorsCase{"ZlibSingleUnit", {packing::zlib}, true},
        sectorsCase{"Mixed", {packing::zlib, packing::bzip2, packing::raw, packing::bzip2}, false}),
    [](const ::testing::TestParamInfo<sectorsCase>& i) { return std::string(i.param.label); });

#ifdef M2LK_HAVE_BZIP2
TEST(MpqUnpack, ADamagedBzip2SectorIsRefusedInWords) {
  bytes content = compressible(kSector, 5);
  for (int damage = 0; damage < 3; ++damage) {
    bytes sector = packSector(content, packing::bzip2);
    if (damage == 0) sector[sector.size() / 2] ^= 0x40; // a changed stream
    if (damage == 1) sector.resize(sector.size() - 8);  // a stream cut short
    bytes out(kSector + (damage == 2 ? 1 : 0));         // more than the stream gives
    EXPECT_EQ(unpackSector(sector, kFileCompressed, out),
              "a sector compressed with bzip2 cannot be unpacked to its " +
                  std::to_string(out.size()) + " bytes")
        << damage;
  }
}
#endif

TEST(MpqUnpack, EveryOtherMethodIsRefusedByName) {
  const struct {
    std::uint8_t method;
    const char* name;
  } cases[] = {
      {0x12, "LZMA (0x12)"},
      {0x20, "sparse (0x20)"},
      {0x01, "Huffman (0x01)"},
      {0x08, "PKWARE (0x08)"},
      {0x40, "ADPCM mono (0x40)"},
      {0x80, "ADPCM stereo (0x80)"},
      {0x22, "sparse and zlib (0x22)"},
      {0x30, "sparse and bzip2 (0x30)"},
      {0x41, "ADPCM mono and Huffman (0x41)"},
      {0x0A, "PKWARE and zlib (0x0A)"},
      {0x04, "an unknown method (0x04)"},
      {0x00, "an unknown method (0x00)"},
  };
  bytes content = compressible(kSector, 1);
  for (const auto& c : cases) {
    EXPECT_EQ(methodName(c.method), c.name);
    bytes stored = sectored(content, {packing::method});
    stored[4 * 2] = c.method;
    bytes out;
    EXPECT_EQ(unpackFile(stored, blockOf(stored, kSector, kFileExists | kFileCompressed), 0,
                         kSector, out),
              std::string("it is compressed with ") + c.name +
                  ", which m2lk does not read (it reads zlib, 0x02, and bzip2, 0x10)");
  }
  bytes out(kSector);
  bytes imploded = packSector(content, packing::method, 0x08);
  EXPECT_EQ(unpackSector(imploded, kFileImploded, out),
            "it is imploded (PKWARE), which m2lk does not read");
}

// Encrypted entries as other writers store them, their keys from their
// plain names and, with the fix-key flag, their places and sizes: read by
// the client's reader, and by StormLib.
TEST(MpqUnpack, EncryptedEntriesAreReadWithKeysBoundToTheirPlaces) {
  if (!canPack(packing::zlib)) GTEST_SKIP() << "this build lacks zlib";
  const std::uint32_t kinds[] = {
      kFileExists | kFileCompressed | kFileEncrypted,
      kFileExists | kFileCompressed | kFileEncrypted | kFileFixKey,
      kFileExists | kFileEncrypted | kFileFixKey,
      kFileExists | kFileCompressed | kFileSingleUnit | kFileEncrypted | kFileFixKey,
      kFileExists | kFileSingleUnit | kFileEncrypted | kFileFixKey,
  };
  for (bool hetBet : {false, true}) {
    fixture::handArchive a;
    a.version = hetBet ? 3 : 1;
    a.hetBet = hetBet;
    a.classic = !hetBet;
    std::vector<bytes> contents;
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
      bytes content = compressible(2 * kSector + 100 * k + 3, static_cast<std::uint32_t>(k));
      bytes stored = !(kinds[k] & kFileCompressed)  ? content
                     : (kinds[k] & kFileSingleUnit) ? packSector(content, packing::zlib)
                                                    : sectored(content, {packing::zlib});
      a.files.push_back({"Folder\\Keyed" + std::to_string(k) + ".bin", stored, kinds[k]});
      contents.push_back(content);
      a.files.back().fileSize = static_cast<std::int64_t>(content.size());
    }
    std::vector<std::uint64_t> at = fixture::handPositions(a);
    for (std::size_t k = 0; k < a.files.size(); ++k) {
      fixture::handFile& f = a.files[k];
      f.stored = fixture::encryptedEntry(
          f.stored, f.flags, static_cast<std::uint32_t>(contents[k].size()), kSector,
          fileKey(f.name, at[k], static_cast<std::uint32_t>(contents[k].size()), f.flags));
    }
    fixture::handBuilt built = fixture::build(a);
    archiveHeader h;
    archiveTables t;
    ASSERT_EQ(readClient(built.file, h, t), "");
    for (std::size_t k = 0; k < a.files.size(); ++k) {
      bytes content;
      EXPECT_EQ(contentOf(built.file, h, t, a.files[k].name, content), "") << k;
      EXPECT_EQ(content, contents[k]) << k;
    }
#ifdef M2LK_STORM_ORACLE
    if (hetBet) continue; // StormLib aborts on an archive whose classic tables are absent
    fs::path dir = fixture::scratchDirectory(fs::temp_directory_path(), "storm-keyed");
    std::string archive = (dir / "a.MPQ").string();
    ASSERT_TRUE(fixture::writeFile(archive, built.file));
    std::vector<std::string> args{"find", archive, (dir / "out").string()};
    for (const fixture::handFile& f : a.files) args.push_back("0:" + f.name);
    ::m2lk::testing::runResult r = ::m2lk::testing::oracle(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (std::size_t k = 0; k < a.files.size(); ++k) {
      std::string path = a.files[k].name;
      std::replace(path.begin(), path.end(), '\\', '/');
      EXPECT_EQ(fixture::readFile((dir / "out" / "0000" / path).string()), contents[k]) << k;
    }
    fs::remove_all(dir);
#endif
  }
}

// A PTCH block of the COPY kind: its header, its MD5 block, and an XFRM
// block whose data is the new file itself.
bytes copyPatch(const bytes& after) {
  bytes p(0x44, 0);
  const std::uint32_t size = static_cast<std::uint32_t>(0x44 + after.size());
  std::copy_n("PTCH", 4, p.begin());
  fixture::put32(p, 0x04, size);
  fixture::put32(p, 0x08, 0);
  fixture::put32(p, 0x0C, static_cast<std::uint32_t>(after.size()));
  std::copy_n("MD5_", 4, p.begin() + 0x10);
  fixture::put32(p, 0x14, 0x28);
  std::copy_n("XFRM", 4, p.begin() + 0x38);
  fixture::put32(p, 0x3C, static_cast<std::uint32_t>(12 + after.size()));
  std::copy_n("COPY", 4, p.begin() + 0x40);
  p.insert(p.end(), after.begin(), after.end());
  return p;
}

// A patch header: its length, flags, the patch's size, and an MD5.
bytes patchHeader(std::uint32_t length, std::uint32_t patchSize) {
  bytes h(std::max<std::uint32_t>(length, kPatchInfoSize), 0);
  fixture::put32(h, 0, length);
  fixture::put32(h, 4, kPatchInfoValid);
  fixture::put32(h, 8, patchSize);
  for (std::size_t i = 12; i < 28; ++i) h[i] = static_cast<std::uint8_t>(i * 7);
  return h;
}

struct patchCase {
  const char* label;
  std::uint32_t flags; // beside kFileExists | kFilePatch
  std::uint32_t headerLength;
};

class MpqUnpackPatch : public ::testing::TestWithParam<patchCase> {};

TEST_P(MpqUnpackPatch, GivesThePatchAsItsHeaderSizesIt) {
  const patchCase& c = GetParam();
  if (!canPack(packing::zlib)) GTEST_SKIP() << "this build lacks zlib";
  bytes ptch = copyPatch(compressible(2 * kSector + 77, 9));
  const bool packed = c.flags & kFileCompressed;
  bytes data = !packed                       ? ptch
               : (c.flags & kFileSingleUnit) ? packSector(ptch, packing::zlib)
                                             : sectored(ptch, {packing::zlib});
  fixture::handArchive a;
  a.version = 3;
  const std::string name = "Creature\\Bear\\Bear.m2";
  // The block's file size is not the patch's: the header's is taken.
  a.files.push_back({name, {}, kFileExists | kFilePatch | c.flags, 123456});
  std::uint64_t position = fixture::handPositions(a)[0];
  // Its key is the entry's own: from its name, and with the fix-key flag
  // its place and the block's file size.
  if (c.flags & kFileEncrypted)
    data = fixture::encryptedEntry(data, c.flags, static_cast<std::uint32_t>(ptch.size()), kSector,
                                   fileKey(name, position, 123456, c.flags));
  bytes stored = patchHeader(c.headerLength, static_cast<std::uint32_t>(ptch.size()));
  stored.insert(stored.end(), data.begin(), data.end());
  a.files[0].stored = stored;
  fixture::handBuilt built = fixture::build(a);
  archiveHeader h;
  archiveTables t;
  ASSERT_EQ(readClient(built.file, h, t), "");
  std::uint32_t block = findBlock(t, name, 0);
  ASSERT_NE(block, kFreeSlot);
  EXPECT_TRUE(t.blocks[block].flags & kFilePatch);

  entryShape shape;
  ASSERT_EQ(entryShapeOf(stored, t.blocks[block], shape), "");
  EXPECT_EQ(shape.dataAt, c.headerLength);
  EXPECT_EQ(shape.storedSize, data.size());
  EXPECT_EQ(shape.contentSize, ptch.size());
  patchInfo info;
  ASSERT_EQ(readPatchInfo(stored, t.blocks[block], info), "");
  EXPECT_EQ(info.flags, kPatchInfoValid);
  EXPECT_EQ(info.md5[1], 13 * 7 % 256);
  bytes content;
  ASSERT_EQ(contentOf(built.file, h, t, name, content), "");
  EXPECT_EQ(content, ptch);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MpqUnpackPatch,
    ::testing::Values(patchCase{"Sectors", kFileCompressed, 28},
                      patchCase{"SingleUnit", kFileCompressed | kFileSingleUnit, 28},
                      patchCase{"Stored", 0, 28},
                      patchCase{"EncryptedSectors", kFileCompressed | kFileEncrypted, 28},
                      patchCase{"FixKeyedSingleUnit",
                                kFileCompressed | kFileSingleUnit | kFileEncrypted | kFileFixKey,
                                28},
                      patchCase{"LongerHeader", kFileCompressed, 64}),
    [](const ::testing::TestParamInfo<patchCase>& i) { return std::string(i.param.label); });

TEST(MpqUnpack, ADamagedPatchHeaderIsRefusedBeforeAnythingIsAllocated) {
  const struct {
    const char* label;
    std::uint32_t length, patchSize, storedAfter, flags;
    const char* reason;
  } cases[] = {
      {"short length", 27, 100, 200, kFileCompressed,
       "its patch header is damaged (it says it takes 27 bytes; from 28 to 1024 are read)"},
      {"no length", 0, 100, 200, kFileCompressed, "it says it takes 0 bytes"},
      {"huge length", 0x401, 100, 2000, kFileCompressed, "it says it takes 1025 bytes"},
      {"length past the stored bytes", 300, 100, 0, kFileCompressed,
       "its patch header of 300 bytes is longer than its 28 stored bytes"},
      {"a patch beyond what zlib gives", 28, 0xF0000000, 100, kFileCompressed,
       "its 100 stored bytes cannot be inflated to the patch's 4026531840"},
      {"a stored patch past its bytes", 28, 101, 100, 0,
       "its patch of 101 bytes is longer than the 100 bytes stored after its patch header"},
  };
  for (const auto& c : cases) {
    bytes stored = patchHeader(c.length, c.patchSize);
    stored.resize(std::min<std::size_t>(stored.size(), kPatchInfoSize) + c.storedAfter);
    blockRecord b = blockOf(stored, 5, kFileExists | kFilePatch | c.flags);
    bytes out;
    std::string reason = unpackFile(stored, b, 0, kSector, out);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.label << ": " << reason;
    EXPECT_TRUE(out.empty()) << c.label;
  }
  bytes cut(20, 0);
  bytes out;
  EXPECT_EQ(unpackFile(cut, blockOf(cut, 5, kFileExists | kFilePatch), 0, kSector, out),
            "its patch header is cut short: 20 stored bytes, where the header takes 28");
}

// Deletion markers and patch entries are found by name, in classic and in
// HET and BET tables, with their flags, for the chain reader to tell them
// apart; a marker holds nothing to unpack.
TEST(MpqUnpack, MarkersAndPatchEntriesAreFoundAndAMarkerHoldsNothing) {
  for (bool hetBet : {false, true}) {
    fixture::handArchive a;
    a.version = 3;
    a.hetBet = hetBet;
    a.classic = !hetBet;
    a.files.push_back({"gone.m2", {}, kFileExists | kFileDeletion, 0});
    bytes ptch = copyPatch({1, 2, 3});
    bytes stored = patchHeader(28, static_cast<std::uint32_t>(ptch.size()));
    stored.insert(stored.end(), ptch.begin(), ptch.end());
    a.files.push_back({"patched.m2", stored, kFileExists | kFilePatch});
    a.files.push_back({"whole.m2", {9, 9}, kFileExists});
    a.files.push_back({"removed.m2", {9, 9}, 0}); // a block that does not exist
    fixture::handBuilt built = fixture::build(a);
    archiveHeader h;
    archiveTables t;
    ASSERT_EQ(readClient(built.file, h, t), "");
    const struct {
      const char* name;
      std::uint32_t flags;
    } found[] = {{"gone.m2", kFileExists | kFileDeletion},
                 {"patched.m2", kFileExists | kFilePatch},
                 {"whole.m2", kFileExists}};
    for (const auto& f : found) {
      std::uint32_t block = findBlock(t, f.name, 0);
      ASSERT_NE(block, kFreeSlot) << f.name;
      EXPECT_EQ(t.blocks[block].flags, f.flags) << f.name;
    }
    EXPECT_EQ(findBlock(t, "removed.m2", 0), kFreeSlot);
    bytes content;
    EXPECT_EQ(contentOf(built.file, h, t, "gone.m2", content),
              "it is a deletion marker, which holds no content");
    EXPECT_EQ(contentOf(built.file, h, t, "patched.m2", content), "");
    EXPECT_EQ(content, ptch);
  }
}

} // namespace
} // namespace m2lk
