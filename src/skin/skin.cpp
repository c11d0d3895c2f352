#include "skin/skin.h"

#include "common/le.h"
#include "skin/records.h"

#include <algorithm>
#include <cstring>

namespace m2lk {

namespace {
struct skinLayout {
  std::uint32_t submeshOffset;
  std::uint32_t submeshes;
  std::uint32_t textureUnits;
};

// The texture-unit records follow the last submesh record directly; no
// header field says where they lie.
skinLayout readLayout(const std::uint8_t* header) {
  auto count = [&](std::size_t at) {
    return static_cast<std::uint32_t>(std::max(loadLe<std::int32_t>(header + at), 0));
  };
  return {static_cast<std::uint32_t>(loadLe<std::int32_t>(header + skinHeader::kSubmeshOffset)),
          count(skinHeader::kSubmeshCount), count(skinHeader::kTextureUnitCount)};
}

// The rule is a template argument so that it is inlined into the loop.
// Skin records keep their size, so they are patched where they lie.
template <std::size_t recordSize, void (*patch)(std::uint8_t*)>
void patchRecords(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                  std::uint64_t /*inputSize*/) {
  if (out != in) std::memcpy(out, in, count * recordSize);
  for (std::size_t i = 0; i < count; ++i, out += recordSize) patch(out);
}
} // namespace

conversionPlan planSkin(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
  conversionPlan plan;
  if (fileSize > kMaxSkinSize) {
    plan.error = "too large: " + std::to_string(fileSize) +
                 " bytes, and a skin must be smaller than 2 GiB (2147483648 bytes)";
    return plan;
  }
  if (fileSize < skinHeader::kSize || head.size() < skinHeader::kSize) {
    plan.error =
        "too short: " + std::to_string(fileSize) + " bytes, less than the 48-byte skin header";
    return plan;
  }
  auto offset = loadLe<std::int32_t>(head.data() + skinHeader::kSubmeshOffset);
  if (offset < 0 || static_cast<std::uint64_t>(offset) > fileSize) {
    plan.error = "submesh table offset " + std::to_string(offset) + " lies outside the file's " +
                 std::to_string(fileSize) + " bytes";
    return plan;
  }
  // Counts are below 2^31, so the record bytes fit easily in 64 bits.
  skinLayout l = readLayout(head.data());
  std::uint64_t records = std::uint64_t{l.submeshes} * sizeof(submesh) +
                          std::uint64_t{l.textureUnits} * sizeof(textureUnit);
  if (records > fileSize - l.submeshOffset) {
    plan.error = std::to_string(l.submeshes) + " submesh and " + std::to_string(l.textureUnits) +
                 " texture-unit records from offset " + std::to_string(offset) +
                 " run past the end of the file's " + std::to_string(fileSize) + " bytes";
    return plan;
  }
  plan.inputSize = plan.outputSize = fileSize;
  std::uint64_t units = l.submeshOffset + std::uint64_t{l.submeshes} * sizeof(submesh);
  addRun(plan, {l.submeshOffset, l.submeshes, sizeof(submesh), sizeof(submesh), l.submeshOffset,
                patchRecords<sizeof(submesh), patchSubmesh>});
  addRun(plan, {units, l.textureUnits, sizeof(textureUnit), sizeof(textureUnit), units,
                patchRecords<sizeof(textureUnit), patchTextureUnit>});
  return plan;
}

const fileKind skinFile = {skinHeader::kSize, true, planSkin};

} // namespace m2lk
