// Builds model and skin bytes of any shape, valid or not, for tests,
// fuzz seeds, the sample model and the benchmark. Content that no rule
// touches is a deterministic pseudo-random pattern, so a byte that moves or
// changes where it should not is seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace m2lk::fixture {

using bytes = std::vector<std::uint8_t>;

bytes patternBytes(std::size_t size, std::uint32_t seed);
void put16(bytes& b, std::size_t at, std::uint16_t v);
void put32(bytes& b, std::size_t at, std::uint32_t v);
std::uint16_t get16(const bytes& b, std::size_t at);
std::uint32_t get32(const bytes& b, std::size_t at);

// The first 4 bytes of every M2 model, and the version of the cata layout.
constexpr std::uint32_t kModelSignature = 0x3032444D;   // "MD20" as stored
constexpr std::uint32_t kChunkedSignature = 0x3132444D; // "MD21", a later layout
constexpr std::uint32_t kCataVersion = 272;

struct modelShape {
  std::size_t size = 304;
  std::int32_t cameraCount = 0;
  std::int32_t cameraOffset = 0;
  std::uint32_t seed = 1;
  std::uint32_t signature = kModelSignature;
  std::uint32_t version = kCataVersion;
};
// Pattern bytes with the signature, the version, the camera count and offset
// set (each as far as the size allows); nothing else is fixed.
bytes buildModel(const modelShape& shape);
// A model of `size` bytes whose `cameras` cameras lie at the end of the file.
modelShape modelWithCamerasAtEnd(std::size_t size, std::int32_t cameras);
// The same shape with another signature and version.
modelShape withLayout(modelShape shape, std::uint32_t signature, std::uint32_t version);

struct skinShape {
  std::size_t size = 48;
  std::int32_t submeshCount = 0;
  std::int32_t submeshOffset = 48;
  std::int32_t textureUnitCount = 0;
  std::uint32_t seed = 2;
};
bytes buildSkin(const skinShape& shape);
// A well-formed skin: header, `gap` bytes, the records, `tail` bytes.
skinShape wellFormedSkin(std::int32_t submeshes, std::int32_t textureUnits, std::size_t gap = 16,
                         std::size_t tail = 40);

// A model of `size` bytes in the layout of `version`, with 2 cameras at its
// end, and a well-formed skin of `records` submeshes (and one texture unit
// more), each with the pattern of `seed`: the files of a modder's tree.
bytes modelOfVersion(std::uint32_t version = kCataVersion, std::uint32_t seed = 1,
                     std::size_t size = 3000);
bytes skinOfRecords(std::int32_t records = 3, std::uint32_t seed = 2);

// A model that names other files: its skin profile count, its sequences
// (64-byte records: animation id, sub-id, flags) and its textures (16-byte
// records: type, flags, and a name written with its NUL, when it has one),
// laid after a header of the given layout's pattern bytes.
struct namedSequence {
  std::uint16_t id = 0, subId = 0;
  std::uint32_t flags = 0;
};
struct namedTexture {
  std::uint32_t type = 0;
  std::string name; // written with a NUL after it; empty: no name
};
struct namingModel {
  std::uint32_t version = kCataVersion;
  std::uint32_t skinProfiles = 1;
  std::vector<namedSequence> sequences;
  std::vector<namedTexture> textures;
  std::uint32_t seed = 5;
};
bytes buildNamingModel(const namingModel& shape);

bool writeFile(const std::string& path, const bytes& content);
bytes readFile(const std::string& path);

} // namespace m2lk::fixture
