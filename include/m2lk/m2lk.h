// m2lk: converts M2 model files and their companion skin files from the
// cata layout to the lk layout.
//
// This header is the library's one supported interface. It offers the
// conversion in memory, on bytes the caller holds, and on files, exactly as
// the m2lk command does it, the patch archive (MPQ) that holds a tree of
// converted and other files for the client, and the reader of a game
// client's own archives, read as one chain as the client reads them.
//
// Which models are converted: a model's layout is told by its first 8 bytes,
// the signature "MD20" and the 32-bit version after it (see modelLayout).
// Only the cata layout (versions 265 to 272) is converted. A model already
// in the lk layout (version 264) is passed over, and so are its companion
// skins, which are lk skins; every other model is refused with a reason.
//
// What the conversion does:
// - Model: the version at 0x004 becomes 264, the field at 0x088 becomes 1,
//   the field at 0x08C takes the value at 0x094. When the camera count at
//   0x110 is 1 or more, each 116-byte cata camera is rewritten as a 100-byte
//   lk camera and the new table is appended after the input's last byte,
//   with the camera table offset at 0x114 pointing at it. Every other byte
//   keeps its value and its offset.
// - Skin: same length; a 0 in the 16-bit field at 16 of every submesh record
//   becomes 1; in every texture-unit record byte 0 becomes 0x10, the 16-bit
//   field at 14 becomes 1, and a value above 50 in the 16-bit field at 2
//   becomes 1. Converting a converted skin changes nothing.
//
// Errors: bad input never throws. A function that can refuse its input says
// why in one line for a person (the reasons the m2lk command prints after
// "m2lk: PATH: "). Exhausted memory may throw std::bad_alloc from the
// functions that return a std::vector or a std::string.
//
// Threads: every function may be called from any number of threads at once,
// on different buffers and paths.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#define M2LK_VERSION_MAJOR 1
#define M2LK_VERSION_MINOR 2
#define M2LK_VERSION_PATCH 0

#if defined(_WIN32)
#define M2LK_API
#else
#define M2LK_API __attribute__((visibility("default")))
#endif

