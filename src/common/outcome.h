// What one conversion did, as the driver needs to know it.
#pragma once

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

} // namespace m2lk
