// What one conversion did, as the driver needs to know it.
#pragma once

#include <cstdint>
#include <string>

namespace m2lk {

enum class outcomeKind {
  converted,  // the output path holds the converted file
  passedOver, // nothing to convert (a missing or empty skin, or a model already
              // in the lk layout, with a reason); nothing written
  failed,     // nothing written; `path` and `reason` say why
};

struct outcome {
  outcomeKind kind = outcomeKind::converted;
  std::string path;         // the file the reason is about: the input or the output
  std::string reason;       // one line for a person, without the path
  std::uint64_t bytes = 0;  // the size of the output written
  bool convertSkins = true; // for a model: whether its companion skins are to be converted
};

} // namespace m2lk
