// The HET and BET tables of formats 3 and 4, which later writers keep in
// place of (or beside) the hash and block tables: HET finds a name's entry
// by a 64-bit Jenkins hash of the name, BET gives each entry's place, sizes
// and flags in bit fields. Each is stored as a 12-byte header (signature,
// version, the size of the table's data) and then its data, encrypted with
// the key of "(hash table)" (HET) or "(block table)" (BET), and compressed
// (a method byte first) when its stored size is less than 12 bytes plus its
// data's size. Pure functions over bytes; every count and size is checked
// against the bytes given before anything is allocated for it.
#pragma once

#include "mpq/format.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::mpq {

constexpr std::uint32_t kHetSignature = 0x1A544548; // "HET\x1A"
constexpr std::uint32_t kBetSignature = 0x1A544542; // "BET\x1A"
// The header every such table begins with: signature, version (1), and the
// size of the data that follows it once unpacked.
constexpr std::size_t kExtHeaderSize = 12;
// The fields of a HET table's data, eight 32-bit words: the data's size
// again, the entries used, the slots, the bits of the name hash kept, and
// the bits of each slot's BET index (in all, extra, used), and the index
// array's size in bytes. Then a byte for each slot, then the index array.
constexpr std::size_t kHetFieldsSize = 32;
// The fields of a BET table's data, nineteen 32-bit words: the data's size
// again, its entries, a word of 0x10, the bits of an entry, the bit index
// of its position, file size, stored size, flag index and an unknown field,
// their bit counts, the bits of each name hash (in all, extra, used), the
// name hash array's size in bytes, and the number of distinct flag words.
// Then the flag words, the entries' bit array, and the name hash array.
constexpr std::size_t kBetFieldsSize = 76;
// The most data m2lk takes one such table to unpack to: the tables of a
// few million files.
constexpr std::uint64_t kMaxExtTableSize = std::uint64_t{64} << 20;
// The most entries and slots m2lk reads of them (a client's largest archive
// holds a few hundred thousand files), so that what it allocates for them
// stays within a few hundred MiB whatever a damaged table says.
constexpr std::uint64_t kMostBetEntries = std::uint64_t{1} << 22;
constexpr std::uint64_t kMostHetSlots = std::uint64_t{1} << 23;

// The hash a HET table looks a name up by: Bob Jenkins's hashlittle2 (seeds
// 1 and 2) of the name with ASCII letters in lower case and '/' taken as
// '\', its primary half high.
std::uint64_t jenkinsName(std::string_view name);

// A HET table as read: by slot, the top 8 bits of the name hash of the
// entry there (0 for a slot never used) and that entry's index in the BET
// table.
struct hetTable {
  std::uint32_t nameBits = 0; // the bits of the name hash kept: 64 in every writer known
  std::vector<std::uint8_t> tags;
  std::vector<std::uint32_t> blocks;
};
// The name hash a HET table keeps of `name` (nameBits of the Jenkins hash,
// the top one set).
std::uint64_t hetNameHash(std::string_view name, std::uint32_t nameBits);

// The data of a stored HET or BET table (`what` is "HET" or "BET", for the
// reasons): its header checked, the rest decrypted in place with `key` and,
// when compressed, unpacked by its method byte. Why it cannot be read, or
// empty.
std::string unpackExtTable(std::span<std::uint8_t> stored, std::uint32_t signature,
                           std::uint32_t key, const char* what, std::vector<std::uint8_t>& data);

// A HET table from its data. Why it is damaged, or empty.
std::string readHet(std::span<const std::uint8_t> data, hetTable& het);

// A BET table from its data, for the HET table `het`: its entries as
// blocks (positions from the archive header, 64-bit), and by block the low
// nameBits - 8 bits of its name hash. Why it is damaged, or empty.
std::string readBet(std::span<const std::uint8_t> data, const hetTable& het,
                    std::vector<blockRecord>& blocks, std::vector<std::uint64_t>& nameHashes);

// The block a HET lookup finds for `name` (the first whose name hash is the
// name's and whose block exists; a slot naming no block of BET is passed
// over), or kFreeSlot. HET and BET tables keep no locale: a name has one
// entry.
std::uint32_t findHetBlock(const hetTable& het, std::span<const blockRecord> blocks,
                           std::span<const std::uint64_t> nameHashes, std::string_view name);

} // namespace m2lk::mpq
