// The name of the temporary file an output is written to before it is
// renamed into place: the output's name, then ".m2lk-", 8 lowercase
// hexadecimal digits and ".tmp" (wolf.m2_lk.m2lk-3fa9c2d1.tmp). The marker
// and the fixed length make a name that no user file is likely to have, so
// m2lk-batch's walk can tell its own leftovers with certainty. The file
// layer makes such names; the walk knows a file left behind by a killed run
// by the same rule.
//
// Where the output's name is so long that the temporary name would pass the
// file system's limit on a name (255 bytes), the output's name is shortened
// in the temporary one: its start, "~", and its last extension kept
// (a...a~.m2_lk.m2lk-3fa9c2d1.tmp), so that the walk still sees which kind of
// output it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace m2lk {

constexpr std::string_view kTemporaryMark = ".m2lk-";
constexpr std::string_view kTemporaryEnd = ".tmp";
constexpr std::size_t kTemporaryDigits = 8;
constexpr std::size_t kTemporarySuffix =
    kTemporaryMark.size() + kTemporaryDigits + kTemporaryEnd.size();

// The longest name, in bytes, that the file systems m2lk writes to take
// (ext4, XFS, btrfs, APFS; NTFS counts 255 UTF-16 units, which never exceed
// the UTF-8 bytes of a name).
constexpr std::size_t kNameLimit = 255;

// The limits on a name under which a temporary name is made, in turn: the
// usual one, then shorter ones where a folder refuses a temporary name as
// too long although the output's own name fits (eCryptfs, some network
// shares take fewer bytes than 255).
constexpr std::size_t kTemporaryNameLimits[] = {kNameLimit, 143, 64};

namespace temporary_detail {
// The bytes of `name` that are kept when it is shortened to `keep` bytes, cut
// before a UTF-8 continuation byte so that no character is split.
inline std::size_t cutAt(std::string_view name, std::size_t keep) {
  if (keep >= name.size()) return name.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return keep;
}
} // namespace temporary_detail

// The name the temporary file of an output called `name` (the last part of
// its path) is given, before the suffix: the name itself, or its shortened
// form when the whole would be longer than `limit` bytes.
inline std::string temporaryStem(std::string_view name, std::size_t limit = kNameLimit) {
  if (name.size() + kTemporarySuffix <= limit) return std::string(name);
  std::size_t dot = name.rfind('.');
  std::string_view extension =
      dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  // An extension too long to keep is dropped with the rest.
  if (extension.size() > 16) extension = {};
  std::size_t room = limit > kTemporarySuffix + extension.size() + 1
                         ? limit - kTemporarySuffix - extension.size() - 1
                         : 1;
  std::string stem(name.substr(0, temporary_detail::cutAt(name, room)));
  stem += '~';
  stem += extension;
  return stem;
}

// The temporary file's path for an output at `output`, with the digits of
// `token`; `limit` is the longest name the folder takes.
inline std::string withTemporarySuffix(const std::string& output, std::uint32_t token,
                                       std::size_t limit = kNameLimit) {
  std::size_t slash = output.find_last_of("/\\");
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string path = output.substr(0, start);
  path += temporaryStem(std::string_view(output).substr(start), limit);
  path += kTemporaryMark;
  for (std::size_t i = kTemporaryDigits; i-- > 0;)
    path += "0123456789abcdef"[(token >> (4 * i)) & 0xF];
  path += kTemporaryEnd;
  return path;
}

// Whether `name` ends in a temporary file's suffix after a name of its own;
// `stem` is then the length of that name (the output's, or its shortened
// form, which keeps the output's extension).
inline bool hasTemporarySuffix(std::string_view name, std::size_t& stem) {
  if (name.size() <= kTemporarySuffix) return false;
  stem = name.size() - kTemporarySuffix;
  if (name.substr(stem, kTemporaryMark.size()) != kTemporaryMark) return false;
  if (name.substr(name.size() - kTemporaryEnd.size()) != kTemporaryEnd) return false;
  for (char c : name.substr(stem + kTemporaryMark.size(), kTemporaryDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace m2lk
