// m2lk-batch --mpq: the files of the tree to pack gathered as the walk and
// the workers find them, then written as one archive.
#pragma once

#include "batch/files.h"
#include "batch/paths.h"
#include "batch/report.h"
#include "mpq/entry_bytes.h"

#include <m2lk/m2lk.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace m2lk::batch {

// With --mpq: a file of the archive, as a worker gathers it: its entry (its
// name below the tree's top, its input, how it is written) and what the
// reports say of it.
struct archived {
  archiveEntry entry;
  fileType type = fileType::model;
  bool other = false;     // neither a model nor a skin
  bool orphan = false;    // a skin without its model, copied as it is
  std::uint64_t size = 0; // its input's size, as the walk saw it
};

// A model with its skins and animation files (the model first), whose fate
// is theirs, or one file copied as it is.
struct archiveGroup {
  bool model = false;
  std::uint64_t modelSize = 0;
  std::vector<archived> files;
};

// The files gathered for the archive, from any worker: their entries side by
// side, as the writer takes them, so that no second copy of them is made;
// beside each what the reports say of it; each group as a run of them; and
// the last write of any input.
struct archiveFiles {
  // One for every file gathered, kept small: a tree of many files holds
  // one each while its archive is written.
  struct about {
    std::uint64_t size = 0;   // its input's size, as the walk saw it
    std::uint32_t keptAt = 0; // with `kept`: its input's path in keptInputs
    bool skin : 1 = false;    // a skin, else a model or another file
    bool other : 1 = false;   // neither a model nor a skin
    bool orphan : 1 = false;  // a skin without its model
    bool dropped : 1 = false; // left out: a refused model's, an empty or refused skin
    // With -u: its entry in the older archive taken as it is, since none of
    // its group changed since that archive was written.
    bool kept : 1 = false;
    // With -u, for a model: its entry in the older archive judged from its
    // first bytes (headJudged), and found not to be an lk model (stale),
    // which m2lk never writes: another writer's copy of the input, say.
    bool headJudged : 1 = false;
    bool stale : 1 = false;
    fileType type() const { return skin ? fileType::skin : fileType::model; }
  };
  struct run {
    std::size_t first = 0, count = 0;
    bool model = false;
    std::uint64_t modelSize = 0;
    fileTime newest = 0; // the last write of any of its files
    // Its files' fate told (resolve), which is done once: -u may ask for it
    // twice, to judge the archive and then to write it.
    bool resolved = false;
  };
  std::mutex lock;
  std::vector<archiveEntry> entries;
  std::vector<about> files;
  std::vector<run> groups;
  std::vector<std::string> keptInputs;
  std::atomic<fileTime> newestInput{0};
  // The archive that stands at FILE, read before the walk: what it holds
  // that this run does not write is carried over into the new one.
  archiveContents older;
  fileInfo olderInfo; // FILE as it was read, which must not change meanwhile
  // FILE opened once, for all that is read of it: its signature (before
  // the lock is waited for), its entries, and with -u what they hold. What
  // stood at FILE just before it was opened (openedInfo) tells whether the
  // file opened is still the one there once the lock is held.
  mpq::entryReader olderFile;
  fileInfo openedInfo;
  // Whether its (listfile) is compressed, as a --compress run's is where
  // it shrinks: then it was written compressed, and its entries stored are
  // those that did not shrink (see writtenCompressed).
  bool olderCompressed = false;
  // With -u --compress, where its (listfile) is not compressed: whether any
  // of its entries of a name this run gives is (1) or not (0); -1 untold.
  signed char ownCompressed = -1;
  // With -u: its entries by the key of their name (one of each name: the
  // first, which holds the neutral locale where there is one).
  std::unordered_map<std::string, std::size_t> olderKeys;
  // Names (in the archive's form) that this run neither writes nor lets
  // --delete remove: an excluded model's skins and animation files.
  std::vector<std::string> kept;
  // With --delete, whether an entry of the older archive (by its name) is
  // one that no input maps to, below a place that a folder PATH maps to;
  // empty when nothing is to be removed.
  std::function<bool(const std::string& name)> removable;
  // Where the source stages a file only once it is asked for (--from under
  // -u, which leaves what the older archive may hold unread): makes the
  // input of a gathered file stand at its path before anything reads it,
  // and gives its size; nullopt where it stands already (or cannot be
  // staged, which the source reports). Called from any thread.
  std::function<std::optional<std::uint64_t>(const std::string& path)> fetch;
};

// Reads the archive at FILE for its entries to carry over; false (with the
// failure reported) when what it holds cannot be, so that it is left as it is.
bool readOlderArchive(const reporter& r, archiveFiles& a);

void addToArchive(archiveFiles& a, archiveGroup group, fileTime newest);

// Once every file is known: what becomes of each model told from its head
// as under --into (refused: reported, and left out with its skins; lk:
// copied), and each skin's header checked; then the archive written at
// --mpq's FILE (in a dry run, the names it would hold listed), with the
// older archive's entries that this run does not write carried over, but
// those --delete removes; unless with -u it is up to date: no input newer
// than it, every file that is not left out among its names, nothing for
// --delete to remove, and a skin without its model held as it is. Then only
// the models whose names it lacks are read.
void finishArchive(const reporter& r, archiveFiles& a);

} // namespace m2lk::batch
