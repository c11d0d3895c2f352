// Runs a file kind's conversion on bytes in memory the way the file layer
// does: the plan sees the head and the size, then the input is converted in
// a buffer of the planned size.
#pragma once

#include "common/outcome.h"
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
  kind.convert(out, in.size());
  return {{}, std::move(out)};
}

} // namespace m2lk::fixture
