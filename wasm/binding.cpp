// The WebAssembly face of the library: C functions over the in-memory
// interface of <m2lk/m2lk.h>, for the JavaScript wrapper in npm/.
//
// Numbers cross as 32-bit integers and doubles (sizes up to 2^53 are exact
// in a double, and a file the conversion takes is below 2 GiB). Text crosses
// as UTF-8 bytes with a length: every function that gives text back leaves
// it in one buffer of the module, valid until the next such call, and
// returns its address; m2lk_text_size() gives its length. The module runs on
// one thread, so one buffer serves every call.
//
// An archive is made in three steps, so that the files' bytes are copied into
// the module once, straight to their place: the layout from the names and
// sizes (m2lk_archive_layout), the files' bytes put at their offsets in a
// buffer of the archive's size by the caller, then the rest of the archive
// written around them (m2lk_archive_finish). A caller that writes the archive
// out as a stream takes, after the layout, the files' order and names, the
// bytes before the first file (m2lk_archive_head) and those after the last
// (m2lk_archive_tail), and never holds more than one file's bytes. The core
// is the one makeArchive and the native writer use.
//
// An archive with makeArchive's options (compressed, or over an older
// archive's entries) is made whole by the core's makeArchive
// (m2lk_archive_make), from the files' bytes copied into the module. A
// compressed one is also written out as a stream: each file's stored bytes
// packed in turn (m2lk_pack), then, once every stored size is known, the
// layout of those sizes (m2lk_archive_layout_packed), whose head and tail
// frame them as makeArchive's compressed archive does.
//
// An archive over an older one is written as a stream too (the m2lk_over_
// functions), the older archive read from the pieces the core's reader asks
// for: see their section.
//
// A game client's archives are read as a chain in the same way (the
// m2lk_client_ and m2lk_read_ functions): the caller holds the files, and
// hands in the pieces that the core's chain reader (mpq/chain.h) asks for.
#include <m2lk/m2lk.h>

#include "common/plan.h"
#include "model/model.h"
#include "mpq/assembly.h"
#include "mpq/chain.h"
#include "mpq/compress.h"
#include "mpq/mpq.h"
#include "mpq/read.h"
#include "skin/skin.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#define M2LK_EXPORT extern "C" __attribute__((used, visibility("default")))

namespace {
std::string text;
// Where the caller puts a file's head for m2lk_converted_size and
// m2lk_layout_of: room for the longest, a model's 304-byte header.
std::uint8_t head[304];

std::span<const std::uint8_t> headOf(std::size_t size) {
  return std::span<const std::uint8_t>(head, size < sizeof head ? size : sizeof head);
}

m2lk::fileType typeOf(int type) { return type == 0 ? m2lk::fileType::model : m2lk::fileType::skin; }

const char* keep(std::string s) {
  text = std::move(s);
  return text.c_str();
}

// The handles of a kind (archives over older ones, chains, reads) are
// places in a vector of their owners: a handle let go is given again, and
// the free places at its end are given back.
template <typename T> std::size_t freeSlot(std::vector<T>& handles) {
  auto free = std::find(handles.begin(), handles.end(), nullptr);
  if (free == handles.end()) free = handles.insert(free, nullptr);
  return static_cast<std::size_t>(free - handles.begin());
}
template <typename T> void letGo(std::vector<T>& handles, int h) {
  handles[static_cast<std::size_t>(h)].reset();
  while (!handles.empty() && !handles.back()) handles.pop_back();
}
} // namespace

M2LK_EXPORT const char* m2lk_version() { return keep(m2lk::version()); }

M2LK_EXPORT const char* m2lk_text() { return text.c_str(); }

M2LK_EXPORT std::size_t m2lk_text_size() { return text.size(); }

M2LK_EXPORT std::uint8_t* m2lk_head() { return head; }

M2LK_EXPORT std::size_t m2lk_head_size(int type) { return m2lk::headSize(typeOf(type)); }

// The layout of a model whose first `size` bytes (up to 8 are read) are in
// the head buffer, as the enumerator's position in m2lk::modelLayout.
M2LK_EXPORT int m2lk_layout_of(std::size_t size) {
  return static_cast<int>(m2lk::layoutOf(headOf(size)));
}

M2LK_EXPORT int m2lk_converts_companion_skins(int layout) {
  return m2lk::convertsCompanionSkins(static_cast<m2lk::modelLayout>(layout));
}

// The converted size of a file of fileSize bytes whose first `size` bytes
// are in the head buffer; -1 when it is refused, with the reason as text.
M2LK_EXPORT double m2lk_converted_size(int type, std::size_t size, double fileSize) {
  m2lk::sizeResult r =
      m2lk::convertedSize(typeOf(type), headOf(size), static_cast<std::uint64_t>(fileSize));
  keep(r.reason);
  return r.reason.empty() ? static_cast<double>(r.size) : -1;
}

// Converts the input in the first inputSize bytes of the bufferSize bytes
// at `buffer`, in place; 1 when converted, 0 when refused, with the reason
// as text.
M2LK_EXPORT int m2lk_convert_in_place(int type, std::uint8_t* buffer, std::size_t bufferSize,
                                      double inputSize) {
  keep(m2lk::convertInPlace(typeOf(type), std::span<std::uint8_t>(buffer, bufferSize),
                            static_cast<std::uint64_t>(inputSize)));
  return text.empty();
}

// The output name of the `size` bytes of name at `name`, as text.
M2LK_EXPORT const char* m2lk_output_name(const char* name, std::size_t size) {
  return keep(m2lk::outputPath(std::string(name, size)));
}

// Companion name number `index` (0 to 3) of a model name, as text.
M2LK_EXPORT const char* m2lk_companion_name(const char* name, std::size_t size, int index) {
  return keep(m2lk::companionNames(std::string(name, size))[static_cast<std::size_t>(index & 3)]);
}

namespace {
m2lk::mpq::archiveLayout archive;
std::string archiveNames;           // the names of the last layout, which it points into
std::vector<double> archiveOffsets; // by file given
int archiveRefused = -1;
} // namespace

