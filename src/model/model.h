// Conversion of an M2 model file from the cata layout to the lk layout.
//
// The output is the input with four header fields set and, when the model
// has cameras, its camera table rewritten as lk records and appended after
// the input's last byte. Every other byte keeps its value and its offset.
#pragma once

#include "common/outcome.h"
#include "common/plan.h"

#include <cstdint>
#include <span>
#include <string>

namespace m2lk {

namespace modelHeader {
constexpr std::size_t kSize = 304;
constexpr std::size_t kVersion = 0x004;      // set to kLkVersion
constexpr std::size_t kField088 = 0x088;     // set to 1
constexpr std::size_t kField08C = 0x08C;     // set to the value at 0x094
constexpr std::size_t kField094 = 0x094;     // read only
constexpr std::size_t kCameraCount = 0x110;  // signed; 0 or less means none
constexpr std::size_t kCameraOffset = 0x114; // signed absolute file offset
constexpr std::uint32_t kLkVersion = 264;
} // namespace modelHeader

// Camera table offsets are signed 32-bit values, so a model must be shorter
// than 2 GiB for the appended table to be addressable.
constexpr std::uint64_t kMaxModelSize = (std::uint64_t{1} << 31) - 1;

// Checks a model of fileSize bytes from its first min(fileSize, 304) bytes
// and plans its conversion: the cameras rewritten and appended at the end,
// then the header patched.
conversionPlan planModel(std::span<const std::uint8_t> head, std::uint64_t fileSize);

extern const fileKind modelFile;

// Converts the model at `path` to path + "_lk".
outcome fixM2File(const std::string& path);

} // namespace m2lk