namespace m2lk {

// The version of the library in use, as "MAJOR.MINOR.PATCH"; it can differ
// from the macros above when a shared library was updated.
M2LK_API const char* version();

enum class fileType { model, skin };

// ---------------------------------------------------------------------------
// In memory

// A model's layout, from the signature at 0 and the version at 4.
enum class modelLayout {
  cata,    // "MD20", version 265 to 272: the cata layout, or one between lk and it; converted
  lk,      // "MD20", version 264: already in the lk layout; left as it is, with its skins
  older,   // "MD20", a version below 264: refused, and its skins (not cata skins) left alone
  later,   // "MD20", a version above 272: refused
  chunked, // "MD21", the later chunked layout, whose offsets mean something else: refused
  notM2,   // any other first 4 bytes, or fewer than 8 bytes: refused
};

// The layout of a model whose first bytes (8 are enough) are `head`.
M2LK_API modelLayout layoutOf(std::span<const std::uint8_t> head);

// Whether the companion skins of a model of this layout are cata skins, to
// be converted: false for an lk model and for an older one. A model that is
// damaged, missing or of a later layout can still have good cata skins.
M2LK_API bool convertsCompanionSkins(modelLayout layout);

// How many bytes from the start of a file convertedSize needs: 304 for a
// model (its header), 48 for a skin (its header).
M2LK_API std::size_t headSize(fileType type);

struct sizeResult {
  std::uint64_t size = 0; // the converted file's size, when reason is empty
  std::string reason;     // why the input cannot be converted; empty when it can
};

// The size of the converted file, from the first min(fileSize, headSize(type))
// bytes of a file of fileSize bytes: every check of the input's counts and
// offsets against its size is made here, so a caller can refuse a file or
// size a buffer before reading the rest of it.
M2LK_API sizeResult convertedSize(fileType type, std::span<const std::uint8_t> head,
                                  std::uint64_t fileSize);

struct conversion {
  std::vector<std::uint8_t> bytes; // the converted file, when reason is empty
  std::string reason;              // why the input was refused; empty when converted
};

// Converts a whole model's or a whole skin's bytes. A model that is not in
// the cata layout is not converted: `reason` says why, and for an lk model
// it reads "already in the lk layout (version 264), left as it is" (use
// layoutOf to tell that case, which is no failure, from a refusal).
M2LK_API conversion convertModel(std::span<const std::uint8_t> model);
M2LK_API conversion convertSkin(std::span<const std::uint8_t> skin);

// Converts in place, in a buffer the caller owns: its first inputSize bytes
// hold the input, and it must be at least convertedSize(...).size long (a
// skin keeps its size; a model grows by 100 bytes a camera). On success the
// first convertedSize bytes hold the output and the result is empty; else it
// is the reason and the buffer is unchanged.
M2LK_API std::string convertInPlace(fileType type, std::span<std::uint8_t> buffer,
                                    std::uint64_t inputSize);

// ---------------------------------------------------------------------------
// On files

// The output path of an input: its full name followed by "_lk".
M2LK_API std::string outputPath(const std::string& inputPath);

// The four companion skin names of a model path, in conversion order: the
// path less its last three bytes (whatever they are; a path shorter than
// three bytes is kept whole), followed by "00.skin" to "03.skin".
M2LK_API std::array<std::string, 4> companionNames(const std::string& modelPath);

// The companion skins of a model as they stand beside it: for each of
// companionNames(modelPath), that name when a file has it, or else the name
// of a file in the model's folder that differs from it only in the case of
// ASCII letters (TIGER00.SKIN for Tiger.M2), as the game's archives and
// Windows take names; the companion name itself where neither exists.
M2LK_API std::array<std::string, 4> companionFiles(const std::string& modelPath);

enum class fileStatus {
  converted,  // the output path holds the converted file
  passedOver, // nothing to convert, nothing written, any older output kept: a
              // missing or empty skin (no reason), or a model already in the
              // lk layout (the reason says so)
  failed,     // nothing written, any older output kept; path and reason say why
};

struct fileResult {
  fileStatus status = fileStatus::failed;
  std::string path;        // the file the result is about: the output, or the input
  std::string reason;      // when failed or a passed-over model: one line for a person,
                           // without the path
  std::uint64_t bytes = 0; // when converted: the size of the output written
  // For a model: whether its companion skins are to be converted. False for
  // an lk model and an older one (convertsCompanionSkins), whose skins are
  // no cata skins; true otherwise, a missing or damaged model included.
  bool convertSkins = true;
};

// Converts the file at `path` (a UTF-8 path on every platform) to
// outputPath(path). The output is written to a temporary file beside it and
// renamed into place when complete, so the output path holds either its old
// content or the whole new one; the input is only read. A missing or empty
// skin is passed over, and so is a model already in the lk layout; a
// missing model is a failure, and so is one of any layout but cata and lk.
M2LK_API fileResult convertFile(fileType type, const std::string& path);

// The same, to the path `output` instead of outputPath(path), as the batch
// program's --into writes it: the temporary file is written beside
// `output`, whose folder must exist, and renamed over it.
M2LK_API fileResult convertFile(fileType type, const std::string& path, const std::string& output);

// Copies the file at `path` as it is to `output`, the way outputs are
// written, for the files of a tree to pack that need no conversion: the
// kernel copies the bytes into a temporary file beside `output` (whose
// folder must exist), which gets the input's permission bits and is renamed
// over `output` when whole. `converted` means copied, with `bytes` its size.
M2LK_API fileResult copyFile(const std::string& path, const std::string& output);

// ---------------------------------------------------------------------------
// Archives
//
// A patch archive for the lk client's Data folder (patch-Z.MPQ, or
// Data/enUS/patch-enUS-Z.MPQ): an MPQ archive of format version 1, whose
// hash and block tables are encrypted with the format's standard keys, every
// file stored without compression or encryption as one run of bytes (or,
// when asked, compressed: see archiveOptions), and a (listfile) that names
// every file, one name a line, each line ended by CR LF. The same files give
// the same archive, byte for byte: files in the byte order of their names,
// no time stamps, no (attributes), nothing taken from the machine.
//
// Names: a file's name in the archive is its path below the top of the tree
// it comes from, folders separated by '\' ('/' is taken as '\'), in the case
// it has on disk, UTF-8 or any other bytes. The format tells names apart
// without regard to ASCII case: among names that differ only in case (or in
// '/' and '\'), the first in byte order is kept and the others are refused
// ("one name in the archive with NAME ..."); a name given twice is kept the
// first time. Also refused: an empty name, one longer than 259 bytes, one
// with CR, LF or NUL, one with an empty, "." or ".." part, and the names of
// the format's own files ((listfile), (attributes), (signature)).
//
// Limits: offsets are 32-bit, so an archive is smaller than 4 GiB, and holds
// at most 262,143 files (and its (listfile)), so that its hash table stays
// within the size readers accept and at most half full. Either is refused
// before anything is written: "too large: N bytes, and an archive must be
// smaller than 4 GiB (its offsets are 32-bit)", "too many files: N, ...".
//
// Calling sequence. A program that writes a patch, over an older one or
// not, calls these in this order:
//
// - removeTemporaryFilesOnInterrupt(), once, early, so that an interrupt
//   removes the temporary file of the archive being written;
// - readArchive(FILE), when an older archive stands at FILE (or another
//   archive's entries are to go on): its entries, ready to carry over, or
//   the reason none can be, in which case the caller leaves FILE as it is
//   and writes nothing;
// - archiveNameProblem(name) for each of its own files, to leave out
//   beforehand a file the archive cannot hold (a model with its skins);
// - the list of entries: its own files (copy, model, skin or bytes), and
//   the older archive's entries as readArchive gave them, of which those of
//   a name it gives are replaced;
// - planArchive(entries, options), when it wants the verdict before
//   anything is written (a dry run, or to leave out a refused model's skins
//   and plan again); it writes nothing;
// - writeArchive(FILE, entries, options), which checks every entry again and
//   writes the archive all or nothing; each refused entry has its reason in
//   the result's entries, the archive's own in its reason.
//
// makeArchive is the same sequence in one call for files held in memory,
// over the bytes of an older archive (memoryArchiveOptions::older).
// listArchive only reads back the names of an archive made here. For
// example:
//
//   m2lk::removeTemporaryFilesOnInterrupt();
//   std::vector<m2lk::archiveEntry> entries(2);
//   entries[0].name = "creature\\wolf\\wolf.m2"; // converted into the archive
//   entries[0].source = m2lk::entrySource::model;
//   entries[0].path = "data/creature/wolf/wolf.m2";
//   entries[1].name = "creature\\wolf\\wolf00.skin";
//   entries[1].source = m2lk::entrySource::skin;
//   entries[1].path = "data/creature/wolf/wolf00.skin";
//   if (std::filesystem::exists("patch-Z.MPQ")) {
//     m2lk::archiveContents older = m2lk::readArchive("patch-Z.MPQ");
//     if (!older.reason.empty()) return fail("patch-Z.MPQ", older.reason);
//     entries.insert(entries.end(), older.entries.begin(), older.entries.end());
//   }
//   m2lk::archiveResult r =
//       m2lk::writeArchive("patch-Z.MPQ", entries, {.threads = 4, .compress = true});
//   if (!r.written) return fail(r.path, r.reason);
//
// Carried entries: writeArchive also takes entries of an existing archive
// (of any writer, readArchive lists them), whose stored bytes it copies raw
// into the new archive, never decompressed: they keep their block flags
// (compressed, encrypted, single unit...), sizes and locale. The same name
// may then stand in several locales, as several entries; the (listfile)
// names it once. Such an archive takes the sector size of the entries it
// carries (they are read in sectors of that size), else 4096 bytes.
//
// Entries without a name: an entry that the older archive's (listfile) does
// not name (or all of them, when it has none) is carried by its hash table
// entry, whose two name hashes, locale and platform it keeps, with its
// block. The lookup of a name begins at its table-offset hash modulo the
// table's size, which is unknown without the name; so such an entry keeps
// its index, the new hash table keeps the older one's size (a table of
// another size would move where the lookup begins, even one twice as
// large, where it may begin at either of two slots), and every slot of the
// run of used slots that leads up to it there stays used (a deleted entry
// where nothing else falls), so that the lookup, wherever in that run it
// began, reaches it. The entries without a name take their slots first; the
// others follow from their names' own slots to the first slot not taken, as
// always. The new table may then be more than half full; when the entries,
// the (listfile) and those slots leave no slot free in it, the archive is
// refused ("too many files for the hash table of N slots kept from the
// archive its entries without a name come from: ..."), as when entries
// without a name come from tables of two sizes. An entry without a name is
// not listed in the (listfile), comes after the named entries, by its old
// index, and is replaced by an entry that is not carried whose name has its two hashes
// (in any locale, as a named one is replaced). One encrypted with a key
// bound to its place (the fix-key flag) cannot be re-keyed without its
// name, and is refused; one encrypted with its name's key alone is copied
// raw, its name, and so its key, unchanged.

// A file of an archive made in memory.
struct archiveFile {
  std::string name;                    // its name in the archive
  std::span<const std::uint8_t> bytes; // its content
};

struct archiveBytes {
  std::vector<std::uint8_t> bytes; // the archive, when reason is empty
  std::string reason;              // why no archive was made; empty when one was
  // The index, in the files given, of the file the reason is about (the first
  // refused), or SIZE_MAX when it is about the archive as a whole.
  std::size_t file = SIZE_MAX;
};

// Makes the archive of `files`, in memory. Either every file goes in or no
// archive is made.
M2LK_API archiveBytes makeArchive(std::span<const archiveFile> files);

// How the second makeArchive makes an archive in memory: the same archive,
// byte for byte, as writeArchive makes of the same files (as entries of
// their bytes) with archiveOptions{threads, compress}, and with an older
// archive, over the entries readArchive gives of it.
struct memoryArchiveOptions {
  // Each file and the (listfile) compressed with zlib, as archiveOptions'
  // compress does.
  bool compress = false;
  // The bytes of an older archive (of any writer), or null: its entries are
  // carried over raw, as writeArchive carries readArchive's, but those of a
  // name one of `files` has (in any case; one without a name, of its name's
  // hashes), which they replace. Its
  // (attributes) and (signature) are dropped (a rewrite makes them stale).
  // An archive whose entries cannot be carried over is refused with
  // readArchive's reason; a carried entry that cannot go in with
  // writeArchive's. The bytes are read, never changed, and must stay valid
  // for the call.
  const std::span<const std::uint8_t>* older = nullptr;
};

// Makes the archive of `files`, and of the entries of `options.older`, in
// memory. Either every file goes in or no archive is made.
M2LK_API archiveBytes makeArchive(std::span<const archiveFile> files,
                                  const memoryArchiveOptions& options);

// Where an archive entry's bytes come from.
enum class entrySource {
  bytes,   // `bytes`, held by the caller
  copy,    // the file at `path`, as it is (the kernel copies it into the archive)
  model,   // the model at `path`, converted as convertFile converts it
  skin,    // the skin at `path`, converted as convertFile converts it
  carried, // an entry of the archive at `path`, its stored bytes copied raw (see `carried`)
};

// A carried entry's place in the archive it comes from and what that
// archive's tables say of it (its offset and sizes, its block flags, its
// hash table entry's locale and platform, and for an entry without a name
// its slot there), as readArchive gives them, for writeArchive and
// planArchive to carry it. Its bytes are the library's own: a caller keeps
// it, copies it and passes it back unchanged, and asks it only through the
// functions below. A value-initialized one is no entry (its block does not
// exist), and is refused.
struct carriedBlock {
  alignas(8) std::array<std::byte, 56> opaque = {};
};

// Whether a carried entry is one that no (listfile) of its archive names
// (its `name` is then empty), carried by its hash table entry (see
// "Entries without a name" above).
M2LK_API bool isUnnamed(const carriedBlock& c);
// Whether its block flags say that its sectors are compressed.
M2LK_API bool carriedCompressed(const carriedBlock& c);
// Its hash table entry's locale (0, neutral).
M2LK_API std::uint16_t carriedLocale(const carriedBlock& c);
// For an entry without a name: its index in its archive's block table, by
// which it is told, and its slot in that archive's hash table, which the
// new archive keeps. 0 for an entry with a name.
M2LK_API std::uint32_t carriedBlockIndex(const carriedBlock& c);
M2LK_API std::uint32_t carriedSlot(const carriedBlock& c);

// Why a file cannot go into an archive under `name` ('/' or '\' between
// folders), or empty when it can: an empty name, one longer than the 259
// bytes readers take, a line break or NUL byte (which the (listfile) cannot
// hold), an empty, "." or ".." part, or the name of one of the format's own
// files. The writers refuse such an entry with this reason; a caller that
// leaves the file out beforehand writes the archive without it.
M2LK_API std::string archiveNameProblem(std::string_view name);

struct archiveEntry {
  std::string name; // its name in the archive (see above)
  entrySource source = entrySource::copy;
  std::string path;                    // copy, model, skin: the input file (UTF-8); carried:
                                       // the archive it comes from
  std::span<const std::uint8_t> bytes; // bytes: valid until the call returns
  carriedBlock carried = {};           // carried: where and what it is
};

enum class entryStatus {
  stored,     // writeArchive: in the written archive, at `offset`
  accepted,   // planArchive: would be stored at `offset`
  refused,    // this entry cannot go in: `reason` says why
  notWritten, // the archive was not written, for another entry or for itself
  replaced,   // a carried entry left out for an entry of its name that is not carried
              // (one without a name: of its name's hashes)
};

struct entryResult {
  entryStatus status = entryStatus::notWritten;
  std::string name; // its name as the archive holds it ('\' between folders)
  std::string
      path; // when refused: what the reason is about (the input, or for bytes the name given)
  std::string reason;       // when refused: one line for a person, without the path
  std::uint64_t bytes = 0;  // its size in the archive (a converted file's converted size)
  std::uint64_t offset = 0; // where its bytes begin in the archive
};

struct archiveResult {
  bool written = false;             // the archive's path holds the new archive
  std::string path;                 // the archive's path
  std::string reason;               // when not written: one line for a person, without the path
  std::uint64_t bytes = 0;          // the archive's size (when written, or when it could be)
  std::vector<entryResult> entries; // one for each entry, in the order given
};

// How writeArchive and planArchive make an archive. `threads` is what the
// calls without options take (see writeArchive).
//
// compress: each entry that is not carried, and the (listfile), compressed
// with zlib in sectors of the archive's sector size (4096 bytes, or that of
// the carried entries), as the lk client reads them: the entry starts with
// its table of sector offsets (one 32-bit offset from the entry's start for
// each sector and one for its end), and each sector is a method byte 0x02
// and a zlib stream (zlib's level 9, a 32 KiB window, memory level 8, the
// default strategy), or its own bytes where that does not shrink it. An
// entry that the table and its sectors do not shrink, and an empty one, is
// stored as it is; the others have the block flags compressed and exists.
// A converted model or skin is compressed from its converted bytes. The
// archive is still the same for the same entries, on any number of threads
// (with the same zlib). No entry is held whole in memory: each is compressed
// once to find its size, before the layout is fixed, then again as it is
// written, a chunk at a time, on `threads` threads, each holding its zlib
// stream (about 270 KiB), 256 KiB of content, up to 256 KiB of stored bytes
// on their way to the file, and the entry's sector offset table (4 bytes a
// sector). The first compression runs on `threads` threads on Windows too,
// where the writes do not. An entry's size in the results
// (entryResult::bytes) is then its stored size. A build without zlib
// refuses to compress ("cannot compress: ..."), and writes nothing. An
// archive with a compressed (listfile) is read by readArchive, not by
// listArchive. makeArchive compresses alike with memoryArchiveOptions.
struct archiveOptions {
  unsigned threads = 1;
  bool compress = false;
};

// Checks entries as writeArchive does before it writes, and writes nothing:
// each name; each input opened, and a model's or skin's head read and its
// conversion planned (convertedSize; a model already in the lk layout is
// refused for a model entry: give it as a copy), a missing, unreadable or
// empty input refused. Entries that pass are `accepted`, with the size and
// offset they would have in an archive of the accepted entries alone; the
// result's reason is the archive's own (too large, too many files). A caller
// that leaves some entries out (a refused model's skins) passes the rest to
// writeArchive. `threads` entries are checked at a time, as in writeArchive.
//
// Carried entries are checked from what they say: their source archive
// opened, their stored bytes within it, their flags ones that can be carried
// (no patch entry, no deletion marker); their size is their stored size.
// An entry that is not carried replaces every carried one of its name (in
// any ASCII case and locale; one without a name, of its name's two hashes),
// which is then `replaced`, neither written nor refused: a run's new file
// wins over the old archive's. Carried entries
// whose bytes are read in sectors (compressed or encrypted, and no single
// unit) must share one sector size, that of the archive; one of another
// sector size is refused.
M2LK_API archiveResult planArchive(std::span<const archiveEntry> entries, unsigned threads = 1);
// The same, made as `options` say: with compress, every entry that would be
// compressed is compressed to find its size (nothing is kept).
M2LK_API archiveResult planArchive(std::span<const archiveEntry> entries,
                                   const archiveOptions& options);

// Writes the archive of `entries` at `path` (UTF-8), all or nothing: every
// entry is checked first, as planArchive checks it, and any refusal or limit
// means nothing is written ("not written: N of its files were refused").
// Otherwise the layout is fixed up front, the archive is written to a
// temporary file beside `path` (removed on an interrupt, see
// removeTemporaryFilesOnInterrupt) and renamed over `path` once whole: files
// copied by the kernel at their offsets, converted ones written as
// convertFile writes them, `threads` entries at a time (0: one for each
// hardware thread; on Windows always one), then the (listfile), the tables
// and the header. Any failure while writing (an input unreadable or changed
// since it was checked, a full disk, the rename) leaves an older file at
// `path` as it was and no temporary file: the entry at fault is `refused`
// with its reason, or the result's reason is the archive's ("cannot write:
// ...", "cannot create a temporary file beside it: ...", "cannot replace:
// ..."). A replaced archive keeps the older one's permission bits.
//
// A carried entry's stored bytes are copied by the kernel from its archive,
// which may be the one at `path`: it still stands there while the new one is
// written, and is replaced only at the end. An encrypted entry with the
// fix-key flag, whose key depends on its position, is decrypted with its old
// key and encrypted with its new one as it is copied (its sector offset
// table and each sector; nothing is decompressed). `progress`, when given,
// has each entry's bytes in the archive added to it once that entry is
// written, from any of the writing threads.
M2LK_API archiveResult writeArchive(const std::string& path, std::span<const archiveEntry> entries,
                                    unsigned threads = 1,
                                    std::atomic<std::uint64_t>* progress = nullptr);
// The same, made as `options` say (writeArchive(path, entries, {threads,
// true}) compresses). An input that changes between the two compressions
// so that its stored bytes differ from those planned is refused ("changed
// while the archive was written: ..."), as one whose size changes.
M2LK_API archiveResult writeArchive(const std::string& path, std::span<const archiveEntry> entries,
                                    const archiveOptions& options,
                                    std::atomic<std::uint64_t>* progress = nullptr);

struct archiveListing {
  std::vector<std::string> names; // as the archive's (listfile) holds them, in its order
  std::string reason;             // why they cannot be read; empty when they were
};

// The names an archive made by writeArchive or makeArchive holds, from its
// (listfile), for a caller that rewrites an archive only when its set of
// names has changed. Its header, tables and (listfile) are each checked
// against the file's size before they are read; an archive of another
// format version, or whose (listfile) is compressed or encrypted (as other
// programs write it), is refused with a reason, as is a damaged one.
M2LK_API archiveListing listArchive(const std::string& path);

struct archiveContents {
  // Its entries, ready for writeArchive: source carried, `path` the
  // archive's, `carried` filled, in the byte order of their names, then of
  // their locales. Empty when reason is set.
  std::vector<archiveEntry> entries;
  // Its files that are not carried, since a rewrite makes them stale:
  // (attributes) and (signature), when it has them, and any entry that no
  // reader finds (a second one of one name and locale, or one of a name's
  // hashes that the lookup of that name does not reach). Its (listfile) is
  // neither: the new archive has its own.
  std::vector<std::string> dropped;
  // The block flags of its (listfile), 0 when it has none: whether the
  // archive was written compressed (m2lk-batch --compress, like other
  // writers that compress, compresses its (listfile) too).
  std::uint32_t listfileFlags = 0;
  std::string reason; // why its entries cannot be carried over; empty when they can
};

// The entries of the archive at `path` (UTF-8), of any writer, for carrying
// them over into a new archive (written at the same path or another). Its
// header (at offset 0, or where a user-data header there points), hash and
// block tables, and (listfile) (stored, or compressed with zlib, encrypted
// or not) are read, each checked against the file's size before it is read
// and every count bounded by it; each file is named from the (listfile).
// All or nothing: `reason` says why none can be carried over, so that the
// caller leaves the archive as it is; among the reasons, "cannot open: no
// such file", "not an MPQ archive (...)", "a damaged MPQ archive (...)",
// formats that are not read (HET and BET tables alone, compressed tables),
// "its entry NAME cannot be carried over: ..." for an incremental patch
// entry, a deletion marker, or a name no archive written here takes, and of
// entries that no (listfile) names (given with an empty name, see
// isUnnamed and "Entries without a name" above): one whose key is bound
// to its place ("1 of its entries (block N) is encrypted with a key made
// from its name and its place, and no (listfile) gives its name: it cannot
// be carried over"), "its entry of block N, which no (listfile) names,
// cannot be carried over: ..." for a patch entry or a deletion marker, and
// a hash table with no free slot, where their lookups may begin anywhere.
// One that has the hashes of a name the (listfile) gives, which no lookup
// of that name reaches, is never found, and is dropped under that name.
M2LK_API archiveContents readArchive(const std::string& path);

// Removes the temporary files of the conversions in flight, then ends the
// process as the signal would have, on SIGINT, SIGTERM, SIGHUP, SIGQUIT and
// SIGPIPE (a reader of the output that went away; on Windows: Ctrl+C,
// Ctrl+Break, a closed console, with exit code 130). Call it once, early; a
// signal that was ignored stays ignored. It also ignores SIGXFSZ, so that a
// write past the file size limit (ulimit -f) fails with EFBIG and is
// reported as a failed write, its temporary file removed, instead of
// killing the process.
M2LK_API void removeTemporaryFilesOnInterrupt();

// For a program whose write to standard output or error failed with EPIPE:
// its reader went away, which ends the run as SIGPIPE does, from any thread:
// the temporary files in flight are removed and the process dies of SIGPIPE
// (exit status 141 where SIGPIPE is ignored, and on Windows). Never returns.
[[noreturn]] M2LK_API void stopForClosedReader();

// Gives each of standard input, output and error that is closed the null
// device (NUL on Windows, for a missing standard handle), so that no file
// the process creates afterwards takes its number and receives what is
// written to it. Call it first in main, before anything is opened.
M2LK_API void openClosedStandardStreams();

// Removes the temporary files of the conversions in flight and keeps new
// ones from being made, for a caller's own signal handler; the process is
// expected to end after it. Safe in a signal handler.
M2LK_API void removeTemporaryFilesNow();

// For a program whose outputs are all in place and whose exit status is
// known (an archive just renamed over the older one): once called, an
// interrupt (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on Windows the console's
// events) still removes the temporary files in flight, but ends the process
// with `status` rather than by the signal, which can no longer say that the
// run did not finish. SIGPIPE and stopForClosedReader keep their own ending.
// It takes effect through the handlers of removeTemporaryFilesOnInterrupt;
// safe to call from any thread at any time. A negative status undoes it.
M2LK_API void exitOnInterruptWith(int status);

// ---------------------------------------------------------------------------
// A game client's archives
//
// The cata client's Data folder read as the client reads it: its archives
// as one chain (the base archives world, art, world2 and expansion1 to 3,
// any other base archive by name, the base updates by ascending build, the
// locale's archives, then the locale's updates by ascending build; a later
// one wins), each name's bytes those of the latest full copy in the chain
// with every later incremental patch of it applied, and a name that a
// deletion marker hides in the latest archive holding it gone. Archives of
// formats 1 to 4 are read (HET and BET tables where there are no classic
// ones); their files stored, compressed (zlib, bzip2) or encrypted.
//
// Names are game names: '\' between folders, no leading separator, spelled
// as a (listfile) of the chain spells them, told apart without regard to
// ASCII case. A name written with '/' is another name to the client, and is
// not found. Only names that a (listfile) gives are listed.
//
// A client is opened once, by one of the openClient functions, which read
// every archive's header, tables and (listfile); the other functions take
// it and read what they need, any number of them at once from any threads.
// The archives must not change while it is held: a file that changed is
// read as it is then, and a read past its end is a reason.

// The chain's state, the library's own.
struct clientState;

// One archive of the chain, in its place.
struct clientArchive {
  std::string path;        // its file: the path opened, or the name given
  bool locale = false;     // of the locale's group (which wins over the base group)
  std::uint32_t build = 0; // an update's build; 0 for a base or locale archive
  // What its names of this group begin with ("base\", "enUS\" in an update
  // of before build 13914, which holds both groups), or empty.
  std::string prefix;
};

struct gameClient {
  // The chain, opened; null when reason is set. Copies share it; it is let
  // go (its files closed) with the last of them.
  std::shared_ptr<const clientState> state;
  std::string reason;                  // why it cannot be read; empty when it can
  std::string path;                    // what the reason is about: an archive, or the folder
  std::vector<clientArchive> archives; // in chain order, the last one winning
  std::string locale;                  // the locale taken ("enUS"), or empty where there is none
};

// Opens the client whose Data folder is `folder` (UTF-8), or the folder
// holding a folder named Data in any case: the *.MPQ files in it and in its
// locale's folder, ordered as above. `locale` is the one to take ("enUS"),
// or empty for the one locale folder that it has (several are a reason:
// "several locales: deDE, enUS; name one with --locale"). Other files are
// not read.
M2LK_API gameClient openClient(const std::string& folder, std::string_view locale = {});

// Opens the archives at `paths` (UTF-8) as a chain in the order given, the
// last one winning, every one of the base group with no prefix: for a
// caller that chooses the chain itself (a custom set of archives, or the lk
// client's patch-N archives over their base).
M2LK_API gameClient openClientArchives(std::span<const std::string> paths);

// An archive held in memory, by its path below the Data folder ('/' between
// names: "art.MPQ", "enUS/locale-enUS.MPQ").
struct clientArchiveBytes {
  std::string name;
  std::span<const std::uint8_t> bytes; // valid, unchanged, for as long as the client is held
};

// Opens the archives of a Data folder held in memory, ordered by their
// names as openClient orders a folder's files (names that are no archive of
// the chain are left out), as the WebAssembly face opens Files.
M2LK_API gameClient openClientBytes(std::span<const clientArchiveBytes> files,
                                    std::string_view locale = {});

// Every name that a (listfile) of the chain gives, one for each name told
// apart without regard to case, sorted by their bytes lower-cased; valid as
// long as the client is held. A name listed may be deleted later in the
// chain, or held by no archive, and then not read. The client holds its
// names compactly; these strings are made on the first call (about 100
// bytes a name more) and kept with the client.
M2LK_API const std::vector<std::string>& clientNames(const gameClient& client);

// The names of clientNames that the game path `path` takes, in their order:
// a name, or a pattern where '*' stands for any run of bytes within one
// folder's name and '?' for one byte, '/' or '\' between folders, matched
// without regard to ASCII case; a path takes the name it matches whole, and
// every name below a folder it matches whole ("creature\wolf" takes all of
// that folder's files, "*\wolf\*.m2" its models).
M2LK_API std::vector<std::string> clientMatches(const gameClient& client, std::string_view path);

struct clientFile {
  std::vector<std::uint8_t> bytes; // when reason is empty
  // Why it cannot be read: "no such file in the client's archives",
  // "deleted in the client's archives" (by a deletion marker), or what is
  // wrong with one of its entries (in `archive`). Empty when read.
  std::string reason;
  // The archive whose entry gives its bytes (its latest full copy, or the
  // last patch applied), or the one whose deletion marker hides it; empty
  // where no archive holds it.
  std::string archive;
  bool deleted = false; // hidden by a deletion marker
};

// The bytes of the file of game name `name` (any ASCII case), whole: the
// latest full copy's, with each later incremental patch applied in chain
// order (a patch's checks failed is a reason).
M2LK_API clientFile readClientFile(const gameClient& client, std::string_view name);

// What a model of the chain names, as the chain spells them.
struct clientModelNeeds {
  std::vector<std::string> skins;      // NAME00.skin to NAME03.skin that the chain holds
  std::vector<std::string> animations; // every NAME####-##.anim that it holds
  std::vector<std::string> textures;   // the model's textures (type 0, by file name) it holds
  // What it needs that the chain lacks: a skin below the model's count of
  // skin profiles, the animation file of a sequence that keeps its data in
  // one, a texture.
  std::vector<std::string> missing;
  std::string reason; // why the model cannot be read; empty when it was
};

// What the model of game name `model` needs: read from the chain (as
// readClientFile reads it), its header's skin profile count, sequences and
// textures, and the chain's names for them.
M2LK_API clientModelNeeds clientNeeds(const gameClient& client, std::string_view model);

} // namespace m2lk