// Lays out an archive of `count` files: file i's name is the nameSizes[i]
// bytes of `names` after those of the files before it, its size sizes[i].
// Returns the archive's size, or -1 with the reason as text and the file it
// is about (m2lk_archive_refused; -1 for the archive as a whole).
namespace {
// The (listfile) of the last layout of packed files, compressed; empty when
// it is stored as it is.
std::vector<std::uint8_t> archiveListfile;
m2lk::mpq::packerPtr packer;
std::vector<std::uint8_t> packed; // the stored bytes of the last m2lk_pack

// Lays out files as m2lk_archive_layout and m2lk_archive_layout_packed take
// them; `fileSizes` null for files stored as they are.
double layOutGiven(const char* names, const std::uint32_t* nameSizes, const double* sizes,
                   const double* fileSizes, std::size_t count) {
  // The layout's names point into the names given: kept here for as long
  // as the layout is.
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += nameSizes[i];
  archiveNames.assign(names, total);
  std::vector<m2lk::mpq::layoutFile> files(count);
  std::vector<m2lk::mpq::layoutBlock> blocks;
  for (std::size_t i = 0, at = 0; i < count; at += nameSizes[i], ++i) {
    files[i] = {std::string_view(archiveNames).substr(at, nameSizes[i]),
                static_cast<std::uint64_t>(sizes[i])};
    if (!fileSizes) continue;
    // A packed file is smaller than its content; one that does not shrink
    // is stored as it is.
    m2lk::mpq::layoutBlock b;
    b.fileSize = static_cast<std::uint64_t>(fileSizes[i]);
    if (files[i].size < b.fileSize) b.flags = m2lk::mpq::kFileExists | m2lk::mpq::kFileCompressed;
    blocks.push_back(b);
  }
  archive = m2lk::mpq::layOut(files, blocks);
  archiveListfile = {};
  archiveRefused = -1;
  if (!archive.refused.empty()) {
    archiveRefused = static_cast<int>(archive.refused.front().input);
    keep(archive.refused.front().reason);
  } else {
    keep(archive.error);
  }
  if (text.empty() && fileSizes) {
    // The (listfile) compressed as makeArchive compresses it.
    archiveListfile = m2lk::mpq::packListfileOf(*packer, archive,
                                                m2lk::mpq::sectorBytes(m2lk::mpq::kSectorShift));
    keep(archive.error);
  }
  if (!text.empty()) return -1;
  archiveOffsets.assign(count, 0);
  for (const m2lk::mpq::placedFile& f : archive.files)
    archiveOffsets[f.input] = static_cast<double>(f.offset);
  return static_cast<double>(archive.size);
}
} // namespace

// Lays out an archive of `count` files: file i's name is the nameSizes[i]
// bytes of `names` after those of the files before it, its size sizes[i].
// Returns the archive's size, or -1 with the reason as text and the file it
// is about (m2lk_archive_refused; -1 for the archive as a whole).
M2LK_EXPORT double m2lk_archive_layout(const char* names, const std::uint32_t* nameSizes,
                                       const double* sizes, std::size_t count) {
  return layOutGiven(names, nameSizes, sizes, nullptr, count);
}

namespace {
// Whether this build compresses (else the reason is kept as text), with the
// packer made at the first use.
bool readyToPack() {
  if (!m2lk::mpq::canCompress()) {
    keep("cannot compress: this build of m2lk has no zlib");
    return false;
  }
  if (!packer) packer = m2lk::mpq::newPacker();
  return true;
}

// Packs the `size` bytes at `data` in sectors of `shift` into `packed`:
// m2lk_pack's result.
double packIn(const std::uint8_t* data, double size, std::uint16_t shift) {
  if (!readyToPack()) return -1;
  packed = m2lk::mpq::packBytes(*packer,
                                std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)),
                                m2lk::mpq::sectorBytes(shift));
  return static_cast<double>(packed.size());
}
} // namespace

// Packs the `size` bytes at `data` as a compressed archive's entry (sectors
// of the archive's 4096 bytes, zlib as makeArchive runs it): returns the
// stored size, the stored bytes at m2lk_packed() until the next call; 0 when
// the entry does not shrink (it is then stored as it is); -1, with the
// reason as text, when this build cannot compress.
M2LK_EXPORT double m2lk_pack(const std::uint8_t* data, double size) {
  return packIn(data, size, m2lk::mpq::kSectorShift);
}

M2LK_EXPORT const std::uint8_t* m2lk_packed() { return packed.data(); }

// Lays out a compressed archive as m2lk_archive_layout does, file i taking
// sizes[i] bytes in the archive (its stored size, from m2lk_pack, or its
// size when it does not shrink) for fileSizes[i] of content, and the
// (listfile) compressed: the archive makeArchive makes with compression.
M2LK_EXPORT double m2lk_archive_layout_packed(const char* names, const std::uint32_t* nameSizes,
                                              const double* sizes, const double* fileSizes,
                                              std::size_t count) {
  if (!readyToPack()) return -1;
  return layOutGiven(names, nameSizes, sizes, fileSizes, count);
}

M2LK_EXPORT int m2lk_archive_refused() { return archiveRefused; }

// Where file `index` of the last layout begins in the archive.
M2LK_EXPORT double m2lk_archive_offset(std::size_t index) { return archiveOffsets[index]; }

// Writes the header, the (listfile) and the tables of the last layout into
// the archive's bytes at `buffer`, whose files are in place.
M2LK_EXPORT void m2lk_archive_finish(std::uint8_t* buffer) {
  m2lk::mpq::finishArchive(archive, std::span<std::uint8_t>(buffer, archive.size));
}

// The files of the last layout in archive order: how many, and which file
// given (its index) is at place k, and its name as the archive holds it, as
// text.
M2LK_EXPORT std::size_t m2lk_archive_placed() { return archive.files.size(); }

