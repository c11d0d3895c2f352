#include "fixture.h"

#include <cstdio>

namespace m2lk::fixture {

bytes patternBytes(std::size_t size, std::uint32_t seed) {
  bytes b(size);
  // An xorshift generator never leaves the state zero; adding 1 keeps seed 0 from starting there.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Taken out by shifts, lowest byte first, so the pattern is the same on hosts of either byte
    // order.
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<std::uint8_t>(x >> (8 * k));
  }
  // The last bytes, fewer than 8, come from position and seed: with size 10 and seed 2, byte 8 is
  // 250 and byte 9 is 281 cut to 25.
  for (; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return b;
}

// at() throws when the field passes the end, so a wrong offset in a test shows up at once.
void put16(bytes& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<std::uint8_t>(v);
  b.at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}
void put32(bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v));
  put16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}
std::uint16_t get16(const bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
std::uint32_t get32(const bytes& b, std::size_t at) {
  // Widened before the shift: a 16-bit value promotes to a signed int, whose sign bit a high half
  // of 0x8000 or more would reach.
  return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}

bytes buildModel(const modelShape& shape) {
  bytes b = patternBytes(shape.size, shape.seed);
  if (shape.size >= 4) put32(b, 0, shape.signature);
  if (shape.size >= 8) put32(b, 4, shape.version);
  if (shape.size >= 0x118) {
    put32(b, 0x110, static_cast<std::uint32_t>(shape.cameraCount));
    put32(b, 0x114, static_cast<std::uint32_t>(shape.cameraOffset));
  }
  return b;
}

// Needs a count of zero or more and a table that fits: 3000 bytes with 2 cameras put the 232-byte
// table at 2768.
modelShape modelWithCamerasAtEnd(std::size_t size, std::int32_t cameras) {
  std::size_t table = static_cast<std::size_t>(cameras) * 116;
  modelShape shape;
  shape.size = size;
  shape.cameraCount = cameras;
  shape.cameraOffset = static_cast<std::int32_t>(size - table);
  return shape;
}

bytes modelOfVersion(std::uint32_t version, std::uint32_t seed, std::size_t size) {
  modelShape shape = modelWithCamerasAtEnd(size, 2);
  shape.seed = seed;
  return buildModel(withLayout(shape, kModelSignature, version));
}

bytes skinOfRecords(std::int32_t records, std::uint32_t seed) {
  skinShape shape = wellFormedSkin(records, records + 1);
  shape.seed = seed;
  return buildSkin(shape);
}

modelShape withLayout(modelShape shape, std::uint32_t signature, std::uint32_t version) {
  shape.signature = signature;
  shape.version = version;
  return shape;
}

bytes buildSkin(const skinShape& shape) {
  bytes b = patternBytes(shape.size, shape.seed);
  // The last of the three fields ends at 0x28; a shorter skin keeps pure pattern bytes.
  if (shape.size >= 0x28) {
    put32(b, 0x1C, static_cast<std::uint32_t>(shape.submeshCount));
    put32(b, 0x20, static_cast<std::uint32_t>(shape.submeshOffset));
    put32(b, 0x24, static_cast<std::uint32_t>(shape.textureUnitCount));
  }
  return b;
}

skinShape wellFormedSkin(std::int32_t submeshes, std::int32_t textureUnits, std::size_t gap,
                         std::size_t tail) {
  // A negative count takes no room but is still stored as given. Example: 3 submeshes and 5 units
  // with the default gap and tail need 48 + 16 + 144 + 120 + 40 = 368 bytes.
  std::size_t records = static_cast<std::size_t>(submeshes > 0 ? submeshes : 0) * 48 +
                        static_cast<std::size_t>(textureUnits > 0 ? textureUnits : 0) * 24;
  return {48 + gap + records + tail, submeshes, static_cast<std::int32_t>(48 + gap), textureUnits,
          2};
}

bytes buildNamingModel(const namingModel& shape) {
  modelShape header;
  header.seed = shape.seed;
  header.version = shape.version;
  bytes b = buildModel(header);
  std::size_t sequencesAt = b.size();
  for (const namedSequence& s : shape.sequences) {
    bytes record = patternBytes(64, shape.seed + static_cast<std::uint32_t>(b.size()));
    put16(record, 0, s.id);
    put16(record, 2, s.subId);
    put32(record, 12, s.flags);
    b.insert(b.end(), record.begin(), record.end());
  }
  std::size_t texturesAt = b.size();
  b.resize(b.size() + 16 * shape.textures.size());
  for (std::size_t i = 0; i < shape.textures.size(); ++i) {
    const namedTexture& t = shape.textures[i];
    std::size_t record = texturesAt + 16 * i;
    put32(b, record, t.type);
    put32(b, record + 4, 0);
    put32(b, record + 8, t.name.empty() ? 0 : static_cast<std::uint32_t>(t.name.size() + 1));
    put32(b, record + 12, t.name.empty() ? 0 : static_cast<std::uint32_t>(b.size()));
    if (!t.name.empty()) {
      b.insert(b.end(), t.name.begin(), t.name.end());
      b.push_back(0);
    }
  }
  put32(b, 0x1C, static_cast<std::uint32_t>(shape.sequences.size()));
  put32(b, 0x20, static_cast<std::uint32_t>(sequencesAt));
  put32(b, 0x44, shape.skinProfiles);
  put32(b, 0x50, static_cast<std::uint32_t>(shape.textures.size()));
  put32(b, 0x54, static_cast<std::uint32_t>(texturesAt));
  return b;
}

bool writeFile(const std::string& path, const bytes& content) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = content.empty() || std::fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose comes first in the condition so that the file is closed even after a short write; it
  // can also fail itself when buffered bytes cannot be written.
  return std::fclose(f) == 0 && ok;
}

bytes readFile(const std::string& path) {
  bytes b;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same result as an empty one.
  if (!f) return b;
  std::uint8_t chunk[65536];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
  std::fclose(f);
  return b;
}

} // namespace m2lk::fixture
