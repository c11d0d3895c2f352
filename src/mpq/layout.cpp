#include "mpq/mpq.h"

#include "common/le.h"
#include "common/printable.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <numeric>

namespace m2lk::mpq {

namespace {

// In 64 bits, and saturating: the sizes given may be anything.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The hash and block tables after the (listfile), and the archive's end
// after them, with the limit on its size.
void placeTables(archiveLayout& layout) {
  layout.hashTableOffset = add(layout.listfileOffset, layout.listfileSize);
  layout.blockTableOffset = add(layout.hashTableOffset, std::uint64_t{layout.hashEntries} * 16);
  layout.size = add(layout.blockTableOffset, std::uint64_t{layout.blockEntries} * 16);
  layout.tooLarge = layout.size > kMaxArchiveSize;
  if (layout.tooLarge)
    layout.error = "too large: " + std::to_string(layout.size) +
                   " bytes, and an archive must be smaller than 4 GiB (its offsets are 32-bit)";
}

// Gives a layout with entries without a name the size of the hash table
// they come from (see fixedSlot), or its error.
void keepUnnamedTable(archiveLayout& layout, std::uint32_t size) {
  for (const placedFile& f : layout.files) {
    if (!isUnnamed(f.unnamed)) continue;
    const fixedSlot& u = f.unnamed;
    if (!std::has_single_bit(u.hashEntries) || u.slot >= u.hashEntries ||
        u.runStart >= u.hashEntries) {
      layout.error = "an entry without a name said to stand at slot " + std::to_string(u.slot) +
                     " (its run from slot " + std::to_string(u.runStart) + ") of a hash table of " +
                     std::to_string(u.hashEntries) +
                     " slots, which cannot be (a table has a power of two slots, and its entries "
                     "lie within it)";
      return;
    }
    if (u.hashEntries != size) {
      layout.error = "its entries without a name come from hash tables of " + withThousands(size) +
                     " and " + withThousands(f.unnamed.hashEntries) +
                     " slots, and the new archive must keep the size of each";
      return;
    }
  }
  if (size > kMaxHashEntries) {
    layout.error = "its entries without a name come from a hash table of " + withThousands(size) +
                   " slots, which the new archive must keep, and readers "
                   "take at most " +
                   withThousands(kMaxHashEntries);
    return;
  }
  layout.hashEntries = size;
  tableSlots slots;
  layout.error = placeSlots(layout, slots);
}

} // namespace

std::string archiveName(std::string_view given) {
  std::string name(given);
  std::replace(name.begin(), name.end(), '/', '\\');
  return name;
}

std::uint64_t nameHashes(std::string_view name) {
  std::string held = archiveName(name);
  return std::uint64_t{hashName(held, hashType::nameA)} << 32 | hashName(held, hashType::nameB);
}

std::string nameKey(std::string_view name) {
  std::string key = archiveName(name);
  for (char& c : key) c = static_cast<char>(asciiUpper(static_cast<unsigned char>(c)));
  return key;
}

std::string nameProblem(std::string_view name) {
  if (name.empty()) return "an empty name";
  if (name.size() > kMaxNameBytes)
    return "a name of " + std::to_string(name.size()) + " bytes, longer than the " +
           std::to_string(kMaxNameBytes) + " that readers of an archive take";
  // One pass over its bytes: every name of a tree goes through here.
  for (char c : name)
    if (c == '\r' || c == '\n' || c == '\0')
      return "a name with a line break or a NUL byte, which the archive's (listfile) cannot hold";
  for (std::size_t start = 0;;) {
    std::size_t end = start;
    while (end < name.size() && name[end] != '\\' && name[end] != '/') ++end;
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return "a name with an empty, \".\" or \"..\" part between its separators";
    if (end == name.size()) break;
    start = end + 1;
  }
  if (name.front() == '(') {
    std::string key = nameKey(name);
    if (key == "(LISTFILE)" || key == "(ATTRIBUTES)" || key == "(SIGNATURE)")
      return "the name of one of the archive format's own files";
  }
  return {};
}

archiveLayout layOut(std::span<const layoutFile> files, std::span<const layoutBlock> blocks,
                     std::uint16_t sectorShift) {
  assert(blocks.empty() || blocks.size() == files.size());
  archiveLayout layout;
  layout.sectorShift = sectorShift;
  auto localeOf = [&](std::size_t i) -> std::uint16_t {
    return blocks.empty() ? 0 : blocks[i].locale;
  };

  // Each name as the archive holds it: the name given, or for one with '/'
  // its copy with '\', in one buffer of the layout's own.
  std::size_t converted = 0;
  for (const layoutFile& f : files)
    if (f.name.find('/') != std::string_view::npos) converted += f.name.size();
  if (converted > 0) layout.convertedNames.reset(new char[converted]);
  std::vector<std::string_view> names(files.size());
  std::vector<std::size_t> order;   // the files whose names pass, by index
  std::vector<std::size_t> unnamed; // the entries without a name, by index
  order.reserve(files.size());
  for (std::size_t i = 0, at = 0; i < files.size(); ++i) {
    if (!blocks.empty() && isUnnamed(blocks[i].unnamed)) {
      unnamed.push_back(i);
      continue;
    }
    std::string_view name = files[i].name;
    if (name.find('/') != std::string_view::npos) {
      char* copy = layout.convertedNames.get() + at;
      std::replace_copy(name.begin(), name.end(), copy, '/', '\\');
      name = {copy, name.size()};
      at += name.size();
    }
    names[i] = name;
    if (std::string problem = nameProblem(name); !problem.empty()) {
      layout.refused.push_back({i, std::move(problem)});
      continue;
    }
    order.push_back(i);
  }

  // A name's key (its upper case) is compared letter by letter rather than
  // kept: a tree of many files holds no further copy of every name.
  auto keyOrder = [](std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char x = asciiUpper(static_cast<unsigned char>(a[i]));
      unsigned char y = asciiUpper(static_cast<unsigned char>(b[i]));
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
  };
  // Names the format takes as one, in one locale, end up side by side; the
  // first of each group, by the bytes of its name and then by its place
  // among the files given, is the one kept.
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (int k = keyOrder(names[x], names[y]); k != 0) return k < 0;
    if (localeOf(x) != localeOf(y)) return localeOf(x) < localeOf(y);
    if (names[x] != names[y]) return names[x] < names[y];
    return x < y;
  });
  std::size_t kept = 0;
  // The first of each name among its locales, which the (listfile) names.
  std::vector<bool> listed(files.size(), false);
  for (std::size_t i : order) {
    bool sameName = kept > 0 && keyOrder(names[order[kept - 1]], names[i]) == 0;
    if (sameName && localeOf(order[kept - 1]) == localeOf(i)) {
      layout.refused.push_back(
          {i, "one name in the archive with " + std::string(names[order[kept - 1]]) +
                  " (an archive tells names apart without regard to ASCII case, and takes / as "
                  "\\)"});
      continue;
    }
    listed[i] = !sameName;
    order[kept++] = i;
  }
  order.resize(kept);
  std::sort(layout.refused.begin(), layout.refused.end(),
            [](const refusedFile& a, const refusedFile& b) { return a.input < b.input; });
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    if (names[x] != names[y]) return names[x] < names[y];
    return localeOf(x) < localeOf(y);
  });

  // After the named ones, in the order of their old slots.
  std::sort(unnamed.begin(), unnamed.end(), [&](std::size_t x, std::size_t y) {
    if (blocks[x].unnamed.slot != blocks[y].unnamed.slot)
      return blocks[x].unnamed.slot < blocks[y].unnamed.slot;
    return x < y;
  });
  order.insert(order.end(), unnamed.begin(), unnamed.end());
  kept = order.size();

  if (kept > kMaxFiles) {
    layout.error = "too many files: " + withThousands(kept) + ", and an archive holds at most " +
                   withThousands(kMaxFiles);
    return layout;
  }

  std::uint64_t at = kHeaderSize;
  layout.files.reserve(kept);
  for (std::size_t i : order) {
    std::uint64_t size = files[i].size;
    placedFile f;
    f.input = i;
    f.name = names[i];
    f.offset = at;
    f.size = size;
    f.fileSize = size;
    if (!blocks.empty()) {
      f.flags = blocks[i].flags;
      f.fileSize = blocks[i].fileSize;
      f.locale = blocks[i].locale;
      f.platform = blocks[i].platform;
      f.unnamed = blocks[i].unnamed;
    }
    f.listed = listed[i];
    layout.files.push_back(f);
    at = add(at, size);
    if (f.listed) layout.listfileSize += f.name.size() + 2;
  }
  layout.listfileOffset = at;
  layout.listfileFileSize = layout.listfileSize;
  layout.blockEntries = static_cast<std::uint32_t>(layout.files.size() + 1);
  layout.hashEntries = std::max<std::uint32_t>(16, std::bit_ceil(2 * layout.blockEntries));
  if (!unnamed.empty()) keepUnnamedTable(layout, blocks[unnamed.front()].unnamed.hashEntries);
  if (layout.error.empty()) placeTables(layout);
  return layout;
}

