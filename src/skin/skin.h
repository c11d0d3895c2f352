// Conversion of a skin file from the cata layout to the lk layout: fields of
// its submesh and texture-unit records are patched, every other byte (the
// skin header included) is kept, and the length does not change.
#pragma once

#include "common/outcome.h"
#include "common/plan.h"

#include <cstdint>
#include <span>
#include <string>

namespace m2lk {

namespace skinHeader {
constexpr std::size_t kSize = 48;
constexpr std::size_t kSubmeshCount = 0x1C;     // signed; 0 or less means none
constexpr std::size_t kSubmeshOffset = 0x20;    // signed absolute file offset
constexpr std::size_t kTextureUnitCount = 0x24; // signed; 0 or less means none
} // namespace skinHeader

// Sizes and positions are signed 32-bit values in the format.
constexpr std::uint64_t kMaxSkinSize = (std::uint64_t{1} << 31) - 1;

// Checks a skin of fileSize bytes from its first min(fileSize, 48) bytes
// and plans its conversion: the submesh and then the texture-unit records
// patched where they lie.
conversionPlan planSkin(std::span<const std::uint8_t> head, std::uint64_t fileSize);

extern const fileKind skinFile;

// Converts the skin at `path` to path + "_lk"; a missing or empty skin is
// passed over without touching the output path.
outcome fixSkinFile(const std::string& path);

} // namespace m2lk
