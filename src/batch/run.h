// The parts of a batch run that its destinations share: the jobs the walk
// finds, the run's state, the claims that keep two inputs off one output,
// and the writing and judging of one file. Each destination (destination.h)
// has its own file and its own state: beside the inputs (beside.cpp), a
// folder (folder.cpp), the archive (archive.cpp). Each source (source.h)
// finds the inputs: the walk of the PATHs (batch.cpp). batch.cpp runs the
// source, queues its jobs and hands each to the destination.
#pragma once

#include "batch/archive.h"
#include "batch/batch.h"
#include "batch/destination.h"
#include "batch/exclude.h"
#include "batch/files.h"
#include "batch/into.h"
#include "batch/lock.h"
#include "batch/paths.h"
#include "batch/report.h"
#include "batch/source.h"

#include <m2lk/m2lk.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace m2lk::batch {

// A model to convert (with its companion skins), or under --into a file to
// copy, as the walk found it.
struct job {
  std::string input;
  fileInfo info;     // the input, as it stood when found
  fileId folder;     // the folder of this path of it
  placement where;   // with --into: where the files of its PATH land
  bool copy = false; // a file copied as it is, not a model
  // A copied file that is a skin no model of its folder has: copied as it
  // is, and said so, since it may be a cata skin.
  bool orphanSkin = false;
  // False for another path of a model already taken in the same folder:
  // only the skins of this path's name are looked for.
  bool convertIt = true;
  // Beside the inputs: whether the model's path, and each of its skins' (a
  // bit each, by their index in `skins`), is one of the file's own names as
  // its folder lists it, and no symlink (see claimBeside).
  bool ownName = true;
  std::uint8_t skinsOwnNames = 0xFF;
  std::vector<std::string> skins;  // its companion skins that exist
  std::vector<std::string> extras; // under --into and --mpq: its animation files
  // Under --into and --mpq: what stood at each of its skins and animation
  // files as the walk saw them, handed on so that none is looked at again.
  std::vector<fileInfo> skinInfos, extraInfos;
  fileTime newest = 0; // the last write of it, its skins and extras, as the walk saw them
  // With --from: a game name of the client's archives (its index in the
  // chain's names), for the source to read and hand on (from.cpp).
  bool chain = false;
  std::size_t name = 0;
};

using jobBatch = std::vector<job>;

struct workQueue {
  std::mutex lock;
  std::condition_variable ready, room;
  std::deque<jobBatch> jobs;
  bool closed = false;
};

// A file as seen from a folder: one output per pair.
struct placed {
  fileId folder, file;
  bool operator==(const placed&) const = default;
};

