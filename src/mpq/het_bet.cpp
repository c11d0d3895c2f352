#include "mpq/het_bet.h"

#include "common/le.h"
#include "mpq/keys.h"
#include "mpq/unpack.h"

#include <algorithm>

namespace m2lk::mpq {

namespace {

std::string damaged(const char* what, const std::string& why) {
  return "a damaged MPQ archive (its " + std::string(what) + " table " + why + ")";
}

constexpr std::uint32_t rotl(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Bob Jenkins's lookup3 mixing of three words, and its final mixing.
constexpr void mix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  a -= c, a ^= rotl(c, 4), c += b;
  b -= a, b ^= rotl(a, 6), a += c;
  c -= b, c ^= rotl(b, 8), b += a;
  a -= c, a ^= rotl(c, 16), c += b;
  b -= a, b ^= rotl(a, 19), a += c;
  c -= b, c ^= rotl(b, 4), b += a;
}
constexpr void finalMix(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c) {
  c ^= b, c -= rotl(b, 14);
  a ^= c, a -= rotl(c, 11);
  b ^= a, b -= rotl(a, 25);
  c ^= b, c -= rotl(b, 16);
  a ^= c, a -= rotl(c, 4);
  b ^= a, b -= rotl(a, 14);
  c ^= b, c -= rotl(b, 24);
}

// hashlittle2 over `key`, taken byte by byte as little-endian words: `c`
// and `b` are its two seeds in and its two hashes out.
void hashLittle2(std::span<const std::uint8_t> key, std::uint32_t& c, std::uint32_t& b) {
  std::uint32_t a = 0xDEADBEEF + static_cast<std::uint32_t>(key.size()) + c;
  std::uint32_t bb = a, cc = a + b;
  std::size_t at = 0, left = key.size();
  auto word = [&](std::size_t from, std::size_t n) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint32_t{key[from + i]} << (8 * i);
    return w;
  };
  while (left > 12) {
    a += word(at, 4);
    bb += word(at + 4, 4);
    cc += word(at + 8, 4);
    mix(a, bb, cc);
    at += 12;
    left -= 12;
  }
  if (left == 0) {
    c = cc;
    b = bb;
    return;
  }
  a += word(at, std::min<std::size_t>(left, 4));
  if (left > 4) bb += word(at + 4, std::min<std::size_t>(left - 4, 4));
  if (left > 8) cc += word(at + 8, left - 8);
  finalMix(a, bb, cc);
  c = cc;
  b = bb;
}

// `count` bits (at most 64) of a little-endian bit array from bit `at`,
// which the caller has checked lie within it.
std::uint64_t bitsAt(const std::uint8_t* bits, std::uint64_t at, std::uint32_t count) {
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t bit = at + i;
    value |= std::uint64_t{(bits[bit / 8] >> (bit % 8)) & 1u} << i;
  }
  return value;
}

// The most bits a BET entry takes: its four fields of at most 64, 32, 32
// and 32 bits, and room for the unknown one.
constexpr std::uint32_t kMostBetEntryBits = 256;

std::uint32_t word(std::span<const std::uint8_t> data, std::size_t index) {
  return loadLe<std::uint32_t>(data.data() + 4 * index);
}

} // namespace

std::uint64_t jenkinsName(std::string_view name) {
  std::vector<std::uint8_t> folded(name.begin(), name.end());
  for (std::uint8_t& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    if (c == '/') c = '\\';
  }
  std::uint32_t secondary = 2, primary = 1;
  hashLittle2(folded, secondary, primary);
  return std::uint64_t{primary} << 32 | secondary;
}

std::uint64_t hetNameHash(std::string_view name, std::uint32_t nameBits) {
  std::uint64_t mask = nameBits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << nameBits) - 1;
  return (jenkinsName(name) & mask) | std::uint64_t{1} << (nameBits - 1);
}

