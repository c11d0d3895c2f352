// Any bytes as an older archive: refused by the reader, or read with every
// read and every entry within the file, and then carried into a new archive
// in memory, with one new file, stored and compressed (the second time in
// place of one of its entries). The older archive's reason is the writer's;
// the new archive reads back with every entry carried, its stored bytes
// those of the older archive, or for one whose key is bound to its place
// (moved, and so re-keyed), its content the same once read. Its seeds come
// also with their tables in the clear, which the target encrypts.
#include "hand_archive.h"
#include "mpq/read.h"

#include <m2lk/m2lk.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

using namespace m2lk;
using namespace m2lk::mpq;

namespace {

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "archive carrying is wrong: %s\n", why.c_str());
  std::abort();
}

std::string readAll(std::span<const std::uint8_t> file, archiveRead& out) {
  return readArchiveEntries(
      file.size(),
      [&](std::uint64_t at, std::span<std::uint8_t> into) {
        if (at > file.size() || into.size() > file.size() - at)
          fail("a read of " + std::to_string(into.size()) + " bytes at " + std::to_string(at) +
               " in a file of " + std::to_string(file.size()));
        std::copy_n(file.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
        return std::string();
      },
      out);
}

std::span<const std::uint8_t> storedBytes(std::span<const std::uint8_t> file,
                                          const archiveHeader& h, const namedEntry& e) {
  std::uint64_t at = h.start + e.block.position;
  if (at > file.size() || e.block.storedSize > file.size() - at)
    fail("the entry " + e.name + " was read, and its stored bytes lie past the file's end");
  return file.subspan(static_cast<std::size_t>(at), e.block.storedSize);
}

// An entry's content once read, or why it cannot be read.
std::pair<std::string, std::vector<std::uint8_t>>
contentOf(std::span<const std::uint8_t> file, const archiveHeader& h, const namedEntry& e) {
  std::span<const std::uint8_t> s = storedBytes(file, h, e);
  std::vector<std::uint8_t> stored(s.begin(), s.end()), content;
  std::string reason = unpackFile(
      stored, e.block, fileKey(e.name, e.block.position, e.block.fileSize, e.block.flags),
      sectorBytes(h.sectorShift), content);
  return {reason, content};
}

const std::uint8_t kNewFile[] = "a small new file, carried in beside the older archive's entries "
                                "and compressed when the archive is, again and again and again";

void check(std::span<const std::uint8_t> older) {
  archiveRead found;
  std::string reason = readAll(older, found);
  std::map<std::pair<std::string, std::uint16_t>, const namedEntry*> byKey;
  if (reason.empty())
    for (const namedEntry& e : found.names.entries) {
      storedBytes(older, found.header, e);
      byKey[{nameKey(e.name), e.hash.locale}] = &e;
    }

  for (bool compress : {false, true}) {
    std::string newName = "fuzz\\new file.txt";
    if (compress && !found.names.entries.empty()) newName = found.names.entries.front().name;
    archiveFile files[] = {{newName, std::span<const std::uint8_t>(kNewFile)}};
    memoryArchiveOptions options;
    options.compress = compress;
    options.older = &older;
    archiveBytes made = makeArchive(files, options);
    if (!reason.empty()) {
      if (made.reason != reason)
        fail("the reader refused the archive (" + reason +
             "), and makeArchive said: " + made.reason);
      continue;
    }
    // A carried entry the writer refuses (one that cannot be re-keyed), or
    // a table kept at its old size, for entries without a name, that the
    // new file leaves no free slot in.
    if (!made.reason.empty()) {
      if (made.reason.find("cannot be") == std::string::npos &&
          made.reason.rfind("too many files for the hash table of ", 0) != 0)
        fail("makeArchive refused a read archive for another reason: " + made.reason);
      continue;
    }
    archiveRead again;
    if (std::string problem = readAll(made.bytes, again); !problem.empty())
      fail("the new archive cannot be read back: " + problem);
    std::string newKey = nameKey(newName);
    std::size_t expected = 1;
    for (const namedEntry& e : found.names.entries) expected += nameKey(e.name) != newKey;
    if (again.names.entries.size() != expected)
      fail("the new archive has " + std::to_string(again.names.entries.size()) +
           " entries, where " + std::to_string(expected) + " were given and carried");
    for (const namedEntry& e : again.names.entries) {
      std::string key = nameKey(e.name);
      if (key == newKey) {
        auto [problem, content] = contentOf(made.bytes, again.header, e);
        if (!problem.empty() ||
            content != std::vector<std::uint8_t>(std::begin(kNewFile), std::end(kNewFile)))
          fail("the new file does not read back: " + problem);
        continue;
      }
      auto old = byKey.find({key, e.hash.locale});
      if (old == byKey.end()) fail("the new archive has an entry never given: " + e.name);
      const namedEntry& o = *old->second;
      if (e.block.flags != o.block.flags || e.block.fileSize != o.block.fileSize ||
          e.block.storedSize != o.block.storedSize || e.hash.platform != o.hash.platform)
        fail("the block of " + e.name + " changed as it was carried");
      std::span<const std::uint8_t> was = storedBytes(older, found.header, o);
      std::span<const std::uint8_t> is = storedBytes(made.bytes, again.header, e);
      if (!keyBoundToPlace(e.block.flags) || static_cast<std::uint32_t>(e.block.position) ==
                                                 static_cast<std::uint32_t>(o.block.position)) {
        if (!std::equal(was.begin(), was.end(), is.begin(), is.end()))
          fail("the stored bytes of " + e.name + " changed as they were carried");
        continue;
      }
      auto [oldProblem, oldContent] = contentOf(older, found.header, o);
      if (!oldProblem.empty()) continue; // not read here (another compression)
      auto [newProblem, newContent] = contentOf(made.bytes, again.header, e);
      if (!newProblem.empty() || newContent != oldContent)
        fail("the content of " + e.name + " changed as it was re-keyed: " + newProblem);
    }
  }
}

} // namespace

// The input as it is, and with its tables taken as being in the clear
// (encrypted here as every writer has them), so that the mutations of their
// counts, offsets and flags are read as such.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check({data, size});
  fixture::bytes clear(data, data + size);
  if (fixture::cryptTables(clear, true)) check(clear);
  return 0;
}
