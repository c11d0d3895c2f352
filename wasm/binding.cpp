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
#include <m2lk/m2lk.h>

#include "common/plan.h"
#include "model/model.h"
#include "mpq/compress.h"
#include "mpq/mpq.h"
#include "skin/skin.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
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
} // namespace

// Packs the `size` bytes at `data` as a compressed archive's entry (sectors
// of the archive's 4096 bytes, zlib as makeArchive runs it): returns the
// stored size, the stored bytes at m2lk_packed() until the next call; 0 when
// the entry does not shrink (it is then stored as it is); -1, with the
// reason as text, when this build cannot compress.
M2LK_EXPORT double m2lk_pack(const std::uint8_t* data, double size) {
  if (!readyToPack()) return -1;
  packed = m2lk::mpq::packBytes(*packer,
                                std::span<const std::uint8_t>(data, static_cast<std::size_t>(size)),
                                m2lk::mpq::sectorBytes(m2lk::mpq::kSectorShift));
  return static_cast<double>(packed.size());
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

// The 32 bytes before the first file of the last layout: its header.
M2LK_EXPORT void m2lk_archive_head(std::uint8_t* buffer) {
  m2lk::mpq::headerBytes h = m2lk::mpq::headerOf(archive);
  std::copy(h.begin(), h.end(), buffer);
}

// Where the bytes after the last file of the last layout begin: the
// (listfile), then the hash and block tables, to the archive's end.
M2LK_EXPORT double m2lk_archive_tail_offset() {
  return static_cast<double>(archive.listfileOffset);
}

// Writes those bytes (the archive's size less the tail's offset) at `buffer`.
M2LK_EXPORT void m2lk_archive_tail(std::uint8_t* buffer) {
  std::vector<std::uint8_t> list =
      archiveListfile.empty() ? m2lk::mpq::listfileBytes(archive) : archiveListfile;
  std::vector<std::uint8_t> tables = m2lk::mpq::tableBytes(archive);
  std::copy(tables.begin(), tables.end(), std::copy(list.begin(), list.end(), buffer));
}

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
  const m2lk::fileKind& kind = type == 0 ? m2lk::modelFile : m2lk::skinFile;
  auto total = static_cast<std::uint64_t>(fileSize);
  // The plan reads only what a head of this file holds.
  std::size_t given = std::min<std::uint64_t>({size, sizeof head, kind.headSize, total});
  runsPlan = kind.plan(std::span<const std::uint8_t>(head, given), total);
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
  case 0: return static_cast<double>(r.inputOffset);
  case 1: return static_cast<double>(r.count);
  case 2: return r.inSize;
  case 3: return r.outSize;
  default: return static_cast<double>(r.outputOffset);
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
