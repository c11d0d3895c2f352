// Conversion of an M2 model file from the cata layout to the lk layout.
//
// The output is the input with four header fields set and, when the model
// has cameras, its camera table rewritten as lk records and appended after
// the input's last byte. Every other byte keeps its value and its offset.
#pragma once

#include "common/outcome.h"
#include "common/plan.h"

#include <m2lk/m2lk.h>

#include <cstdint>
#include <span>
#include <string>

namespace m2lk {

namespace modelHeader {
constexpr std::size_t kSize = 304;
constexpr std::size_t kSignature = 0x000;    // "MD20"; read only
constexpr std::size_t kVersion = 0x004;      // read, then set to kLkVersion
constexpr std::size_t kField088 = 0x088;     // set to 1
constexpr std::size_t kField08C = 0x08C;     // set to the value at 0x094
constexpr std::size_t kField094 = 0x094;     // read only
constexpr std::size_t kCameraCount = 0x110;  // signed; 0 or less means none
constexpr std::size_t kCameraOffset = 0x114; // signed absolute file offset
constexpr std::uint32_t kLkVersion = 264;
// Versions above lk up to this one are the cata layout or lie between the
// two; all of them are converted.
constexpr std::uint32_t kCataVersion = 272;
// The signature of every M2 model in the layouts around lk and cata, and of
// the later chunked layout, as read little-endian from the first 4 bytes.
constexpr std::uint32_t kMd20 = 0x3032444D; // "MD20"
constexpr std::uint32_t kMd21 = 0x3132444D; // "MD21"
// The signature and the version are all the layout needs.
constexpr std::size_t kLayoutSize = 8;
} // namespace modelHeader

// Camera table offsets are signed 32-bit values, so a model must be shorter
// than 2 GiB for the appended table to be addressable.
constexpr std::uint64_t kMaxModelSize = (std::uint64_t{1} << 31) - 1;

// The layout from the first bytes of a model (fewer than 8: no M2 model).
modelLayout readModelLayout(std::span<const std::uint8_t> head);

// Checks a model of fileSize bytes from its first min(fileSize, 304) bytes
// and plans its conversion: its layout first, which must be cata; then the
// cameras rewritten and appended at the end, then the header patched.
conversionPlan planModel(std::span<const std::uint8_t> head, std::uint64_t fileSize);

extern const fileKind modelFile;

// Converts the model at `path` to path + "_lk".
outcome fixM2File(const std::string& path);

} // namespace m2lk
