// An entry's content from its stored bytes, as readers read it: decrypted,
// and inflated sector by sector (zlib, and bzip2 where the build has it).
#pragma once

#include "mpq/format.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace m2lk::mpq {

// The method bytes a compressed sector begins with: a set of bits, one for
// each method applied (0x01 Huffman, 0x02 zlib, 0x08 PKWARE, 0x10 bzip2,
// 0x20 sparse, 0x40 and 0x80 ADPCM), or LZMA's own value.
constexpr std::uint8_t kMethodZlib = 0x02;
constexpr std::uint8_t kMethodBzip2 = 0x10;
constexpr std::uint8_t kMethodLzma = 0x12;
// A method byte in words, with its value: "LZMA (0x12)", "sparse and zlib
// (0x22)", "an unknown method (0x04)".
std::string methodName(std::uint8_t method);

// One sector's content from its stored bytes (decrypted): as they are when
// they take its full size (out.size()), else unpacked by the method byte
// they begin with into exactly out.size() bytes: zlib (0x02), or bzip2
// (0x10) where the build has libbz2 (M2LK_HAVE_BZIP2). `flags` are its
// block's. Why it cannot be read (a method m2lk does not read named, as
// methodName names it), or empty.
std::string unpackSector(std::span<const std::uint8_t> in, std::uint32_t flags,
                         std::span<std::uint8_t> out);

// The most content zlib inflates from one stored byte: a match of 258
// bytes in two bits.
constexpr std::uint64_t kMostInflatedPerByte = 1032;

// Whether a unit compressed by its method byte (as unpackSector reads it)
// unpacks to exactly `size` bytes, found with a small buffer of its own, so
// that a caller takes the memory for its content only then: a bzip2 stream
// of a few hundred bytes may claim, and give, tens of megabytes. Why it does
// not, or empty.
std::string checkUnpackedSize(std::span<const std::uint8_t> in, std::uint64_t size);
// Such a unit unpacked into `out`, of `size` bytes, taken only once
// checkUnpackedSize has found it true. Why it cannot be, or empty.
std::string unpackUnit(std::span<const std::uint8_t> in, std::uint64_t size,
                       std::vector<std::uint8_t>& out);

// An incremental patch entry (kFilePatch) begins with this header before
// its data (the sector offset table, or the single unit): the header's
// length (28 in every writer known), its flags (0x80000000 set by every
// writer), the size of the patch once unpacked (the entry's content: a PTCH
// block), and that patch's MD5. The sector offsets count from the header's
// end, the sectors are of the patch's size, and keys are as for any entry.
constexpr std::size_t kPatchInfoSize = 28;
// The longest header taken: every writer writes 28 bytes, and a length past
// 1 KiB is taken for damage rather than skipped over.
constexpr std::uint32_t kMostPatchInfoSize = 0x400;
constexpr std::uint32_t kPatchInfoValid = 0x80000000;
struct patchInfo {
  std::uint32_t length = 0, flags = 0, patchSize = 0;
  std::array<std::uint8_t, 16> md5{};
};
// The patch header of an entry with these block fields, from `first`, the
// first min(storedSize, kPatchInfoSize) or more of its stored bytes (the
// header is not encrypted). Checks its length (from 28 to 0x400 bytes,
// within the stored bytes) and bounds the patch's size by the bytes stored
// after it (as they are, or inflated by zlib's most), so that a caller may
// allocate it. Its flags and MD5 are given as they are, unchecked. Why it
// is damaged, or empty.
std::string readPatchInfo(std::span<const std::uint8_t> first, const blockRecord& block,
                          patchInfo& info);

// Where an entry's data lies in its stored bytes, for reading it sector by
// sector: from `dataAt` (after a patch header, else 0), `storedSize` bytes
// of it, that unpack to `contentSize` bytes (the patch header's size of the
// patch, else the block's file size). The sector offset table (when it has
// one: sectorTableBytes(flags, contentSize, sectorSize) bytes) starts at
// dataAt, and its offsets count from there.
struct entryShape {
  std::uint64_t dataAt = 0, storedSize = 0, contentSize = 0;
};
// The shape of an entry with these block fields from its first stored
// bytes (at least kPatchInfoSize of them for a patch entry; none are read
// for another). Why it cannot be read (a damaged patch header; a deletion
// marker, which holds nothing), or empty.
std::string entryShapeOf(std::span<const std::uint8_t> first, const blockRecord& block,
                         entryShape& shape);

// A file's content from its stored bytes (decrypted in place when the file
// is encrypted, with `key`): stored as it is, or compressed (unpackSector),
// in sectors of `sectorSize` or as a single unit. Other compressions are
// refused. An incremental patch entry gives its patch (the PTCH bytes) as
// its header sizes it; a deletion marker is refused, as it holds nothing.
// Why it cannot be read, or empty.
std::string unpackFile(std::span<std::uint8_t> stored, const blockRecord& block, std::uint32_t key,
                       std::uint32_t sectorSize, std::vector<std::uint8_t>& content);

} // namespace m2lk::mpq
