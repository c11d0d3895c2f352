// The MPQ archive format, version 1: the patch archive the lk client loads
// from its Data folder. Pure functions over bytes: the name hashing, the
// table encryption, the layout of an archive of uncompressed files and the
// bytes of its header, tables and (listfile).
//
// An archive written here is, in this order: the 32-byte header; every file's
// bytes, one contiguous run each, stored without compression or encryption,
// in the byte order of their names; the (listfile), which names every file;
// the hash table and the block table, each encrypted with its standard key.
// Nothing in it comes from the clock or the machine, so the same files give
// the same archive.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::mpq {

// The four uses of the name hash, each with its own part of the crypt table.
enum class hashType : std::uint32_t {
  tableOffset = 0, // where a name's search starts in the hash table
  nameA = 1,       // the two hashes a hash table entry holds to tell names apart
  nameB = 2,
  fileKey = 3, // the key of an encrypted table or file
};

// The hash of a name as the format takes it: ASCII letters in upper case,
// every other byte as it is (taken as unsigned). '/' is not '\' to the hash:
// names go into an archive with '\' alone (archiveName), as readers look
// them up.
std::uint32_t hashName(std::string_view name, hashType type);

// Encrypts (or decrypts) whole 32-bit little-endian words in place with
// `key`; a tail shorter than a word is left as it is, as the format does.
void encryptBlock(std::span<std::uint8_t> bytes, std::uint32_t key);
void decryptBlock(std::span<std::uint8_t> bytes, std::uint32_t key);

// The keys of the two tables: the file-key hashes of "(hash table)" and
// "(block table)".
std::uint32_t hashTableKey();
std::uint32_t blockTableKey();

// Records, as fixed-size byte blocks of little-endian fields.
constexpr std::uint32_t kSignature = 0x1A51504D; // "MPQ\x1A"
constexpr std::size_t kHeaderSize = 32;
namespace header {
constexpr std::size_t signature = 0x00;
constexpr std::size_t headerSize = 0x04;
constexpr std::size_t archiveSize = 0x08;
constexpr std::size_t formatVersion = 0x0C; // 16-bit; 0 is version 1
constexpr std::size_t sectorShift = 0x0E;   // 16-bit; sectors of 512 << shift bytes
constexpr std::size_t hashTableOffset = 0x10;
constexpr std::size_t blockTableOffset = 0x14;
constexpr std::size_t hashTableEntries = 0x18;
constexpr std::size_t blockTableEntries = 0x1C;
} // namespace header
using headerBytes = std::array<std::uint8_t, kHeaderSize>;

constexpr std::size_t kHashEntrySize = 16;
namespace hashEntry {
constexpr std::size_t nameA = 0;
constexpr std::size_t nameB = 4;
constexpr std::size_t locale = 8;    // 16-bit; 0 is neutral
constexpr std::size_t platform = 10; // 16-bit; 0 is the default
constexpr std::size_t blockIndex = 12;
} // namespace hashEntry
constexpr std::uint32_t kFreeSlot = 0xFFFFFFFF; // every field of a slot never used

constexpr std::size_t kBlockEntrySize = 16;
namespace blockEntry {
constexpr std::size_t offset = 0; // from the start of the archive
constexpr std::size_t storedSize = 4;
constexpr std::size_t fileSize = 8;
constexpr std::size_t flags = 12;
} // namespace blockEntry
// A file that exists and, with no compression flag, is stored as it is: no
// sector offset table, no encryption, its bytes read straight from its run.
constexpr std::uint32_t kFileExists = 0x80000000;

// Sectors of 4096 bytes, as the client's own archives have; for files
// stored as they are the size only sets how readers fetch them.
constexpr std::uint16_t kSectorShift = 3;

constexpr std::string_view kListfileName = "(listfile)";

// The largest hash table readers accept, and so the most files an archive
// holds with its table at most half full: (listfile) and 262,143 others.
constexpr std::uint32_t kMaxHashEntries = 0x80000;
constexpr std::size_t kMaxFiles = kMaxHashEntries / 2 - 1;

// Names the longest a reader takes: its buffers hold 260 bytes with the
// terminating zero, the classic Windows limit.
constexpr std::size_t kMaxNameBytes = 259;

// Offsets and sizes are 32-bit: an archive is smaller than 4 GiB.
constexpr std::uint64_t kMaxArchiveSize = 0xFFFFFFFFull;

