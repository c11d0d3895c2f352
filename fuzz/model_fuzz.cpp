// Any bytes as a model file: refused, or converted to exactly the lk layout.
#include "in_memory.h"
#include "model/model.h"
#include "oracle.h"

#include <cstdio>
#include <cstdlib>

using namespace m2lk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture::bytes in(data, data + size);
  fixture::inMemoryResult r = fixture::convertInMemory(modelFile, in);
  if (!r.error.empty()) return 0;
  std::string why = fixture::lkModelMismatch(in, r.out);
  if (!why.empty()) {
    std::fprintf(stderr, "model conversion is wrong: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