M2LK_EXPORT std::size_t m2lk_archive_placed_input(std::size_t k) { return archive.files[k].input; }

M2LK_EXPORT const char* m2lk_archive_placed_name(std::size_t k) {
  return keep(std::string(archive.files[k].name));
}

namespace {
// A layout's header, and the bytes after its last file (its (listfile),
// `listfile` when compressed, then its tables), at `buffer`: the tail
// pieces of the core's assembly (mpq/assembly.h), as every writer has them.
void headOf(const m2lk::mpq::archiveLayout& layout, std::uint8_t* buffer) {
  std::vector<std::uint8_t> none;
  std::vector<std::uint8_t> h =
      m2lk::mpq::tailBytes(layout, m2lk::mpq::tailPieces(layout)[2], none);
  std::copy(h.begin(), h.end(), buffer);
}
void tailOf(const m2lk::mpq::archiveLayout& layout, const std::vector<std::uint8_t>& listfile,
            std::uint8_t* buffer) {
  std::vector<std::uint8_t> packed = listfile; // kept for the next call, which may come
  for (const m2lk::mpq::archivePiece& piece : m2lk::mpq::tailPieces(layout)) {
    if (piece.kind == m2lk::mpq::pieceKind::header) continue;
    std::vector<std::uint8_t> bytes = m2lk::mpq::tailBytes(layout, piece, packed);
    std::copy(bytes.begin(), bytes.end(), buffer + (piece.at - layout.listfileOffset));
  }
}
} // namespace

// The 32 bytes before the first file of the last layout: its header.
M2LK_EXPORT void m2lk_archive_head(std::uint8_t* buffer) { headOf(archive, buffer); }

// Where the bytes after the last file of the last layout begin: the
// (listfile), then the hash and block tables, to the archive's end.
M2LK_EXPORT double m2lk_archive_tail_offset() {
  return static_cast<double>(archive.listfileOffset);
}

// Writes those bytes (the archive's size less the tail's offset) at `buffer`.
M2LK_EXPORT void m2lk_archive_tail(std::uint8_t* buffer) {
  tailOf(archive, archiveListfile, buffer);
}

// An archive over an older one, written as a stream: the bytes makeArchive
// makes of the same files over the same older archive, with neither the
// older archive nor more than one file in the module at a time.
//
// Each such archive is a handle (m2lk_over_begin gives it, m2lk_over_clear
// lets it go, and every m2lk_over_ function takes it first), so that any
// number are open at once, each with its own reader and layout.
//
// The older archive is read by the core's reader (read.h), in phases:
// m2lk_over_read steps it on with the pieces handed in, and while it needs
// more, says which (m2lk_over_needs and the ones after: every read of a
// phase at once, near ones joined), for the caller to read from the file,
// hand in (m2lk_over_supply) and call again. Then the archive is laid out
// (m2lk_over_layout) of the files' names and sizes and the carried entries,
// each of which the caller copies from the older file at its offset,
// unread, but one whose key is bound to its place and moves: that one is
// read in pieces and re-keyed here (m2lk_over_rekey_begin and the ones
// after). Compressed, each file is packed in the archive's sectors
// (m2lk_over_pack) and the archive laid out again of the stored sizes,
// whose head and tail then frame what was written.
namespace {
struct overArchive {
  std::string names; // the files' names, which the layout and the reader point into
  std::vector<std::string_view> given;
  m2lk::mpq::olderReader reader; // its older and runs, once read
  m2lk::mpq::archiveLayout layout;
  bool final = false;                 // the layout is the archive's (not before packing)
  std::vector<std::uint8_t> listfile; // compressed, when the archive is
  std::vector<double> offsets;        // where each carried entry was re-keyed for, or -1
  std::vector<double> places;         // where the archive's layout places each, once known
  m2lk::mpq::reKeying reKey;
  std::vector<m2lk::mpq::archivePiece> pieces; // of the files, from m2lk_over_pieces
  int refused = -1;
  // The older archive's entries as a run's report tells them: each one
  // carried over with a name, then each one without, by slot, carried or
  // replaced by a file given of its name's hashes.
  struct toldEntry {
    std::string name;        // empty for an entry without a name
    std::uint64_t bytes = 0; // as the archive stores it
    std::uint32_t block = 0, slot = 0;
    bool replaced = false;
  };
  std::vector<toldEntry> told;
};
// The archives open, by handle; a handle let go is given again.
std::vector<std::unique_ptr<overArchive>> overs;

overArchive& overOf(int handle) { return *overs[static_cast<std::size_t>(handle)]; }
} // namespace

// Begins an archive over an older archive of olderSize bytes, of `count`
// files named as m2lk_archive_layout takes them: its handle.
M2LK_EXPORT int m2lk_over_begin(const char* names, const std::uint32_t* nameSizes,
                                std::size_t count, double olderSize) {
  std::size_t h = freeSlot(overs);
  overs[h] = std::make_unique<overArchive>();
  overArchive& o = *overs[h];
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += nameSizes[i];
  o.names.assign(names, total);
  for (std::size_t i = 0, at = 0; i < count; at += nameSizes[i], ++i)
    o.given.push_back(std::string_view(o.names).substr(at, nameSizes[i]));
  o.reader.carry = true;
  o.reader.given = o.given;
  m2lk::mpq::startReading(o.reader, static_cast<std::uint64_t>(olderSize), m2lk::mpq::kSliceReads);
  return static_cast<int>(h);
}

