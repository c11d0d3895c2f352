// m2lk-fixture MODEL.m2 [MODEL_BYTES [CAMERAS [SKINS [SKIN_BYTES [RECORD_BYTES]]]]]
//
// Writes a generated cata-layout model with its cameras at the end of the
// file, and SKINS well-formed companion skins beside it (MODEL00.skin, ...),
// whose submesh and texture-unit records take RECORD_BYTES of each (all but
// the header by default; a real skin's are a small part of it, the rest
// being the vertex and triangle lists, which the conversion keeps).
// Serves as the sample for a first run and as benchmark input.
#include "common/printable.h"
#include "fixture.h"

#include <m2lk/m2lk.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace m2lk::fixture;

int main(int argc, char** argv) {
  m2lk::openClosedStandardStreams();
  // Past a file size limit a write fails and is reported, rather than
  // killing the program.
  m2lk::removeTemporaryFilesOnInterrupt();
  // A first argument that looks like an option is no model to write.
  if (argc < 2 || argv[1][0] == '-') {
    std::fputs("usage: m2lk-fixture MODEL.m2 [MODEL_BYTES [CAMERAS [SKINS [SKIN_BYTES "
               "[RECORD_BYTES]]]]]\n",
               stderr);
    return 2;
  }
  auto arg = [&](int i, unsigned long long fallback) {
    return i < argc ? std::strtoull(argv[i], nullptr, 10) : fallback;
  };
  std::string model = argv[1];
  auto cameras = static_cast<std::int32_t>(arg(3, 3));
  std::size_t size = arg(2, 64 * 1024);
  std::size_t skins = arg(4, 2);
  std::size_t skinBytes = arg(5, 16 * 1024);
  std::size_t recordBytes = skinBytes < 48 + 64 ? 0 : arg(6, skinBytes - 48 - 64);
  if (size < 304 + static_cast<std::size_t>(cameras) * 116 || skins > 4 ||
      (skins > 0 && (skinBytes < 48 + 96 || recordBytes > skinBytes - 48 - 64))) {
    std::fputs("m2lk-fixture: sizes too small for the cameras or records asked for\n", stderr);
    return 2;
  }
  bool ok = writeFile(model, buildModel(modelWithCamerasAtEnd(size, cameras)));
  // The same names the converter will look for.
  const std::array<std::string, 4> names = m2lk::companionNames(model);
  for (std::size_t i = 0; i < skins; ++i) {
    // Half the records are submeshes, half texture units, by bytes.
    auto submeshes = static_cast<std::int32_t>(recordBytes / 2 / 48);
    auto units = static_cast<std::int32_t>(recordBytes / 2 / 24);
    skinShape shape = wellFormedSkin(submeshes, units, 16, 0);
    shape.size = skinBytes;
    shape.seed = static_cast<std::uint32_t>(10 + i);
    ok = writeFile(names[i], buildSkin(shape)) && ok;
  }
  if (!ok) {
    std::fprintf(stderr, "m2lk-fixture: %s: cannot write\n", m2lk::printable(model).c_str());
    return 1;
  }
  return 0;
}
