// A game client's archives read as the client reads them: a chain of
// archives in the client's order, each name's bytes its latest full copy
// with every later incremental patch of it applied, a deletion marker
// hiding it. Pure functions over bytes a face reads, in rounds of ranges
// (as the older archive's reader asks for them, read.h), so that the file
// layer reads them with pread and the WebAssembly face with slices of a
// File; every face gives the same bytes.
//
// Names here are game names: '\' between folders, no leading separator,
// kept byte for byte as a (listfile) spells them, and told apart without
// regard to ASCII case.
#pragma once

#include "mpq/read.h"

#include <m2lk/m2lk.h>

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace m2lk::mpq {

// The order of the chain's names, which its sort and every search of them
// share: their bytes with ASCII's capital letters lower-cased, compared as
// unsigned bytes, a name before every longer one it begins.
constexpr unsigned char foldedByte(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}
constexpr int compareFolded(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = foldedByte(static_cast<unsigned char>(a[i]));
    const unsigned char y = foldedByte(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// ---- A list of names held compactly.

// Names held as one run of bytes and where each begins and ends in it,
// rather than as a string each: a client's million names take their bytes
// and eight more each, not a string's header and an allocation each. The
// run may hold bytes that are no name (the chain's are its (listfile)s as
// unpacked, so that making it copies no name), and names in any order of it.
// Read as a sequence of string_views, each valid as long as the list is
// not changed. Its bytes are at most 4 GiB (kMostNameBytes), which the one
// who fills it checks.
constexpr std::uint64_t kMostNameBytes = UINT32_MAX;
// A list may instead keep its bytes in several runs (`runs`, each a
// (listfile) as it was unpacked, kept as it is rather than copied into one
// run): name i is then in runs[runOf[i]] (runs[0] when runOf is empty).
struct nameList {
  std::string text;
  std::vector<std::uint32_t> starts, ends; // name i is text[starts[i], ends[i])
  std::vector<std::vector<std::uint8_t>> runs;
  std::vector<std::uint32_t> runOf;

  std::size_t size() const { return ends.size(); }
  bool empty() const { return ends.empty(); }
  std::string_view operator[](std::size_t i) const {
    const char* base =
        runs.empty() ? text.data()
                     : reinterpret_cast<const char*>(runs[runOf.empty() ? 0 : runOf[i]].data());
    return std::string_view(base + starts[i], ends[i] - starts[i]);
  }
  std::string_view at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("nameList::at");
    return (*this)[i];
  }
  std::string_view back() const { return (*this)[size() - 1]; }
  // Adds a name, whose bytes the list must still have room for.
  void push_back(std::string_view name) {
    if (!runs.empty()) { // a run of its own
      if (runOf.empty()) runOf.assign(size(), 0);
      runOf.push_back(static_cast<std::uint32_t>(runs.size()));
      runs.emplace_back(name.begin(), name.end());
      starts.push_back(0);
      ends.push_back(static_cast<std::uint32_t>(name.size()));
      return;
    }
    starts.push_back(static_cast<std::uint32_t>(text.size()));
    text += name;
    ends.push_back(static_cast<std::uint32_t>(text.size()));
  }
  void clear() {
    text.clear();
    runs.clear();
    runOf.clear();
    starts.clear();
    ends.clear();
  }

  // Random access over the names, each given as a string_view (by value).
  struct iterator {
    using iterator_category = std::random_access_iterator_tag;
    using iterator_concept = std::random_access_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;
    const nameList* list = nullptr;
    std::size_t at = 0;

    std::string_view operator*() const { return (*list)[at]; }
    std::string_view operator[](difference_type n) const {
      return (*list)[at + static_cast<std::size_t>(n)];
    }
    iterator& operator++() { return ++at, *this; }
    iterator operator++(int) { return {list, at++}; }
    iterator& operator--() { return --at, *this; }
    iterator operator--(int) { return {list, at--}; }
    iterator& operator+=(difference_type n) { return at += static_cast<std::size_t>(n), *this; }
    iterator& operator-=(difference_type n) { return at -= static_cast<std::size_t>(n), *this; }
    friend iterator operator+(iterator i, difference_type n) { return i += n; }
    friend iterator operator+(difference_type n, iterator i) { return i += n; }
    friend iterator operator-(iterator i, difference_type n) { return i -= n; }
    friend difference_type operator-(iterator a, iterator b) {
      return static_cast<difference_type>(a.at) - static_cast<difference_type>(b.at);
    }
    friend bool operator==(iterator a, iterator b) { return a.at == b.at; }
    friend auto operator<=>(iterator a, iterator b) { return a.at <=> b.at; }
  };
  using const_iterator = iterator;
  using value_type = std::string_view;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  friend bool operator==(const nameList& a, const nameList& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
  friend bool operator==(const nameList& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < b.size(); ++i)
      if (a[i] != b[i]) return false;
    return true;
  }
};

// ---- The archives of a Data folder, in the client's order.

enum class chainGroup : std::uint8_t { base, locale };

// One archive of the chain, in its place. One file may stand in the chain
// twice: an early update holds base files under the prefix "base\" and the
// locale's under "<loc>\", each group's in its place.
struct chainArchive {
  std::size_t file = 0; // its file, in clientChain::files
  chainGroup group = chainGroup::base;
  std::uint32_t build = 0; // an update's build, 0 for a base or locale archive
  // What the names of this group begin with inside it ("base\", "enUS\"),
  // or empty.
  std::string prefix;
};

// The chain of a Data folder, whose files (paths below it, '/' between
// names, in any case) are `files`: the base archives in their known order,
// then any other base archive by name; the base group's updates by
// ascending build; the locale's archives; then the locale's updates by
// ascending build, in both namings. A later one wins. `locale` is the one
// asked for ("enUS"), or empty for the one folder of locale archives that
// `files` hold. Why there is no chain (no archive, no such locale, several
// locales and none asked for), or empty; `files` kept are the chain's
// files, `archives` its order and `chosen` the locale taken (empty when the
// folder has none and none was asked for).
M2LK_API std::string orderChain(std::span<const std::string> files, std::string_view locale,
                                std::vector<std::string>& chainFiles,
                                std::vector<chainArchive>& archives, std::string& chosen);

// ---- The chain opened: every archive's header, tables and (listfile).

// An archive file of the chain, open: what its header says, its tables
// (classic, or HET and BET where it has no classic ones), and the names its
// (listfile) gives, as it spells them (with any prefix), while the chain
// opens: their bytes are put straight into the run of clientChain::names
// (so that a client's million names are held once, and none is copied),
// `listed` holding where each is in it (its own text unused); once the
// chain is open, `listed` is empty.
struct openedArchive {
  archiveHeader header;
  archiveTables tables;
  nameList listed;
  std::uint64_t fileSize = 0;
};

struct clientChain {
  std::vector<std::string> files; // as the face names them
  std::vector<chainArchive> archives;
  std::vector<openedArchive> opened; // by file
  // Every game name that a (listfile) of the chain gives (its prefix taken
  // off, and only those with the prefix in a prefixed archive), one for
  // each name told apart without regard to case, spelled as the latest
  // archive in the chain that lists it spells it; sorted by their bytes
  // lower-cased. A name listed may be deleted later in the chain, or held
  // by no archive: recipeFor tells.
  nameList names;
};

// Runs task(i) for every i below n, on as many threads as the face gives
// (the core has none of its own), and returns once all have run.
using chainTasks = std::function<void(std::size_t n, const std::function<void(std::size_t)>& task)>;

// A range of one of the chain's files.
struct chainRange {
  std::size_t file = 0;
  byteRange range;
};

// Opening a chain in rounds: every archive's header first, then all their
// tables, then all their (listfile)s, each round asking at once for every
// range it knows it needs (joined by `policy` within each file). The
// caller starts it, then, until it is done, reads the ranges it wants
// (wants[i] into got[i], of its size) and steps it on.
struct chainOpener {
  readPolicy policy;
  // Where the sort of the chain's names may spread its work, or empty (one
  // thread). Set by the face; startChain keeps it.
  chainTasks tasks;
  std::vector<chainRange> wants;
  std::vector<std::vector<std::uint8_t>> got;
  bool done = false;
  // Once done: why the chain cannot be read, or empty, and the file it is
  // about (in chain.files).
  std::string reason;
  std::size_t failedFile = 0;
  clientChain chain;

  // Where it is.
  int phase = 0;
  std::vector<std::vector<chainRange>> asked; // by file, this round's reads
  std::vector<int> stages;                    // by file, how far it is opened
};
// `chain` holds files and archives (orderChain's); `sizes` each file's size.
M2LK_API void startChain(chainOpener& o, clientChain chain, std::vector<std::uint64_t> sizes,
                         const readPolicy& policy);
M2LK_API void stepChain(chainOpener& o);

// Reads `into.size()` bytes of the chain's file `file` at `at`; why they
// cannot be read, or empty.
using chainRead =
    std::function<std::string(std::size_t file, std::uint64_t at, std::span<std::uint8_t> into)>;
// Opens it through `read` to the end: o.reason, or why a read failed (with
// o.failedFile the file it is about).
M2LK_API std::string openChain(chainOpener& o, const chainRead& read);

// ---- A name's bytes.

// One entry of the chain: an archive in the chain (clientChain::archives),
// its block there, and its name as that archive holds it (with its prefix),
// which an encrypted entry's key is made from.
struct chainEntry {
  std::size_t archive = 0;
  std::uint32_t block = 0;
  std::string stored;
};
// Where a game name's bytes come from: the last archive of the chain that
// holds a full copy of it, then the incremental patches of it in later
// archives, to apply in order. Not found when no archive holds it, or when
// a deletion marker in the latest archive that holds it hides it.
struct fileRecipe {
  bool found = false;
  bool deleted = false; // hidden by a deletion marker
  chainEntry base;
  std::vector<chainEntry> patches;
  // The file (of clientChain::files) of the newest archive that holds the
  // name: its last patch's, else its base's, or its deletion marker's. Its
  // time is the file's for -u.
  std::size_t newestFile = 0;
};
M2LK_API fileRecipe recipeFor(const clientChain& chain, std::string_view name);

// Reading a file in rounds: the sector offset tables of its entries, then
// their sectors in batches of at most kChainReadBatch stored bytes, each
// batch inflated into the content as it comes; then each patch applied in
// turn. What it holds at once: the content, the patch being applied and its
// result, and one batch.
constexpr std::uint64_t kChainReadBatch = 1 << 20;
struct fileReader {
  std::vector<chainRange> wants;
  std::vector<std::vector<std::uint8_t>> got;
  bool done = false;
  std::string reason;                // once done: why the file cannot be read, or empty
  std::vector<std::uint8_t> content; // once done, and read

  // Where it is.
  const clientChain* chain = nullptr;
  fileRecipe recipe;
  readPolicy policy;
  int phase = 0;
  std::size_t entry = 0; // 0 the base, then each patch
  std::vector<std::uint8_t> table, patch;
  std::uint64_t nextSector = 0;
  // Of the entry being read: where its sector data begins (after a patch
  // entry's own header), and its content's size.
  std::uint64_t dataAt = 0, dataSize = 0;
};
M2LK_API void startFile(fileReader& f, const clientChain& chain, fileRecipe recipe,
                        const readPolicy& policy);
M2LK_API void stepFile(fileReader& f);
// Reads it through `read` to the end: f.reason, or why a read failed.
M2LK_API std::string readFile(fileReader& f, const chainRead& read);

// ---- Names.

// Whether `name` (a game name) is taken by the game path `path`: a name,
// or a pattern where '*' stands for any run of bytes within one name and
// '?' for one byte, '/' or '\' between names, matched without regard to
// ASCII case; a path takes a name it matches whole, or every name below a
// folder it matches whole.
M2LK_API bool takesName(std::string_view path, std::string_view name);

// The indices in chain.names of the names `path` takes, in their order.
M2LK_API std::vector<std::size_t> namesTaken(const clientChain& chain, std::string_view path);

// What a model names, from its bytes (a cata or lk model, whose headers
// share these fields): the number of skin profiles, the sequences that
// keep their data in an animation file (id and sub-id), and the file names
// of its textures of type 0. Why its header or tables cannot be read, or
// empty.
struct modelNeeds {
  std::uint32_t skinProfiles = 0;
  struct animation {
    std::uint16_t id = 0, subId = 0;
  };
  std::vector<animation> animations;
  std::vector<std::string> textures;
};
M2LK_API std::string needsOf(std::span<const std::uint8_t> model, modelNeeds& needs);

// The game names of what a model of game name `model` needs, as the chain
// spells them: the skins of NAME00.skin to NAME03.skin that it holds, every
// NAME####-##.anim that it holds, and its textures; and, in `missing`, the
// names it needs that the chain lacks (a skin below the profile count, an
// animation file of a sequence that keeps its data in one, a texture).
struct neededFiles {
  std::vector<std::string> skins, animations, textures;
  std::vector<std::string> missing;
};
M2LK_API neededFiles filesNeeded(const clientChain& chain, std::string_view model,
                                 const modelNeeds& needs);

} // namespace m2lk::mpq