std::string unpackExtTable(std::span<std::uint8_t> stored, std::uint32_t signature,
                           std::uint32_t key, const char* what, std::vector<std::uint8_t>& data) {
  if (stored.size() < kExtHeaderSize)
    return damaged(what, "takes " + std::to_string(stored.size()) + " bytes, fewer than its " +
                             std::to_string(kExtHeaderSize) + "-byte header");
  if (loadLe<std::uint32_t>(stored.data()) != signature)
    return damaged(what, "lacks its signature");
  std::uint32_t version = loadLe<std::uint32_t>(stored.data() + 4);
  if (version != 1)
    return "an MPQ archive whose " + std::string(what) + " table is of version " +
           std::to_string(version) + ", which m2lk does not read (it reads version 1)";
  std::uint64_t size = loadLe<std::uint32_t>(stored.data() + 8);
  if (size > kMaxExtTableSize)
    return damaged(what, "says it holds " + std::to_string(size) + " bytes, more than the " +
                             std::to_string(kMaxExtTableSize >> 20) + " MiB m2lk reads of one");
  std::span<std::uint8_t> body = stored.subspan(kExtHeaderSize);
  decryptBlock(body, key);
  if (size <= body.size()) {
    data.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size));
    return {};
  }
  // Compressed: a method byte, then the packed data, which is found to
  // unpack to the table's size before the table is allocated.
  if (body.empty()) return damaged(what, "is compressed into no bytes");
  if (std::string problem = unpackUnit(body, size, data); !problem.empty())
    return "its " + std::string(what) + " table cannot be read: " + problem;
  return {};
}

std::string readHet(std::span<const std::uint8_t> data, hetTable& het) {
  const char* what = "HET";
  if (data.size() < kHetFieldsSize)
    return damaged(what, "holds " + std::to_string(data.size()) + " bytes, fewer than its " +
                             std::to_string(kHetFieldsSize) + " of fields");
  std::uint64_t tableSize = word(data, 0), used = word(data, 1), slots = word(data, 2);
  std::uint32_t nameBits = word(data, 3), indexTotal = word(data, 4), indexBits = word(data, 6);
  std::uint64_t indexBytes = word(data, 7);
  if (tableSize != data.size())
    return damaged(what, "says it takes " + std::to_string(tableSize) + " bytes, and holds " +
                             std::to_string(data.size()));
  if (nameBits <= 8 || nameBits > 64)
    return damaged(what, "keeps name hashes of " + std::to_string(nameBits) +
                             " bits (from 9 to 64 are read)");
  if (indexTotal > 32 || indexBits > indexTotal)
    return damaged(what, "gives block indices of " + std::to_string(indexBits) + " bits in " +
                             std::to_string(indexTotal));
  if (slots > kMostHetSlots)
    return damaged(what, "has " + std::to_string(slots) + " slots, more than the " +
                             std::to_string(kMostHetSlots) + " m2lk reads");
  if (kHetFieldsSize + slots + indexBytes > data.size())
    return damaged(what, "of " + std::to_string(slots) + " slots and an index array of " +
                             std::to_string(indexBytes) + " bytes runs past its " +
                             std::to_string(data.size()) + " bytes");
  if (slots * indexTotal > indexBytes * 8)
    return damaged(what, "has an index array of " + std::to_string(indexBytes) +
                             " bytes, too few for " + std::to_string(slots) + " slots of " +
                             std::to_string(indexTotal) + " bits");
  if (used > slots)
    return damaged(what, "says " + std::to_string(used) + " of its " + std::to_string(slots) +
                             " slots are used");
  het.nameBits = nameBits;
  const std::uint8_t* tags = data.data() + kHetFieldsSize;
  const std::uint8_t* indices = tags + slots;
  het.tags.assign(tags, tags + slots);
  het.blocks.assign(static_cast<std::size_t>(slots), kFreeSlot);
  for (std::size_t i = 0; i < het.tags.size(); ++i)
    if (het.tags[i] != 0)
      het.blocks[i] = static_cast<std::uint32_t>(bitsAt(indices, i * indexTotal, indexBits));
  return {};
}

