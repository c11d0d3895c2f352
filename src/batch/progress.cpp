/*
 * Writes what a batch run tells its user: plain lines to p.out, and failures, notes, the progress
 * line and the summary to p.err. The output goes through emit with p.lock held, so lines of
 * different threads do not mix. p.shown remembers how long the progress line on screen is, so that
 * the next message can cover it. A failed write to p.out waits in p.outError until finishOutput
 * reports and counts it, so finishOutput must run before drawSummary for the summary to include
 * that failure.
 */
#include "batch/progress.h"

#include "common/printable.h"
#include "common/standard_streams.h"
#include "common/temporaries.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace m2lk::batch {

namespace {
// Writes `text` whole to `stream` and flushes it. A reader that went away
// (EPIPE) ends the run as SIGPIPE does; any other failure on standard output
// is kept, to fail the run at its end, and nothing more is written there. A
// failure on standard error has no one left to tell.
void emit(progress& p, std::FILE* stream, const std::string& text) {
  if (stream == p.out && p.outError.load() != 0) return;
  // Returns before an error can be recorded, so a missing standard output does not make
  // finishOutput fail.
  if (standardStreamMissing(stream)) return;
  // Cleared so that a value left by an earlier call is not taken for the reason of this failure.
  errno = 0;
  bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  // The flush comes first in the condition so that it runs even after a short write, whose failure
  // is still kept.
  written = std::fflush(stream) == 0 && written;
  if (written) return;
  int err = errno;
  if (err == EPIPE) stopForClosedReader();
  std::clearerr(stream);
  if (stream == p.out) {
    int none = 0;
    // Only the first error is stored, as the exchange needs a 0 there. An unknown reason becomes
    // EIO, because 0 would read as no failure.
    p.outError.compare_exchange_strong(none, err != 0 ? err : EIO);
  }
}

// "model" for one, "models" for any other count.
const char* noun(std::uint64_t count, const char* one, const char* many) {
  return count == 1 ? one : many;
}

double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The steady clock keeps the elapsed time right when the system's time is changed during the run.
double seconds(const progress& p) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - p.start).count();
}

// Writes `line` over the progress line, padding with spaces where the old
// one was longer (no terminal escapes, which not every console takes).
void overwrite(progress& p, const std::string& line, bool keep) {
  std::string text = (p.terminal ? "\r" : "") + line;
  // With 50 characters shown and a new line of 42, 8 spaces wipe the rest. p.shown then takes the
  // length without the padding, since blanks need no covering later.
  if (line.size() < p.shown) text.append(p.shown - line.size(), ' ');
  if (!keep) text += '\n';
  emit(p, p.err, text);
  p.shown = keep ? line.size() : 0;
}
} // namespace

namespace {
void reportLine(progress& p, const std::string& path, const std::string& what) {
  std::string line =
      "m2lk-batch: " + (path.empty() ? std::string("(empty path)") : printable(path)) + ": " +
      printable(what);
  // Held from the test of p.shown to the write, so that no progress line is drawn in between.
  std::lock_guard<std::mutex> hold(p.lock);
  if (p.shown > 0) {
    overwrite(p, line, false);
    return;
  }
  line += '\n';
  emit(p, p.err, line);
}
} // namespace

void reportFailure(progress& p, const std::string& path, const std::string& reason) {
  p.counts.failures.fetch_add(1);
  reportLine(p, path, reason);
}

void reportNote(progress& p, const std::string& path, const std::string& what) {
  reportLine(p, path, what);
}

void printLine(progress& p, std::string line) {
  line += '\n';
  std::lock_guard<std::mutex> hold(p.lock);
  emit(p, p.out, line);
}

bool finishOutput(progress& p) {
  {
    // The block frees the lock before reportFailure, which takes it again through reportLine; a
    // std::mutex must not be locked twice by one thread.
    std::lock_guard<std::mutex> hold(p.lock);
    // The empty text writes nothing but still flushes, which brings out an error that buffering
    // had held back.
    emit(p, p.out, {});
  }
  int err = p.outError.load();
  if (err == 0) return true;
  reportFailure(p, "standard output", std::string("cannot write: ") + std::strerror(err));
  return false;
}

