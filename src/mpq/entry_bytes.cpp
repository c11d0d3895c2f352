#include "mpq/entry_bytes.h"

#include "common/file_io.h"
#include "common/le.h"
#include "mpq/archive_inputs.h"
#include "mpq/carried.h"
#include "mpq/compress.h"
#include "mpq/mpq.h"
#include "mpq/read.h"

#ifdef M2LK_HAVE_ZLIB
#include <zlib.h>
#endif

#include <algorithm>
#include <vector>

namespace m2lk::mpq {

struct entryReaderState {
  inputFile file;
  bool tried = false;
  std::string reason;          // why a read failed, which no answer tells
  std::vector<std::uint8_t> a; // a sector's stored bytes
  std::vector<std::uint8_t> b; // its content, or the compared file's bytes
  std::vector<std::uint8_t> c;
#ifdef M2LK_HAVE_ZLIB
  // One stream for every head, reset for each: an inflateInit costs more
  // than the few bytes a head inflates.
  z_stream z{};
  bool inflating = false;
#endif
  ~entryReaderState() {
    closeInput(file);
#ifdef M2LK_HAVE_ZLIB
    if (inflating) inflateEnd(&z);
#endif
  }
};

void entryReaderStateDeleter::operator()(entryReaderState* s) const { delete s; }

namespace {

// The forms m2lk never writes, which no question here reads.
constexpr std::uint32_t kUnread = kFileImploded | kFileEncrypted | kFileSingleUnit | kFileSectorCrc;

// The reader's state, its file opened on the first question; null when it
// cannot be opened.
entryReaderState* opened(entryReader& r) {
  if (!r.state) r.state.reset(new entryReaderState);
  entryReaderState& s = *r.state;
  if (!s.tried) {
    s.tried = true;
    if (openInput(r.path, s.file, s.reason) != openResult::opened) closeInput(s.file);
  }
  return s.file.fd >= 0 ? &s : nullptr;
}

// Whether the entry's stored bytes lie within the archive.
bool within(const entryReader& r, const carriedFields& b) {
  return b.offset <= r.size && b.storedSize <= r.size - b.offset;
}

bool readExactly(entryReaderState& s, const inputFile& f, std::uint64_t at, std::uint8_t* to,
                 std::size_t n) {
  return n == 0 || readAt(f, at, to, n, s.reason);
}

} // namespace

std::string openEntries(entryReader& r) {
  if (!r.state) r.state.reset(new entryReaderState);
  entryReaderState& s = *r.state;
  if (s.file.fd >= 0) return {};
  s.tried = true;
  std::string failure = openFailure(r.path, s.file);
  if (!failure.empty()) {
    closeInput(s.file);
    return failure;
  }
  r.size = s.file.size;
  return {};
}

long long readEntriesFile(entryReader& r, std::uint64_t offset, std::uint8_t* dst,
                          std::size_t size) {
  if (!r.state || r.state->file.fd < 0) return -1;
  entryReaderState& s = *r.state;
  const std::uint64_t end = s.file.size;
  const std::size_t n =
      offset >= end ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(size, end - offset));
  return readExactly(s, s.file, offset, dst, n) ? static_cast<long long>(n) : -1;
}

archiveContents readArchive(entryReader& r) {
  if (std::string failure = openEntries(r); !failure.empty()) {
    archiveContents contents;
    contents.reason = std::move(failure);
    return contents;
  }
  return readOpenArchive(r.path, r.state->file);
}

bool isCompressed(std::uint32_t blockFlags) { return (blockFlags & kFileCompressed) != 0; }