// A name as the archive holds it: '/' becomes '\'.
std::string archiveName(std::string_view given);

// Why a name (as the archive holds it) cannot be in an archive, or empty
// when it can: empty, too long, a byte the (listfile)'s lines cannot hold
// (CR, LF, NUL), an empty, "." or ".." part between separators, or the name
// of one of the format's own files.
std::string nameProblem(std::string_view name);

// The form under which the format tells names apart: ASCII letters in upper
// case, '/' as '\'.
std::string nameKey(std::string_view name);

// One file of an archive, as the layout takes it. The name is the caller's,
// and must stay valid while the layout is used: a tree of many files keeps
// no second copy of every name for it.
struct layoutFile {
  std::string_view name; // as given; '/' and '\' both separate folders
  std::uint64_t size = 0;
};

struct placedFile {
  std::size_t input = 0; // index in the files given
  // As the archive holds it: the name given, or where that has '/', the
  // layout's own copy with '\' in its place.
  std::string_view name;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// A file given that is left out, and why: a bad name, or one the archive
// already holds under another case.
struct refusedFile {
  std::size_t input = 0; // index in the files given
  std::string reason;
};

struct archiveLayout {
  // Why no archive can be made (too many files, 4 GiB or more); empty when
  // one can, with the files that are placed.
  std::string error;
  // The files left out, in the order they were given.
  std::vector<refusedFile> refused;
  // The files placed, in archive order (the byte order of their names).
  std::vector<placedFile> files;
  std::uint64_t listfileOffset = 0, listfileSize = 0;
  std::uint64_t hashTableOffset = 0;
  std::uint32_t hashEntries = 0;
  std::uint64_t blockTableOffset = 0;
  std::uint32_t blockEntries = 0; // the files and the (listfile)
  std::uint64_t size = 0;         // of the whole archive
  // The archive's form of the names given with '/', which placed names may
  // point into; a layout is moved, never copied, so that they stay valid.
  std::unique_ptr<char[]> convertedNames;
};

// Lays out an archive of `files`: checks every name, leaves out each file
// whose name is refused, places the others in the byte order of their names
// (as the archive holds them) and the tables after them. Among names the
// format takes as one (they differ in ASCII case, or in '/' and '\'), the
// first in byte order is placed and the others are refused; among the same
// name given twice, the first given. Nothing but names and sizes is read.
archiveLayout layOut(std::span<const layoutFile> files);

// The (listfile): every placed file's name, each line ended by CR LF.
std::vector<std::uint8_t> listfileBytes(const archiveLayout& layout);

// The header, and the hash table followed by the block table, encrypted:
// the bytes at layout.hashTableOffset to the archive's end.
headerBytes headerOf(const archiveLayout& layout);
std::vector<std::uint8_t> tableBytes(const archiveLayout& layout);

// Writes the header, the (listfile) and the tables into `archive`, a buffer
// of layout.size bytes whose files' runs are already filled.
void finishArchive(const archiveLayout& layout, std::span<std::uint8_t> archive);

// Reading back the names of an archive written as above (for a caller that
// asks whether an archive already holds a given set of names): its header,
// then its tables, then its (listfile), each checked against the file's size
// before it is read.
struct tablesPlace {
  std::uint64_t offset = 0; // of the hash table; the block table follows it
  std::uint64_t size = 0;   // of both tables
  std::uint32_t hashEntries = 0, blockEntries = 0;
};
// Why the first 32 bytes of a file of fileSize bytes are not the header of an
// archive of format version 1 whose tables lie within the file, or empty.
std::string readHeader(std::span<const std::uint8_t> head, std::uint64_t fileSize,
                       tablesPlace& tables);

struct storedPlace {
  std::uint64_t offset = 0, size = 0;
};
// Finds the file `name` in the archive's tables (the bytes tablesPlace names,
// decrypted here in a copy); why it cannot be read as stored, or empty.
std::string findStored(std::span<const std::uint8_t> tables, const tablesPlace& place,
                       std::uint64_t fileSize, std::string_view name, storedPlace& found);

// The names of a (listfile): its lines, CR LF or LF ended, empty ones left out.
std::vector<std::string> listfileNames(std::span<const std::uint8_t> listfile);

} // namespace m2lk::mpq
