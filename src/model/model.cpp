#include "model/model.h"

#include "common/le.h"
#include "model/camera.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace m2lk {

namespace {
constexpr std::uint32_t kCataSize = sizeof(cataCamera);
constexpr std::uint32_t kLkSize = sizeof(lkCamera);

std::int32_t cameraCount(const std::uint8_t* header) {
  return loadLe<std::int32_t>(header + modelHeader::kCameraCount);
}

void convertCameras(const std::uint8_t* in, std::uint8_t* out, std::size_t count,
                    std::uint64_t /*inputSize*/) {
  for (std::size_t i = 0; i < count; ++i, in += kCataSize, out += kLkSize) {
    cataCamera cata;
    std::memcpy(&cata, in, sizeof cata);
    lkCamera lk = toLkCamera(cata);
    std::memcpy(out, &lk, sizeof lk);
  }
}

// The header is patched in a copy of its own, so that `in` and `out` may be
// the same bytes: 0x08C takes the input's 0x094, and the camera table offset
// points at the cameras appended after the input's last byte.
void patchHeader(const std::uint8_t* in, std::uint8_t* out, std::size_t /*count*/,
                 std::uint64_t inputSize) {
  std::uint8_t header[modelHeader::kSize];
  std::memcpy(header, in, sizeof header);
  if (cameraCount(header) > 0)
    storeLe<std::int32_t>(header + modelHeader::kCameraOffset,
                          static_cast<std::int32_t>(inputSize));
  storeLe<std::uint32_t>(header + modelHeader::kVersion, modelHeader::kLkVersion);
  storeLe<std::uint32_t>(header + modelHeader::kField088, 1);
  std::memcpy(header + modelHeader::kField08C, header + modelHeader::kField094, 4);
  std::memcpy(out, header, sizeof header);
}
} // namespace

modelLayout readModelLayout(std::span<const std::uint8_t> head) {
  using namespace modelHeader;
  if (head.size() < kLayoutSize) return modelLayout::notM2;
  std::uint32_t signature = loadLe<std::uint32_t>(head.data() + kSignature);
  if (signature == kMd21) return modelLayout::chunked;
  if (signature != kMd20) return modelLayout::notM2;
  std::uint32_t version = loadLe<std::uint32_t>(head.data() + kVersion);
  if (version < kLkVersion) return modelLayout::older;
  if (version == kLkVersion) return modelLayout::lk;
  return version <= kCataVersion ? modelLayout::cata : modelLayout::later;
}

namespace {
std::string tooShort(std::uint64_t fileSize) {
  return "too short: " + std::to_string(fileSize) + " bytes, less than the 304-byte model header";
}

// Why a model of a layout other than cata is not converted; empty for cata.
std::string layoutRefusal(modelLayout layout, std::span<const std::uint8_t> head,
                          std::uint64_t fileSize) {
  auto version = [&] {
    return std::to_string(loadLe<std::uint32_t>(head.data() + modelHeader::kVersion));
  };
  switch (layout) {
  case modelLayout::cata:
    return {};
  case modelLayout::lk:
    return "already in the lk layout (version 264), left as it is";
  case modelLayout::older:
    return "an older layout than lk (version " + version() + ")";
  case modelLayout::later:
    return "a later layout than cata (version " + version() + ")";
  case modelLayout::chunked:
    return "a chunked model of a later layout (MD21), which this conversion does not handle";
  case modelLayout::notM2:
    break;
  }
  // A file that holds the signature and ends before the version is a model
  // cut short, not some other file.
  if (fileSize < modelHeader::kLayoutSize && fileSize >= 4 && head.size() >= 4 &&
      loadLe<std::uint32_t>(head.data() + modelHeader::kSignature) == modelHeader::kMd20)
    return tooShort(fileSize);
  return "not an M2 model (no MD20 signature)";
}
} // namespace

conversionPlan planModel(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
  conversionPlan plan;
  // The layout comes first: the fields below mean what they do only in the
  // cata layout, and an lk model would be garbled by a second conversion.
  modelLayout layout = readModelLayout(head.first(std::min<std::uint64_t>(head.size(), fileSize)));
  if (layout != modelLayout::cata) {
    plan.error = layoutRefusal(layout, head, fileSize);
    plan.passedOver = layout == modelLayout::lk;
    plan.convertSkins = convertsCompanionSkins(layout);
    return plan;
  }
  if (fileSize > kMaxModelSize) {
    plan.error = "too large: " + std::to_string(fileSize) +
                 " bytes, and a model must be smaller than 2 GiB (2147483648 bytes)";
    return plan;
  }
  if (fileSize < modelHeader::kSize || head.size() < modelHeader::kSize) {
    plan.error = tooShort(fileSize);
    return plan;
  }
  plan.inputSize = plan.outputSize = fileSize;
  std::int32_t count = cameraCount(head.data());
  if (count > 0) {
    // The whole cata table must lie inside the file; 64-bit arithmetic keeps
    // count * 116 from wrapping, since count is below 2^31.
    std::int32_t offset = loadLe<std::int32_t>(head.data() + modelHeader::kCameraOffset);
    if (offset < 0 || static_cast<std::uint64_t>(offset) > fileSize ||
        static_cast<std::uint64_t>(count) * kCataSize >
            fileSize - static_cast<std::uint64_t>(offset)) {
      plan.error = "camera table (" + std::to_string(count) + " cameras of 116 bytes at offset " +
                   std::to_string(offset) + ") does not lie within the file's " +
                   std::to_string(fileSize) +
                   " bytes: the model header is damaged, or the file cut short";
      return plan;
    }
    plan.outputSize += static_cast<std::uint64_t>(count) * kLkSize;
    // The cameras come first: a camera table that overlaps the header must
    // carry the input's header bytes, not the patched ones.
    addRun(plan, {static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(count), kCataSize,
                  kLkSize, fileSize, convertCameras});
  }
  addRun(plan, {0, 1, modelHeader::kSize, modelHeader::kSize, 0, patchHeader});
  return plan;
}

const fileKind modelFile = {modelHeader::kSize, false, planModel};

} // namespace m2lk