// Steps the reading of the older archive's entries on with the pieces
// handed in: 0 when they are read, 1 when more are needed (the caller hands
// them in and calls again), -1 when the older archive is refused, with the
// reason as text.
M2LK_EXPORT int m2lk_over_read(int handle) {
  overArchive& o = overOf(handle);
  m2lk::mpq::olderReader& r = o.reader;
  m2lk::mpq::stepReading(r);
  if (!r.done) return 1;
  if (!r.reason.empty()) {
    keep(r.reason);
    return -1;
  }
  o.offsets.assign(r.older.carried.size(), -1);
  o.places.assign(r.older.carried.size(), -1);
  std::unordered_set<std::uint32_t> carriedSlots;
  for (const m2lk::mpq::carriedEntry& c : r.older.carried) {
    if (m2lk::mpq::isUnnamed(c.unnamed))
      carriedSlots.insert(c.unnamed.slot);
    else
      o.told.push_back({m2lk::mpq::archiveName(c.name), c.block.storedSize, 0, 0, false});
  }
  for (const m2lk::mpq::unnamedEntry& u : r.found.names.unnamed)
    o.told.push_back({{}, u.record.storedSize, u.block, u.slot, carriedSlots.count(u.slot) == 0});
  return 0;
}

// The older archive's entries as the report tells them: how many, and of
// entry i its name (as text; empty for one without a name), its bytes, its
// block and slot (one without a name), and whether it is replaced.
M2LK_EXPORT std::size_t m2lk_over_told(int h) { return overOf(h).told.size(); }
M2LK_EXPORT const char* m2lk_over_told_name(int h, std::size_t i) {
  return keep(overOf(h).told[i].name);
}
M2LK_EXPORT double m2lk_over_told_bytes(int h, std::size_t i) {
  return static_cast<double>(overOf(h).told[i].bytes);
}
M2LK_EXPORT double m2lk_over_told_block(int h, std::size_t i) { return overOf(h).told[i].block; }
M2LK_EXPORT double m2lk_over_told_slot(int h, std::size_t i) { return overOf(h).told[i].slot; }
M2LK_EXPORT int m2lk_over_told_replaced(int h, std::size_t i) { return overOf(h).told[i].replaced; }

// The reads the last step asks for: how many, and of read i its offset and
// size in the older file.
M2LK_EXPORT std::size_t m2lk_over_needs(int h) { return overOf(h).reader.wants.size(); }
M2LK_EXPORT double m2lk_over_need_at(int h, std::size_t i) {
  return static_cast<double>(overOf(h).reader.wants[i].at);
}
M2LK_EXPORT double m2lk_over_need_size(int h, std::size_t i) {
  return static_cast<double>(overOf(h).reader.wants[i].size);
}

// Where the bytes of read `i` are to be put, as many as it asked for.
M2LK_EXPORT std::uint8_t* m2lk_over_supply(int h, std::size_t i) {
  return overOf(h).reader.got[i].data();
}

namespace {
double misplaced(const overArchive& o, std::size_t j) {
  keep("carried entry " + std::to_string(j) + " was re-keyed for offset " +
       std::to_string(o.offsets[j]) + ", and the archive places it at " +
       std::to_string(o.places[j]));
  return -1;
}
} // namespace

// Lays out the files of the sizes sizes[i], then the carried entries. With
// storedSizes (not null), file i takes storedSizes[i] bytes of the archive,
// packed by m2lk_over_pack (or its size, where it does not shrink), and the
// (listfile) is compressed: the archive's layout. Without, the layout of
// the files as they are, which is the archive's unless `compress`: then it
// only tells the order and what is refused, and one too large may still be
// made (packing shrinks it). Returns the archive's size (0 for that one too
// large), or -1 with the reason as text and the file it is about
// (m2lk_over_refused; -1 for the archive as a whole).
M2LK_EXPORT double m2lk_over_layout(int h, const double* sizes, const double* storedSizes,
                                    int compress) {
  overArchive& o = overOf(h);
  const m2lk::mpq::olderEntries& older = o.reader.older;
  std::vector<m2lk::mpq::layoutFile> files;
  std::vector<m2lk::mpq::layoutBlock> blocks;
  for (std::size_t i = 0; i < o.given.size(); ++i) {
    m2lk::mpq::layoutBlock b;
    b.fileSize = static_cast<std::uint64_t>(sizes[i]);
    std::uint64_t size = storedSizes ? static_cast<std::uint64_t>(storedSizes[i]) : b.fileSize;
    if (size < b.fileSize) b.flags = m2lk::mpq::kFileExists | m2lk::mpq::kFileCompressed;
    files.push_back({o.given[i], size});
    blocks.push_back(b);
  }
  o.layout = {};
  o.layout = m2lk::mpq::layOutOver(files, blocks, older);
  o.listfile = {};
  o.refused = -1;
  o.final = storedSizes || !compress;
  m2lk::mpq::archiveLayout& layout = o.layout;
  if (!layout.refused.empty()) {
    std::size_t input = layout.refused.front().input;
    if (input < o.given.size()) o.refused = static_cast<int>(input);
    keep(layout.refused.front().reason);
    return -1;
  }
  // Too large as it is, and compressed: packing may make it fit.
  if (!o.final && !layout.error.empty() && !layout.files.empty() &&
      layout.size > m2lk::mpq::kMaxArchiveSize)
    return 0;
  if (storedSizes && layout.error.empty() && readyToPack())
    o.listfile =
        m2lk::mpq::packListfileOf(*packer, layout, m2lk::mpq::sectorBytes(older.sectorShift));
  keep(layout.error);
  if (!text.empty()) return -1;
  // The entries re-keyed for their places before the archive's were known
  // were given the places it has.
  if (o.final)
    for (const m2lk::mpq::placedFile& f : layout.files) {
      if (f.input < o.given.size()) continue;
      std::size_t j = f.input - o.given.size();
      o.places[j] = static_cast<double>(f.offset);
      if (o.offsets[j] >= 0 && o.offsets[j] != o.places[j]) return misplaced(o, j);
    }
  return static_cast<double>(layout.size);
}

M2LK_EXPORT int m2lk_over_refused(int h) { return overOf(h).refused; }