void drawProgress(progress& p) {
  if (!p.terminal) return;
  char line[160];
  // Read once, so that the number and its noun agree while other threads add to the count.
  std::uint64_t found = p.counts.found.load();
  if (p.stage.load() == progress::archiveStage::writing) {
    // The path is kept out of `line`, whose fixed size would cut a long one off.
    std::string text = "m2lk-batch: writing " + printable(p.archive.path) + ": ";
    std::snprintf(line, sizeof line, "%.1f MiB written, %llu failed, %.1f s",
                  mebibytes(p.counts.bytes.load()),
                  static_cast<unsigned long long>(p.counts.failures.load()), seconds(p));
    std::lock_guard<std::mutex> hold(p.lock);
    overwrite(p, text + line, true);
    return;
  }
  std::snprintf(
      line, sizeof line, "m2lk-batch: %llu/%llu %s, %.1f MiB written, %llu failed, %.1f s",
      static_cast<unsigned long long>(p.counts.done.load()), static_cast<unsigned long long>(found),
      noun(found, "model", "models"), mebibytes(p.counts.bytes.load()),
      static_cast<unsigned long long>(p.counts.failures.load()), seconds(p));
  std::lock_guard<std::mutex> hold(p.lock);
  overwrite(p, line, true);
}

void drawSummary(progress& p) {
  if (!p.summary) return;
  auto count = [](const std::atomic<std::uint64_t>& n) {
    return static_cast<unsigned long long>(n.load());
  };
  char line[320];
  int n = std::snprintf(line, sizeof line, "%s %llu %s and %llu %s",
                        p.dryRun ? "would convert" : "converted", count(p.counts.models),
                        noun(count(p.counts.models), "model", "models"), count(p.counts.skins),
                        noun(count(p.counts.skins), "skin", "skins"));
  auto add = [&](auto... args) {
    // snprintf returns the length it wanted, not what fitted. If n is 300 and 30 more are needed,
    // the text is cut at 319 characters and n becomes 330, so later parts are skipped and the size
    // left cannot wrap around.
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof line)
      n += std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), args...);
  };
  // This part and some others are left out at zero, while the failures are printed even when there
  // are none.
  if (p.counts.copies.load() > 0)
    add(", %s %llu %s", p.dryRun ? "would copy" : "copied", count(p.counts.copies),
        noun(count(p.counts.copies), "file", "files"));
  if (p.counts.orphans.load() > 0)
    add(", %llu %s without their model, %s as they are", count(p.counts.orphans),
        noun(count(p.counts.orphans), "skin", "skins"), p.dryRun ? "to be copied" : "copied");
  if (p.counts.removed.load() > 0)
    add(", %s %llu", p.dryRun ? "would remove" : "removed", count(p.counts.removed));
  if (!p.dryRun) add(" (%.1f MiB)", mebibytes(p.counts.bytes.load()));
  add(" in %.1f s", seconds(p));
  if (p.update) add(", %llu up to date", count(p.counts.upToDate));
  if (p.counts.lk.load() > 0) add(", %llu already in the lk layout", count(p.counts.lk));
  add(", %llu failed", count(p.counts.failures));
  std::string text = line;
  // "; wrote patch-Z.MPQ: 1,204 files, 276.0 MiB"
  const char* did = nullptr;
  // In the other stages `did` stays null and the summary ends without an archive part.
  switch (p.stage.load()) {
  case progress::archiveStage::written:
    did = "wrote ";
    break;
  case progress::archiveStage::wouldWrite:
    did = "would write ";
    break;
  case progress::archiveStage::upToDate:
    did = "left as it is, up to date: ";
    break;
  default:
    break;
  }
  if (did) {
    char size[32];
    std::snprintf(size, sizeof size, ", %.1f MiB", mebibytes(p.archive.bytes));
    text += "; " + std::string(did) + printable(p.archive.path) + ": " +
            withThousands(p.archive.files) + " " + noun(p.archive.files, "file", "files");
    if (p.archive.carried > 0) text += " (" + withThousands(p.archive.carried) + " carried over)";
    if (p.archive.sized) text += size;
  }
  std::lock_guard<std::mutex> hold(p.lock);
  overwrite(p, text, false);
}

bool isTerminal(std::FILE* stream) {
#ifdef _WIN32
  DWORD mode;
  // The call succeeds only for a console handle, so output sent to a file or a pipe gives false.
  return GetConsoleMode(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))), &mode) != 0;
#else
  return ::isatty(fileno(stream)) == 1;
#endif
}

} // namespace m2lk::batch
