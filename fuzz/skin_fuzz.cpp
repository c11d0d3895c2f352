// Any bytes as a skin file: refused, or converted to exactly the lk layout.
// A converted skin is checked again like any input, and converts to itself
// when its records leave the header alone (records placed over the header
// can patch its counts, and then the output describes other records).
#include "oracle.h"
#include "skin/skin.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> head(data, std::min<std::size_t>(size, m2lk::skinHeader::kSize));
  m2lk::conversionPlan plan = m2lk::planSkin(head, size);
  if (!plan.error.empty()) return 0;
  m2lk::fixture::bytes in(data, data + size);
  m2lk::fixture::bytes out = in;
  m2lk::convertSkin(out, size);
  std::string why = m2lk::fixture::lkSkinMismatch(in, out);
  m2lk::conversionPlan replan = m2lk::planSkin({out.data(), head.size()}, size);
  if (replan.error.empty()) {
    m2lk::fixture::bytes again = out;
    m2lk::convertSkin(again, size);
    bool headerAlone = m2lk::fixture::get32(in, 0x20) >= m2lk::skinHeader::kSize;
    if (why.empty() && headerAlone && again != out) why = "converting the output again changed it";
  }
  if (plan.outputSize != size) why = "planned length differs from the input's";
  if (!why.empty()) {
    std::fprintf(stderr, "skin conversion is wrong: %s\n", why.c_str());
    std::abort();
  }
  return 0;
}
