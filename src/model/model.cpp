#include "model/model.h"

#include "common/convert_file.h"
#include "common/le.h"
#include "model/camera.h"

#include <cstring>
#include <string>

namespace m2lk {

namespace {
constexpr std::uint64_t kCataSize = sizeof(cataCamera);
constexpr std::uint64_t kLkSize = sizeof(lkCamera);

std::int32_t cameraCount(const std::uint8_t* header) {
  return loadLe<std::int32_t>(header + modelHeader::kCameraCount);
}
} // namespace

conversionPlan planModel(std::span<const std::uint8_t> head, std::uint64_t fileSize) {
  conversionPlan plan;
  if (fileSize > kMaxModelSize) {
    plan.error = "too large: " + std::to_string(fileSize) +
                 " bytes, and a model must be smaller than 2 GiB (2147483648 bytes)";
    return plan;
  }
  if (fileSize < modelHeader::kSize || head.size() < modelHeader::kSize) {
    plan.error =
        "too short: " + std::to_string(fileSize) + " bytes, less than the 304-byte model header";
    return plan;
  }
  std::int32_t count = cameraCount(head.data());
  if (count <= 0) {
    plan.outputSize = fileSize;
    return plan;
  }
  // The whole cata table must lie inside the file; 64-bit arithmetic keeps
  // count * 116 from wrapping, since count is below 2^31.
  std::int32_t offset = loadLe<std::int32_t>(head.data() + modelHeader::kCameraOffset);
  if (offset < 0 || static_cast<std::uint64_t>(offset) > fileSize ||
      static_cast<std::uint64_t>(count) * kCataSize >
          fileSize - static_cast<std::uint64_t>(offset)) {
    plan.error = "camera table (" + std::to_string(count) + " cameras of 116 bytes at offset " +
                 std::to_string(offset) + ") does not lie within the file's " +
                 std::to_string(fileSize) + " bytes";
    return plan;
  }
  plan.outputSize = fileSize + static_cast<std::uint64_t>(count) * kLkSize;
  return plan;
}

void convertModel(std::span<std::uint8_t> buf, std::uint64_t inputSize) {
  std::uint8_t* header = buf.data();
  std::int32_t count = cameraCount(header);
  if (count > 0) {
    // The cameras are rewritten before the header is patched: a camera table
    // that overlaps the header must carry the input's header bytes.
    auto offset =
        static_cast<std::uint32_t>(loadLe<std::int32_t>(header + modelHeader::kCameraOffset));
    const std::uint8_t* src = buf.data() + offset;
    std::uint8_t* dst = buf.data() + inputSize;
    for (std::int32_t i = 0; i < count; ++i, src += kCataSize, dst += kLkSize) {
      cataCamera cata;
      std::memcpy(&cata, src, sizeof cata);
      lkCamera lk = toLkCamera(cata);
      std::memcpy(dst, &lk, sizeof lk);
    }
    storeLe<std::int32_t>(header + modelHeader::kCameraOffset,
                          static_cast<std::int32_t>(inputSize));
  }
  storeLe<std::uint32_t>(header + modelHeader::kVersion, modelHeader::kLkVersion);
  storeLe<std::uint32_t>(header + modelHeader::kField088, 1);
  std::memcpy(header + modelHeader::kField08C, header + modelHeader::kField094, 4);
}

const fileKind modelFile = {modelHeader::kSize, false, planModel, convertModel};

outcome fixM2File(char* path) { return convertFile(path, modelFile); }

} // namespace m2lk
