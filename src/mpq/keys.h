// The name hashing and the encryption of the MPQ format: the hash a name is
// looked up by, the keys of the tables and of encrypted files, and the key
// stream that moves an encrypted run from one key to another. Pure
// functions over bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace m2lk::mpq {

constexpr unsigned char asciiUpper(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// The four uses of the name hash, each with its own part of the crypt table.
enum class hashType : std::uint32_t {
  tableOffset = 0, // where a name's search starts in the hash table
  nameA = 1,       // the two hashes a hash table entry holds to tell names apart
  nameB = 2,
  fileKey = 3, // the key of an encrypted table or file
};

// The hash of a name as the format takes it: ASCII letters in upper case,
// every other byte as it is (taken as unsigned). '/' is not '\' to the hash:
// names go into an archive with '\' alone (archiveName), as readers look
// them up.
std::uint32_t hashName(std::string_view name, hashType type);

// Encrypts (or decrypts) whole 32-bit little-endian words in place with
// `key`; a tail shorter than a word is left as it is, as the format does.
void encryptBlock(std::span<std::uint8_t> bytes, std::uint32_t key);
void decryptBlock(std::span<std::uint8_t> bytes, std::uint32_t key);

// The keys of the two tables: the file-key hashes of "(hash table)" and
// "(block table)".
std::uint32_t hashTableKey();
std::uint32_t blockTableKey();

// The key stream of an encryption at some point of a run of words, so that a
// run is taken in parts: each part a whole number of words but the last.
struct cryptState {
  std::uint32_t key = 0;
  std::uint32_t seed = 0xEEEEEEEE;
};
// Decrypts `bytes` with `from`'s stream and encrypts them with `to`'s,
// advancing both: a run moved from one key to another, part by part.
void reKey(std::span<std::uint8_t> bytes, cryptState& from, cryptState& to);

// The part of a name that an encrypted file's key is made of: after its last
// '\' or '/'.
std::string_view plainName(std::string_view name);
// The key of the encrypted file `name` whose block has these flags, position
// (from the archive's start) and file size: the file-key hash of its plain
// name, and with the fix-key flag, that plus the low 32 bits of the
// position, XOR the file size.
std::uint32_t fileKey(std::string_view name, std::uint64_t position, std::uint32_t fileSize,
                      std::uint32_t flags);

} // namespace m2lk::mpq
