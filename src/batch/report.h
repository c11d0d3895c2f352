// What a batch run reports of each file: the --json lines, the failures,
// the lines of -v and -n, and the counts of the summary.
#pragma once

#include "batch/batch.h"
#include "batch/progress.h"

#include <m2lk/m2lk.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace m2lk::batch {

// The options a run reports by, and where it reports.
struct reporter {
  const options& o;
  progress& p;
};

const char* kindName(fileType type);

// What a file is in the reports: a model, a model's skin, or another file.
struct fileRole {
  fileType type = fileType::model;
  bool other = false;                 // a file that is neither
  const std::string* model = nullptr; // a skin's model
  const char* kind() const { return other ? "file" : kindName(type); }
  bool orphan() const { return type == fileType::skin && !other && model == nullptr; }
};

inline fileRole modelRole() { return {}; }
inline fileRole skinRole(const std::string& model) { return {fileType::skin, false, &model}; }
inline fileRole otherRole() { return {fileType::model, true, nullptr}; }
// A skin that no model of its folder has, which is copied as it is.
inline fileRole orphanRole() { return {fileType::skin, false, nullptr}; }

// What became of one file, entry, folder or PATH, as its --json line names it.
enum class status {
  converted,
  copied,
  wouldConvert,
  wouldCopy,
  passedOver,
  upToDate,
  failed,
  deleted,
  wouldDelete,
  replaced,
  wouldReplace,
  carriedOver,
  wouldCarryOver,
  notWritten,
  written,
  wouldWrite,
  // With --from: a model whose archives lack some of what it names (its
  // `missing`), which fails nothing.
  incomplete,
};
const char* statusName(status s);

// One outcome, as a destination decides it: told by `tell`, which prints
// it (a line of text, or of --json) and counts it, so that what a run says
// of a file is decided once and told in one place.
struct outcome {
  status what = status::converted;
  fileRole role = {};         // a file's: what it is, and a skin's model
  const char* kind = nullptr; // another outcome's kind ("archive", "entry", "folder", "file",
                              // "path"); null for a file's (its role's)
  const std::string* input = nullptr;
  const std::string* output = nullptr;
  std::string reason = {};
  std::uint64_t bytes = 0;
  std::optional<std::uint32_t> block = {};  // an archive's entry without a name: its old block
  std::optional<std::uint16_t> locale = {}; // an archive's entry replaced: its locale
  // A failure: the path its line names (else the input, or the output),
  // the words of that line where they are not `reason`, and whether a file
  // or folder could not be read or written (after which --delete removes
  // nothing).
  const std::string* failedAt = nullptr;
  std::string said = {};
  bool unread = false;
  // A file of the archive in a dry run: its line names its entry alone.
  bool entryLine = false;
  // With status::incomplete: the names the model needs that the client's
  // archives lack.
  const std::vector<std::string>* missing = nullptr;
};

// Tells an outcome: its line of --json, or its line of text where the
// options ask for one (a failure on standard error, a file written with -v
// or in a dry run, a removal, a replaced or carried entry), and its count.
void tell(const reporter& r, const outcome& e);

// An archive entry's locale as the reports write it: "0x" and four
// hexadecimal digits (0x0407 for German; 0x0000 the neutral one).
std::string localeText(std::uint16_t locale);

// A file's failure: its message about `path` (the input or the output), and
// its line of --json.
void fail(const reporter& r, const fileRole& role, const std::string& input,
          const std::string& output, const std::string& path, const std::string& reason);

// A file refused for what it holds or how it is named (a model of another
// layout, a damaged header, two inputs for one output), not for a file that
// could not be read or written: a failure as any other, but one that leaves
// the run's view of its inputs whole, so --delete still removes.
void refuse(const reporter& r, const fileRole& role, const std::string& input,
            const std::string& output, const std::string& path, const std::string& reason);

// A PATH that does not exist, or a folder that cannot be listed: a failure
// of no one file.
void failPath(const reporter& r, const char* kind, const std::string& path,
              const std::string& reason);

// What the reports say of a file written beside its status: for a skin
// without its model, that it was copied as it is; else nothing.
std::string writtenNote(const fileRole& role);

} // namespace m2lk::batch