std::string placeSlots(const archiveLayout& layout, tableSlots& slots) {
  const std::uint32_t n = layout.hashEntries, mask = n - 1;
  enum : std::uint8_t { freeSlot, keptUsed, taken };
  std::vector<std::uint8_t> use(n, freeSlot);
  std::uint32_t left = n; // slots not taken
  slots.ofBlock.assign(layout.files.size() + 1, 0);
  slots.deleted.clear();
  bool anyUnnamed = false;
  for (std::size_t i = 0; i < layout.files.size(); ++i) {
    const fixedSlot& u = layout.files[i].unnamed;
    if (!isUnnamed(u)) continue;
    anyUnnamed = true;
    if (use[u.slot] == taken)
      return "two of its entries without a name stand at slot " + std::to_string(u.slot) +
             " of their archives' hash tables, which the new one keeps for each";
    use[u.slot] = taken;
    --left;
    slots.ofBlock[i] = u.slot;
  }
  if (anyUnnamed)
    for (const placedFile& f : layout.files)
      if (isUnnamed(f.unnamed))
        for (std::uint32_t s = f.unnamed.runStart; s != f.unnamed.slot; s = (s + 1) & mask)
          if (use[s] == freeSlot) use[s] = keptUsed;
  auto place = [&](std::size_t block, std::string_view name) {
    if (left == 0) return false;
    std::uint32_t slot = hashName(name, hashType::tableOffset) & mask;
    while (use[slot] == taken) slot = (slot + 1) & mask;
    use[slot] = taken;
    --left;
    slots.ofBlock[block] = slot;
    return true;
  };
  bool placed = true;
  for (std::size_t i = 0; i < layout.files.size() && placed; ++i)
    if (!isUnnamed(layout.files[i].unnamed)) placed = place(i, layout.files[i].name);
  placed = placed && place(layout.files.size(), kListfileName);
  // A lookup of a name the archive lacks ends at a free slot.
  if (!placed || std::find(use.begin(), use.end(), freeSlot) == use.end())
    return "too many files for the hash table of " + withThousands(n) +
           " slots kept from the archive its entries without a name come from: its " +
           withThousands(layout.files.size()) +
           " files, the (listfile) and the slots kept used before those entries leave none "
           "free (an entry without a name is found only at its old slot, in a table of the old "
           "size)";
  for (std::uint32_t s = 0; s < n; ++s)
    if (use[s] == keptUsed) slots.deleted.push_back(s);
  return {};
}

