// Little-endian access to the fields of a byte buffer.
//
// Every count, offset and patched field in model and skin files is stored
// little-endian at a fixed byte offset that need not be aligned. Fields are
// copied with memcpy and swapped on big-endian hosts, so the same code is
// correct on any host and never makes an unaligned or aliasing access.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace m2lk {

template <class U> constexpr U swapBytes(U v) {
  static_assert(std::is_unsigned_v<U>);
  U r = 0;
  for (unsigned i = 0; i < sizeof(U); ++i) {
    r = static_cast<U>((r << 8) | (v & 0xFF));
    v = static_cast<U>(v >> 8);
  }
  return r;
}

template <class T> T loadLe(const std::uint8_t* p) {
  static_assert(std::is_integral_v<T>);
  std::make_unsigned_t<T> v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = swapBytes(v);
  return static_cast<T>(v);
}

template <class T> void storeLe(std::uint8_t* p, T value) {
  static_assert(std::is_integral_v<T>);
  auto v = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (std::endian::native == std::endian::big) v = swapBytes(v);
  std::memcpy(p, &v, sizeof v);
}

} // namespace m2lk