// The pieces of the last layout that hold files, in archive order, as
// the core's assembly makes them (mpq/assembly.h): how many, and of piece
// k the file given it is (-1 for carried entries), and for carried ones
// where they are in the older file, how many bytes, the first carried
// entry's index, and whether it is one whose key is bound to its place (a
// piece of its own, re-keyed if it moves).
M2LK_EXPORT std::size_t m2lk_over_pieces(int h) {
  overArchive& o = overOf(h);
  const m2lk::mpq::olderEntries& older = o.reader.older;
  auto origin = [&](std::size_t input) {
    if (input < o.given.size()) return m2lk::mpq::pieceOrigin{};
    const m2lk::mpq::carriedEntry& c = older.carried[input - o.given.size()];
    return m2lk::mpq::pieceOrigin{m2lk::mpq::pieceKind::carried, 0, c.offset, c.position,
                                  c.block.flags};
  };
  o.pieces.clear();
  m2lk::mpq::archivePiece piece;
  for (std::size_t k = 0; k < o.layout.files.size(); ++k)
    if (m2lk::mpq::pieceAt(o.layout, k, origin, piece)) o.pieces.push_back(piece);
  return o.pieces.size();
}
M2LK_EXPORT int m2lk_over_piece_file(int h, std::size_t k) {
  const overArchive& o = overOf(h);
  const m2lk::mpq::archivePiece& p = o.pieces[k];
  return p.kind == m2lk::mpq::pieceKind::carried ? -1
                                                 : static_cast<int>(o.layout.files[p.file].input);
}
M2LK_EXPORT double m2lk_over_piece_from(int h, std::size_t k) {
  return static_cast<double>(overOf(h).pieces[k].from);
}
M2LK_EXPORT double m2lk_over_piece_size(int h, std::size_t k) {
  return static_cast<double>(overOf(h).pieces[k].size);
}
M2LK_EXPORT std::size_t m2lk_over_piece_entry(int h, std::size_t k) {
  const overArchive& o = overOf(h);
  return o.layout.files[o.pieces[k].file].input - o.given.size();
}
M2LK_EXPORT int m2lk_over_piece_keyed(int h, std::size_t k) {
  const overArchive& o = overOf(h);
  return m2lk::mpq::keyBoundToPlace(
      o.reader.older.carried[m2lk_over_piece_entry(h, k)].block.flags);
}

// Packs a file as m2lk_pack does, in the archive's sectors (the older
// archive's, when a carried entry is read in sectors).
M2LK_EXPORT double m2lk_over_pack(int h, const std::uint8_t* data, double size) {
  return packIn(data, size, overOf(h).reader.older.sectorShift);
}

// Begins the re-keying of carried entry j for its place at `offset` of
// the archive: 1 when its bytes change (they are then handed in piece by
// piece), 0 when they are copied as they are; -1, with the reason as text,
// when the archive's layout places it elsewhere.
M2LK_EXPORT int m2lk_over_rekey_begin(int h, std::size_t j, double offset) {
  overArchive& o = overOf(h);
  const m2lk::mpq::carriedEntry& c = o.reader.older.carried[j];
  auto at = static_cast<std::uint64_t>(offset);
  o.offsets[j] = offset;
  if (o.places[j] >= 0 && o.places[j] != offset) return static_cast<int>(misplaced(o, j));
  if (!m2lk::mpq::movesKey(c.block.flags, c.position, at)) return 0;
  o.reKey = m2lk::mpq::startReKey(c, o.reader.runs[j], at);
  return 1;
}

// Where the piece of the entry re-keyed that begins at `at` ends, at most
// `wanted` bytes on.
M2LK_EXPORT double m2lk_over_rekey_end(int h, std::size_t j, double at, double wanted) {
  overArchive& o = overOf(h);
  return static_cast<double>(m2lk::mpq::reKeyPieceEnd(o.reKey, static_cast<std::uint64_t>(at),
                                                      static_cast<std::uint64_t>(wanted),
                                                      o.reader.older.carried[j].block.storedSize));
}

// Re-keys the `size` bytes at `buffer`, the entry's from `at`, in place.
M2LK_EXPORT void m2lk_over_rekey(int h, std::uint8_t* buffer, double at, double size) {
  m2lk::mpq::reKeyPiece(overOf(h).reKey, static_cast<std::uint64_t>(at),
                        std::span<std::uint8_t>(buffer, static_cast<std::size_t>(size)));
}

// The last layout's header, and the bytes after its last file (from
// m2lk_over_tail_offset to its end).
M2LK_EXPORT void m2lk_over_head(int h, std::uint8_t* buffer) { headOf(overOf(h).layout, buffer); }
M2LK_EXPORT double m2lk_over_tail_offset(int h) {
  return static_cast<double>(overOf(h).layout.listfileOffset);
}
M2LK_EXPORT void m2lk_over_tail(int h, std::uint8_t* buffer) {
  tailOf(overOf(h).layout, overOf(h).listfile, buffer);
}

// Lets the archive over an older one go: its memory given back, its handle
// free to be given again.
M2LK_EXPORT void m2lk_over_clear(int h) { letGo(overs, h); }

namespace {
std::vector<std::uint8_t> made; // the archive of the last m2lk_archive_make
} // namespace

// Makes the archive of `count` files with makeArchive's options, whole: file
// i's name as m2lk_archive_layout takes it, its bytes the sizes[i] at
// data[i]; compressed when `compress` is not 0, and over the older archive
// of olderSize bytes at `older` when hasOlder is not 0. Returns the
// archive's size, its bytes at m2lk_archive_made() until m2lk_archive_clear,
// or -1 with the reason as text and the file it is about
// (m2lk_archive_refused; -1 for the archive as a whole, or the older one).
M2LK_EXPORT double m2lk_archive_make(const char* names, const std::uint32_t* nameSizes,
                                     const std::uint8_t* const* data, const double* sizes,
                                     std::size_t count, int compress, const std::uint8_t* older,
                                     double olderSize, int hasOlder) {
  std::vector<m2lk::archiveFile> files(count);
  for (std::size_t i = 0, at = 0; i < count; at += nameSizes[i], ++i)
    files[i] = {std::string(names + at, nameSizes[i]),
                std::span<const std::uint8_t>(data[i], static_cast<std::size_t>(sizes[i]))};
  std::span<const std::uint8_t> olderBytes(older, static_cast<std::size_t>(olderSize));
  m2lk::memoryArchiveOptions options;
  options.compress = compress != 0;
  if (hasOlder != 0) options.older = &olderBytes;
  m2lk::archiveBytes r = m2lk::makeArchive(files, options);
  archiveRefused = -1;
  if (!r.reason.empty()) {
    if (r.file != SIZE_MAX) archiveRefused = static_cast<int>(r.file);
    keep(std::move(r.reason));
    return -1;
  }
  made = std::move(r.bytes);
  return static_cast<double>(made.size());
}