void packListfile(archiveLayout& layout, std::uint64_t storedSize, std::uint32_t flags) {
  assert(layout.error.empty());
  layout.listfileSize = storedSize;
  layout.listfileFlags = flags;
  placeTables(layout);
}

void placeAgain(archiveLayout& layout) {
  if (!layout.error.empty() && !layout.tooLarge) return;
  layout.error.clear();
  std::uint64_t at = kHeaderSize;
  for (placedFile& f : layout.files) {
    f.offset = at;
    at = add(at, f.size);
  }
  layout.listfileOffset = at;
  placeTables(layout);
}

std::vector<std::uint8_t> listfileBytes(const archiveLayout& layout) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(layout.listfileFileSize));
  for (const placedFile& f : layout.files) {
    if (!f.listed) continue;
    bytes.insert(bytes.end(), f.name.begin(), f.name.end());
    bytes.push_back('\r');
    bytes.push_back('\n');
  }
  return bytes;
}

headerBytes headerOf(const archiveLayout& layout) {
  assert(layout.error.empty());
  headerBytes h{};
  storeLe(h.data() + header::signature, kSignature);
  storeLe(h.data() + header::headerSize, static_cast<std::uint32_t>(kHeaderSize));
  storeLe(h.data() + header::archiveSize, static_cast<std::uint32_t>(layout.size));
  storeLe(h.data() + header::formatVersion, std::uint16_t{0});
  storeLe(h.data() + header::sectorShift, layout.sectorShift);
  storeLe(h.data() + header::hashTableOffset, static_cast<std::uint32_t>(layout.hashTableOffset));
  storeLe(h.data() + header::blockTableOffset, static_cast<std::uint32_t>(layout.blockTableOffset));
  storeLe(h.data() + header::hashTableEntries, layout.hashEntries);
  storeLe(h.data() + header::blockTableEntries, layout.blockEntries);
  return h;
}

