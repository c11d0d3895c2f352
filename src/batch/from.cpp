// m2lk-batch --from DATA: the inputs read out of a game client's archives.
//
// The client's Data folder is found, its archives ordered as the client
// orders them and opened once each (every read a pread on the one open
// file, which the workers share), and each PATH, a game path, looked up
// among the names their (listfile)s give. Each model taken is read on a
// worker, whose bytes tell what it needs (its skins, animation files and
// textures), each taken from the chain too.
//
// A file read is staged: written as it is to a file of the run's staging
// folder, at its game name's path there, and handed to the destination as
// a file the walk found, so that everything the destinations do for the
// walk's files (the plan of a model, conversion, -u by times, -n, --json,
// the archive's older entries carried over) holds for these as well. Under
// --into a job's staged files are removed as soon as it is written; under
// --mpq they stay until the archive is written, which copies them. A file
// is held in memory only while it is read and staged: its bytes, and a
// batch of its sectors. The reports name a staged file by its game name.
#include "batch/run.h"

#include "batch/roles.h"
#include "batch/walk.h"
#include "common/file_io.h"
#include "common/temporaries.h"
#include "common/temporary_name.h"
#include "common/thread_pool.h"
#include "mpq/chain.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <unordered_set>

#ifdef _WIN32
#include "common/native_path.h"

#include <windows.h>
#else
#include <unistd.h>
#endif