M2LK_EXPORT const std::uint8_t* m2lk_archive_made() { return made.data(); }

// Gives back the memory of the last layout (its names) and of the last
// archive made: each is held until the next one, or until this call.
M2LK_EXPORT void m2lk_archive_clear() {
  made = {};
  packed = {};
  archiveListfile = {};
  archive = {};
  archiveOffsets = {};
  archiveOffsets.shrink_to_fit();
}

// A conversion by its runs: every output is the input with a few runs of
// records rewritten, in place or appended after the input's end, so that a
// caller holding the input as a file can hand everything else to its writer
// as slices of that file and read and convert only the runs' records.
namespace {
m2lk::conversionPlan runsPlan; // the plan of the last m2lk_plan_runs
} // namespace

// Plans a file of fileSize bytes whose first `size` bytes are in the head
// buffer: returns its runs' count, or -1 with the reason as text (the
// reason convertedSize gives).
M2LK_EXPORT int m2lk_plan_runs(int type, std::size_t size, double fileSize) {
  const m2lk::fileKind& kind =
      typeOf(type) == m2lk::fileType::model ? m2lk::modelFile : m2lk::skinFile;
  auto total = static_cast<std::uint64_t>(fileSize);
  // The plan reads only what a head of this file holds.
  std::span<const std::uint8_t> given = headOf(size);
  runsPlan =
      kind.plan(given.first(std::min<std::uint64_t>({given.size(), kind.headSize, total})), total);
  keep(runsPlan.error);
  return runsPlan.error.empty() ? static_cast<int>(runsPlan.runCount) : -1;
}

// The output's size of the last plan.
M2LK_EXPORT double m2lk_plan_output_size() { return static_cast<double>(runsPlan.outputSize); }

// Field `field` of run `index` of the last plan: 0 its input offset, 1 its
// records' count, 2 a record's bytes in the input, 3 in the output, 4 its
// output offset.
M2LK_EXPORT double m2lk_plan_run(std::size_t index, int field) {
  const m2lk::recordRun& r = runsPlan.runs[index % m2lk::kMaxRuns];
  switch (field) {
  case 0:
    return static_cast<double>(r.inputOffset);
  case 1:
    return static_cast<double>(r.count);
  case 2:
    return r.inSize;
  case 3:
    return r.outSize;
  default:
    return static_cast<double>(r.outputOffset);
  }
}

// Converts `count` records of run `index` of the last plan from `in` to
// `out` (the same buffer when the run's records keep their size); 0 when
// the plan has no such run.
M2LK_EXPORT int m2lk_convert_records(std::size_t index, const std::uint8_t* in, std::uint8_t* out,
                                     double count) {
  if (index >= runsPlan.runCount) return 0;
  const m2lk::recordRun& r = runsPlan.runs[index];
  r.rule(in, out, static_cast<std::size_t>(count), runsPlan.inputSize);
  return 1;
}

// A game client's archives, as a chain: a handle per chain (m2lk_client_begin
// gives it, m2lk_client_close lets it go), any number open at once. The
// caller gives the names of the files of a Data folder (their paths below
// it) and their sizes; the chain is ordered from the names (orderChain),
// then opened in rounds: m2lk_client_open steps it on with the pieces handed
// in, and while it needs more says which (m2lk_client_wants and the ones
// after: a file given, by its index, an offset and a size), for the caller
// to read from the files, hand in (m2lk_client_supply) and call again.
//
// A file of the chain is read the same way, by a read handle of its own
// (m2lk_read_begin gives it, m2lk_read_end lets it go), so that several
// reads of one chain, or of several, are under way at once; a read keeps
// its chain's tables until it ends, even when the chain is closed first.
namespace {
struct clientHandle {
  std::vector<std::size_t> given; // by file of the chain, the index of the file given
  m2lk::mpq::chainOpener opener;
  m2lk::mpq::clientChain chain; // once open
  bool open = false;
  bool fresh = true; // begun, and its first reads not handed in yet
  std::string locale;
  std::vector<std::size_t> matched; // the names' indices, of the last m2lk_client_match
};
struct readHandle {
  std::shared_ptr<clientHandle> client;
  m2lk::mpq::fileReader reader;
  bool fresh = true;             // begun, and its first reads not handed in yet
  std::size_t archive = 0;       // the file given whose entry gives its bytes
  m2lk::mpq::neededFiles needed; // of the last m2lk_read_needs
};
std::vector<std::shared_ptr<clientHandle>> clients;
std::vector<std::unique_ptr<readHandle>> reads;

clientHandle& clientOf(int h) { return *clients[static_cast<std::size_t>(h)]; }
readHandle& readOf(int r) { return *reads[static_cast<std::size_t>(r)]; }

// Steps a reader that works in rounds (the chain's opener, a file's reader)
// on with the pieces handed in, but at the first call (`fresh`), whose
// reads are the ones its start asked for: 0 when it is done, 1 when it
// needs more, -1 when it failed, with its reason as text.
template <typename Reader, typename Step> int stepRounds(Reader& r, bool& fresh, Step step) {
  if (!fresh && !r.done) step(r);
  fresh = false;
  if (!r.done) return 1;
  if (!r.reason.empty()) {
    keep(r.reason);
    return -1;
  }
  return 0;
}

} // namespace

