// An entry's content from its stored bytes, as readers read it: decrypted,
// and inflated sector by sector (zlib alone).
#pragma once

#include "mpq/format.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace m2lk::mpq {

// One sector's content from its stored bytes (decrypted): as they are when
// they take its full size (out.size()), else unpacked by the method byte
// they begin with into exactly out.size() bytes. `flags` are its block's.
// Why it cannot be read (a method m2lk does not read named), or empty.
std::string unpackSector(std::span<const std::uint8_t> in, std::uint32_t flags,
                         std::span<std::uint8_t> out);

// A file's content from its stored bytes (decrypted in place when the file
// is encrypted, with `key`): stored as it is, or compressed with zlib, in
// sectors of `sectorSize` or as a single unit. Other compressions are
// refused. Why it cannot be read, or empty.
std::string unpackFile(std::span<std::uint8_t> stored, const blockRecord& block, std::uint32_t key,
                       std::uint32_t sectorSize, std::vector<std::uint8_t>& content);

} // namespace m2lk::mpq
