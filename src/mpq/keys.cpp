#include "mpq/keys.h"

#include "mpq/format.h"

#include "common/le.h"

#include <array>

namespace m2lk::mpq {

namespace {

// The format's table of 0x500 words: five parts of 256, one for each use of
// the hash and one for the encryption, from its fixed generator.
constexpr std::array<std::uint32_t, 0x500> makeCryptTable() {
  std::array<std::uint32_t, 0x500> table{};
  std::uint32_t seed = 0x00100001;
  for (std::uint32_t i = 0; i < 0x100; ++i) {
    for (std::uint32_t j = i, part = 0; part < 5; ++part, j += 0x100) {
      seed = (seed * 125 + 3) % 0x2AAAAB;
      std::uint32_t high = (seed & 0xFFFF) << 16;
      seed = (seed * 125 + 3) % 0x2AAAAB;
      table[j] = high | (seed & 0xFFFF);
    }
  }
  return table;
}
constexpr std::array<std::uint32_t, 0x500> kCrypt = makeCryptTable();
constexpr std::uint32_t kEncryptionPart = 0x400;

// One word through the stream: the stream's next word XORed in, and the
// stream advanced by the plain word.
template <bool encrypt> std::uint32_t cryptWord(std::uint32_t in, cryptState& s) {
  s.seed += kCrypt[kEncryptionPart + (s.key & 0xFF)];
  std::uint32_t out = in ^ (s.key + s.seed);
  std::uint32_t plain = encrypt ? in : out;
  s.key = ((~s.key << 0x15) + 0x11111111) | (s.key >> 0x0B);
  s.seed = plain + s.seed + (s.seed << 5) + 3;
  return out;
}

template <bool encrypt> void crypt(std::span<std::uint8_t> bytes, std::uint32_t key) {
  cryptState s{key};
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
    storeLe(bytes.data() + at, cryptWord<encrypt>(loadLe<std::uint32_t>(bytes.data() + at), s));
}

} // namespace

std::uint32_t hashName(std::string_view name, hashType type) {
  auto part = static_cast<std::uint32_t>(type) << 8;
  std::uint32_t seed1 = 0x7FED7FED, seed2 = 0xEEEEEEEE;
  for (char ch : name) {
    std::uint32_t c = asciiUpper(static_cast<unsigned char>(ch));
    seed1 = kCrypt[part + c] ^ (seed1 + seed2);
    seed2 = c + seed1 + seed2 + (seed2 << 5) + 3;
  }
  return seed1;
}

void encryptBlock(std::span<std::uint8_t> bytes, std::uint32_t key) { crypt<true>(bytes, key); }
void decryptBlock(std::span<std::uint8_t> bytes, std::uint32_t key) { crypt<false>(bytes, key); }

std::uint32_t hashTableKey() { return hashName("(hash table)", hashType::fileKey); }
std::uint32_t blockTableKey() { return hashName("(block table)", hashType::fileKey); }

void reKey(std::span<std::uint8_t> bytes, cryptState& from, cryptState& to) {
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    std::uint32_t plain = cryptWord<false>(loadLe<std::uint32_t>(bytes.data() + at), from);
    storeLe(bytes.data() + at, cryptWord<true>(plain, to));
  }
}

std::string_view plainName(std::string_view name) {
  std::size_t last = name.find_last_of("\\/");
  return last == std::string_view::npos ? name : name.substr(last + 1);
}

std::uint32_t fileKey(std::string_view name, std::uint64_t position, std::uint32_t fileSize,
                      std::uint32_t flags) {
  std::uint32_t key = hashName(plainName(name), hashType::fileKey);
  if (flags & kFileFixKey) key = (key + static_cast<std::uint32_t>(position)) ^ fileSize;
  return key;
}

} // namespace m2lk::mpq
