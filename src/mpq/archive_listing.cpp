// The archive read through the file layer: the library's listArchive (the
// names an archive m2lk wrote holds) and readArchive (an older archive's
// entries, of any writer, for carrying over), both through the pure readers
// (layout.h, read.h) over reads at offsets of the file opened once.
#include <m2lk/m2lk.h>

#include "common/file_io.h"
#include "mpq/archive_inputs.h"
#include "mpq/carried.h"
#include "mpq/layout.h"
#include "mpq/read.h"

namespace m2lk {

archiveListing listArchive(const std::string& path) {
  archiveListing listing;
  inputFile in;
  listing.reason = openFailure(path, in);
  if (!listing.reason.empty()) return listing;
  auto done = [&](std::string reason) {
    closeInput(in);
    listing.reason = std::move(reason);
    if (!listing.reason.empty()) listing.names.clear();
    return listing;
  };
  std::string reason;
  mpq::headerBytes head{};
  if (in.size < head.size()) return done("not an MPQ archive (no MPQ signature at its start)");
  if (!readAt(in, 0, head.data(), head.size(), reason)) return done(reason);
  mpq::tablesPlace place;
  reason = mpq::readHeader(head, in.size, place);
  if (!reason.empty()) return done(reason);
  std::vector<std::uint8_t> tables(static_cast<std::size_t>(place.size));
  if (!readAt(in, place.offset, tables.data(), tables.size(), reason)) return done(reason);
  mpq::storedPlace list;
  reason = mpq::findStored(tables, place, in.size, mpq::kListfileName, list);
  if (!reason.empty()) return done(reason);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(list.size));
  if (!readAt(in, list.offset, bytes.data(), bytes.size(), reason)) return done(reason);
  listing.names = mpq::listfileNames(bytes);
  return done({});
}

archiveContents readArchive(const std::string& path) {
  inputFile in;
  if (std::string failure = openFailure(path, in); !failure.empty()) {
    archiveContents contents;
    contents.reason = std::move(failure);
    return contents;
  }
  archiveContents contents = readOpenArchive(path, in);
  closeInput(in);
  return contents;
}

archiveContents readOpenArchive(const std::string& path, const inputFile& in) {
  archiveContents contents;
  mpq::archiveRead found;
  contents.reason = mpq::readArchiveEntries(
      in.size,
      [&](std::uint64_t at, std::span<std::uint8_t> into) {
        std::string reason;
        readAt(in, at, into.data(), into.size(), reason);
        return reason;
      },
      found);
  if (!contents.reason.empty()) return contents;
  const mpq::archiveHeader& h = found.header;
  mpq::archiveNames& names = found.names;
  contents.entries.reserve(names.entries.size() + names.unnamed.size());
  auto carry = [&](const mpq::hashSlot& hash, const mpq::blockRecord& block) {
    mpq::carriedFields c;
    c.offset = h.start + block.position;
    c.position = block.position;
    c.storedSize = block.storedSize;
    c.fileSize = block.fileSize;
    c.flags = block.flags;
    c.locale = hash.locale;
    c.platform = hash.platform;
    c.sectorShift = static_cast<std::uint8_t>(h.sectorShift); // checked: at most kMaxSectorShift
    return c;
  };
  auto add = [&](std::string name, const mpq::carriedFields& c) {
    archiveEntry e;
    e.name = std::move(name);
    e.source = entrySource::carried;
    e.path = path;
    e.carried = mpq::withFields(c);
    contents.entries.push_back(std::move(e));
  };
  for (mpq::namedEntry& n : names.entries) add(std::move(n.name), carry(n.hash, n.block));
  for (const mpq::unnamedEntry& u : names.unnamed) {
    mpq::carriedFields c = carry(u.hash, u.record);
    c.block = u.block;
    c.nameA = u.hash.nameA;
    c.nameB = u.hash.nameB;
    c.slot = u.slot;
    c.runStart = u.runStart;
    c.hashEntries = h.hashEntries;
    add({}, c);
  }
  contents.dropped = std::move(names.dropped);
  contents.listfileFlags = found.listfileFlags;
  return contents;
}

bool isUnnamed(const carriedBlock& c) { return mpq::fieldsOf(c).hashEntries != 0; }
bool carriedCompressed(const carriedBlock& c) {
  return (mpq::fieldsOf(c).flags & mpq::kFileCompressed) != 0;
}
std::uint16_t carriedLocale(const carriedBlock& c) { return mpq::fieldsOf(c).locale; }
std::uint32_t carriedBlockIndex(const carriedBlock& c) { return mpq::fieldsOf(c).block; }
std::uint32_t carriedSlot(const carriedBlock& c) { return mpq::fieldsOf(c).slot; }

} // namespace m2lk
