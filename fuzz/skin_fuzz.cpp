// Any bytes as a skin file: refused, or converted to exactly the lk layout.
// A converted skin is checked again like any input, and converts to itself
// when its records leave the header alone (records placed over the header
// can patch its counts, and then the output describes other records).
#include "in_memory.h"
#include "oracle.h"
#include "skin/skin.h"

#include <cstdio>
#include <cstdlib>

using namespace m2lk;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture::bytes in(data, data + size);
  fixture::inMemoryResult r = fixture::convertInMemory(skinFile, in);
  if (!r.error.empty()) return 0;
  std::string why = fixture::lkSkinMismatch(in, r.out);
  fixture::inMemoryResult again = fixture::convertInMemory(skinFile, r.out);
  bool headerAlone = fixture::get32(in, 0x20) >= skinHeader::kSize;
  if (why.empty() && headerAlone && again.out != r.out)
    why = "converting the output again changed it";
  if (!why.empty()) {
    std::fprintf(stderr, "skin conversion is wrong: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
