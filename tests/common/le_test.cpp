/*
 * Checks that integers are loaded and stored low byte first at unaligned offsets, and that
 * swapping reverses their bytes.
 */
#include "common/le.h"

#include <gtest/gtest.h>

namespace m2lk {
namespace {

TEST(LittleEndian, LoadsLeastSignificantByteFirstAtAnyOffset) {
  const std::uint8_t b[] = {0xAA, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(loadLe<std::uint32_t>(b + 1), 0x12345678u);
  EXPECT_EQ(loadLe<std::uint16_t>(b + 1), 0x5678u);
  EXPECT_EQ(loadLe<std::int32_t>(b + 5), -1);
  // Bytes 12 FF FF FF give 0xFFFFFF12, which is -238 when signed.
  EXPECT_EQ(loadLe<std::int32_t>(b + 4), static_cast<std::int32_t>(0xFFFFFF12u));
}

TEST(LittleEndian, StoresOnlyItsOwnBytes) {
  std::uint8_t b[7] = {1, 2, 3, 4, 5, 6, 7};
  // Fills b[1] to b[4] with FE FF FF FF; b[0] must keep its 1.
  storeLe<std::int32_t>(b + 1, -2);
  storeLe<std::uint16_t>(b + 5, 0x0102);
  const std::uint8_t want[7] = {1, 0xFE, 0xFF, 0xFF, 0xFF, 0x02, 0x01};
  EXPECT_EQ(0, std::memcmp(b, want, sizeof b));
}

TEST(LittleEndian, SwapBytesReversesOrder) {
  // Evaluated at compile time, so swapBytes must stay constexpr.
  static_assert(swapBytes<std::uint32_t>(0x11223344u) == 0x44332211u);
  static_assert(swapBytes<std::uint16_t>(0xA1B2) == 0xB2A1);
  EXPECT_EQ(swapBytes<std::uint32_t>(0x000000FFu), 0xFF000000u);
}

} // namespace
} // namespace m2lk