std::string readBet(std::span<const std::uint8_t> data, const hetTable& het,
                    std::vector<blockRecord>& blocks, std::vector<std::uint64_t>& nameHashes) {
  const char* what = "BET";
  if (data.size() < kBetFieldsSize)
    return damaged(what, "holds " + std::to_string(data.size()) + " bytes, fewer than its " +
                             std::to_string(kBetFieldsSize) + " of fields");
  std::uint64_t tableSize = word(data, 0), entries = word(data, 1);
  std::uint32_t entryBits = word(data, 3);
  // Position, file size, stored size and flag index: bit index and count.
  const struct {
    const char* name;
    std::uint32_t index, count, most;
  } fields[] = {
      {"position", word(data, 4), word(data, 9), 64},
      {"file size", word(data, 5), word(data, 10), 32},
      {"stored size", word(data, 6), word(data, 11), 32},
      {"flag index", word(data, 7), word(data, 12), 32},
  };
  std::uint32_t hashTotal = word(data, 14), hashBits = word(data, 16);
  std::uint64_t flagCount = word(data, 18);
  if (tableSize != data.size())
    return damaged(what, "says it takes " + std::to_string(tableSize) + " bytes, and holds " +
                             std::to_string(data.size()));
  if (entryBits > kMostBetEntryBits)
    return damaged(what, "has entries of " + std::to_string(entryBits) + " bits");
  for (const auto& f : fields)
    if (f.count > f.most || std::uint64_t{f.index} + f.count > entryBits)
      return damaged(what, "gives its entries' " + std::string(f.name) + " " +
                               std::to_string(f.count) + " bits from bit " +
                               std::to_string(f.index) + ", in entries of " +
                               std::to_string(entryBits) + " bits");
  if (hashBits + 8 != het.nameBits || hashTotal < hashBits || hashTotal > 64)
    return damaged(what, "keeps name hashes of " + std::to_string(hashBits) + " bits in " +
                             std::to_string(hashTotal) + ", where its HET table keeps " +
                             std::to_string(het.nameBits) + " less 8");
  if (entries > kMostBetEntries)
    return damaged(what, "has " + std::to_string(entries) + " entries, more than the " +
                             std::to_string(kMostBetEntries) + " m2lk reads");
  // Each part's size in bytes, in 64-bit arithmetic: no count here can
  // overflow it.
  std::uint64_t flagBytes = 4 * flagCount;
  std::uint64_t entryBytes = (entries * entryBits + 7) / 8;
  std::uint64_t hashBytes = (entries * hashTotal + 7) / 8;
  if (kBetFieldsSize + flagBytes + entryBytes + hashBytes > data.size())
    return damaged(what, "of " + std::to_string(entries) + " entries and " +
                             std::to_string(flagCount) + " flag words runs past its " +
                             std::to_string(data.size()) + " bytes");
  const std::uint8_t* flags = data.data() + kBetFieldsSize;
  const std::uint8_t* table = flags + flagBytes;
  const std::uint8_t* hashes = table + entryBytes;
  blocks.assign(static_cast<std::size_t>(entries), {});
  nameHashes.assign(static_cast<std::size_t>(entries), 0);
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::uint64_t at = i * entryBits;
    blockRecord& b = blocks[static_cast<std::size_t>(i)];
    b.position = bitsAt(table, at + fields[0].index, fields[0].count);
    b.fileSize = static_cast<std::uint32_t>(bitsAt(table, at + fields[1].index, fields[1].count));
    b.storedSize = static_cast<std::uint32_t>(bitsAt(table, at + fields[2].index, fields[2].count));
    if (flagCount != 0) {
      std::uint64_t flagIndex = bitsAt(table, at + fields[3].index, fields[3].count);
      if (flagIndex >= flagCount)
        return damaged(what, "gives entry " + std::to_string(i) + " flag word " +
                                 std::to_string(flagIndex) + " of its " +
                                 std::to_string(flagCount));
      b.flags = loadLe<std::uint32_t>(flags + 4 * flagIndex);
    }
    nameHashes[static_cast<std::size_t>(i)] = bitsAt(hashes, i * hashTotal, hashBits);
  }
  return {};
}

std::uint32_t findHetBlock(const hetTable& het, std::span<const blockRecord> blocks,
                           std::span<const std::uint64_t> nameHashes, std::string_view name) {
  const std::size_t slots = het.tags.size();
  if (slots == 0 || het.nameBits <= 8) return kFreeSlot;
  std::uint64_t hash = hetNameHash(name, het.nameBits);
  std::uint32_t lowBits = het.nameBits - 8;
  std::uint8_t tag = static_cast<std::uint8_t>(hash >> lowBits);
  std::uint64_t low = hash & ((std::uint64_t{1} << lowBits) - 1);
  std::size_t slot = static_cast<std::size_t>(hash % slots);
  for (std::size_t probes = 0; probes < slots; ++probes, slot = (slot + 1) % slots) {
    if (het.tags[slot] == 0) break;
    if (het.tags[slot] != tag) continue;
    // A slot whose index lies past the BET table (a removed entry's, as
    // some writers may leave it) names no entry: the lookup goes on past
    // it, so that a name whose slot lies beyond is still found.
    std::uint32_t block = het.blocks[slot];
    if (block < blocks.size() && block < nameHashes.size() && nameHashes[block] == low &&
        (blocks[block].flags & kFileExists))
      return block;
  }
  return kFreeSlot;
}

} // namespace m2lk::mpq
