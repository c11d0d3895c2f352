/*
 * Works out from the input what a correct conversion must hold and reports the first difference
 * found. The model check tests the changed header fields one by one, then demands that other input
 * bytes are unchanged, then compares each appended camera with its source. The skin check instead
 * builds the complete wanted output and compares it in one go. Both take for granted that the
 * input's records lie inside the file, as raw indexing follows.
 */
#include "oracle.h"

#include <algorithm>

namespace m2lk::fixture {

namespace {
std::string at(const char* what, std::size_t offset) {
  return std::string(what) + " at byte " + std::to_string(offset);
}
std::int32_t signedAt(const bytes& b, std::size_t offset) {
  return static_cast<std::int32_t>(get32(b, offset));
}
} // namespace

std::string lkModelMismatch(const bytes& in, const bytes& out) {
  // Only a model with the MD20 signature and a version from 265 to 272 is converted.
  if (in.size() < 8 || get32(in, 0) != kModelSignature || get32(in, 4) <= 264 ||
      get32(in, 4) > kCataVersion)
    return "converted a model that is not in the cata layout";
  std::int32_t count = signedAt(in, 0x110);
  std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
  // The new cameras, 100 bytes each, are added after the whole input, and the old table stays in
  // place: 3000 bytes with 2 cameras become 3200.
  if (out.size() != in.size() + 100 * n)
    return "length " + std::to_string(out.size()) + ", want " + std::to_string(in.size() + 100 * n);
  if (get32(out, 0x004) != 264) return "model version is not 264";
  if (get32(out, 0x088) != 1) return "field at 0x088 is not 1";
  if (get32(out, 0x08C) != get32(in, 0x094)) return "field at 0x08C is not the input's 0x094";
  // With cameras the offset must point at the old end of the file; without them it stays as it
  // was.
  if (get32(out, 0x114) != (n > 0 ? in.size() : get32(in, 0x114)))
    return "camera table offset is wrong";
  // These ranges were checked by value above. The camera count at 0x110 is not among them, so it
  // must be unchanged.
  auto patched = [](std::size_t i) {
    return (i >= 0x004 && i < 0x008) || (i >= 0x088 && i < 0x090) || (i >= 0x114 && i < 0x118);
  };
  for (std::size_t i = 0; i < in.size(); ++i)
    if (!patched(i) && out[i] != in[i]) return at("input byte changed", i);
  std::size_t table = get32(in, 0x114);
  // Compared as stored bytes, so no float rounding or host byte order plays a part.
  const std::uint8_t zero[] = {0x33, 0x33, 0x33, 0x3F}, other[] = {0xEC, 0x51, 0x78, 0x3F};
  for (std::size_t c = 0; c < n; ++c) {
    const std::uint8_t* cata = in.data() + table + 116 * c;
    const std::uint8_t* lk = out.data() + in.size() + 100 * c;
    bool leadIsZero = std::all_of(cata, cata + 4, [](std::uint8_t b) { return b == 0; });
    if (!std::equal(lk, lk + 4, cata)) return at("leading word differs in camera", c);
    if (!std::equal(lk + 4, lk + 8, leadIsZero ? zero : other))
      return at("inserted float is wrong in camera", c);
    // Of the 116 input bytes, 4 lead and 92 are carried over, with 4 inserted between them; the
    // last 20 are dropped, which leaves 100.
    if (!std::equal(lk + 8, lk + 100, cata + 4)) return at("carried block differs in camera", c);
  }
  return {};
}

std::string lkSkinMismatch(const bytes& in, const bytes& out) {
  if (out.size() != in.size()) return "length changed";
  // A negative count means no records, and so does not move the texture units either.
  std::size_t n = static_cast<std::size_t>(std::max(signedAt(in, 0x1C), 0));
  std::size_t m = static_cast<std::size_t>(std::max(signedAt(in, 0x24), 0));
  std::size_t sub = get32(in, 0x20), tex = sub + 48 * n;
  bytes want = in;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t field = sub + 48 * i + 16;
    // Conditions read the input and changes go to the copy, so one rule's result cannot trigger
    // another.
    if (get16(in, field) == 0) put16(want, field, 1);
  }
  for (std::size_t j = 0; j < m; ++j) {
    std::size_t unit = tex + 24 * j;
    want[unit] = 0x10;
    if (get16(in, unit + 2) > 50) put16(want, unit + 2, 1);
    put16(want, unit + 14, 1);
  }
  // Takes no end for the second range, which is sound because the lengths were found equal above.
  auto diff = std::mismatch(out.begin(), out.end(), want.begin());
  if (diff.first != out.end()) return at("wrong value", diff.first - out.begin());
  return {};
}

} // namespace m2lk::fixture
