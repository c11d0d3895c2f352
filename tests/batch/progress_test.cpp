// What m2lk-batch's summary and progress line say, counted nouns in the
// singular for one.
#include "batch/progress.h"

#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace m2lk::batch {
namespace {

// What `draw` writes to standard error, read back from a file.
template <typename Draw> std::string drawn(progress& p, Draw draw) {
  fixture::scratchFile f = fixture::openScratchFile("progress");
  EXPECT_NE(f.file, nullptr);
  // ASSERT_NE cannot be used in a function that returns a value, so a failed open returns by hand.
  // The empty text then fails the callers' checks on how the line starts.
  if (!f.file) return "";
  p.err = f.file;
  draw(p);
  // A stream just written to must be repositioned or flushed before it is read. Rewinding also
  // takes the reading back to the first byte drawn.
  std::rewind(f.file);
  std::string text;
  for (int c; (c = std::fgetc(f.file)) != EOF;) text += static_cast<char>(c);
  fixture::closeScratchFile(f);
  return text;
}

TEST(Progress, TheSummaryCountsOneInTheSingular) {
  // 11 and 21 end in the digit 1 yet take the plural, so a rule that looked at the last digit
  // alone would fail here.
  const struct {
    unsigned models, skins;
    bool dryRun;
    const char* starts;
  } cases[] = {
      {0, 0, false, "converted 0 models and 0 skins ("},
      {1, 0, false, "converted 1 model and 0 skins ("},
      {1, 1, false, "converted 1 model and 1 skin ("},
      {2, 1, false, "converted 2 models and 1 skin ("},
      {11, 21, false, "converted 11 models and 21 skins ("},
      {1, 1, true, "would convert 1 model and 1 skin in "},
      {3, 2, true, "would convert 3 models and 2 skins in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    progress p;
    p.summary = true;
    p.dryRun = c.dryRun;
    p.counts.models = c.models;
    p.counts.skins = c.skins;
    std::string line = drawn(p, drawSummary);
    // Searching backwards from position 0 can match only at the start, so 0 means the line begins
    // with the expected text.
    EXPECT_EQ(line.rfind(c.starts, 0), 0u) << line;
    EXPECT_NE(line.find(", 0 failed\n"), std::string::npos) << line;
  }
}

TEST(Progress, TheProgressLineCountsOneModelInTheSingular) {
  // The noun follows the number found, not the number done: 1/2 is plural though one model is
  // done.
  const struct {
    unsigned done, found;
    const char* starts;
  } cases[] = {
      {0, 1, "\rm2lk-batch: 0/1 model, "},
      {1, 1, "\rm2lk-batch: 1/1 model, "},
      {1, 2, "\rm2lk-batch: 1/2 models, "},
      {0, 0, "\rm2lk-batch: 0/0 models, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    progress p;
    p.terminal = true;
    p.counts.done = c.done;
    p.counts.found = c.found;
    std::string line = drawn(p, drawProgress);
    EXPECT_EQ(line.rfind(c.starts, 0), 0u) << line;
  }
}

} // namespace
} // namespace m2lk::batch
