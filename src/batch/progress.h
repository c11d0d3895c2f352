// What a batch run tells the person watching it: one line per failure, and
// on a terminal a progress line redrawn in place, then a summary; and, when
// asked, a line per file on standard output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace m2lk::batch {

struct tally {
  std::atomic<std::uint64_t> found{0};    // models found so far
  std::atomic<std::uint64_t> done{0};     // models taken to their end, converted or not
  std::atomic<std::uint64_t> models{0};   // models converted (in a dry run: to convert)
  std::atomic<std::uint64_t> skins{0};    // skins converted (in a dry run: to convert)
  std::atomic<std::uint64_t> copies{0};   // files copied as they are (in a dry run: to copy)
  std::atomic<std::uint64_t> orphans{0};  // of them, skins without their model
  std::atomic<std::uint64_t> removed{0};  // files and folders removed by --delete (or to be)
  std::atomic<std::uint64_t> upToDate{0}; // outputs that were up to date
  std::atomic<std::uint64_t> lk{0};       // models already in the lk layout, passed over
  std::atomic<std::uint64_t> bytes{0};    // bytes of the outputs written
  std::atomic<std::uint64_t> failures{0}; // conversions and paths that failed
  // Of them, those of a file or folder that could not be read or written,
  // after which the run's view of its inputs may be short.
  std::atomic<std::uint64_t> unread{0};
};

struct progress {
  std::FILE* err = stderr;
  std::FILE* out = stdout;
  bool terminal = false; // whether progress is shown
  bool summary = false;  // whether the summary is shown at the end
  bool dryRun = false;   // the summary says what would be converted
  bool update = false;   // the summary counts what was up to date
  // With --from: the run's staging folder, with a separator after it, whose
  // files the reports name by their game names. Set before any is staged.
  std::string staged;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  tally counts;
  std::mutex lock; // one writer at a time, so lines never interleave
  // The error of the first write to standard output that failed (0: none);
  // nothing more is written there, and the run fails at its end.
  std::atomic<int> outError{0};
  std::size_t shown = 0; // width of the progress line on screen, 0 when none
  // With --mpq: the archive, once its files are known. While it is written
  // the progress line counts its bytes; the summary says what became of it.
  struct archiveState {
    std::string path; // set before `stage` leaves `none`
    std::uint64_t files = 0, bytes = 0;
    std::uint64_t carried = 0; // of its files, those carried over from the older archive
    // Whether `bytes` is told: a dry run with --compress leaves it out,
    // since only compressing the files would tell it.
    bool sized = true;
  } archive;
  enum class archiveStage { none, writing, written, wouldWrite, upToDate };
  std::atomic<archiveStage> stage{archiveStage::none};
};

// "m2lk-batch: PATH: reason" as one whole line, and one failure more. A
// control character in either (a newline in a file's name) is written
// escaped, so that the message stays one line.
void reportFailure(progress& p, const std::string& path, const std::string& reason);

// "m2lk-batch: PATH: what" as one whole line, which is no failure.
void reportNote(progress& p, const std::string& path, const std::string& what);

// One whole line (given without its newline) on standard output.
void printLine(progress& p, std::string line);

// At the end of a run: whether everything meant for standard output was
// written. When not, says so in one line on standard error, as a failure.
bool finishOutput(progress& p);

// Redraws the progress line (on a terminal only).
void drawProgress(progress& p);

// Replaces the progress line with the summary, when it is shown.
void drawSummary(progress& p);

// Whether this stream is a terminal that a person is watching.
bool isTerminal(std::FILE* stream);

} // namespace m2lk::batch
