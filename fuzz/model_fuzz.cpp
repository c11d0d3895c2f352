// Any bytes as a model file: refused, or converted to exactly the lk layout.
#include "model/model.h"
#include "oracle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> head(data, std::min<std::size_t>(size, m2lk::modelHeader::kSize));
  m2lk::conversionPlan plan = m2lk::planModel(head, size);
  if (!plan.error.empty()) return 0;
  m2lk::fixture::bytes in(data, data + size);
  m2lk::fixture::bytes out(plan.outputSize);
  std::copy(in.begin(), in.end(), out.begin());
  m2lk::convertModel(out, size);
  std::string why = m2lk::fixture::lkModelMismatch(in, out);
  if (!why.empty()) {
    std::fprintf(stderr, "model conversion is wrong: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
