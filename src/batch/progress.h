// What a batch run tells the person watching it: one line per failure, and
// on a terminal a progress line redrawn in place, then a summary.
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
  std::atomic<std::uint64_t> models{0};   // models converted
  std::atomic<std::uint64_t> skins{0};    // skins converted
  std::atomic<std::uint64_t> bytes{0};    // bytes of the outputs written
  std::atomic<std::uint64_t> failures{0}; // conversions and paths that failed
};

struct progress {
  std::FILE* err = stderr;
  bool terminal = false; // whether progress and the summary are shown
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  tally counts;
  std::mutex lock;       // one writer at a time, so lines never interleave
  std::size_t shown = 0; // width of the progress line on screen, 0 when none
};

// "m2lk-batch: PATH: reason" as one whole line, and one failure more.
void reportFailure(progress& p, const std::string& path, const std::string& reason);

// Redraws the progress line (on a terminal only).
void drawProgress(progress& p);

// Replaces the progress line with the summary (on a terminal only).
void drawSummary(progress& p);

// Whether this stream is a terminal that a person is watching.
bool isTerminal(std::FILE* stream);

} // namespace m2lk::batch
