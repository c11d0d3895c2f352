// Runs a file kind's conversion on bytes in memory: the plan sees the head
// and the size, as the file layer's does, then the same plan is applied to a
// buffer of the planned size that holds the input.
#pragma once

#include "common/plan.h"
#include "fixture.h"

#include <algorithm>
#include <string>

namespace m2lk::fixture {

struct inMemoryResult {
  std::string error; // the plan's refusal; empty when converted
  bytes out;
};

inline inMemoryResult convertInMemory(const fileKind& kind, const bytes& in) {
  std::size_t head = std::min(in.size(), kind.headSize);
  conversionPlan plan = kind.plan({in.data(), head}, in.size());
  if (!plan.error.empty()) return {plan.error, {}};
  bytes out(plan.outputSize);
  std::copy(in.begin(), in.end(), out.begin());
  applyPlan(plan, out);
  return {{}, std::move(out)};
}

} // namespace m2lk::fixture
