// Camera records: 116-byte cata cameras in, 100-byte lk cameras out.
#pragma once

#include "common/le.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace m2lk {

// Bytes 0-3: leading word; 4-95: carried block; 96-115: trailing block.
struct cataCamera {
  std::uint8_t bytes[116];
};
// Bytes 0-3: leading word; 4-7: inserted float; 8-99: carried block.
struct lkCamera {
  std::uint8_t bytes[100];
};
static_assert(sizeof(cataCamera) == 116);
static_assert(sizeof(lkCamera) == 100);

// The float the lk layout inserts after the leading word: 0.7 for a camera
// whose leading word is zero, 0.97 for any other.
constexpr std::uint32_t kInsertedFloatZero = 0x3F333333;
constexpr std::uint32_t kInsertedFloatOther = 0x3F7851EC;
// (Checked where the standard library has std::bit_cast; the libc++ of some
// WebAssembly toolchains lacks it.)
#if defined(__cpp_lib_bit_cast)
static_assert(std::bit_cast<std::uint32_t>(0.7f) == kInsertedFloatZero);
static_assert(std::bit_cast<std::uint32_t>(0.97f) == kInsertedFloatOther);
#endif

inline lkCamera toLkCamera(const cataCamera& cata) {
  lkCamera lk;
  std::memcpy(lk.bytes, cata.bytes, 4);
  bool zero = loadLe<std::uint32_t>(cata.bytes) == 0;
  storeLe<std::uint32_t>(lk.bytes + 4, zero ? kInsertedFloatZero : kInsertedFloatOther);
  std::memcpy(lk.bytes + 8, cata.bytes + 4, 92);
  // The trailing block has no place in the lk record and is dropped.
  return lk;
}

} // namespace m2lk
