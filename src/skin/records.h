// Skin records and the field rules that bring them to the lk layout.
//
// The rules patch a record where it lies in the file's buffer, through a
// pointer to its first byte: copying each record out and back costs six
// times as much. Each rule leaves alone a value it has already set, so
// converting a converted record changes nothing.
#pragma once

#include "common/le.h"

#include <cstdint>

namespace m2lk {

struct submesh {
  std::uint8_t bytes[48];
};
struct textureUnit {
  std::uint8_t bytes[24];
};
static_assert(sizeof(submesh) == 48);
static_assert(sizeof(textureUnit) == 24);

// The 16-bit field at 16 may not be 0 in the lk layout: a 0 becomes 1.
inline void patchSubmesh(std::uint8_t* s) {
  if (loadLe<std::uint16_t>(s + 16) == 0) storeLe<std::uint16_t>(s + 16, 1);
}

// Byte 0 becomes 0x10 and the 16-bit field at 14 becomes 1, whatever they
// held; the 16-bit field at 2 keeps 0 to 50, and a larger value becomes 1.
inline void patchTextureUnit(std::uint8_t* t) {
  storeLe<std::uint16_t>(t + 14, 1);
  t[0] = 0x10;
  if (loadLe<std::uint16_t>(t + 2) > 50) storeLe<std::uint16_t>(t + 2, 1);
}

} // namespace m2lk
