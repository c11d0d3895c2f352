// An incremental patch entry's content (a PTCH block, once unpacked) applied
// to the file it patches: COPY, which is the new file itself, or BSD0, an
// RLE-packed bsdiff40 body.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace m2lk::mpq {

// The largest result a patch may declare: a client file is far smaller, and
// a larger one is a hostile or broken patch.
inline constexpr std::uint32_t maxPatchedSize = 0x80000000u;

// The new bytes of `base` under `patch`, into `result`: the base's MD5 must
// be the patch's before-MD5, and the result's size and MD5 its after-size
// and after-MD5. Why the patch does not apply, or empty (and `result` is
// left empty on a refusal).
std::string applyPatch(std::span<const std::uint8_t> base, std::span<const std::uint8_t> patch,
                       std::vector<std::uint8_t>& result);
// The same, taking the patch's bytes: they are released before it returns,
// and a COPY patch's become the result in place of a second copy.
std::string applyPatch(std::span<const std::uint8_t> base, std::vector<std::uint8_t>&& patch,
                       std::vector<std::uint8_t>& result);

} // namespace m2lk::mpq