std::vector<std::uint8_t> tableBytes(const archiveLayout& layout) {
  assert(layout.error.empty());
  std::size_t hashBytes = std::size_t{layout.hashEntries} * kHashEntrySize;
  std::vector<std::uint8_t> bytes(hashBytes + std::size_t{layout.blockEntries} * kBlockEntrySize,
                                  0xFF);
  std::uint8_t* hashes = bytes.data();
  std::uint8_t* blocks = bytes.data() + hashBytes;

  // Each entry at the first slot not taken from its name's own: a search
  // for the name goes the same way and ends at the next free slot, which
  // placeSlots leaves.
  tableSlots slots;
  [[maybe_unused]] std::string unplaced = placeSlots(layout, slots);
  assert(unplaced.empty()); // checked by layOut
  auto place = [&](std::uint32_t block, std::string_view name, std::uint64_t offset,
                   std::uint64_t size, std::uint64_t fileSize, std::uint32_t flags,
                   std::uint16_t locale, std::uint8_t platform, const fixedSlot& unnamed) {
    std::uint8_t* h = hashes + std::size_t{slots.ofBlock[block]} * kHashEntrySize;
    storeLe(h + hashEntry::nameA,
            isUnnamed(unnamed) ? unnamed.nameA : hashName(name, hashType::nameA));
    storeLe(h + hashEntry::nameB,
            isUnnamed(unnamed) ? unnamed.nameB : hashName(name, hashType::nameB));
    storeLe(h + hashEntry::locale, locale);
    storeLe(h + hashEntry::platform, std::uint16_t{platform}); // and the reserved byte, 0
    storeLe(h + hashEntry::blockIndex, block);
    std::uint8_t* b = blocks + std::size_t{block} * kBlockEntrySize;
    storeLe(b + blockEntry::offset, static_cast<std::uint32_t>(offset));
    storeLe(b + blockEntry::storedSize, static_cast<std::uint32_t>(size));
    storeLe(b + blockEntry::fileSize, static_cast<std::uint32_t>(fileSize));
    storeLe(b + blockEntry::flags, flags);
  };
  std::uint32_t block = 0;
  for (const placedFile& f : layout.files)
    place(block++, f.name, f.offset, f.size, f.fileSize, f.flags, f.locale, f.platform, f.unnamed);
  place(block, kListfileName, layout.listfileOffset, layout.listfileSize, layout.listfileFileSize,
        layout.listfileFlags, 0, 0, {});
  // The slots kept used before entries without a name, which a lookup goes past.
  for (std::uint32_t s : slots.deleted)
    storeLe(hashes + std::size_t{s} * kHashEntrySize + hashEntry::blockIndex, kDeletedSlot);

  encryptBlock({hashes, hashBytes}, hashTableKey());
  encryptBlock({blocks, bytes.size() - hashBytes}, blockTableKey());
  return bytes;
}