struct placedHash {
  std::size_t operator()(const placed& k) const {
    std::uint64_t h = k.file.index * 0x9E3779B97F4A7C15ull ^ k.file.device;
    h = (h ^ k.folder.index) * 0x9E3779B97F4A7C15ull ^ k.folder.device;
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

enum class claimResult { first, again, collides };

// The names by which a file of a folder was claimed beside the inputs: the
// file's own names there that its folder lists (its hard links), joined by
// '/', which no name holds; and whether a path that is none of them (a
// symlink to it there, a name the file system takes in another case) took
// it first.
struct besideNames {
  std::string own;
  bool other = false;
};

// The outputs already given to an input, so that none is written twice:
// beside the inputs, by the input and the folder of its path, and its name;
// under --into, by the output's path, which two different inputs may not
// share.
struct claims {
  std::mutex lock;
  std::unordered_map<placed, besideNames, placedHash> beside;
  std::unordered_map<std::string, fileId> into;
};

// Beside the inputs: whether the file `key` of a folder, met by the name
// `name` (an own name, `ownName`, that its folder lists, or another path to
// it), is to be taken now. Each own name of a file is an input of its own
// (two hard links each get their output); any other path to a file already
// taken there, or to one first taken by such a path, or a name taken
// already (the same PATH twice, a folder and its subfolder), is `again`.
claimResult claimBeside(claims& c, const placed& key, const std::string& name, bool ownName);
claimResult claimOutput(claims& c, const std::string& output, const fileId& input,
                        bool archive = false);

// With --into: the folder's state (folder.cpp).
struct folderState {
  outputFolders into; // DIR's prefix and its folders known to be real
  fileInfo info;      // DIR as it stood before the walk
  bool clean = false; // DIR stood already: its stale temporary files are swept
  // Found by the walk (on its thread), and refused at its end: with
  // --delete, a folder of a PATH that is DIR by another name.
  std::string amongInputs;
};

// With --mpq: the archive's state (archive.cpp).
struct archiveState {
  archiveFiles files; // the archive's files
  fileId id;          // the archive itself, where it stands, which is no input
  std::string name;   // its name, whose temporary files the walk may meet
  // Found by the walk (on its thread), and refused at its end: a file that
  // is the archive by another name.
  std::string amongInputs;
  // The older archive at FILE, read while the tree is walked.
  std::thread older;
  bool olderRead = true;
};

struct clientState; // with --from (from.cpp)

struct run {
  run(const options& o, progress& p, const source& from, const destination& to)
      : o(o), p(p), from(from), to(to) {}
  const options& o;
  progress& p;
  const source& from;    // where the inputs come from
  const destination& to; // where the outputs go
  reporter rep{o, p};
  workQueue queue;
  claims models, skins;
  claims outputs; // with --into or --mpq: every output of the run, by its path
  excludeRules excluded{o.excludes};
  std::unordered_set<fileId, fileIdHash> inputs; // with --delete: never removed
  // With --into and --mpq: the top of the tree to pack, with a separator
  // after it (DIR's; the archive's is empty).
  std::string top;
  // Under --into and --mpq: the models that --exclude leaves out, which the
  // walk hands on so that their skins and animation files stay out with them.
  std::unordered_set<std::string> excludedModels;
  // With --delete: the placements of the folder PATHs, below which what no
  // input maps to is removed, and the folders themselves.
  std::vector<placement> walked;
  std::unordered_set<fileId, fileIdHash> folders;
  destinationLock held; // until the process ends
  // With --from: the client's archives, open.
  std::shared_ptr<clientState> client;
  // The destination's own state, one of these.
  std::variant<std::monostate, folderState, archiveState> state;
};

// Takes the lock of `folder`, one writer at a time, waiting for another
// run that writes there (saying so on a terminal, of `shown`); false, with
// the failure reported, when it cannot be taken.
bool lockFor(run& r, const std::string& folder, const std::string& shown, const char* waiting);

// The failure of the second of two inputs for one output.
std::string sameOutput(const run& r, const std::string& output);

// Where the output of `input` goes.
std::string outputOf(const run& r, const std::string& input, const placement& where);

enum class judged { toConvert, upToDate, failed };

// How an output is judged with -u: by its time against its input's, by
// what becomes of the model it goes with (a model written rewrites its
// skins and animation files, whose role may have changed with it), or, for
// a skin with no model, by its bytes: its output was a converted one while
// it had a model, with a time that says nothing of the change.
enum class updateRule { byTime, withModel, byContent };

// Whether an output is to be written: with `guardInput` (under --into),
// never over its own input; with -u, only when missing or not up to date by
// `rule`; in a dry run, not over a folder, which a run fails to replace.
judged judge(run& r, const fileRole& role, const std::string& input, const fileInfo& in,
             const std::string& output, updateRule rule = updateRule::byTime,
             bool guardInput = false);

// In a dry run: the lines for a file that would be written.
void wouldWrite(run& r, const fileRole& role, const std::string& input, const std::string& output,
                bool copied);

// Converts (or copies) one file to `output`; the result says what became of it.
fileResult writeOne(run& r, const fileRole& role, const std::string& input,
                    const std::string& output, bool copied);

// writeOne's halves: the file written, and what became of it counted and
// reported.
fileResult attemptOne(run& r, const fileRole& role, const std::string& input,
                      const std::string& output, bool copied);
void reportOne(run& r, const fileRole& role, const std::string& input, const std::string& output,
               bool copied, const fileResult& f);

// A temporary file of m2lk's that the walk met: removed (in a dry run,
// listed) when no live conversion can be writing it.
void staleTemporary(run& r, const std::string& path);

// Whether --delete may remove anything; says so when it may not.
bool mayRemove(run& r, const std::string& destination);

} // namespace m2lk::batch
