// What a carriedBlock holds: the fields of a carried entry, which the
// public header keeps as bytes of its own so that no caller depends on
// them. Read and written here alone, through fieldsOf and withFields.
#pragma once

#include <m2lk/m2lk.h>

#include <bit>
#include <cstdint>
#include <type_traits>

namespace m2lk::mpq {

struct carriedFields {
  std::uint64_t offset = 0;     // where its stored bytes begin in the file at `path`
  std::uint64_t position = 0;   // its block's position there, from that archive's header
  std::uint32_t storedSize = 0; // the bytes it takes there, and will take in the new archive
  std::uint32_t fileSize = 0;   // its size once read
  std::uint32_t flags = 0;      // its block flags, kept
  std::uint16_t locale = 0;     // its hash table entry's locale (0, neutral) and platform, kept
  std::uint8_t platform = 0;
  std::uint8_t sectorShift = 0; // that archive's sectors: 512 << sectorShift bytes (set by
                                // readArchive; a block without the exists flag is refused first)
  // An entry that no (listfile) of that archive names (`name` is then
  // empty), carried by its hash table entry: `block` its index in that
  // archive's block table (to tell of it), and from its hash table entry,
  // its two name hashes, its index, the first index of the run of used
  // entries it lies in (after a free one), and the table's size, which the
  // new archive keeps (0: an entry with a name).
  std::uint32_t block = 0;
  std::uint32_t nameA = 0, nameB = 0;
  std::uint32_t slot = 0, runStart = 0, hashEntries = 0;
};
static_assert(std::is_trivially_copyable_v<carriedFields>);
static_assert(sizeof(carriedFields) == sizeof(carriedBlock::opaque),
              "carriedBlock's bytes hold carriedFields exactly");
static_assert(alignof(carriedFields) <= alignof(carriedBlock));

inline carriedFields fieldsOf(const carriedBlock& c) {
  return std::bit_cast<carriedFields>(c.opaque);
}
inline carriedBlock withFields(const carriedFields& f) {
  return {std::bit_cast<decltype(carriedBlock::opaque)>(f)};
}

} // namespace m2lk::mpq