// Begins the chain of the `count` files given, file i's name (its path below
// Data, '/' between names) the nameSizes[i] bytes of `names` after those of
// the files before it, its size sizes[i], with the locale of the
// localeSize bytes at `locale` (none: the one the files hold). Returns its
// handle, or -1 with the reason there is no chain as text.
M2LK_EXPORT int m2lk_client_begin(const char* names, const std::uint32_t* nameSizes,
                                  const double* sizes, std::size_t count, const char* locale,
                                  std::size_t localeSize) {
  std::vector<std::string> files;
  for (std::size_t i = 0, at = 0; i < count; at += nameSizes[i], ++i)
    files.emplace_back(names + at, nameSizes[i]);
  auto c = std::make_shared<clientHandle>();
  m2lk::mpq::clientChain chain;
  std::string reason = m2lk::mpq::orderChain(files, std::string_view(locale, localeSize),
                                             chain.files, chain.archives, c->locale);
  if (!reason.empty()) {
    keep(std::move(reason));
    return -1;
  }
  std::vector<std::uint64_t> fileSizes;
  for (const std::string& name : chain.files) {
    auto at = static_cast<std::size_t>(std::find(files.begin(), files.end(), name) - files.begin());
    if (at == files.size()) {
      keep("the chain names a file not given: " + name);
      return -1;
    }
    c->given.push_back(at);
    fileSizes.push_back(static_cast<std::uint64_t>(sizes[at]));
  }
  m2lk::mpq::startChain(c->opener, std::move(chain), std::move(fileSizes), m2lk::mpq::kSliceReads);
  std::size_t h = freeSlot(clients);
  clients[h] = std::move(c);
  return static_cast<int>(h);
}

// The locale taken, as text (empty where there is none).
M2LK_EXPORT const char* m2lk_client_locale(int h) { return keep(clientOf(h).locale); }

// The archives of the chain, in its order: how many, and of archive k the
// file given it is, whether it is of the locale's group, its build (an
// update's) and the prefix of its group's names in it (as text).
M2LK_EXPORT std::size_t m2lk_client_archives(int h) {
  const clientHandle& c = clientOf(h);
  return (c.open ? c.chain : c.opener.chain).archives.size();
}
namespace {
const m2lk::mpq::chainArchive& archiveOf(int h, std::size_t k) {
  const clientHandle& c = clientOf(h);
  return (c.open ? c.chain : c.opener.chain).archives[k];
}
} // namespace
M2LK_EXPORT int m2lk_client_archive_file(int h, std::size_t k) {
  return static_cast<int>(clientOf(h).given[archiveOf(h, k).file]);
}
M2LK_EXPORT int m2lk_client_archive_locale(int h, std::size_t k) {
  return archiveOf(h, k).group == m2lk::mpq::chainGroup::locale;
}
M2LK_EXPORT double m2lk_client_archive_build(int h, std::size_t k) { return archiveOf(h, k).build; }
M2LK_EXPORT const char* m2lk_client_archive_prefix(int h, std::size_t k) {
  return keep(archiveOf(h, k).prefix);
}

// Steps the opening of the chain on with the pieces handed in (none at the
// first call, which finds what m2lk_client_begin asked for): 0 when it is
// open, 1 when more are needed, -1 when it cannot be read, with the reason
// as text and the file given it is about (m2lk_client_failed).
M2LK_EXPORT int m2lk_client_open(int h) {
  clientHandle& c = clientOf(h);
  if (c.open) return 0;
  if (int status = stepRounds(c.opener, c.fresh, [](auto& o) { m2lk::mpq::stepChain(o); });
      status != 0)
    return status;
  c.chain = std::move(c.opener.chain);
  c.opener = {};
  c.open = true;
  return 0;
}
M2LK_EXPORT int m2lk_client_failed(int h) {
  const clientHandle& c = clientOf(h);
  std::size_t f = c.opener.failedFile;
  return f < c.given.size() ? static_cast<int>(c.given[f]) : -1;
}

// The reads the last step of the opening asks for: how many, and of read i
// the file given, its offset and its size; where its bytes are to be put.
M2LK_EXPORT std::size_t m2lk_client_wants(int h) { return clientOf(h).opener.wants.size(); }
M2LK_EXPORT int m2lk_client_want_file(int h, std::size_t i) {
  const clientHandle& c = clientOf(h);
  return static_cast<int>(c.given[c.opener.wants[i].file]);
}
M2LK_EXPORT double m2lk_client_want_at(int h, std::size_t i) {
  return static_cast<double>(clientOf(h).opener.wants[i].range.at);
}
M2LK_EXPORT double m2lk_client_want_size(int h, std::size_t i) {
  return static_cast<double>(clientOf(h).opener.wants[i].range.size);
}
M2LK_EXPORT std::uint8_t* m2lk_client_supply(int h, std::size_t i) {
  return clientOf(h).opener.got[i].data();
}

// The chain's names (clientChain::names): how many, and name i as text.
M2LK_EXPORT std::size_t m2lk_client_names(int h) { return clientOf(h).chain.names.size(); }
M2LK_EXPORT const char* m2lk_client_name(int h, std::size_t i) {
  return keep(std::string(clientOf(h).chain.names[i]));
}
namespace {
// Names `name(i)` for i from `from` below `count`, as many as fit in about
// 64 KiB of text (one at least), joined by '\n', which no name holds (a
// (listfile) ends its names there): the caller decodes a client's million
// names in a few hundred calls, and the module holds no second copy of them.
template <typename Name> const char* nameBlock(std::size_t from, std::size_t count, Name name) {
  constexpr std::size_t kBlock = std::size_t{64} << 10;
  std::string block;
  block.reserve(kBlock);
  for (std::size_t i = from; i < count; ++i) {
    std::string_view n = name(i);
    if (i > from && block.size() + 1 + n.size() > kBlock) break;
    if (i > from) block += '\n';
    block += n;
  }
  return keep(std::move(block));
}
} // namespace
// Names `from` on, as a block of them (nameBlock).
M2LK_EXPORT const char* m2lk_client_name_block(int h, std::size_t from) {
  const m2lk::mpq::nameList& names = clientOf(h).chain.names;
  return nameBlock(from, names.size(), [&](std::size_t i) { return names[i]; });
}