namespace m2lk::batch {

// A file staged, listed for the interrupt handler while it stands.
struct stagedFile {
  std::string path;
  int listed = -1;
};

struct clientState {
  std::string data;              // the Data folder, with a separator after it
  std::vector<inputFile> files;  // the chain's files, open, by their index
  std::vector<fileTime> written; // their last writes
  std::vector<fileId> ids;       // their identities
  mpq::clientChain chain;        // opened
  std::string stage;             // the staging folder, with a separator after it
  bool stageMade = false;        // made by this run, removed at its end
  // In a dry run: the staging folder is never made; what its files' plans
  // read stands in memory (holdInMemory), and no file is written.
  bool inMemory = false;
  placement where;                        // the staging folder's files land at their path below it
  outputFolders folders;                  // below the staging folder: those made
  std::mutex lock;                        // for `kept`
  std::vector<stagedFile> kept;           // under --mpq: staged until the archive is written
  std::unordered_set<std::string> models; // the models the PATHs take, by their key
  std::atomic<int> listed{0};             // staged files in the interrupt handler's list
  // Under --into: DIR holds the Data folder, so that an output may stand
  // where an archive of the chain does (checked for each output).
  bool guardChain = false;
  // Under --mpq with -u, where FILE stands: its last write as the run
  // began. A file whose recipe reads no archive newer than that is staged
  // only once the archive's verdict asks for it (`deferred`, by its staged
  // path: its name's index), since FILE most likely holds it as it is.
  bool defers = false;
  fileTime olderWritten = 0;
  std::unordered_map<std::string, std::size_t> deferred; // guarded by `lock`
};

// The most staged files in the interrupt handler's list at once: half of it.
constexpr int kMostListed = 512;

namespace {

// The identity a game name of the chain claims its output by: two PATHs
// that take one name take it once.
constexpr std::uint64_t kChainDevice = 0x6368616E'6E616D65ull;
fileId nameId(std::size_t index) { return {kChainDevice, index}; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool endsWithLower(std::string_view name, std::string_view end) {
  return name.size() >= end.size() && lowered(name.substr(name.size() - end.size())) == end;
}

// The index of a game name in the chain's names (sorted by their bytes
// lower-cased), or SIZE_MAX.
std::size_t indexOf(const mpq::clientChain& chain, std::string_view name) {
  std::string key = lowered(name);
  auto at =
      std::lower_bound(chain.names.begin(), chain.names.end(), key,
                       [](std::string_view a, const std::string& k) { return lowered(a) < k; });
  if (at == chain.names.end() || lowered(*at) != key) return SIZE_MAX;
  return static_cast<std::size_t>(at - chain.names.begin());
}

// Why a game name cannot be written as a path, or empty: each of its
// names, between '\', must be one a folder can hold.
std::string pathProblem(std::string_view name) {
  if (name.empty()) return "its name is empty";
  for (std::size_t from = 0; from <= name.size();) {
    std::size_t end = std::min(name.find('\\', from), name.size());
    std::string_view part = name.substr(from, end - from);
    if (part.empty() || part == "." || part == "..")
      return "its name holds an empty, . or .. part, which no path can hold";
    if (part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos)
      return "its name holds a / or a NUL byte, which no name of a path can hold";
#ifdef _WIN32
    // Windows takes a trailing dot or space off a name, and holds none of
    // these characters nor a device's name: such a name would be written
    // as another one, or not at all.
    if (part.back() == '.' || part.back() == ' ')
      return "its name holds a part that ends in a dot or a space, which Windows drops";
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20 ||
          std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
        return "its name holds a control character or one of < > : \" | ? *, which no name "
               "on Windows can hold";
    std::string stem = lowered(part.substr(0, part.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    static constexpr std::string_view kDevices[] = {"con", "prn", "aux", "nul"};
    const bool numbered = stem.size() == 4 &&
                          (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
                          stem[3] >= '1' && stem[3] <= '9';
    if (numbered || std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices))
      return "its name holds a part that Windows takes as a device (" + std::string(part) + ")";
#endif
    from = end + 1;
  }
  return {};
}

// The game name's path below `prefix`: '\' made the platform's separator.
std::string pathOf(const std::string& prefix, std::string_view name) {
  std::string path = prefix;
  for (char c : name) path += c == '\\' ? kSeparator : c;
  return path;
}

// The path of a file of the chain ('/' between its names below the Data
// folder): DATA as it was given, then the platform's separators.
std::string chainPath(const clientState& s, std::string_view file) {
  std::string path = s.data;
  for (char c : file) path += c == '/' ? kSeparator : c;
  return path;
}

// The model whose companion a name would be (NAME00.skin ... NAME03.skin,
// NAME####-##.anim: those filesNeeded brings with it), by its key; empty
// for none.
std::string modelKeyOf(std::string_view name) {
  std::string key = lowered(name);
  auto digits = [&](std::size_t at, std::size_t n) {
    for (std::size_t i = at; i < at + n; ++i)
      if (key[i] < '0' || key[i] > '9') return false;
    return true;
  };
  if (endsWithLower(key, ".skin") && key.size() > 7 && key[key.size() - 7] == '0' &&
      key[key.size() - 6] >= '0' && key[key.size() - 6] <= '3')
    return key.substr(0, key.size() - 7) + ".m2";
  if (endsWithLower(key, ".anim") && key.size() > 12 && digits(key.size() - 12, 4) &&
      key[key.size() - 8] == '-' && digits(key.size() - 7, 2))
    return key.substr(0, key.size() - 12) + ".m2";
  return {};
}

std::string chainRead(const clientState& s, std::size_t file, std::uint64_t at,
                      std::span<std::uint8_t> into) {
  if (file >= s.files.size()) return "no such file of the chain";
  std::string reason;
  if (!readAt(s.files[file], at, into.data(), into.size(), reason)) return reason;
  return {};
}

bool removeFolder(const std::string& path) {
#ifdef _WIN32
  return RemoveDirectoryW(nativePath(path).c_str()) != 0;
#else
  return ::rmdir(path.c_str()) == 0;
#endif
}

// ---- Before anything is written: the client's Data folder and its chain.

// The Data folder of DATA: DATA itself, or its child named Data in any case
// where DATA holds no archive of its own.
std::string dataFolder(const std::string& data, std::vector<std::string>& names) {
  if (!listNames(data, names)) return {};
  bool archives = std::any_of(names.begin(), names.end(),
                              [](const std::string& n) { return endsWithLower(n, ".mpq"); });
  if (archives) return data;
  for (const std::string& n : names) {
    if (lowered(n) != "data") continue;
    std::string child = joinPath(data, n);
    if (inspectFile(child).kind != pathKind::directory) continue;
    std::vector<std::string> inside;
    if (!listNames(child, inside)) continue;
    names = std::move(inside);
    return child;
  }
  return data;
}

bool makeStage(run& r, clientState& s);

int prepare(run& r, const std::vector<std::string>&) {
  const options& o = r.o;
  progress& p = r.p;
  auto s = std::make_shared<clientState>();
  fileInfo info = inspectFile(o.from);
  if (info.kind != pathKind::directory) {
    reportFailure(p, o.from,
                  info.kind == pathKind::missing
                      ? "no such folder, which --from takes (a client's Data folder)"
                      : "not a folder, which --from takes (a client's Data folder)");
    return 2;
  }
  std::vector<std::string> top;
  std::string data = dataFolder(o.from, top);
  if (data.empty()) {
    reportFailure(p, o.from, "cannot be listed");
    return 2;
  }
  s->data = withSeparator(data);
  // Its files: those at its top, and those of each folder in it (the
  // locales'), '/' between names.
  std::vector<std::string> files;
  for (const std::string& n : top) {
    std::string path = s->data + n;
    fileInfo f = inspectFile(path);
    if (f.kind == pathKind::regular) {
      files.push_back(n);
    } else if (f.kind == pathKind::directory) {
      std::vector<std::string> inside;
      if (!listNames(path, inside)) continue;
      for (const std::string& m : inside)
        if (inspectFile(joinPath(path, m)).kind == pathKind::regular) files.push_back(n + "/" + m);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> chainFiles;
  std::vector<mpq::chainArchive> archives;
  std::string chosen;
  std::string why = mpq::orderChain(files, o.locale, chainFiles, archives, chosen);
  if (!why.empty()) {
    reportFailure(p, data, why);
    return 2;
  }
  // Each archive opened once, for every read of the run.
  std::vector<std::uint64_t> sizes;
  for (const std::string& f : chainFiles) {
    std::string path = chainPath(*s, f);
    inputFile in;
    std::string reason;
    if (openInput(path, in, reason) != openResult::opened) {
      reportFailure(p, path, reason.empty() ? "cannot be opened" : reason);
      for (inputFile& open : s->files) closeInput(open);
      return 1;
    }
    fileInfo at = inspectFile(path);
    s->files.push_back(in);
    s->written.push_back(at.written);
    s->ids.push_back(at.id);
    sizes.push_back(in.size);
  }
  mpq::chainOpener opener;
  mpq::clientChain chain;
  chain.files = chainFiles;
  chain.archives = std::move(archives);
  mpq::startChain(opener, std::move(chain), std::move(sizes), mpq::kCallReads);
  // The names' sort spreads over the run's threads.
  opener.tasks = [&](std::size_t n, const std::function<void(std::size_t)>& task) {
    forEach(n, r.o.jobs, [&](std::size_t i) {
      task(i);
      return true;
    });
  };
  why =
      mpq::openChain(opener, [&](std::size_t file, std::uint64_t at, std::span<std::uint8_t> into) {
        return chainRead(*s, file, at, into);
      });
  if (!why.empty()) {
    // A damaged archive of the chain: nothing is read of the others, and
    // nothing written.
    std::string path =
        opener.failedFile < chainFiles.size() ? chainPath(*s, chainFiles[opener.failedFile]) : data;
    reportFailure(p, path, why);
    return 1;
  }
  s->chain = std::move(opener.chain);
  // The archive of --mpq may be none of the chain's files.
  if (!o.mpq.empty()) {
    fileInfo archive = inspectFile(o.mpq);
    if (archive.kind == pathKind::regular &&
        std::find(s->ids.begin(), s->ids.end(), archive.id) != s->ids.end()) {
      reportFailure(p, o.mpq, "it is an archive of the client's chain, which this run reads");
      return 2;
    }
    s->defers = o.update && !o.dryRun && archive.kind == pathKind::regular;
    s->olderWritten = archive.written;
  }
  if (!o.into.empty()) {
    std::string dir = caseKey(resolvedDir(o.into)), held = caseKey(resolvedPath(data));
    s->guardChain = !dir.empty() && !held.empty() && isWithin(held, dir);
  }
  r.client = std::move(s);
  // Beside FILE (and in a dry run) the staging folder is made now, so that
  // a run that cannot stage leaves FILE as it is; in DIR, once DIR is made.
  if ((!o.mpq.empty() || o.dryRun) && !makeStage(r, *r.client)) return 1;
  return -1;
}

// ---- The staging folder.

std::uint32_t freshToken() {
  std::random_device device;
  return static_cast<std::uint32_t>(device());
}

// Removes a folder and what it holds (a staging folder a run left); true
// when it is gone.
bool removeTree(const std::string& dir) {
  std::vector<std::string> names;
  if (listNames(dir, names)) {
    for (const std::string& n : names) {
      std::string path = joinPath(dir, n);
      if (inspectLink(path) == linkKind::directory) {
        removeTree(path);
      } else {
        removeFile(path);
      }
    }
  }
  return removeFolder(dir);
}

// A name of a staging folder: "from" and a temporary file's suffix.
bool isStageName(std::string_view name) {
  std::size_t stem = 0;
  return hasTemporarySuffix(name, stem) && name.substr(0, stem) == "from";
}

// The staging folders that killed runs left in `parent`, where this run
// holds the lock, so that no live run can be staging there (but this run,
// at `own`): removed, each reported.
void sweepStages(run& r, const std::string& parent, const std::string& own) {
  std::vector<std::string> names;
  if (!listNames(parent, names)) return;
  for (const std::string& n : names) {
    if (!isStageName(n)) continue;
    std::string path = joinPath(parent, n);
    if (path == own) continue;
    if (inspectLink(path) != linkKind::directory) continue;
    reportNote(r.p, path,
               removeTree(path) ? "removed a staging folder left by an interrupted run"
                                : "cannot remove this staging folder left by an interrupted run");
  }
}

// The staging folder: in a run, beside the outputs (in DIR, or in FILE's
// folder), on their file system, so that the archive's writer copies its
// files with the kernel; in a dry run, which writes nothing there, in the
// system's temporary folder. Its name is a temporary file's
// (from.m2lk-XXXXXXXX.tmp).
bool makeStage(run& r, clientState& s) {
  std::string parent;
  if (!r.o.into.empty()) {
    parent = r.o.into;
  } else {
    parent = folderOf(r.o.mpq);
  }
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string stage = withTemporarySuffix(joinPath(parent, "from"), freshToken());
    if (pathExists(stage)) continue;
    // The staging folder's place, for its files' outputs and reports.
    auto placeStage = [&] {
      s.stage = withSeparator(stage);
      s.where = placeOf(s.stage, true, false);
      s.folders.prefix = s.stage;
      r.p.staged = s.stage;
    };
    if (r.o.dryRun) {
      // Never made: its files stand in memory.
      placeStage();
      s.inMemory = true;
      s.folders.dryRun = true;
      memoryFolder(s.stage);
      return true;
    }
    std::string reason;
    // Listed before it is made, as each folder made in it, so that an
    // interrupt leaves none of them behind.
    listTemporaryFolder(stage);
    const bool made = makeFolder(stage, reason);
    temporaryCreated();
    if (!made || inspectLink(stage) != linkKind::directory) {
      reportFailure(r.p, stage, reason.empty() ? "cannot be made" : reason);
      return false;
    }
    placeStage();
    s.stageMade = true;
    s.folders.listMade = true;
    return true;
  }
  reportFailure(r.p, parent, "no name found for the run's staging folder");
  return false;
}

void unstage(clientState& s, stagedFile& f) {
  if (f.path.empty()) return;
  removeFile(f.path);
  if (f.listed >= 0) {
    releaseTemporary(f.listed);
    s.listed.fetch_sub(1);
  }
  f = {};
}

// A game name's bytes read from the chain and staged at its path below the
// staging folder; false with `why` when they cannot be.
// How a game name is to be staged: `read` its bytes (kept in `keep`, where
// given), and `write` them to the staging folder. A file neither read nor
// written (an output -u finds up to date) is handed on by its time alone,
// at a path of the staging folder where nothing stands: nothing reads it.
struct staging {
  bool read = true, write = true;
  std::vector<std::uint8_t>* keep = nullptr;
  // In a dry run, a file read is held in memory instead: its head, which
  // the plans read, or all of it (a skin without its model, compared whole).
  bool whole = false;
};

// The most of a file's head that a plan reads (planModel, a skin's check).
constexpr std::size_t kHeldHead = 512;

// A game name's time: that of the newest archive its recipe reads (the
// archive of its full copy, or of its last patch), for -u; false with `why`
// when the chain gives no file of that name.
bool recipeOf(const clientState& s, const std::string& name, mpq::fileRecipe& recipe,
              fileTime& written, std::string& why) {
  recipe = mpq::recipeFor(s.chain, name);
  if (!recipe.found) {
    why = recipe.deleted ? "deleted in the client's archives" : "in none of the client's archives";
    return false;
  }
  written = recipe.newestFile < s.written.size() ? s.written[recipe.newestFile] : 0;
  return true;
}

// A game name's bytes written to its path below the staging folder, its
// identity then in `info`; false with `why` when they cannot be.
bool writeStaged(clientState& s, const std::string& name, std::span<const std::uint8_t> content,
                 stagedFile& staged, fileInfo& info, std::string& why) {
  std::string path = pathOf(s.stage, name);
  std::string where;
  if (!prepareOutput(s.folders, path, where, why)) return false;
  // Listed before it exists, so that an interrupt finds it, while the
  // run's staged files take at most half of the list, which the outputs'
  // temporary files need; the others are left to the next run's sweep.
  staged.path = path;
  if (s.listed.fetch_add(1) < kMostListed) {
    staged.listed = listTemporary(path);
    temporaryCreated();
  } else {
    s.listed.fetch_sub(1);
  }
  outputFile out;
  bool ok = createOutput(path, out, why) &&
            (content.empty() || writeAt(out, 0, content.data(), content.size(), why)) &&
            commitOutput(out, why);
  if (!ok) {
    if (out.fd >= 0) discardOutput(out);
    unstage(s, staged);
    return false;
  }
  info.id = inspectFile(path).id;
  return true;
}

// A game name's bytes read from the chain and staged at its path below the
// staging folder, as `how` says; false with `why` when they cannot be.
bool stage(clientState& s, const std::string& name, const staging& how, stagedFile& staged,
           fileInfo& info, std::string& why) {
  mpq::fileRecipe recipe;
  fileTime written = 0;
  if (!recipeOf(s, name, recipe, written, why)) return false;
  std::string path = pathOf(s.stage, name);
  if (!how.read) {
    info = {pathKind::regular, {}, 0, written};
    staged.path.clear(); // nothing stands there
    return true;
  }
  mpq::fileReader f;
  mpq::startFile(f, s.chain, std::move(recipe), mpq::kCallReads);
  why = mpq::readFile(f, [&](std::size_t file, std::uint64_t at, std::span<std::uint8_t> into) {
    return chainRead(s, file, at, into);
  });
  if (!why.empty()) return false;
  info = {pathKind::regular, {}, f.content.size(), written};
  if (s.inMemory) {
    std::size_t held = how.whole ? f.content.size() : std::min(f.content.size(), kHeldHead);
    holdInMemory(path,
                 std::vector<std::uint8_t>(f.content.begin(),
                                           f.content.begin() + static_cast<std::ptrdiff_t>(held)));
  } else if (how.write && !writeStaged(s, name, f.content, staged, info, why)) {
    return false;
  }
  if (how.keep) *how.keep = std::move(f.content);
  return true;
}

// Under --into, where DIR holds the Data folder: why the output would
// replace an archive of the chain, which the run reads, or empty.
std::string overChainFile(const clientState& s, const std::string& output) {
  if (!s.guardChain) return {};
  fileInfo out = inspectFile(output);
  if (out.kind == pathKind::missing) return {};
  if (std::find(s.ids.begin(), s.ids.end(), out.id) == s.ids.end()) return {};
  return "its output would replace an archive of the client's chain, which this run reads";
}

// ---- Finding the files the PATHs take.

bool excludedName(const run& r, const std::string& name) {
  return !r.excluded.patterns.empty() && isExcludedOnTheWay(r.excluded, slashedName(name));
}

std::optional<std::uint64_t> fetchStaged(run& r, const std::string& path);

void find(run& r, const jobTaker& t, const std::vector<std::string>& paths) {
  clientState& s = *r.client;
  if (s.stage.empty() && !makeStage(r, s)) return;
  if (!r.o.dryRun) {
    std::string own = withoutTrailingSeparators(s.stage);
    sweepStages(r, folderOf(own), own);
  }
  if (auto* a = std::get_if<archiveState>(&r.state); a && s.defers)
    a->files.fetch = [&r](const std::string& path) { return fetchStaged(r, path); };
  const mpq::clientChain& chain = s.chain;
  // Every name each PATH takes, once, in the order the PATHs and the
  // chain's names give.
  std::vector<std::size_t> taken;
  std::unordered_set<std::size_t> seen;
  for (const std::string& path : paths) {
    // A name that a (listfile) lists but that no archive holds, or that a
    // later one deletes, is no file of the client's.
    std::vector<std::size_t> names = mpq::namesTaken(chain, path);
    std::erase_if(names,
                  [&](std::size_t i) { return !mpq::recipeFor(chain, chain.names[i]).found; });
    if (names.empty()) {
      failPath(r.rep, "path", path, "the client's archives hold nothing it names");
      continue;
    }
    for (std::size_t i : names)
      if (seen.insert(i).second) taken.push_back(i);
  }
  for (std::size_t i : taken)
    if (isModelName(chain.names[i])) s.models.insert(lowered(chain.names[i]));
  for (std::size_t i : taken) {
    const std::string name(chain.names[i]);
    const bool model = isModelName(name);
    // A model's skins and animation files come with it (or stay out with it).
    if (!model && s.models.count(modelKeyOf(name)) > 0) continue;
    if (excludedName(r, name)) continue;
    if (!model && r.o.convertedOnly) continue;
    if (std::string why = pathProblem(name); !why.empty()) {
      refuse(r.rep, model ? modelRole() : otherRole(), name, name, name, why);
      continue;
    }
    std::string output = outputOf(r, pathOf(s.stage, name), s.where);
    if (std::string why = overChainFile(s, output); !why.empty()) {
      refuse(r.rep, model ? modelRole() : otherRole(), name, output, name, why);
      continue;
    }
    claimResult c = claimOutput(r.outputs, output, nameId(i), r.to.entries);
    if (c == claimResult::again) continue;
    if (c == claimResult::collides) {
      refuse(r.rep, model ? modelRole() : otherRole(), name, output, name, sameOutput(r, output));
      continue;
    }
    if (model) r.p.counts.found.fetch_add(1);
    job j;
    j.chain = true;
    j.name = i;
    j.copy = !model;
    t.queued(std::move(j));
  }
}

// ---- On a worker: a job read, staged, and handed to the destination.

// What a model names and the chain lacks: a line of its own (in words on
// standard error, as a note, or of --json with the names), which fails
// nothing.
void reportMissing(run& r, const std::string& model, const std::vector<std::string>& missing) {
  if (missing.empty()) return;
  std::string list;
  for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
  tell(r.rep, {.what = status::incomplete,
               .input = &model,
               .reason = "the client's archives lack what it names: " + list,
               .missing = &missing});
}

// Under --mpq with -u: whether a file whose recipe reads no archive newer
// than `written` waits for the archive's verdict to be staged.
bool defersFor(const clientState& s, fileTime written) {
  return s.defers && written <= s.olderWritten;
}

void defer(clientState& s, const std::string& path, std::size_t index) {
  std::lock_guard<std::mutex> hold(s.lock);
  s.deferred.emplace(path, index);
}

// Under --mpq with -u: a file left unstaged, staged now that the archive's
// verdict asks for it (archiveFiles::fetch).
std::optional<std::uint64_t> fetchStaged(run& r, const std::string& path) {
  clientState& s = *r.client;
  std::size_t index = 0;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.deferred.find(path);
    if (it == s.deferred.end()) return std::nullopt;
    index = it->second;
    s.deferred.erase(it);
  }
  const std::string name(s.chain.names[index]);
  stagedFile f;
  fileInfo info;
  std::string why;
  if (!stage(s, name, staging{}, f, info, why)) {
    fail(r.rep, isModelName(name) ? modelRole() : otherRole(), name, archiveName(name), name, why);
    return std::nullopt;
  }
  std::lock_guard<std::mutex> hold(s.lock);
  s.kept.push_back(std::move(f));
  return info.size;
}

// Under --into with -u: whether the output of a game name stands, newer
// than the archives it is read from (`written`), so that it need not be
// staged at all. (Under --mpq, whether the older archive holds a file as it
// is is told once every file is gathered: each is staged.)
bool outputCurrent(const run& r, const std::string& output, fileTime written) {
  if (r.to.entries || !r.o.update) return false;
  fileInfo out = inspectFile(output);
  return out.kind == pathKind::regular && out.written >= written;
}

void take(run& r, const job& j) {
  clientState& s = *r.client;
  const std::string name(s.chain.names[j.name]);
  const fileRole first = j.copy ? otherRole() : modelRole();
  std::vector<stagedFile> staged;
  auto release = [&] {
    if (!r.to.entries) {
      for (stagedFile& f : staged) unstage(s, f);
    } else {
      std::lock_guard<std::mutex> hold(s.lock);
      for (stagedFile& f : staged)
        if (!f.path.empty()) s.kept.push_back(std::move(f));
    }
  };
  auto shownOutput = [&](const std::string& output) {
    return r.to.entries ? archiveName(output) : output;
  };
  job k;
  k.where = s.where;
  k.copy = j.copy;
  k.orphanSkin = j.copy && isSkinName(nameOf(pathOf(s.stage, name)));
  std::vector<std::uint8_t> bytes;
  std::string why;
  stagedFile f;
  const std::string output = outputOf(r, pathOf(s.stage, name), s.where);
  // A model is read whatever -u says of it: its bytes tell what it brings.
  mpq::fileRecipe recipe;
  fileTime written = 0;
  bool modelCurrent = false;
  staging how;
  if (recipeOf(s, name, recipe, written, why)) {
    modelCurrent = outputCurrent(r, output, written);
    // A skin without its model is told up to date by its bytes, not its time.
    if (j.copy && modelCurrent && !k.orphanSkin) how.read = false;
    how.write = !(modelCurrent && !j.copy);
    how.keep = j.copy ? nullptr : &bytes;
    // Under --mpq with -u: read (a model, for what it names) but staged
    // only once the archive's verdict asks for it.
    if (defersFor(s, written) && !k.orphanSkin) {
      how.write = false;
      how.read = !j.copy;
    }
    // A dry run reads a model for what it names, and a skin without its
    // model to compare it; of another file its name tells enough.
    if (s.inMemory) {
      how.read = !j.copy || k.orphanSkin;
      how.whole = k.orphanSkin;
    }
  }
  if (!why.empty() || !stage(s, name, how, f, k.info, why)) {
    fail(r.rep, first, name, shownOutput(output), name, why);
    if (!j.copy) r.p.counts.done.fetch_add(1);
    return;
  }
  k.input = pathOf(s.stage, name);
  if (s.defers && !how.write) defer(s, k.input, j.name);
  staged.push_back(std::move(f));
  k.newest = k.info.written;
  if (!j.copy) {
    // What the model needs, from its bytes; a model whose tables cannot be
    // read brings the skins and animation files of its name that the chain
    // holds, and names nothing missing (its conversion tells what is wrong
    // with it).
    mpq::modelNeeds needs;
    if (!mpq::needsOf(bytes, needs).empty()) needs = {};
    mpq::neededFiles needed = mpq::filesNeeded(s.chain, name, needs);
    bool companionRead = false;
    auto bring = [&](const std::string& other, const fileRole& role, std::vector<std::string>& to,
                     std::vector<fileInfo>& infos) {
      std::size_t index = indexOf(s.chain, other);
      if (excludedName(r, other)) return;
      if (std::string problem = pathProblem(other); !problem.empty()) {
        refuse(r.rep, role, other, other, other, problem);
        return;
      }
      std::string out = outputOf(r, pathOf(s.stage, other), s.where);
      if (std::string problem = overChainFile(s, out); !problem.empty()) {
        refuse(r.rep, role, other, out, other, problem);
        return;
      }
      claimResult c = claimOutput(r.outputs, out, nameId(index), r.to.entries);
      if (c == claimResult::again) return; // another model's, or a PATH's own
      if (c == claimResult::collides) {
        refuse(r.rep, role, other, out, other, sameOutput(r, out));
        return;
      }
      stagedFile g;
      fileInfo info;
      std::string reason;
      mpq::fileRecipe its;
      fileTime time = 0;
      staging way;
      // With -u, a companion of a model that is up to date is read only
      // when its own output is not; under --mpq, only once the archive's
      // verdict asks for it, where no archive it is read from is newer
      // than FILE.
      const bool known = recipeOf(s, other, its, time, reason);
      const bool later = known && defersFor(s, time);
      if (later || (modelCurrent && known && outputCurrent(r, out, time)))
        way.read = way.write = false;
      // A dry run reads a skin for its head; of another file its name tells enough.
      if (s.inMemory && (role.type != fileType::skin || role.other)) way.read = false;
      companionRead |= way.read;
      if (!stage(s, other, way, g, info, reason)) {
        fail(r.rep, role, other, shownOutput(out), other, reason);
        return;
      }
      if (later) defer(s, pathOf(s.stage, other), index);
      to.push_back(pathOf(s.stage, other));
      infos.push_back(info);
      k.newest = std::max(k.newest, info.written);
      staged.push_back(std::move(g));
    };
    for (const std::string& skin : needed.skins) bring(skin, skinRole(name), k.skins, k.skinInfos);
    if (!r.o.convertedOnly) {
      for (const std::string& anim : needed.animations)
        bring(anim, otherRole(), k.extras, k.extraInfos);
      for (const std::string& texture : needed.textures)
        bring(texture, otherRole(), k.extras, k.extraInfos);
    }
    reportMissing(r, name, needed.missing);
    // A companion written after all is written as its model's layout says:
    // the model, up to date itself, is staged for it to be told.
    if (modelCurrent && companionRead && !s.inMemory &&
        !writeStaged(s, name, bytes, staged.front(), k.info, why)) {
      fail(r.rep, first, name, shownOutput(output), name, why);
      r.p.counts.done.fetch_add(1);
      release();
      return;
    }
    std::vector<std::uint8_t>().swap(bytes);
  }
  r.to.take(r, k);
  if (!j.copy) r.p.counts.done.fetch_add(1);
  release();
}

// Once the destination is finished: the staged files removed, then the
// staging folder with the folders made in it.
void finish(run& r) {
  if (!r.client) return;
  clientState& s = *r.client;
  // Many small files and folders: removed by the run's threads, which the
  // file system lets work side by side.
  const unsigned threads = r.o.dryRun ? 1 : r.o.jobs;
  forEach(s.kept.size(), threads, [&](std::size_t i) {
    unstage(s, s.kept[i]);
    return true;
  });
  if (s.stageMade) {
    // The folders made, the deepest first: those of one depth, none of
    // which holds another, side by side.
    std::map<std::size_t, std::vector<std::string>, std::greater<>> byDepth;
    for (const std::string& folder : s.folders.known) {
      if (folder.size() <= s.stage.size()) continue;
      byDepth[static_cast<std::size_t>(std::count_if(folder.begin(), folder.end(), isSeparator))]
          .push_back(withoutTrailingSeparators(folder));
    }
    for (const auto& depth : byDepth) {
      const std::vector<std::string>& folders = depth.second;
      forEach(folders.size(), threads, [&](std::size_t i) {
        removeFolder(folders[i]);
        return true;
      });
    }
    // Anything left there (a file of a failed write) goes with it.
    std::string stage = withoutTrailingSeparators(s.stage);
    if (!removeFolder(stage)) removeTree(stage);
  }
  for (inputFile& in : s.files) closeInput(in);
}

} // namespace

const source clientPaths{.prepare = prepare, .find = find, .take = take, .finish = finish};

} // namespace m2lk::batch
