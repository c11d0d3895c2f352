// What one conversion did, as the driver needs to know it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace m2lk {

enum class outcomeKind {
  converted,  // the output path holds the converted file
  passedOver, // nothing to convert (a missing or empty skin); nothing written
  failed,     // nothing written; `path` and `reason` say why
};

struct outcome {
  outcomeKind kind = outcomeKind::converted;
  std::string path;   // the file the reason is about: the input or the output
  std::string reason; // one line for a person, without the path
};

// The verdict of a converter's checks on an input before any byte of it is
// trusted: the size the converted file will have, or why it can't be converted.
struct conversionPlan {
  std::string error; // empty when the input can be converted
  std::uint64_t outputSize = 0;
};

// The rules for one file kind, so that reading, checking, converting and
// writing are done by the same code for models and skins.
struct fileKind {
  std::size_t headSize; // bytes the plan needs from the start of the file
  bool skipMissingOrEmpty;
  // Checks an input of fileSize bytes whose first min(fileSize, headSize)
  // bytes are `head`.
  conversionPlan (*plan)(std::span<const std::uint8_t> head, std::uint64_t fileSize);
  // Converts in place: buf holds the input in its first inputSize bytes and
  // has the plan's outputSize bytes in all.
  void (*convert)(std::span<std::uint8_t> buf, std::uint64_t inputSize);
};

} // namespace m2lk
