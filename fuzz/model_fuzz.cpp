// Any bytes as a model file: refused, or converted to exactly the lk layout.
#include "in_memory.h"
#include "model/model.h"
#include "oracle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace m2lk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture::bytes in(data, data + size);
  fixture::inMemoryResult r = fixture::convertInMemory(modelFile, in);
  // A model of any layout but cata is refused, and never for its contents:
  // for its layout, or for being too short to have one.
  conversionPlan plan = planModel({in.data(), std::min<std::size_t>(in.size(), 304)}, in.size());
  bool tooShortForALayout = in.size() < 8 && plan.error.rfind("too short: ", 0) == 0;
  if (readModelLayout(in) != modelLayout::cata && plan.error.find("layout") == std::string::npos &&
      plan.error.find("M2 model") == std::string::npos && !tooShortForALayout) {
    std::fprintf(stderr, "a model that is not cata was refused for another reason: %s\n",
                 plan.error.c_str());
    std::abort();
  }
  if (!r.error.empty()) return 0;
  std::string why = fixture::lkModelMismatch(in, r.out);
  if (!why.empty()) {
    std::fprintf(stderr, "model conversion is wrong: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
