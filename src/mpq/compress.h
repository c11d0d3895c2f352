// An archive entry compressed with zlib, sector by sector, as the lk client
// reads it: a table of sector offsets, then the sectors.
//
// An entry of N sectors (512 << the header's sector shift bytes each, the
// last one shorter) starts with N + 1 little-endian 32-bit offsets, from the
// entry's start: where each sector begins, and where the last one ends. A
// sector that shrinks is its method byte (0x02, zlib) and a zlib stream
// (deflate with the zlib header and its Adler-32); one that does not (its
// method byte and stream would take its own size or more) is stored raw, its
// stored size its size, which is how a reader tells it. An entry whose table
// and sectors would take its size or more, and an empty one, are stored as
// they are, with no table.
//
// zlib runs with fixed settings (kZlibLevel, a window of 32 KiB, memory
// level 8, the default strategy) and every sector from a reset stream, so
// the same content gives the same bytes on any thread, in any order, from
// any run (with the same zlib: its releases may choose other matches).
//
// The content is read a chunk at a time (kContentChunk bytes, whole sectors)
// and never held whole: a packer holds one chunk of content, one sector's
// stream, the stored bytes to write until kStoredChunk of them are due, and
// the entry's offset table (4 bytes for each sector).
//
// Part of the pure core (no file, no thread): the file layer's writer and
// the in-memory one (makeArchive with options) share it, so both give the
// same bytes. The WebAssembly build compiles the same zlib release from
// Debian's source (wasm/CMakeLists.txt).
#pragma once

#include "mpq/mpq.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace m2lk::mpq {

constexpr int kZlibLevel = 9; // zlib's best compression: an archive is written once, read often
constexpr std::uint8_t kZlibMethod = 0x02;
constexpr std::size_t kContentChunk = std::size_t{256} << 10;
constexpr std::size_t kStoredChunk = std::size_t{256} << 10;

// Whether this build has zlib, and so compresses.
bool canCompress();

// One thread's zlib stream and buffers, kept from entry to entry.
struct packer;
struct packerDeleter {
  void operator()(packer* p) const;
};
using packerPtr = std::unique_ptr<packer, packerDeleter>;
// Throws std::bad_alloc when zlib finds no memory for its stream.
packerPtr newPacker();

// Reads `into.size()` bytes of an entry's content from `at`; why they
// cannot be read, or empty.
using readContent = std::function<std::string(std::uint64_t at, std::span<std::uint8_t> into)>;
// Takes the stored bytes of an entry at `at` from its start: its sectors in
// order, then its offset table at 0. Why they cannot be written, or empty.
using takeStored =
    std::function<std::string(std::uint64_t at, std::span<const std::uint8_t> bytes)>;

struct packResult {
  // Why the content could not be read (`readFailed`) or its stored bytes
  // not taken, or that they are no longer the size planned (`changed`);
  // empty when packed.
  std::string reason;
  bool readFailed = false;
  bool changed = false;
  bool compressed = false;      // else it is stored as it is, storedSize its size
  std::uint64_t storedSize = 0; // with the table
};

// The stored size of an entry of fileSize bytes in sectors of sectorSize,
// compressed as above: its content is compressed, and nothing kept, until
// it is known whether the entry shrinks.
packResult packedSize(packer& p, std::uint64_t fileSize, std::uint32_t sectorSize,
                      const readContent& read);

// Compresses the entry again and hands its stored bytes to `take`, for an
// entry that packedSize found to shrink to `planned` bytes. Content that
// no longer gives `planned` bytes (changed since) is a failure, found before
// anything past `planned` is taken.
packResult writePacked(packer& p, std::uint64_t fileSize, std::uint32_t sectorSize,
                       std::uint64_t planned, const readContent& read, const takeStored& take);

// The stored bytes of `content` held in memory (the (listfile)), or empty
// when it does not shrink.
std::vector<std::uint8_t> packBytes(packer& p, std::span<const std::uint8_t> content,
                                    std::uint32_t sectorSize);

// The (listfile) of `layout` (its files placed, no error) packed as its
// files are, and, where that shrinks it, laid out compressed (the tables
// placed after it again): its stored bytes, or empty when it stays stored.
std::vector<std::uint8_t> packListfileOf(packer& p, archiveLayout& layout,
                                         std::uint32_t sectorSize);

} // namespace m2lk::mpq
