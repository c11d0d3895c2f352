// What a batch run reports of each file: the --json lines, the failures,
// the lines of -v and -n, and the counts of the summary.
#pragma once

#include "batch/batch.h"
#include "batch/progress.h"

#include <m2lk/m2lk.h>

#include <cstdint>
#include <string>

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

// One line of --json. `input` or `output` may be missing (null): a PATH's or
// a folder's failure has no output, a removal no input, an archive's entry
// without a name no output (and its `block` instead).
void reportJsonLine(const reporter& r, const char* kind, const std::string* input,
                    const std::string* output, const char* status, const std::string& reason,
                    std::uint64_t bytes, const std::string* model = nullptr,
                    const std::uint32_t* block = nullptr, const std::uint16_t* locale = nullptr);

// An archive entry's locale as the reports write it: "0x" and four
// hexadecimal digits (0x0407 for German; 0x0000 the neutral one).
std::string localeText(std::uint16_t locale);

// A file's line of --json.
void reportJson(const reporter& r, const fileRole& role, const std::string& input,
                const std::string& output, const char* status, const std::string& reason,
                std::uint64_t bytes);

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

// The line of -v and -n for a file written (or to be).
std::string arrowLine(const std::string& input, const std::string& output);

// One model or skin more converted, or file copied (in a dry run: that would be).
void countWritten(const reporter& r, const fileRole& role, bool copied);

// What the reports say of a file written beside its status: for a skin
// without its model, that it was copied as it is; else nothing.
std::string writtenNote(const fileRole& role);

} // namespace m2lk::batch
