// Converts a model and a skin made here, in memory, with m2lk's library,
// and checks the results. Exits 0 and prints "ok" when all is right.
//
// Build it against an installed m2lk with CMake (see CMakeLists.txt), or with
// pkg-config:
//   g++ -std=c++20 consumer.cpp $(pkg-config --cflags --libs m2lk) -o consumer
#include <m2lk/m2lk.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "consumer: wrong: %s\n", what);
    ++failures;
  }
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

} // namespace

int main() {
  // A 1,000-byte cata model ("MD20", version 272) with two cameras at offset 500.
  std::vector<std::uint8_t> model(1000);
  for (std::size_t i = 0; i < model.size(); ++i) model[i] = static_cast<std::uint8_t>(i * 7);
  std::memcpy(model.data(), "MD20", 4);
  put32(model, 0x004, 272);
  put32(model, 0x094, 0xCAFE);
  put32(model, 0x110, 2);
  put32(model, 0x114, 500);
  put32(model, 500, 0); // the first camera's leading word

  m2lk::sizeResult size =
      m2lk::convertedSize(m2lk::fileType::model, {model.data(), m2lk::headSize(m2lk::fileType::model)},
                          model.size());
  check(size.reason.empty() && size.size == 1200, "the converted size");

  check(m2lk::layoutOf(model) == m2lk::modelLayout::cata, "the layout");
  m2lk::conversion c = m2lk::convertModel(model);
  check(c.reason.empty(), "the model is refused");
  check(c.bytes.size() == 1200, "the output's length");
  check(get32(c.bytes, 0x004) == 264, "the model version");
  check(get32(c.bytes, 0x08C) == 0xCAFE, "the field at 0x08C");
  check(get32(c.bytes, 0x114) == 1000, "the camera table offset");
  check(get32(c.bytes, 1004) == 0x3F333333, "the first camera's inserted float");
  check(std::memcmp(c.bytes.data() + 304, model.data() + 304, 1000 - 304) == 0, "the body");

  // The same in place, in a buffer sized from the head.
  std::vector<std::uint8_t> buffer(model);
  buffer.resize(size.size);
  check(m2lk::convertInPlace(m2lk::fileType::model, buffer, model.size()).empty(), "in place");
  check(buffer == c.bytes, "in place gives the same bytes");

  // A damaged model is refused with a reason, not an exception.
  put32(model, 0x114, 990);
  check(!m2lk::convertModel(model).reason.empty(), "a damaged model is accepted");

  // A skin with one submesh and one texture unit right after its header.
  std::vector<std::uint8_t> skin(48 + 48 + 24);
  put32(skin, 0x1C, 1);
  put32(skin, 0x20, 48);
  put32(skin, 0x24, 1);
  m2lk::conversion s = m2lk::convertSkin(skin);
  check(s.reason.empty() && s.bytes.size() == skin.size(), "the skin");
  check(s.bytes[48 + 16] == 1 && s.bytes[96] == 0x10 && s.bytes[96 + 14] == 1, "the skin's fields");

  check(m2lk::outputPath("wolf.m2") == "wolf.m2_lk", "the output path");
  check(m2lk::companionNames("wolf.m2")[3] == "wolf03.skin", "the companion names");

  if (failures > 0) return 1;
  std::printf("ok: m2lk %s\n", m2lk::version());
  return 0;
}