bool entryHead(entryReader& r, const carriedBlock& entry, std::span<std::uint8_t> into) {
  const carriedFields b = fieldsOf(entry);
  const std::size_t want = into.size();
  if ((b.flags & kUnread) != 0 || b.fileSize < want || !within(r, b)) return false;
  entryReaderState* s = opened(r);
  if (!s) return false;
  auto read = [&](std::uint64_t at, std::uint8_t* to, std::size_t n) {
    return readExactly(*s, s->file, b.offset + at, to, n);
  };
  if (!isCompressed(b.flags)) return b.storedSize == b.fileSize && read(0, into.data(), want);
#ifdef M2LK_HAVE_ZLIB
  if (b.sectorShift > kMaxSectorShift) return false;
  const std::uint64_t sector = std::uint64_t{512} << b.sectorShift;
  const std::uint64_t tableBytes =
      sectorTableBytes(b.flags, b.fileSize, static_cast<std::uint32_t>(sector));
  const std::uint64_t plain = std::min(sector, std::uint64_t{b.fileSize});
  std::uint8_t first[8];
  if (tableBytes > b.storedSize || !read(0, first, sizeof first)) return false;
  const std::uint64_t from = loadLe<std::uint32_t>(first), to = loadLe<std::uint32_t>(first + 4);
  if (from < tableBytes || to < from || to > b.storedSize || to - from > plain) return false;
  const std::size_t n = static_cast<std::size_t>(to - from);
  if (n == plain) return read(from, into.data(), want);
  s->a.resize(n);
  if (n < 2 || !read(from, s->a.data(), n) || s->a[0] != kZlibMethod) return false;
  if (!s->inflating) {
    if (inflateInit(&s->z) != Z_OK) return false;
    s->inflating = true;
  } else if (inflateReset(&s->z) != Z_OK) {
    return false;
  }
  s->z.next_in = s->a.data() + 1;
  s->z.avail_in = static_cast<uInt>(n - 1);
  s->z.next_out = into.data();
  s->z.avail_out = static_cast<uInt>(want);
  const int got = inflate(&s->z, Z_NO_FLUSH);
  return (got == Z_OK || got == Z_STREAM_END) && s->z.avail_out == 0;
#else
  return false;
#endif
}

bool entryHolds(entryReader& r, const carriedBlock& entry, const std::string& path,
                std::uint64_t size) {
  const carriedFields b = fieldsOf(entry);
  const bool compressed = isCompressed(b.flags);
  if (compressed ? (b.flags & kUnread) != 0 : (b.flags & (kFileImploded | kFileEncrypted)) != 0)
    return false;
  if (b.fileSize != size) return false;
  if (!compressed && b.storedSize != b.fileSize) return false;
  if (compressed && (b.sectorShift > kMaxSectorShift || !within(r, b) || !canCompress()))
    return false;
  entryReaderState* s = opened(r);
  if (!s) return false;
  inputFile input;
  std::string reason;
  if (openInput(path, input, reason) != openResult::opened) return false;
  struct closing {
    inputFile& f;
    ~closing() { closeInput(f); }
  } closeIt{input};
  if (!compressed) {
    // Compared a piece at a time, so that memory does not follow the file.
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size));
    s->a.resize(piece);
    s->b.resize(piece);
    for (std::uint64_t at = 0; at < size; at += kPiece) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
      if (!readExactly(*s, input, at, s->a.data(), n) ||
          !readExactly(*s, s->file, b.offset + at, s->b.data(), n) ||
          !std::equal(s->a.begin(), s->a.begin() + static_cast<std::ptrdiff_t>(n), s->b.begin()))
        return false;
    }
    return true;
  }
  const std::uint64_t sector = std::uint64_t{512} << b.sectorShift;
  const std::uint64_t sectors = (size + sector - 1) / sector;
  const std::uint64_t tableBytes =
      sectorTableBytes(b.flags, size, static_cast<std::uint32_t>(sector));
  if (tableBytes > b.storedSize) return false;
  std::vector<std::uint8_t> table(static_cast<std::size_t>(tableBytes));
  if (!readExactly(*s, s->file, b.offset, table.data(), table.size())) return false;
  auto offsetAt = [&](std::uint64_t k) {
    return std::uint64_t{loadLe<std::uint32_t>(table.data() + k * 4)};
  };
  s->b.resize(static_cast<std::size_t>(sector));
  for (std::uint64_t k = 0; k < sectors; ++k) {
    const std::uint64_t from = offsetAt(k), to = offsetAt(k + 1);
    const std::uint64_t plain = std::min(sector, size - k * sector);
    if (from < tableBytes || to < from || to > b.storedSize || to - from > plain) return false;
    const auto n = static_cast<std::size_t>(to - from);
    s->a.resize(n);
    if (!readExactly(*s, s->file, b.offset + from, s->a.data(), n) ||
        !readExactly(*s, input, k * sector, s->b.data(), static_cast<std::size_t>(plain)))
      return false;
    // Each sector is a unit of its own: its stored bytes as they are where
    // they take its size, else its method byte and stream, as unpackFile
    // reads any sector.
    blockRecord unit;
    unit.storedSize = static_cast<std::uint32_t>(n);
    unit.fileSize = static_cast<std::uint32_t>(plain);
    unit.flags = kFileExists | kFileCompressed | kFileSingleUnit;
    if (!unpackFile(s->a, unit, 0, static_cast<std::uint32_t>(sector), s->c).empty() ||
        !std::equal(s->c.begin(), s->c.end(), s->b.begin()))
      return false;
  }
  return true;
}

void closeEntries(entryReader& r) { r.state.reset(); }

} // namespace m2lk::mpq