// The names that the game path or pattern of the `size` bytes at `path`
// takes (namesTaken): how many, and the index among the names of match k.
M2LK_EXPORT std::size_t m2lk_client_match(int h, const char* path, std::size_t size) {
  clientHandle& c = clientOf(h);
  c.matched = m2lk::mpq::namesTaken(c.chain, std::string_view(path, size));
  return c.matched.size();
}
M2LK_EXPORT std::size_t m2lk_client_matched(int h, std::size_t k) { return clientOf(h).matched[k]; }
// The names of the last match, match `from` on, as a block of them (nameBlock).
M2LK_EXPORT const char* m2lk_client_matched_block(int h, std::size_t from) {
  const clientHandle& c = clientOf(h);
  return nameBlock(from, c.matched.size(),
                   [&](std::size_t k) { return c.chain.names[c.matched[k]]; });
}

// Lets the chain go. Reads under way keep what they need of it.
M2LK_EXPORT void m2lk_client_close(int h) { letGo(clients, h); }

namespace {
int deletedBy = -1; // of the last m2lk_read_begin that found a name deleted
} // namespace

// Begins reading the file of game name the `size` bytes at `name` from the
// open chain h: its read handle, or -1 when no archive of the chain holds
// it, or -2 when a deletion marker hides it (m2lk_read_deleted_by), with the
// reason as text.
M2LK_EXPORT int m2lk_read_begin(int h, const char* name, std::size_t size) {
  const std::shared_ptr<clientHandle>& c = clients[static_cast<std::size_t>(h)];
  if (!c->open) {
    keep("the chain is not open");
    return -1;
  }
  m2lk::mpq::fileRecipe recipe = m2lk::mpq::recipeFor(c->chain, std::string_view(name, size));
  if (recipe.deleted) {
    deletedBy =
        recipe.newestFile < c->given.size() ? static_cast<int>(c->given[recipe.newestFile]) : -1;
    keep("deleted in the client's archives");
    return -2;
  }
  if (!recipe.found) {
    keep("no such file in the client's archives");
    return -1;
  }
  auto r = std::make_unique<readHandle>();
  r->client = c;
  r->archive = c->given[recipe.newestFile];
  m2lk::mpq::startFile(r->reader, c->chain, std::move(recipe), m2lk::mpq::kSliceReads);
  std::size_t at = freeSlot(reads);
  reads[at] = std::move(r);
  return static_cast<int>(at);
}

// The file given whose deletion marker hides the name of the last
// m2lk_read_begin that returned -2, or -1.
M2LK_EXPORT int m2lk_read_deleted_by() { return deletedBy; }

// The file given whose entry gives the file's bytes (its latest full copy,
// or the last patch applied).
M2LK_EXPORT int m2lk_read_archive(int r) { return static_cast<int>(readOf(r).archive); }

// Steps the read on with the pieces handed in (none at the first call): 0
// when the file is read, 1 when more are needed, -1 when it cannot be read,
// with the reason as text.
M2LK_EXPORT int m2lk_read_step(int r) {
  readHandle& h = readOf(r);
  return stepRounds(h.reader, h.fresh, [](auto& f) { m2lk::mpq::stepFile(f); });
}

// The reads the last step asks for, as m2lk_client_wants and the ones after.
M2LK_EXPORT std::size_t m2lk_read_wants(int r) { return readOf(r).reader.wants.size(); }
M2LK_EXPORT int m2lk_read_want_file(int r, std::size_t i) {
  const readHandle& f = readOf(r);
  return static_cast<int>(f.client->given[f.reader.wants[i].file]);
}
M2LK_EXPORT double m2lk_read_want_at(int r, std::size_t i) {
  return static_cast<double>(readOf(r).reader.wants[i].range.at);
}
M2LK_EXPORT double m2lk_read_want_size(int r, std::size_t i) {
  return static_cast<double>(readOf(r).reader.wants[i].range.size);
}
M2LK_EXPORT std::uint8_t* m2lk_read_supply(int r, std::size_t i) {
  return readOf(r).reader.got[i].data();
}

// The file's bytes, once read: where they are and how many.
M2LK_EXPORT const std::uint8_t* m2lk_read_content(int r) { return readOf(r).reader.content.data(); }
M2LK_EXPORT double m2lk_read_size(int r) {
  return static_cast<double>(readOf(r).reader.content.size());
}

// What the model just read, of game name the `size` bytes at `name`, needs
// (needsOf, then filesNeeded over its chain): 0, or -1 when its header or
// tables cannot be read, with the reason as text. Then list `list` (0 its
// skins, 1 its animation files, 2 its textures, 3 what the chain lacks):
// how many names, and name i as text.
M2LK_EXPORT int m2lk_read_needs(int r, const char* name, std::size_t size) {
  readHandle& f = readOf(r);
  m2lk::mpq::modelNeeds needs;
  std::string reason = m2lk::mpq::needsOf(f.reader.content, needs);
  f.needed = {};
  if (!reason.empty()) {
    keep(std::move(reason));
    return -1;
  }
  f.needed = m2lk::mpq::filesNeeded(f.client->chain, std::string_view(name, size), needs);
  return 0;
}
namespace {
const std::vector<std::string>& neededList(int r, int list) {
  const m2lk::mpq::neededFiles& n = readOf(r).needed;
  switch (list) {
  case 0:
    return n.skins;
  case 1:
    return n.animations;
  case 2:
    return n.textures;
  default:
    return n.missing;
  }
}
} // namespace
M2LK_EXPORT std::size_t m2lk_read_needed(int r, int list) { return neededList(r, list).size(); }
M2LK_EXPORT const char* m2lk_read_needed_name(int r, int list, std::size_t i) {
  return keep(neededList(r, list)[i]);
}

// Lets the read go: its bytes given back, its handle free to be given again.
M2LK_EXPORT void m2lk_read_end(int r) { letGo(reads, r); }
