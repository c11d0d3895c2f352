/*
 * Collects non-empty record runs in call order, then replays them in that order over a single
 * buffer.
 */
#include "common/plan.h"

#include <cassert>

namespace m2lk {

void addRun(conversionPlan& plan, const recordRun& run) {
  if (run.count == 0) return;
  assert(plan.runCount < kMaxRuns);
  plan.runs[plan.runCount++] = run;
}

void applyPlan(const conversionPlan& plan, std::span<std::uint8_t> buf) {
  assert(buf.size() == plan.outputSize);
  for (std::size_t i = 0; i < plan.runCount; ++i) {
    const recordRun& r = plan.runs[i];
    // Equal offsets give the rule the same pointer twice, so it rewrites in place.
    r.rule(buf.data() + r.inputOffset, buf.data() + r.outputOffset,
           static_cast<std::size_t>(r.count), plan.inputSize);
  }
}

} // namespace m2lk