std::string readHeader(std::span<const std::uint8_t> head, std::uint64_t fileSize,
                       tablesPlace& tables) {
  if (head.size() < kHeaderSize || loadLe<std::uint32_t>(head.data()) != kSignature)
    return "not an MPQ archive (no MPQ signature at its start)";
  std::uint16_t version = loadLe<std::uint16_t>(head.data() + header::formatVersion);
  if (version != 0)
    return "an MPQ archive of format version " + std::to_string(version + 1) +
           ", where version 1 is expected";
  std::uint64_t hashAt = loadLe<std::uint32_t>(head.data() + header::hashTableOffset);
  std::uint64_t blockAt = loadLe<std::uint32_t>(head.data() + header::blockTableOffset);
  tables.hashEntries = loadLe<std::uint32_t>(head.data() + header::hashTableEntries);
  tables.blockEntries = loadLe<std::uint32_t>(head.data() + header::blockTableEntries);
  if (tables.hashEntries == 0 || tables.hashEntries > kMaxHashEntries ||
      !std::has_single_bit(tables.hashEntries))
    return "a damaged MPQ archive (a hash table of " + std::to_string(tables.hashEntries) +
           " entries)";
  std::uint64_t hashBytes = std::uint64_t{tables.hashEntries} * kHashEntrySize;
  std::uint64_t blockBytes = std::uint64_t{tables.blockEntries} * kBlockEntrySize;
  if (blockAt != hashAt + hashBytes || blockAt + blockBytes > fileSize)
    return "a damaged MPQ archive (its tables do not follow one another within the file's " +
           std::to_string(fileSize) + " bytes)";
  tables.offset = hashAt;
  tables.size = hashBytes + blockBytes;
  return {};
}

std::string findStored(std::span<const std::uint8_t> tables, const tablesPlace& place,
                       std::uint64_t fileSize, std::string_view name, storedPlace& found) {
  std::size_t hashBytes = std::size_t{place.hashEntries} * kHashEntrySize;
  assert(tables.size() == place.size);
  std::vector<std::uint8_t> hashes(tables.begin(),
                                   tables.begin() + static_cast<std::ptrdiff_t>(hashBytes));
  decryptBlock(hashes, hashTableKey());
  std::uint32_t mask = place.hashEntries - 1;
  std::uint32_t slot = hashName(name, hashType::tableOffset) & mask;
  std::uint32_t a = hashName(name, hashType::nameA), b = hashName(name, hashType::nameB);
  for (std::uint32_t probes = 0; probes < place.hashEntries; ++probes, slot = (slot + 1) & mask) {
    const std::uint8_t* h = hashes.data() + std::size_t{slot} * kHashEntrySize;
    std::uint32_t block = loadLe<std::uint32_t>(h + hashEntry::blockIndex);
    if (block == kFreeSlot) break;
    if (loadLe<std::uint32_t>(h + hashEntry::nameA) != a ||
        loadLe<std::uint32_t>(h + hashEntry::nameB) != b)
      continue;
    if (block >= place.blockEntries)
      return "a damaged MPQ archive (the entry of " + std::string(name) + " names block " +
             std::to_string(block) + " of " + std::to_string(place.blockEntries) + ")";
    // Only this block is decrypted: the key stream runs from the table's start.
    std::vector<std::uint8_t> blocks(tables.begin() + static_cast<std::ptrdiff_t>(hashBytes),
                                     tables.begin() + static_cast<std::ptrdiff_t>(hashBytes) +
                                         static_cast<std::ptrdiff_t>(kBlockEntrySize) *
                                             (block + 1));
    decryptBlock(blocks, blockTableKey());
    const std::uint8_t* e = blocks.data() + std::size_t{block} * kBlockEntrySize;
    found.offset = loadLe<std::uint32_t>(e + blockEntry::offset);
    found.size = loadLe<std::uint32_t>(e + blockEntry::fileSize);
    if (loadLe<std::uint32_t>(e + blockEntry::flags) != kFileExists ||
        loadLe<std::uint32_t>(e + blockEntry::storedSize) != found.size)
      return "its " + std::string(name) + " is not stored as it is (compressed or encrypted)";
    if (found.offset + found.size > fileSize)
      return "a damaged MPQ archive (its " + std::string(name) + " runs past the file's end)";
    return {};
  }
  return "an MPQ archive without a " + std::string(name);
}

std::vector<std::string> listfileNames(std::span<const std::uint8_t> listfile) {
  std::vector<std::string> names;
  std::string line;
  for (std::uint8_t c : listfile) {
    if (c == '\r' || c == '\n') {
      if (!line.empty()) names.push_back(std::move(line));
      line.clear();
    } else {
      line += static_cast<char>(c);
    }
  }
  if (!line.empty()) names.push_back(std::move(line));
  return names;
}

} // namespace m2lk::mpq
